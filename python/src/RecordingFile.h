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
    // Frame `index` (0 to size() - 1) as a frame of its own. Its buffers are those of a frame
    // read earlier and let go of when there is one (a loop over the frames reuses the same two),
    // so that a read neither commits new pages nor clears what the file overwrites.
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
    // Buffers of frames let go of, for the next reads; a frame may go on any thread, after the
    // recording too.
    struct Spares {
        std::mutex mutex;
        std::vector<vsk::Frame> frames; // at most kSpares, its capacity reserved
    };
    static constexpr std::size_t kSpares = 2;
    std::shared_ptr<HeldFrame> takeFrame();

    std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
    std::uint64_t frameBytes_ = 0; // one frame record
    std::uint32_t packing_ = 0;    // frame records per file
    std::uint32_t total_ = 0;
    std::mutex scratchMutex_; // guards scratch_
    std::vector<std::uint8_t> scratch_;
};

} // namespace qvtofpy
