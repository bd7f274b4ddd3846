/*
 * Runs a V4L2 capture node through user-pointer buffers and hands each received buffer to the
 * decoder of the base class. The controlling calls (open, set format, start, stop, cancel, close)
 * talk to a capturing thread through one-byte messages on a socket pair, and that thread sleeps in
 * select() on the socket and, while streaming, on the node. streamOn_ says the node was turned on,
 * streaming_ that the capturing side has read the start message. sessionMutex_ guards the socket
 * descriptors and the count of running captures, so that closing can wait until no capture uses
 * the node or its buffers.
 */
#include "usb/CapLnx.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "core/ErrLog.h"

namespace vsk {

namespace {

// While one buffer is being decoded, the other stays queued for the driver to fill. Indexes
// reported by the driver are checked against this count before they select an entry of bufs_.
constexpr std::uint32_t kBufferCount = 2;
// See setFrameWait().
std::atomic<long> frameWaitMs{1000};
constexpr long kNanosPerSecond = 1000000000L;

const char* errText(int e) {
    return std::strerror(e);
}

// A user-pointer capture buffer description of buffer `index`, for the buffer ioctls.
v4l2_buffer userBuffer(std::uint32_t index) {
    v4l2_buffer buf{};
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_USERPTR;
    return buf;
}

} // namespace

// Logs a failure with the calling operation's name and line, like VSK_ERR at the call site.
#define NODE_IOCTL(request, arg, name) nodeIoctl(__func__, __LINE__, request, arg, name)

// errno is saved before anything is logged, because the logging itself may change it.
Result CapLnx::nodeIoctl(const char* func, int line, unsigned long request, void* arg, const char* name) {
    if (backend_.ioctl(videoFd_, request, arg) != 0) {
        const int e = errno;
        errLog(func, line, "ioctl(%s) error errno=%d(%s)\n", name, e, errText(e));
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// The value is shared by all CapLnx objects of the process. A capture loads it anew for each
// select(), so a change takes effect from its next wait, not the one in progress.
void CapLnx::setFrameWait(std::chrono::milliseconds wait) {
    frameWaitMs = static_cast<long>(wait.count());
}

// Moves a buffer's timestamp to wall-clock time. With 10 s and 900000 us and an offset of 1000 s
// and 200000000 ns, the nanoseconds add up to 1100000000, which carries to 1011 s and 100000000
// ns. One carry is enough as long as both fractions are below a second, which the constructor
// ensures for the offset.
timespec CapLnx::wallTime(long seconds, long microseconds, const timespec& offset) {
    timespec t{};
    t.tv_sec = seconds + offset.tv_sec;
    t.tv_nsec = microseconds * 1000L + offset.tv_nsec;
    if (t.tv_nsec >= kNanosPerSecond) {
        t.tv_sec += 1;
        t.tv_nsec -= kNanosPerSecond;
    }
    return t;
}

// Measures the distance from the monotonic to the real-time clock once. Later adjustments of the
// wall clock therefore do not make the frame times of this object jump.
CapLnx::CapLnx(video::VideoBackend& backend, std::string nodePrefix)
    : backend_(backend), nodePrefix_(std::move(nodePrefix)) {
    timespec real{};
    timespec mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clockOffset_.tv_sec = real.tv_sec - mono.tv_sec;
    clockOffset_.tv_nsec = real.tv_nsec - mono.tv_nsec;
    // Borrows a second to keep the nanoseconds in 0 to 999999999: real .2 s minus mono .7 s gives
    // -500000000, which becomes one second less and +500000000. The difference is above minus one
    // second, so one borrow suffices.
    if (clockOffset_.tv_nsec < 0) {
        clockOffset_.tv_sec -= 1;
        clockOffset_.tv_nsec += kNanosPerSecond;
    }
}

// The stream is stopped before the close, since stopping still needs the open node and the socket
// pair.
CapLnx::~CapLnx() {
    if (videoFd_ >= 0) {
        stopCapture();
        closeDevice();
    } else {
        destroySocketPair();
    }
}

// ---- the socket pair ----

Result CapLnx::createSocketPair() {
    // An existing pair is kept, so the call may be repeated.
    if (sockets_[0] >= 0 && sockets_[1] >= 0) {
        return RES_SUCCESS;
    }
    int sv[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        const int e = errno;
        VSK_ERR("socketpair() error errno=%d(%s)\n", e, errText(e));
        return RES_FAILED;
    }
    // capture() reads the receiving end under the same mutex, so it sees either no pair or a
    // complete one.
    std::lock_guard<std::mutex> session(sessionMutex_);
    sockets_[0] = sv[0];
    sockets_[1] = sv[1];
    return RES_SUCCESS;
}

Result CapLnx::destroySocketPair() {
    std::lock_guard<std::mutex> session(sessionMutex_);
    Result r = RES_SUCCESS;
    for (int& s : sockets_) {
        if (s >= 0) {
            if (::close(s) != 0) {
                const int e = errno;
                VSK_ERR("close() error errno=%d(%s)\n", e, errText(e));
                r = RES_FAILED;
            }
            // Marked closed even when close() failed: Linux has released the descriptor by then,
            // and closing the number again could hit one opened elsewhere in the meantime.
            s = -1;
        }
    }
    return r;
}

// Reads without blocking until the socket is empty, which shows as EAGAIN and ends the loop.
// Messages are single bytes, so up to 16 go per call.
void CapLnx::drainMessages() {
    std::uint8_t bytes[16];
    ssize_t got = 0;
    do {
        got = ::recv(sockets_[1], bytes, sizeof(bytes), MSG_DONTWAIT);
    } while (got > 0 || (got < 0 && errno == EINTR));
}

// A message is one byte, so the stream socket cannot deliver a part of it. sockets_[0] is the
// sending end, sockets_[1] the one captures listen on.
Result CapLnx::sendMessage(SocketPairMessage msg) {
    const std::uint8_t byte = msg;
    ssize_t n = 0;
    do {
        n = ::write(sockets_[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        // A write of zero bytes sets no errno, so EIO stands in for the log.
        const int e = n < 0 ? errno : EIO;
        VSK_ERR("write to SOCKET_PAIR_SEND failed errno=%d(%s)\n", e, errText(e));
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// ---- ioctls ----

Result CapLnx::putQueryCapture() {
    v4l2_capability cap{};
    if (NODE_IOCTL(VIDIOC_QUERYCAP, &cap, "VIDIOC_QUERYCAP") != RES_SUCCESS) {
        return RES_FAILED;
    }
    // The node's own capabilities when the driver reports them apart from the device's.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    // Both capabilities are required, because frames are only fetched through the buffer queue and
    // never with read().
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        VSK_ERR("Not video capture device\n");
        return RES_FAILED;
    }
    if ((caps & V4L2_CAP_STREAMING) == 0) {
        VSK_ERR("Not support streaming\n");
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

Result CapLnx::putGetFormat(v4l2_format& fmt) {
    std::memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (NODE_IOCTL(VIDIOC_G_FMT, &fmt, "VIDIOC_G_FMT") != RES_SUCCESS) {
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// The decoder takes the buffer as 16-bit samples in lines without padding. YUYV has two bytes per
// pixel, so a line of 640 pixels must have 1280 bytes; a longer stride would shift each line after
// the first. A stride of 0 is accepted as not reported.
bool CapLnx::streamsLayout(const v4l2_format& fmt, std::uint32_t width, std::uint32_t height) {
    const v4l2_pix_format& pix = fmt.fmt.pix;
    // Whole frames with their lines in order: progressive, or both fields interleaved line by
    // line (uvcvideo reports every stream as progressive).
    const bool wholeFrames = pix.field == V4L2_FIELD_NONE || pix.field == V4L2_FIELD_INTERLACED ||
                             pix.field == V4L2_FIELD_INTERLACED_TB || pix.field == V4L2_FIELD_INTERLACED_BT;
    return pix.width == width && pix.height == height && pix.pixelformat == V4L2_PIX_FMT_YUYV && wholeFrames &&
           (pix.bytesperline == 0 || pix.bytesperline == width * 2);
}

// The driver writes the format it really chose back into fmt. Success therefore does not mean the
// request was met, and the caller has to compare the result.
Result CapLnx::putSetFormat(v4l2_format& fmt) {
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (NODE_IOCTL(VIDIOC_S_FMT, &fmt, "VIDIOC_S_FMT") != RES_SUCCESS) {
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// The driver only gets descriptions here, as the sample memory belongs to bufs_. A count of 0
// makes it drop its buffers.
Result CapLnx::putRequestBuffers(std::uint32_t count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    if (NODE_IOCTL(VIDIOC_REQBUFS, &req, "VIDIOC_REQBUFS") != RES_SUCCESS) {
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// Asks the driver how long each buffer has to be and allocates that much. It must follow
// putRequestBuffers(), which creates the buffers queried here.
Result CapLnx::putQueryBuffer() {
    for (std::uint32_t i = 0; i < kBufferCount; ++i) {
        v4l2_buffer buf = userBuffer(i);
        if (NODE_IOCTL(VIDIOC_QUERYBUF, &buf, "VIDIC_QUERYBUF") != RES_SUCCESS) {
            return RES_FAILED;
        }
        bufs_[i].data.reset(new (std::nothrow) std::uint8_t[buf.length]);
        if (!bufs_[i].data) {
            VSK_ERR("Can't allocate %d bytes\n", static_cast<int>(buf.length));
            return RES_FAILED;
        }
        bufs_[i].size = buf.length;
    }
    return RES_SUCCESS;
}

Result CapLnx::createCaptureBuf() {
    Result r = putRequestBuffers(kBufferCount);
    if (r != RES_SUCCESS) {
        VSK_ERR("putRequestBuffers() error result=%d\n", static_cast<int>(r));
        return r;
    }
    r = putQueryBuffer();
    if (r != RES_SUCCESS) {
        VSK_ERR("putQueryBuffer() error result=%d\n", static_cast<int>(r));
        // The second buffer may fail after the first was allocated; both are dropped so that no
        // half set remains.
        for (CaptureBuf& b : bufs_) {
            b.data.reset();
            b.size = 0;
        }
        return r;
    }
    return RES_SUCCESS;
}

Result CapLnx::destroyCaptureBuf() {
    if (videoFd_ < 0) {
        return RES_SUCCESS;
    }
    const Result r = putRequestBuffers(0);
    // The memory is freed only after the driver has let go of the buffers, since it could
    // otherwise still write into it.
    if (r == RES_SUCCESS) {
        for (CaptureBuf& b : bufs_) {
            b.data.reset();
            b.size = 0;
        }
    }
    return r;
}

Result CapLnx::putEnqueueBuffer(const v4l2_buffer& buf) {
    // The ioctl writes into its argument, so it works on a copy and the caller's description stays
    // unchanged.
    v4l2_buffer b = buf;
    if (NODE_IOCTL(VIDIOC_QBUF, &b, "VIDIC_QBUF") != RES_SUCCESS) {
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// Address and length go with every enqueue, as a user-pointer buffer has no memory of its own in
// the driver. From here until it is dequeued, the driver may write into the buffer.
Result CapLnx::enqueueBuffer(std::uint32_t index) {
    v4l2_buffer buf = userBuffer(index);
    buf.m.userptr = reinterpret_cast<unsigned long>(bufs_[index].data.get());
    buf.length = static_cast<std::uint32_t>(bufs_[index].size);
    return putEnqueueBuffer(buf);
}

Result CapLnx::putDequeueBuffer(v4l2_buffer& buf) {
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_USERPTR;
    if (NODE_IOCTL(VIDIOC_DQBUF, &buf, "VIDIC_DQBUF") != RES_SUCCESS) {
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// Calls the backend directly and not through NODE_IOCTL, so that a failure is not logged.
Result CapLnx::putDequeueBufferIndex(std::uint32_t index) {
    v4l2_buffer buf = userBuffer(index);
    return backend_.ioctl(videoFd_, VIDIOC_DQBUF, &buf) == 0 ? RES_SUCCESS : RES_FAILED;
}

// Called after the stream was turned off, which has already emptied the driver's queues. Failing
// dequeues are normal at that point, so their results are ignored.
void CapLnx::dequeueAllBuffers() {
    for (std::uint32_t i = 0; i < kBufferCount; ++i) {
        putDequeueBufferIndex(i);
    }
}

// Looks for buffers flagged as damaged and puts them back in the queue undecoded. RES_NO_DATA
// means at least one was recycled, RES_SUCCESS that none was flagged; with both damaged, both are
// recycled in one call.
Result CapLnx::putQueryBufferError() {
    Result result = RES_SUCCESS;
    for (std::uint32_t i = 0; i < kBufferCount; ++i) {
        v4l2_buffer buf = userBuffer(i);
        if (NODE_IOCTL(VIDIOC_QUERYBUF, &buf, "VIDIC_QUERYBUF") != RES_SUCCESS) {
            return RES_FAILED;
        }
        if ((buf.flags & V4L2_BUF_FLAG_ERROR) == 0) {
            continue;
        }
        v4l2_buffer taken{};
        Result r = putDequeueBuffer(taken);
        if (r != RES_SUCCESS) {
            VSK_ERR("putDequeueBuffer() error result=%d\n", static_cast<int>(r));
            return r;
        }
        // The driver picks which buffer it hands out, so the one taken need not be buffer i. The
        // reported index is requeued, and i serves only when that index is out of range.
        r = enqueueBuffer(taken.index < kBufferCount ? taken.index : i);
        if (r != RES_SUCCESS) {
            VSK_ERR("enqueueBuffer() error result=%d\n", static_cast<int>(r));
            return r;
        }
        result = RES_NO_DATA;
    }
    return result;
}

// ---- the session ----

void CapLnx::abandonOpen() {
    backend_.close(videoFd_);
    videoFd_ = -1;
    path_.clear();
}

Result CapLnx::openDevice(std::uint16_t devId) {
    if (videoFd_ >= 0) {
        VSK_ERR("%s is already open\n", path_.c_str());
        return RES_INVALID_STATE;
    }
    path_ = nodePrefix_ + std::to_string(devId);
    videoFd_ = backend_.open(path_, O_RDWR);
    if (videoFd_ < 0) {
        const int e = errno;
        VSK_ERR("open(%s) error errno=%d(%s)\n", path_.c_str(), e, errText(e));
        path_.clear();
        videoFd_ = -1;
        // A missing node is told apart from one that exists but cannot be opened.
        return e == ENOENT ? RES_NOT_FOUND : RES_FAILED;
    }
    Result r = createSocketPair();
    if (r != RES_SUCCESS) {
        VSK_ERR("createSocketPair() error result=%d\n", static_cast<int>(r));
        abandonOpen();
        return r;
    }
    r = putQueryCapture();
    if (r != RES_SUCCESS) {
        VSK_ERR("putQueryCapture error result=%d\n", static_cast<int>(r));
    } else {
        r = createCaptureBuf();
        if (r != RES_SUCCESS) {
            VSK_ERR("createCaptureBuf() error result=%d\n", static_cast<int>(r));
        }
    }
    // The node is closed before the socket pair goes, and afterwards the object is as it was
    // before the call, so openDevice() may be tried again.
    if (r != RES_SUCCESS) {
        abandonOpen();
        destroySocketPair();
        return r;
    }
    v4l2_format fmt{};
    // A failure to read the format does not fail the open: setRcvImgFmt() reads it again and sets
    // both sizes when it changes the format.
    if (putGetFormat(fmt) == RES_SUCCESS) {
        width_ = fmt.fmt.pix.width;
        height_ = fmt.fmt.pix.height;
    }
    return RES_SUCCESS;
}

// Fits the node's format to the stacked images and then stores the layout in the base class. The
// height depends on rawCount(), so the mode's values have to be set before this call.
Result CapLnx::setRcvImgFmt(ImgOutKind kind, const RcvImgFmts& formats) {
    // Checked before the node is touched, so refused formats leave its format and buffers as they
    // were.
    if (checkRcvImgFmt(kind, formats) != RES_SUCCESS) {
        return RES_INVALID_PARAM;
    }
    v4l2_format fmt{};
    Result r = putGetFormat(fmt);
    if (r != RES_SUCCESS) {
        VSK_ERR("putGetFormat() error result=%d\n", static_cast<int>(r));
        return r;
    }
    // The images lie below each other, so heights add up while the width is that of one image.
    // With 100 lines each for depth and IR and three raw images of 120, OUT_DEPTH_IR_RAW needs 100
    // + 100 + 360 = 560 lines.
    std::uint32_t rawHeight = 0;
    for (unsigned i = 0; i < rawCount(); ++i) {
        rawHeight += formats[IMG_RAW_G1 + i].height;
    }
    const usb::RcvImgFmt& depth = formats[IMG_DEPTH];
    const usb::RcvImgFmt& ir = formats[IMG_IR];
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    switch (kind) {
    case OUT_DEPTH:
        width = depth.width;
        height = depth.height;
        break;
    case OUT_IR:
        width = ir.width;
        height = ir.height;
        break;
    case OUT_DEPTH_IR:
        width = depth.width;
        height = depth.height + ir.height;
        break;
    case OUT_DEPTH_IR_RAW:
        width = depth.width;
        height = depth.height + ir.height + rawHeight;
        break;
    case OUT_RAW:
        width = formats[IMG_RAW_G1].width;
        height = rawHeight;
        break;
    default:
        VSK_ERR("argument out_img = %d\n", static_cast<int>(kind));
        return RES_INVALID_PARAM;
    }
    if (width != fmt.fmt.pix.width || height != fmt.fmt.pix.height || !streamsLayout(fmt, width, height)) {
        width_ = width;
        height_ = height;
        // Drivers refuse a new format while buffers are allocated, so these go first. They are
        // created again afterwards because their length follows from the format.
        destroyCaptureBuf();
        fmt.fmt.pix.width = width;
        fmt.fmt.pix.height = height;
        r = putSetFormat(fmt);
        if (r != RES_SUCCESS) {
            VSK_ERR("putSetFormat() error result=%d\n", static_cast<int>(r));
            return r;
        }
        // A driver answers with what it can do, which need not be what was asked.
        formatOk_ = streamsLayout(fmt, width, height);
        // A format that differs is logged but does not fail this call. The buffers and the layout
        // are still set up, and startCapture() then refuses with RES_NOT_SUPPORTED.
        if (!formatOk_) {
            const std::uint32_t pf = fmt.fmt.pix.pixelformat;
            VSK_ERR("VIDIOC_S_FMT gave %ux%u %c%c%c%c field %u with %u bytes per line instead of %ux%u YUYV\n",
                    fmt.fmt.pix.width, fmt.fmt.pix.height, static_cast<char>(pf & 0xFF),
                    static_cast<char>((pf >> 8) & 0xFF), static_cast<char>((pf >> 16) & 0xFF),
                    static_cast<char>(pf >> 24), fmt.fmt.pix.field, fmt.fmt.pix.bytesperline, width, height);
        }
        r = createCaptureBuf();
        if (r != RES_SUCCESS) {
            VSK_ERR("createCaptureBuf() error result=%d\n", static_cast<int>(r));
            return r;
        }
    } else {
        formatOk_ = true;
    }
    // Stored last, so the decoder keeps its former kind and layout when a step on the node failed.
    r = CapBase::setRcvImgFmt(kind, formats);
    if (r != RES_SUCCESS) {
        VSK_ERR("CapBase::setRcvFmt() error result=%d\n", static_cast<int>(r));
    }
    return r;
}

// Queues the buffers, turns the stream on and then tells the capturing side. streaming_ is not set
// here: the capture that reads MSG_START sets it and restarts the skip count in the same step.
Result CapLnx::startCapture() {
    if (!formatOk_) {
        VSK_ERR("The capture node does not stream %ux%u YUYV : not started\n", width_, height_);
        return RES_NOT_SUPPORTED;
    }
    for (std::uint32_t i = 0; i < kBufferCount; ++i) {
        if (bufs_[i].data) {
            // Samples of an earlier run are wiped, so they cannot show up as part of a new frame.
            std::memset(bufs_[i].data.get(), 0, bufs_[i].size);
        }
        const Result r = enqueueBuffer(i);
        if (r != RES_SUCCESS) {
            VSK_ERR("enqueueBuffer() error result=%d\n", static_cast<int>(r));
            return r;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (NODE_IOCTL(VIDIOC_STREAMON, &type, "VIDIC_STREAMON") != RES_SUCCESS) {
        return RES_FAILED;
    }
    streamOn_ = true;
    // Messages of the previous run mean nothing to this one: a cancel that no blocking capture
    // took would otherwise end the first capture of the new run.
    drainMessages();
    // Sent after the draining, which would otherwise swallow the start message too.
    const Result r = sendMessage(MSG_START);
    if (r != RES_SUCCESS) {
        VSK_ERR("sendMessage() error result=%d\n", static_cast<int>(r));
    }
    return r;
}

Result CapLnx::stopCapture() {
    // A stream turned on whose start message the capturing thread has not read yet is stopped
    // too: left on, its buffers would stay queued and the next start would fail.
    if (!streaming_ && !streamOn_) {
        return RES_SUCCESS;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (NODE_IOCTL(VIDIOC_STREAMOFF, &type, "VIDIC_STREAMOFF") != RES_SUCCESS) {
        return RES_FAILED;
    }
    // The frame counter may not continue across a stop, so the next frame is excused from the
    // continuity check.
    setFirstFrame();
    streaming_ = false;
    streamOn_ = false;
    // Wakes a capture waiting in select(). The flags are already cleared, so on its next pass it
    // no longer watches the node and sleeps until another message comes.
    const Result r = sendMessage(MSG_STOP);
    if (r != RES_SUCCESS) {
        VSK_ERR("sendMessage() error result=%d\n", static_cast<int>(r));
        return r;
    }
    dequeueAllBuffers();
    return RES_SUCCESS;
}

// When this object knows of no running stream, only the node is turned off: there is no capture to
// wake and nothing queued by this object to take back.
Result CapLnx::stopStream() {
    if (streaming_ || streamOn_) {
        return stopCapture();
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (NODE_IOCTL(VIDIOC_STREAMOFF, &type, "VIDIC_STREAMOFF") != RES_SUCCESS) {
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// Ends the waiting capture that reads the message. A capture that does not wait reads it and
// carries on, and a start discards it if it is still unread.
Result CapLnx::cancel() {
    const Result r = sendMessage(MSG_CANCEL);
    if (r != RES_SUCCESS) {
        VSK_ERR("sendMessage() error result=%d\n", static_cast<int>(r));
    }
    return r;
}

// Tells an unplugged camera from a failed operation after a buffer ioctl went wrong. Only waiting
// captures ask the backend; for the others the original error stands.
bool CapLnx::nodeGone(bool wait) {
    if (!wait || backend_.exists(path_)) {
        return false;
    }
    VSK_ERR("Timeout happen\n");
    streaming_ = false;
    streamOn_ = false; // the stream ended with its node
    return true;
}

// The closing check, the count and the copies of both descriptors are taken under one lock. A
// close therefore either refuses this capture or sees it counted and waits for it.
Result CapLnx::capture(Frame& frame, std::recursive_mutex& lock, bool wait) {
    int sock = -1;
    int node = -1;
    {
        std::lock_guard<std::mutex> session(sessionMutex_);
        if (closing_ || sockets_[1] < 0) {
            VSK_ERR("The capture node is not open\n");
            return RES_INVALID_STATE;
        }
        ++captures_;
        sock = sockets_[1];
        node = videoFd_;
    }
    const Result r = captureCounted(frame, lock, wait, sock, node);
    {
        std::lock_guard<std::mutex> session(sessionMutex_);
        --captures_;
    }
    capturesLeft_.notify_all();
    return r;
}

// Takes the caller's lock without ever blocking on it. The thread that closes the device may hold
// that lock while it waits for captures to end, and a plain lock() would leave both waiting for
// each other. Between attempts it sleeps up to 200 us on the condition variable and gives up once
// closing_ is set.
bool CapLnx::lockUnlessClosing(std::unique_lock<std::recursive_mutex>& guard) {
    constexpr auto kRetry = std::chrono::microseconds(200);
    while (!guard.try_lock()) {
        std::unique_lock<std::mutex> session(sessionMutex_);
        if (capturesLeft_.wait_for(session, kRetry, [this] { return closing_.load(); })) {
            return false;
        }
    }
    // Closing may have begun between the last check and the successful attempt, so it is checked
    // again with the lock held.
    if (closing_) {
        guard.unlock();
        return false;
    }
    return true;
}

// Each pass waits in select() without the lock, then takes it to handle a ready buffer and at most
// one message. A waiting call repeats this until a frame is decoded, an error occurs or it is
// canceled. A call that does not wait makes one pass: after a start, the first such call may only
// read MSG_START, and the next ones drop the skipped frames.
Result CapLnx::captureCounted(Frame& frame, std::recursive_mutex& lock, bool wait, int sock, int node) {
    for (;;) {
        const bool watchVideo = streaming_;
        // select() overwrites the set and may change the timeout, so both are built anew on each
        // pass.
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(sock, &fds);
        int maxFd = sock;
        if (watchVideo) {
            FD_SET(node, &fds);
            maxFd = std::max(maxFd, node);
        }
        timeval timeout{};
        timeval* timeoutPtr = &timeout;
        if (wait) {
            // 2500 ms become 2 s and 500000 us.
            const long ms = frameWaitMs.load();
            timeout.tv_sec = ms / 1000;
            timeout.tv_usec = (ms % 1000) * 1000;
            // Without a stream no frame can be late, so a waiting call sleeps without limit until
            // a message arrives.
            if (!watchVideo) {
                timeoutPtr = nullptr;
            }
        }
        const int n = ::select(maxFd + 1, &fds, nullptr, nullptr, timeoutPtr);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) {
                continue;
            }
            VSK_ERR("select error errno = %d(%s)\n", e, errText(e));
            return RES_FAILED;
        }
        // Checked before the result of select() is used, so a capture that woke for any other
        // reason also leaves the node alone during a close.
        if (closing_) {
            VSK_ERR("The capture node is being closed\n");
            return RES_CANCELED;
        }
        if (n == 0) {
            if (!wait) {
                return RES_NOT_FOUND;
            }
            VSK_ERR("Timeout happen\n");
            return RES_TIMEOUT;
        }
        bool completed = false;
        if (watchVideo && FD_ISSET(node, &fds)) {
            std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
            if (!lockUnlessClosing(guard)) {
                return RES_CANCELED;
            }
            // The stream may have been stopped between select() and taking the lock, and then the
            // buffer that select() reported is gone.
            if (streaming_) {
                Result r = RES_SUCCESS;
                bool skipped = false;
                // Damaged buffers are searched only before the first skip of a run. Recycling them
                // counts as one of the two skips, so at most one further buffer is dropped before
                // decoding begins; without damage, two buffers are dropped and the third is
                // decoded.
                if (skipCount_ == 0) {
                    r = putQueryBufferError();
                    if (r == RES_NO_DATA) {
                        ++skipCount_;
                        skipped = true;
                    } else if (r != RES_SUCCESS) {
                        VSK_ERR("putQueryBufferError() error result=%d\n", static_cast<int>(r));
                        return nodeGone(wait) ? RES_TIMEOUT : r;
                    }
                }
                if (!skipped) {
                    v4l2_buffer buf{};
                    r = putDequeueBuffer(buf);
                    if (r != RES_SUCCESS) {
                        VSK_ERR("putDequeueBuffer() error result=%d\n", static_cast<int>(r));
                        return nodeGone(wait) ? RES_TIMEOUT : r;
                    }
                    const std::uint32_t index = buf.index < kBufferCount ? buf.index : 0;
                    const timespec stamp = wallTime(buf.timestamp.tv_sec, buf.timestamp.tv_usec, clockOffset_);
                    if (skipCount_ < skipFrames_) {
                        ++skipCount_;
                    } else if ((buf.flags & V4L2_BUF_FLAG_ERROR) != 0) {
                        // Damaged in transfer, later in the stream: dropped like the damaged
                        // buffers at a start (the next frame's counter shows the gap), never
                        // decoded into a frame that would pass as good.
                        r = RES_INVALID_PARAM;
                    } else {
                        // The driver's byte count is capped at the allocated size, so the decoder
                        // is not told of more samples than the buffer can hold. The division drops
                        // an odd last byte.
                        const std::size_t bytes = std::min<std::size_t>(buf.bytesused, bufs_[index].size);
                        r = generateOutData(reinterpret_cast<const std::uint16_t*>(bufs_[index].data.get()),
                                            bytes / sizeof(std::uint16_t), stamp, frame);
                        completed = r == RES_SUCCESS;
                    }
                    // The buffer goes back whether it was skipped, damaged or decoded, or the
                    // driver would run out of buffers. It must come after decoding, since the
                    // driver may overwrite the samples from then on.
                    const Result q = enqueueBuffer(index);
                    if (q != RES_SUCCESS) {
                        VSK_ERR("enqueueBuffer() error result=%d\n", static_cast<int>(q));
                        return q;
                    }
                    // A short frame (logged by the decoder) is dropped like a damaged one: the next
                    // frame's counter shows the gap.
                    if (r != RES_SUCCESS && r != RES_INVALID_PARAM) {
                        // This is the decoder's RES_NO_DATA: the image vectors of the caller's
                        // frame are too short. Later frames would fail the same way, so waiting on
                        // would not help.
                        return r;
                    }
                }
            }
        }
        // The socket is looked at even when a frame was just decoded, so a cancel or close
        // arriving with it wins and the call returns RES_CANCELED. Further messages stay in the
        // socket and wake the next select().
        if (FD_ISSET(sock, &fds)) {
            std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
            if (!lockUnlessClosing(guard)) {
                return RES_CANCELED;
            }
            std::uint8_t msg = 0;
            ssize_t got = 0;
            do {
                // Not blocking: a start may have drained the message since select saw it.
                got = ::recv(sock, &msg, 1, MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            const bool drained = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (got != 1 && !drained) {
                const int e = got < 0 ? errno : EIO;
                VSK_ERR("read() error errno=%d(%s)\n", e, errText(e));
                return RES_FAILED;
            }
            if (drained) {
                // Nothing to act on.
            } else if (msg == MSG_START) {
                // A start already undone by a stop leaves the stream off.
                restartSkipping();
                streaming_ = streamOn_;
            } else if ((msg == MSG_CANCEL && wait) || msg == MSG_CLOSE) {
                // MSG_STOP needs no branch, because stopCapture() cleared the flags before sending
                // it and waking up was its whole purpose.
                return RES_CANCELED;
            }
        }
        if (completed) {
            return RES_SUCCESS;
        }
        if (!wait) {
            return RES_NOT_FOUND;
        }
    }
}

// Turns new captures away, wakes the running ones and releases the node only when their count is
// zero.
Result CapLnx::closeDevice() {
    {
        std::unique_lock<std::mutex> session(sessionMutex_);
        closing_ = true;
        if (captures_ > 0) {
            // The mutex is released for the message because a capture needs it to count itself
            // out, and the write should not hold that up.
            session.unlock();
            sendMessage(MSG_CLOSE);
            session.lock();
            // A woken capture leaves at once; one inside a long buffer operation is waited for,
            // since it still uses the node and its buffers.
            for (unsigned seconds = 1;
                 !capturesLeft_.wait_for(session, std::chrono::seconds(1), [this] { return captures_ == 0; });
                 ++seconds) {
                VSK_ERR("%s : a capture is still running after %u s\n", path_.c_str(), seconds);
            }
        }
    }
    const Result closed = closeNode();
    // Allows the object to be opened again. After a successful close, captures are still refused
    // because the socket pair is gone.
    closing_ = false;
    return closed;
}

Result CapLnx::closeNode() {
    // Releasing the buffers is an ioctl on the node, so it has to come before the descriptor is
    // closed.
    destroyCaptureBuf();
    if (videoFd_ >= 0) {
        if (backend_.close(videoFd_) != 0) {
            const int e = errno;
            VSK_ERR("close() error errno=%d(%s)\n", e, errText(e));
            return RES_FAILED;
        }
        videoFd_ = -1;
        path_.clear();
    }
    const Result r = destroySocketPair();
    if (r != RES_SUCCESS) {
        VSK_ERR("destroySocketPair() error result=%d\n", static_cast<int>(r));
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

} // namespace vsk
