// Building recordings in tests: formats per output kind, frames with known content, recordings
// written through the recorder, and control over the free disk space the recorder sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "qvtof/Record.h"
#include "qvtof/Types.h"

namespace vsk::test {

// Formats of `kind` at w x h; raw kinds use `rawGroups` (3 or 4) raw slots.
ImageFormats formatsFor(ImgOutKind kind, std::uint16_t w = 32, std::uint16_t h = 8, int rawGroups = 4);

// Descriptions valid for a player: a recorded camera at `fps` hundredths of a frame per second.
Record::RecInfoParam recInfoParam(const std::filesystem::path& target, const ImageFormats& formats,
                                  std::uint32_t saveFrames, std::uint16_t packing, std::uint16_t fps = 12000);

// A frame sized for `formats` whose samples and information depend on `n`, slot and position;
// unused slots hold a sentinel pattern.
Frame makeFrame(const ImageFormats& formats, std::uint32_t n);

// Sizes every slot of `frame` for `formats` and fills it with `fill`.
void sizeFrame(Frame& frame, const ImageFormats& formats, std::uint16_t fill = 0xBEEF);

// Writes `frames` frames (makeFrame(0) to makeFrame(frames - 1)) into a new recording under
// `target` and returns its directory; fails the test on any error.
std::filesystem::path writeRecording(const std::filesystem::path& target, const ImageFormats& formats,
                                     std::uint32_t frames, std::uint16_t packing, std::uint16_t fps = 12000);

// Writes `frames` frames of the synthetic scene at `width` x `height` (thinned from VGA), `fps`
// hundredths of a frame per second, with the images of `kind`, into a new recording under
// `target`; returns its directory and fails the test on any error.
std::filesystem::path writeSceneRecording(const std::filesystem::path& target, std::uint32_t frames,
                                          std::uint16_t width = 160, std::uint16_t height = 120,
                                          std::uint16_t fps = 12000, ImgOutKind kind = OUT_DEPTH_IR,
                                          std::uint16_t packing = 16);

// Makes the recorder see `bytes` of free space while the object lives.
class FakeDiskSpace {
public:
    explicit FakeDiskSpace(std::uint64_t bytes);
    ~FakeDiskSpace();
    FakeDiskSpace(const FakeDiskSpace&) = delete;
    FakeDiskSpace& operator=(const FakeDiskSpace&) = delete;
};

// Compares every used slot's samples and information.
void expectSameFrame(const Frame& expected, const Frame& actual, const ImageFormats& formats);

} // namespace vsk::test
