// Random access to the frames of a recording directory, one frame per read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Stream.h"
#include "qvtof/Types.h"

namespace qvtofpy {

// A recording opened by the SDK's playback device, which checks it and answers its descriptions;
// frames are then read straight from the image files by position, so that any frame costs one
// read and none is marked as a jump (the player marks every frame it seeks to).
//
// Threading: read() may run on several threads; the descriptions are fixed after construction.
class RecordingFile {
public:
    explicit RecordingFile(const std::filesystem::path& dir);

    std::uint32_t size() const {
        return total_;
    }
    // Frame `index` (0 to size() - 1) as a frame of its own.
    std::shared_ptr<HeldFrame> read(std::uint32_t index);

    std::filesystem::path dir;
    vsk::DeviceInfo deviceInfo;
    vsk::CamFov fov;
    vsk::LensInfo lens;
    vsk::ModeInfo mode;
    vsk::ImgOutKind output = vsk::OUT_DEPTH_IR;
    vsk::ImageFormats formats{};
    vsk::CamPostFilt postFilters;

private:
    std::uint64_t frameBytes_ = 0; // one frame record
    std::uint32_t packing_ = 0;    // frame records per file
    std::uint32_t total_ = 0;
    std::mutex scratchMutex_; // guards scratch_
    std::vector<std::uint8_t> scratch_;
};

} // namespace qvtofpy
