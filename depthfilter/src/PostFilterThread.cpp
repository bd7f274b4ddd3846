#include "qvtof/PostFilterThread.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "DepthFilters.h"

namespace vsk {

namespace {

enum Filter : unsigned char { MEDIAN = 0, BILATERAL = 1, FLYING = 2 };

// The library logs like the SDK: one line per failure, prefixed with the reporting function and
// line, written whole so that lines of several threads do not interleave.
__attribute__((format(printf, 3, 4))) void filterLog(const char* func, int line, const char* fmt, ...) {
    char text[512];
    int n = std::snprintf(text, sizeof(text), "[ERR][%s:%d] ", func, line);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(text)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + n, sizeof(text) - static_cast<std::size_t>(n), fmt, args);
    va_end(args);
    std::fputs(text, stderr);
}

#define FILTER_ERR(...) filterLog(__func__, __LINE__, __VA_ARGS__)

} // namespace

PostFilterThread::PostFilterThread(bool median, bool bilateral, bool flyingPixel)
    : enabled_{median, bilateral, flyingPixel}, bilateral_(std::make_unique<depthfilter::BilateralPrm>()),
      work_(std::make_unique<depthfilter::Workspace>()) {
    buildWeights();
}

PostFilterThread::~PostFilterThread() {
    // The thread goes before the buffers it filters with.
    EvtThread::shutdown();
}

void PostFilterThread::buildWeights() {
    const int k = prm_.bilateral_ksize;
    const int r = k / 2;
    *bilateral_ = depthfilter::BilateralPrm{};
    bilateral_->k = k;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            const double d2 = static_cast<double>(dx * dx + dy * dy);
            bilateral_->space[(dy + r) * k + dx + r] =
                static_cast<float>(std::exp(-d2 / (2.0 * prm_.sigma_space * prm_.sigma_space)));
        }
    }
    bilateral_->depthFactor = static_cast<float>(1.0 / (2.0 * prm_.sigma_depth * prm_.sigma_depth));
    bilateral_->irFactor = static_cast<float>(1.0 / (2.0 * prm_.sigma_ir * prm_.sigma_ir));
}

Result PostFilterThread::recvChgProp(const CameraProperty& prop) {
    // A filter the camera already applied is not offered, nor applied, a second time.
    available_[MEDIAN] = !prop.post_filt.cam_med_filt;
    available_[BILATERAL] = !prop.post_filt.cam_bil_filt;
    available_[FLYING] = !prop.post_filt.cam_fly_p_filt;
    return RES_SUCCESS;
}

Result PostFilterThread::recvChgFmt(const std::array<ImageFormat, 6>& fmts) {
    const ImageFormat& depth = fmts[IMG_DEPTH];
    if (depth.pixels != static_cast<std::uint32_t>(depth.width) * depth.height) {
        FILTER_ERR("Bad depth format : %ux%u with %u pixels\n", static_cast<unsigned>(depth.width),
                   static_cast<unsigned>(depth.height), static_cast<unsigned>(depth.pixels));
        width_ = 0;
        height_ = 0;
        return RES_INVALID_PARAM;
    }
    width_ = depth.width;
    height_ = depth.height;
    source_.assign(depth.pixels, 0);
    source_.shrink_to_fit();
    // The filters' working rows for this width: no allocation at a frame.
    depthfilter::reserveWorkspace(*work_, depth.width);
    return RES_SUCCESS;
}

Result PostFilterThread::recvImage(FrameData& frame) {
    std::vector<std::uint16_t>& depth = frame.frame.images[IMG_DEPTH].data;
    const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
    const bool median = enabled_[MEDIAN] && available_[MEDIAN];
    const bool bilateral = enabled_[BILATERAL] && available_[BILATERAL];
    const bool flying = enabled_[FLYING] && available_[FLYING];
    if (pixels == 0 || depth.size() < pixels || !(median || bilateral || flying)) {
        return RES_SUCCESS; // no depth, or nothing to do
    }
    const std::vector<std::uint16_t>& irImage = frame.frame.images[IMG_IR].data;
    const std::uint16_t* ir = irImage.size() >= pixels ? irImage.data() : nullptr;
    const int w = width_;
    const int h = height_;
    // Each filter reads the frame's depth and writes the stage's buffer, which then becomes the
    // frame's depth: the two buffers trade places instead of being copied. A frame whose buffer
    // is longer than its image keeps its buffer and gets the result copied back.
    const auto step = [&](const auto& filter) {
        if (depth.size() == source_.size()) {
            filter(depth.data(), source_.data());
            depth.swap(source_);
        } else {
            std::copy_n(depth.begin(), pixels, source_.begin());
            filter(source_.data(), depth.data());
        }
    };
    if (flying) {
        step([&](const std::uint16_t* in, std::uint16_t* out) {
            depthfilter::flyingPixels(in, out, w, h, prm_.flying_ksize, prm_.threshold, prm_.log_eval != 0,
                                      prm_.fast_proc != 0, *work_);
        });
    }
    if (median) {
        step([&](const std::uint16_t* in, std::uint16_t* out) {
            depthfilter::median(in, out, w, h, prm_.median_ksize, *work_);
        });
    }
    if (bilateral) {
        step([&](const std::uint16_t* in, std::uint16_t* out) {
            depthfilter::bilateral(in, ir, out, w, h, *bilateral_, *work_);
        });
    }
    return RES_SUCCESS;
}

Result PostFilterThread::recvUserEvent(unsigned char event, void* arg) {
    if (arg == nullptr) {
        FILTER_ERR("Invalid argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    switch (event) {
    case EVENT_CAN_MEDIAN:
    case EVENT_CAN_BILATERAL:
    case EVENT_CAN_FLYING:
        *static_cast<std::uint8_t*>(arg) = available_[event] ? 1 : 0;
        return RES_SUCCESS;
    case EVENT_MEDIAN:
    case EVENT_BILATERAL:
    case EVENT_FLYING:
        enabled_[event - EVENT_MEDIAN] = *static_cast<const std::uint8_t*>(arg) != 0;
        return RES_SUCCESS;
    case EVENT_PARAMS: {
        const PostFilterPrm& prm = *static_cast<const PostFilterPrm*>(arg);
        if (!validParams(prm)) {
            FILTER_ERR("Invalid parameters : ksize={%u,%u,%u} threshold=%u sigma={%g,%g,%g}\n",
                       static_cast<unsigned>(prm.median_ksize), static_cast<unsigned>(prm.bilateral_ksize),
                       static_cast<unsigned>(prm.flying_ksize), static_cast<unsigned>(prm.threshold), prm.sigma_depth,
                       prm.sigma_ir, prm.sigma_space);
            return RES_INVALID_PARAM;
        }
        prm_ = prm;
        buildWeights();
        return RES_SUCCESS;
    }
    default:
        FILTER_ERR("Unknown Event : %u\n", static_cast<unsigned>(event));
        return RES_INVALID_PARAM;
    }
}

} // namespace vsk
