// Video capture from the camera's V4L2 capture node.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "usb/CapBase.h"
#include "usb/VideoBackend.h"

struct v4l2_buffer;
struct v4l2_format;

namespace vsk {

// Streams the node with two user-pointer buffers, one video frame carrying every image of the
// output kind. A local socket pair carries start, stop and cancel to the thread waiting in
// capture(), so that it can be woken without signals.
//
// Threading: capture() runs on one thread while start, stop, cancel and close come from another
// under the camera's capture lock. A close wakes a capture in progress, which then fails, and
// waits for it to leave before the node and the sockets are closed: the descriptors a capture
// waits on stay valid as long as it waits.
class CapLnx : public CapBase {
public:
    enum SocketPairMessage : std::uint8_t { MSG_START = 0, MSG_STOP = 1, MSG_CANCEL = 2, MSG_CLOSE = 3 };

    static constexpr const char* NODE_PREFIX = "/dev/video";

    explicit CapLnx(video::VideoBackend& backend = video::systemVideoBackend(), std::string nodePrefix = NODE_PREFIX);
    ~CapLnx() override;

    Result openDevice(std::uint16_t devId) override;
    Result closeDevice() override;
    Result setRcvImgFmt(ImgOutKind kind, const RcvImgFmts& formats) override;
    Result startCapture() override;
    Result stopCapture() override;
    Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) override;
    Result cancel() override;
    // Every frame it delivers is decoded by generateOutData().
    bool writesEverySample(const Frame& frame) const override {
        return decodesWhole(frame);
    }
    Result stopStream() override;

    bool isOpen() const {
        return videoFd_ >= 0;
    }
    bool streaming() const {
        return streaming_.load();
    }
    // The stream's frame size in pixels, and the byte size of the capture buffers.
    std::uint32_t streamWidth() const {
        return width_;
    }
    std::uint32_t streamHeight() const {
        return height_;
    }
    std::size_t bufferSize(int index) const {
        return bufs_[index].size;
    }
    const std::uint8_t* bufferData(int index) const {
        return bufs_[index].data.get();
    }
    // Wall-clock time minus monotonic time, taken at construction.
    const timespec& clockOffset() const {
        return clockOffset_;
    }
    // A monotonic buffer time stamp moved onto the wall clock by `offset`.
    static timespec wallTime(long seconds, long microseconds, const timespec& offset);
    // How long a blocking capture of a streaming node waits for a frame before it reports a
    // time-out: a second. Tests that run the virtual camera on a machine far slower than a camera
    // lengthen it, so that a frame the machine was slow to make is not a stalled stream.
    static void setFrameWait(std::chrono::milliseconds wait);

private:
    struct CaptureBuf {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };

    // One ioctl on the node; a failure is logged as "ioctl(<name>) error errno=..." under the
    // caller's function and line (see NODE_IOCTL) and gives RES_FAILED.
    Result nodeIoctl(const char* func, int line, unsigned long request, void* arg, const char* name);
    Result createSocketPair();
    Result destroySocketPair();
    Result sendMessage(SocketPairMessage msg);
    // Discards every message not yet read; called under the capture lock.
    void drainMessages();
    Result putQueryCapture();
    Result putGetFormat(v4l2_format& fmt);
    Result putSetFormat(v4l2_format& fmt);
    // Whether the node's format carries `width` x `height` samples as YUYV pixels, line after line
    // with nothing between them: the layout the decoder reads.
    static bool streamsLayout(const v4l2_format& fmt, std::uint32_t width, std::uint32_t height);
    Result putRequestBuffers(std::uint32_t count);
    Result putQueryBuffer();
    Result createCaptureBuf();
    Result destroyCaptureBuf();
    Result putEnqueueBuffer(const v4l2_buffer& buf);
    Result enqueueBuffer(std::uint32_t index);
    Result putDequeueBuffer(v4l2_buffer& buf);
    Result putDequeueBufferIndex(std::uint32_t index);
    void dequeueAllBuffers();
    Result putQueryBufferError();
    // Closes the node after a failed open.
    void abandonOpen();
    // Closes the node, its buffers and the socket pair once no capture uses them.
    Result closeNode();
    // The unplugged-camera rule of a failed buffer operation in a blocking wait.
    bool nodeGone(bool wait);
    // Takes the camera's capture lock for `guard`, unless a close begins meanwhile (the closing
    // thread holds that lock while it waits for the capture to leave): false then.
    bool lockUnlessClosing(std::unique_lock<std::recursive_mutex>& guard);
    // The part of capture() that runs while it is counted in captures_.
    Result captureCounted(Frame& frame, std::recursive_mutex& lock, bool wait, int sock, int node);

    video::VideoBackend& backend_;
    const std::string nodePrefix_;
    int videoFd_ = -1;
    std::string path_;
    int sockets_[2] = {-1, -1};
    CaptureBuf bufs_[2];
    timespec clockOffset_{};
    std::atomic<bool> streaming_{false};
    // The stream is turned on (between startCapture and stopCapture, or the node's loss). Under
    // the capture lock.
    bool streamOn_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    // False after the driver answered the stream format with another one: a start is refused
    // instead of every frame being dropped as too short.
    bool formatOk_ = true;

    // Guards captures_ and, for capture()'s entry, the descriptors against a close. A leaf lock,
    // never held while waiting on the node or taking the capture lock.
    std::mutex sessionMutex_;
    std::condition_variable capturesLeft_;
    // Captures in progress; closeDevice() waits until none is left.
    int captures_ = 0;
    // Set while closeDevice() runs: a capture in progress fails, a new one is refused.
    std::atomic<bool> closing_{false};
};

} // namespace vsk
