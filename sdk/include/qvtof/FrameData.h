// The pooled frame record that travels through a pipeline.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qvtof/Export.h"
#include "qvtof/Types.h"

namespace vsk {

// Frame rate value of a frame whose rate has not been measured yet.
inline constexpr std::uint16_t FPS_UNKNOWN = 0xFFFF;

// One frame of a pipeline with its rate, its playback position and the stages' scratch buffers.
//
// Records belong to the pipeline's frame pool; a stage or the application holds a pointer only
// while the record is handed to it, and exactly one thread touches it at a time.
class QVTOF_EXPORT FrameData {
public:
    FrameData() = default;
    virtual ~FrameData();

    FrameData(const FrameData&) = delete;
    FrameData& operator=(const FrameData&) = delete;

    // Empties the samples of all six images and the point list, and removes every user buffer.
    void clear();
    // First byte of the user buffer registered under `id` (a stage's process id), or null with a
    // log line when there is none. The length is what the stage registered.
    std::uint8_t* getUserBuf(unsigned short id);

    Frame frame;
    std::uint16_t fps = FPS_UNKNOWN; // hundredths of a frame per second; FPS_UNKNOWN unmeasured
    PlayBack::PlayTime playTime;     // position when a recording is played back, else zero
    std::unordered_map<std::uint16_t, std::vector<std::uint8_t>> userBufs;
};

} // namespace vsk
