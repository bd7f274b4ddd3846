// The filter arithmetic of the post-filter stage, on plain sample arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vsk::depthfilter {

// A depth sample that carries a measurement: neither 0 (none) nor 0xFFFF (saturated, invalid).
inline bool validDepth(std::uint16_t d) {
    return static_cast<std::uint16_t>(d - 1u) < 65534u;
}

// The filters' working rows: copies of the image rows a window covers, bordered by invalid
// samples, so that every pixel, at the image's edges too, is filtered in lanes. Laid out for one
// image width at a time: a filter lays them out for its width (allocating) only when the width
// changes, so a stage that calls reserveWorkspace at a format change allocates nothing at a frame.
struct Workspace {
    std::vector<std::uint16_t> samples; // median and flying pixels
    std::vector<float> floats;          // bilateral
    int samplesWidth = -1;              // the width each is laid out for
    int floatsWidth = -1;
};

// Lays out `ws` for images `w` samples wide, for every filter and window size.
void reserveWorkspace(Workspace& ws, int w);

// Each filter reads `in` and writes every sample of `out` (w x h samples each, distinct arrays).
// Invalid samples are copied unchanged and never read as neighbours; neither are the places of a
// window that fall outside the image.

// The median of the valid samples of the k x k window (k 3 or 5), the lower middle one when their
// count is even.
void median(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, Workspace& ws);

// The bilateral filter's window and weights: a neighbour weighs
// space[(dy + r) * k + dx + r] * exp(-(dd^2 * depthFactor + di^2 * irFactor)) for its depth
// difference dd and IR difference di (r = k / 2); the sample itself weighs space[r * k + r],
// which must not be 0.
struct BilateralPrm {
    int k = 3;
    float space[25] = {};
    float depthFactor = 0.0f; // 1 / (2 sigma_depth^2)
    float irFactor = 0.0f;    // 1 / (2 sigma_ir^2)
};

// Weighted average of the valid samples of the k x k window, rounded; `ir` (may be null) adds
// the IR differences to the weights. Computed in single precision with a fast exponential: a
// result may be 1 off the exactly rounded average, and may differ by 1 between machines (fused
// multiply-adds round differently).
void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h,
               const BilateralPrm& prm, Workspace& ws);

// Marks flying pixels 0xFFFF (see PostFilterThread for the rule): `relative` measures jumps
// relative to the sample's depth (log_eval), `cross` counts support along the row and column only
// (fast_proc).
void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool relative, bool cross, Workspace& ws);

// A flying-pixel threshold at a sample's depth: `threshold` millimetres, or with the relative rule
// threshold x c / 1000 (in single precision, rounded down, at most 65535). Every other bound of
// the rule derives from it in integers.
inline std::int32_t flyingJump(std::uint16_t c, std::uint16_t threshold, bool relative) {
    if (!relative) {
        return threshold;
    }
    const float jump = static_cast<float>(c) * (static_cast<float>(threshold) / 1000.0f);
    return static_cast<std::int32_t>(jump < 65535.0f ? jump : 65535.0f);
}

// The filters run in the machine's widest lanes. Tests hold them to registers of at most `bytes`
// (16: one SSE2 or NEON register, which every machine has; 32: AVX2, where the machine has
// AVX-512), 0 lifts the limit: they compare the widths on one machine.
void limitLanes(int bytes);

} // namespace vsk::depthfilter
