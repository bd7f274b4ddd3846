// The camera's video frames: every image of the output kind stacked in one buffer of 16-bit
// samples, each with header lines above its active area. CapBase turns such a buffer into a Frame.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "qvtof/Types.h"
#include "usb/CtrlBase.h"
#include "usb/DepthConv.h"

namespace vsk {

using RcvImgFmts = std::array<usb::RcvImgFmt, IMG_KIND_NUM>;

// Decoding of received frames, and the interface of the video capture built on it.
class CapBase {
public:
    CapBase();
    virtual ~CapBase();
    CapBase(const CapBase&) = delete;
    CapBase& operator=(const CapBase&) = delete;

    virtual Result openDevice(std::uint16_t devId) = 0;
    virtual Result closeDevice() = 0;
    // Stores the output kind and the received layout of every image kind. Formats whose active
    // area or header fields lie outside their image, for a kind the output uses, are refused.
    virtual Result setRcvImgFmt(ImgOutKind kind, const RcvImgFmts& formats);
    // The check of setRcvImgFmt alone: RES_INVALID_PARAM (logged) when a used format does not fit.
    Result checkRcvImgFmt(ImgOutKind kind, const RcvImgFmts& formats) const;
    virtual Result startCapture() = 0;
    virtual Result stopCapture() = 0;
    virtual Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) = 0;
    virtual Result cancel() = 0;
    // True when a successful capture() into `frame` writes every sample of it. The default makes
    // no such promise.
    virtual bool writesEverySample(const Frame&) const {
        return false;
    }
    // Turns the node's stream off whatever this object knows of it (a camera found still
    // streaming from an earlier use). Defaults to stopCapture().
    virtual Result stopStream() {
        return stopCapture();
    }

    // The current mode's values (scale, thresholds, frame step, raw count...). Not while capturing.
    void setMotionInfo(const MotionInfo& info) {
        motion_ = info;
        depthConv_ = DepthConv(info);
    }
    const MotionInfo& motionInfo() const {
        return motion_;
    }
    // The light times reported with the following frames; may change while capturing.
    void setLightTimes(std::uint32_t lightTimes) {
        lightTimes_.store(lightTimes, std::memory_order_relaxed);
    }
    std::uint32_t lightTimes() const {
        return lightTimes_.load(std::memory_order_relaxed);
    }
    ImgOutKind outKind() const {
        return outKind_;
    }
    const RcvImgFmts& rcvImgFmts() const {
        return formats_;
    }
    // Raw images per frame: 4 when the mode drives four groups, else 3.
    unsigned rawCount() const {
        return motion_.drive_kind == 4 ? 4u : 3u;
    }
    // Samples one received frame holds for the stored kind and formats.
    std::size_t frameSamples() const;

    // Decodes one received buffer of `samples` samples into `frame`. RES_INVALID_PARAM when the
    // buffer is shorter than the stored formats need, RES_NO_DATA when an image vector of `frame`
    // is shorter than what is written into it; nothing is written then. On success every sample of
    // every image of `frame` is written: what the output kind has no data for becomes 0.
    Result generateOutData(const std::uint16_t* buffer, std::size_t samples, const timespec& timestamp, Frame& frame);
    // Whether generateOutData() writes every sample of `frame`: each image it carries is as long
    // as what it writes there, and every other image is empty.
    bool decodesWhole(const Frame& frame) const;

    // ---- the steps of decoding ----
    // Copies the active area, line by line.
    static void cropActvImage(const std::uint16_t* image, const usb::RcvImgFmt& format, std::uint16_t* out);
    // Copies the active area converting raw depth to millimetres.
    void cropActvDepth(const std::uint16_t* image, const usb::RcvImgFmt& format, std::uint16_t* out) const;
    // cropActvDepth, cropActvImage of the IR and cutLowSignal in one pass, for depth and IR active
    // areas of the same shape.
    void cropActvDepthCut(const std::uint16_t* image, const usb::RcvImgFmt& format, const std::uint16_t* irImage,
                          const usb::RcvImgFmt& irFormat, std::uint16_t* out, std::uint16_t* irOut) const;
    // Marks depth pixels whose IR is below the mode's low level as invalid.
    void cutLowSignal(const std::uint16_t* ir, std::uint16_t* depth) const;
    // Reads the frame counter and temperature of one image and checks the counter's continuity.
    void readHeader(const std::uint16_t* image, const usb::RcvImgFmt& format, ImageKind kind, bool flag,
                    FrameInfo& info) const;
    // Copies the mode's raw images whole, from the first one at `image`, with their headers.
    void copyRaw(const std::uint16_t* image, Frame& frame);

    // The frame header values.
    static std::uint32_t frameCounter(const std::uint16_t* image, const usb::RcvImgFmt& format);
    static std::uint16_t temperature(const std::uint16_t* image, const usb::RcvImgFmt& format);

protected:
    // Restarts the skip count and excuses the next frame from the continuity check (a start).
    void restartSkipping() {
        skipCount_ = 0;
        firstFrame_ = true;
    }
    void setFirstFrame() {
        firstFrame_ = true;
    }

    std::uint8_t skipCount_ = 0;
    const std::uint8_t skipFrames_ = 2;

private:
    // Whether output kind `out` carries image `kind`.
    bool carries(ImageKind kind) const {
        return carries(outKind_, kind);
    }
    bool carries(ImgOutKind out, ImageKind kind) const;

    ImgOutKind outKind_ = OUT_DEPTH;
    RcvImgFmts formats_{};
    MotionInfo motion_;
    DepthConv depthConv_; // the conversion of motion_, built when it is set
    std::array<std::uint32_t, IMG_KIND_NUM> lastCounter_{};
    std::atomic<std::uint32_t> lightTimes_{0};
    bool firstFrame_ = true;
};

} // namespace vsk
