// The recorder parameters of a recording of the synthetic scene, as `qvtof synth` writes it: the
// scene's camera in mode 1, with the images of one output kind. Also used by the fuzzers' seed
// corpus and the benchmarks, which write the same recordings.
#pragma once

#include <cstdint>
#include <filesystem>

#include "emulator/SyntheticScene.h"
#include "qvtof/Record.h"

namespace qvtof {

inline vsk::Record::RecInfoParam sceneRecording(const vsk::emu::SyntheticScene& scene,
                                                const std::filesystem::path& target, std::uint32_t frames,
                                                std::uint16_t packing, vsk::ImgOutKind kind) {
    vsk::Record::RecInfoParam param;
    param.target = target;
    param.save_frames = frames;
    param.packing_frames = packing;
    param.dev_info = scene.deviceInfo();
    param.lens_info = scene.lensInfo();
    param.fov = scene.fov();
    param.mode_info = scene.modeInfo(1, kind);
    param.img_formats = scene.formats(kind);
    return param;
}

} // namespace qvtof
