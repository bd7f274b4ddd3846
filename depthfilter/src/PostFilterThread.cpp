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

bool kernelSize(std::uint8_t k) {
    return k == 3 || k == 5;
}

bool sigma(double s) {
    return std::isfinite(s) && s > 0.0;
}

// exp(-d^2 / (2 sigma^2)) for d = 0, 1, ... while it is worth adding: up to 4 sigma, at most the
// 65535 differences two samples can have.
void gaussTable(double s, std::vector<float>& table) {
    const double end = std::min(65535.0, std::ceil(4.0 * s) + 1.0);
    table.resize(static_cast<std::size_t>(end));
    for (std::size_t d = 0; d < table.size(); ++d) {
        const double x = static_cast<double>(d) / s;
        table[d] = static_cast<float>(std::exp(-0.5 * x * x));
    }
}

} // namespace

PostFilterThread::PostFilterThread(bool median, bool bilateral, bool flyingPixel)
    : enabled_{median, bilateral, flyingPixel} {
    buildWeights();
}

PostFilterThread::~PostFilterThread() {
    // The thread goes before the buffers it filters with.
    EvtThread::shutdown();
}

bool PostFilterThread::validParams(const PostFilterPrm& prm) {
    return kernelSize(prm.median_ksize) && kernelSize(prm.bilateral_ksize) && kernelSize(prm.flying_ksize) &&
           prm.threshold <= MAX_THRESHOLD && sigma(prm.sigma_depth) && sigma(prm.sigma_ir) && sigma(prm.sigma_space);
}

void PostFilterThread::buildWeights() {
    const int k = prm_.bilateral_ksize;
    const int r = k / 2;
    spaceWeights_.resize(static_cast<std::size_t>(k) * k);
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            const double d2 = static_cast<double>(dx * dx + dy * dy);
            spaceWeights_[static_cast<std::size_t>((dy + r) * k + dx + r)] =
                static_cast<float>(std::exp(-d2 / (2.0 * prm_.sigma_space * prm_.sigma_space)));
        }
    }
    gaussTable(prm_.sigma_depth, depthWeights_);
    gaussTable(prm_.sigma_ir, irWeights_);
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
    // Each filter reads a copy of what the one before left in the frame.
    const auto copyIn = [&] {
        std::copy(depth.begin(), depth.begin() + static_cast<std::ptrdiff_t>(pixels), source_.begin());
    };
    if (flying) {
        copyIn();
        depthfilter::flyingPixels(source_.data(), depth.data(), w, h, prm_.flying_ksize, prm_.threshold,
                                  prm_.log_eval != 0, prm_.fast_proc != 0);
    }
    if (median) {
        copyIn();
        depthfilter::median(source_.data(), depth.data(), w, h, prm_.median_ksize);
    }
    if (bilateral) {
        copyIn();
        depthfilter::bilateral(source_.data(), ir, depth.data(), w, h, prm_.bilateral_ksize, spaceWeights_.data(),
                               depthWeights_.data(), depthWeights_.size(), irWeights_.data(), irWeights_.size());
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
