// Emulated V4L2 capture nodes: each streams what its emulated module is set to (mode, output
// kind, light times), frames of the synthetic scene in the camera's received layout.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmuModule.h"
#include "emulator/SyntheticScene.h"
#include "usb/VideoBackend.h"

namespace vsk::emu {

// How frames are produced once streaming.
enum class Pacing {
    RealTime, // at the mode's frame rate
    Unpaced,  // as fast as buffers are handed back
    Manual,   // only when deliver() is called
    Gated,    // as fast as buffers are handed back, one frame per token granted
};

class EmuVideoBackend final : public video::VideoBackend {
public:
    EmuVideoBackend();
    ~EmuVideoBackend() override;
    EmuVideoBackend(const EmuVideoBackend&) = delete;
    EmuVideoBackend& operator=(const EmuVideoBackend&) = delete;

    // A capture node at `path` of the camera whose module is `module`.
    void addNode(const std::string& path, std::shared_ptr<EmuModule> module);
    void setPacing(Pacing pacing);

    // ---- faults, per node ----
    // The next `count` frames are delivered with the driver's error flag.
    void injectErrorBuffers(const std::string& path, int count);
    // The frame counter jumps by `skipped` more than the frame step once.
    void injectCounterGap(const std::string& path, std::uint32_t skipped);
    // No frame is delivered while stalled.
    void stall(const std::string& path, bool on);
    // The node disappears and the module leaves the bus.
    void unplug(const std::string& path);
    // The camera comes back: node present, module powered up, faults cleared.
    void plugIn(const std::string& path);
    // Format negotiation answers like a driver that only offers this pixel format and field and
    // pads every line by `lineExtraBytes` (the camera's driver: YUYV, progressive, no padding).
    void setDriverFormat(const std::string& path, std::uint32_t pixelFormat, std::uint32_t field,
                         std::uint32_t lineExtraBytes);
    // Gated pacing: lets `frames` more frames through.
    void grant(const std::string& path, int frames);

    // Manual pacing: fills the oldest queued buffer now. False when the node is not streaming or
    // has no buffer queued.
    bool deliver(const std::string& path);
    // Frames delivered by the node since it was added.
    std::uint64_t framesDelivered(const std::string& path) const;
    // The frame counter the node's next frame carries.
    std::uint32_t nextCounter(const std::string& path) const;
    // Times the node's stream was turned on.
    int streamStarts(const std::string& path) const;
    // Whether a buffer is queued and waits to be filled.
    bool bufferQueued(const std::string& path) const;
    // The scene frame the node renders next (one per frame time, delivered or not).
    std::uint32_t nextSceneIndex(const std::string& path) const;
    // The raw depth count the module sends for a scene depth of `mm` millimetres at depth scale
    // `scale` (raw x scale / 16 = millimetres, rounded down).
    static std::uint16_t rawDepth(std::uint16_t mm, std::uint8_t scale);

    // The video seam.
    int open(const std::string& path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    bool exists(const std::string& path) override;

    struct Node; // one capture node; defined where it is used

private:
    std::shared_ptr<Node> nodeAt(const std::string& path) const;
    std::shared_ptr<Node> nodeOf(int fd) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::map<int, std::shared_ptr<Node>> open_;
    Pacing pacing_ = Pacing::RealTime;
};

} // namespace vsk::emu
