// The depth post-filter stage of libDepthFilter: median, bilateral and flying-pixel filters of the
// depth image, applied in place to every frame on its way through a pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qvtof/EvtThread.h"

#if defined(__GNUC__) || defined(__clang__)
#define QVTOF_DEPTHFILTER_EXPORT __attribute__((visibility("default")))
#else
#define QVTOF_DEPTHFILTER_EXPORT
#endif

namespace vsk {

namespace depthfilter {
struct BilateralPrm;
struct Workspace;
} // namespace depthfilter

// The filters' parameters, sent whole with event 6. The layout (natural alignment, 40 bytes) is
// shared with applications built against other versions of the library: fields are never moved.
struct PostFilterPrm {
    // Median: the window, 3 (3 x 3) or 5 (5 x 5). The median of the valid samples of the window
    // replaces a valid sample (the lower of the two middle ones when their count is even).
    std::uint8_t median_ksize = 3;
    // Bilateral: the window, 3 or 5.
    std::uint8_t bilateral_ksize = 3;
    // Bilateral: how fast a neighbour's weight falls with its depth difference (millimetres), its
    // IR difference (IR counts; used when the frame has an IR image of the depth's size) and its
    // distance in the image (pixels): weight = exp(-d^2 / (2 sigma^2)) for each. Finite, > 0.
    double sigma_depth = 500.0;
    double sigma_ir = 100.0;
    double sigma_space = 1.0;
    // Flying pixel: the neighbourhood, 3 or 5.
    std::uint8_t flying_ksize = 3;
    // Flying pixel: 1 measures a jump relative to the sample's depth, so that `threshold` is the
    // jump allowed at 1 m and grows in proportion with the distance (far surfaces are noisier and
    // their neighbours further apart); 0 measures it in millimetres.
    std::uint8_t log_eval = 1;
    // Flying pixel: the jump (millimetres, at 1 m with log_eval) beyond which a neighbour does not
    // support a sample; 0 to 8000.
    std::uint16_t threshold = 130;
    // Flying pixel: 1 counts a sample's supporting neighbours along its row and column only (4
    // neighbours for size 3, 8 for size 5) instead of in the whole square window.
    std::uint8_t fast_proc = 1;
};
static_assert(sizeof(PostFilterPrm) == 40, "PostFilterPrm is 40 bytes");
static_assert(offsetof(PostFilterPrm, sigma_depth) == 8 && offsetof(PostFilterPrm, sigma_ir) == 16 &&
                  offsetof(PostFilterPrm, sigma_space) == 24 && offsetof(PostFilterPrm, flying_ksize) == 32 &&
                  offsetof(PostFilterPrm, log_eval) == 33 && offsetof(PostFilterPrm, threshold) == 34 &&
                  offsetof(PostFilterPrm, fast_proc) == 36,
              "PostFilterPrm keeps its published layout");

// Filters the depth image of every frame in place: flying pixels are removed first, then the
// median and the bilateral filter smooth what is left. The filters work on valid samples only: a
// sample of 0 (no measurement) or 0xFFFF (saturated or invalid) is never used as input and never
// replaced by a valid value, and a filtered sample always lies within the range of the valid
// samples of its window. A flying pixel becomes 0xFFFF.
//
// A sample is a flying pixel, the mix a pixel sees across a depth edge, when on its row or its
// column its valid neighbours at s pixels on either side (s = 1, and 2 for size 5) lie on two
// surfaces, more than 1.5 s thresholds apart, and the sample lies between them, more than s
// margins off each: 3/8 of a threshold with log_eval 1, a whole threshold with log_eval 0 (a
// threshold in millimetres does not grow with the distance as the noise does). A sample is also a
// flying pixel when too few of its valid neighbours lie within a threshold of it: fewer than 2 of
// the 3 x 3 window, 3 of the 5 x 5 window, 1 of the 4-neighbour cross, 2 of the 8-neighbour cross
// (a sample with fewer valid neighbours than that is left alone). The threshold at a sample of
// depth d is `threshold` millimetres, or with log_eval 1 threshold x d / 1000.
//
// User events (PlFw::notifyEvent):
//   0, 1, 2 (std::uint8_t*): written 1 when the host may apply the median, bilateral, flying-pixel
//                            filter, 0 when the camera already applied it (CamPostFilt of the
//                            camera property), in which case the stage never applies it again;
//   3, 4, 5 (const std::uint8_t*): enable (non-zero) or disable that filter;
//   6 (const PostFilterPrm*): new parameters; a kernel size other than 3 or 5, a threshold above
//                             8000 or a sigma that is not finite and positive is refused with
//                             RES_INVALID_PARAM and the parameters stay as they were.
// A null argument gives RES_INVALID_ARG, an unknown event RES_INVALID_PARAM. Changes apply from
// the next frame.
class QVTOF_DEPTHFILTER_EXPORT PostFilterThread : public EvtThread {
public:
    static constexpr unsigned char EVENT_CAN_MEDIAN = 0;
    static constexpr unsigned char EVENT_CAN_BILATERAL = 1;
    static constexpr unsigned char EVENT_CAN_FLYING = 2;
    static constexpr unsigned char EVENT_MEDIAN = 3;
    static constexpr unsigned char EVENT_BILATERAL = 4;
    static constexpr unsigned char EVENT_FLYING = 5;
    static constexpr unsigned char EVENT_PARAMS = 6;
    static constexpr std::uint16_t MAX_THRESHOLD = 8000;

    PostFilterThread(bool median, bool bilateral, bool flyingPixel);
    ~PostFilterThread() override;

    Result recvChgProp(const CameraProperty& prop) override;
    Result recvChgFmt(const std::array<ImageFormat, 6>& fmts) override;
    Result recvImage(FrameData& frame) override;
    Result recvUserEvent(unsigned char event, void* arg) override;

    // The current settings (tests, diagnostics; read on the stage's thread or while it is idle).
    const PostFilterPrm& params() const {
        return prm_;
    }
    bool enabled(unsigned char filter) const {
        return filter < 3 && enabled_[filter];
    }
    bool available(unsigned char filter) const {
        return filter < 3 && available_[filter];
    }

    // The bounds of each parameter, one check per field, so that an application that keeps the
    // parameters elsewhere (a settings file) can hold them to the same bounds field by field.
    static constexpr bool validKernelSize(std::uint8_t k) {
        return k == 3 || k == 5;
    }
    // Finite and positive (NaN fails both comparisons).
    static constexpr bool validSigma(double s) {
        return s > 0.0 && s <= std::numeric_limits<double>::max();
    }
    static constexpr bool validThreshold(std::uint16_t t) {
        return t <= MAX_THRESHOLD;
    }
    // Whether `prm` is a parameter set the filters accept (event 6 refuses any other).
    static constexpr bool validParams(const PostFilterPrm& prm) {
        return validKernelSize(prm.median_ksize) && validKernelSize(prm.bilateral_ksize) &&
               validKernelSize(prm.flying_ksize) && validThreshold(prm.threshold) && validSigma(prm.sigma_depth) &&
               validSigma(prm.sigma_ir) && validSigma(prm.sigma_space);
    }

private:
    // Builds the bilateral weight tables for the current parameters.
    void buildWeights();

    PostFilterPrm prm_;
    bool enabled_[3];
    bool available_[3] = {true, true, true};
    // The buffer each filter writes, sized by the depth format; it then trades places with the
    // frame's depth.
    std::vector<std::uint16_t> source_;
    // The bilateral filter's window and weights, derived from prm_.
    std::unique_ptr<depthfilter::BilateralPrm> bilateral_;
    // The filters' working rows, laid out for the depth format.
    std::unique_ptr<depthfilter::Workspace> work_;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
};

} // namespace vsk
