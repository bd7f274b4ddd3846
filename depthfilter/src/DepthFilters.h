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

// Each filter reads `in` and writes every sample of `out` (w x h samples each, distinct arrays).
// Invalid samples are copied unchanged and never read as neighbours.

// The median of the valid samples of the k x k window (k 3 or 5), the lower middle one when their
// count is even.
void median(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k);

// The bilateral filter's window and weights: a neighbour weighs
// space[(dy + r) * k + dx + r] * exp(-(dd^2 * depthFactor + di^2 * irFactor)) for its depth
// difference dd and IR difference di (r = k / 2).
struct BilateralPrm {
    int k = 3;
    float space[25] = {};
    float depthFactor = 0.0f; // 1 / (2 sigma_depth^2)
    float irFactor = 0.0f;    // 1 / (2 sigma_ir^2)
    // Working rows of the filter, sized at the first frame and kept.
    std::vector<float> rows;
};

// Floats of BilateralPrm::rows the filter uses on images `w` wide, with the largest window.
std::size_t bilateralRowsSize(int w);

// Weighted average of the valid samples of the k x k window, rounded; `ir` (may be null) adds
// the IR differences to the weights. Computed in single precision with a fast exponential: a
// result may be 1 off the exactly rounded average, and may differ by 1 between machines (the
// lanes' width sets the order in which a pixel's sums are added, and multiply-adds may be fused).
void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h, BilateralPrm& prm);

// The relative rule's surface bounds of every sample value, packed as far | near << 16 (see
// flyingPixels), built for one threshold and kept while it stays.
struct FlyingBounds {
    std::vector<std::uint32_t> table;
    std::int32_t threshold = -1;
    // The bounds of one image row, far then near (2 x width).
    std::vector<std::uint16_t> row;
};

// Builds `bounds` for `threshold` unless it already is.
void prepareFlyingBounds(FlyingBounds& bounds, std::uint16_t threshold);

// Marks flying pixels 0xFFFF (see PostFilterThread for the rule). `bounds` is the relative rule's
// table, rebuilt when the threshold changes.
void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool logEval, bool cross, FlyingBounds& bounds);

// The filters run their interiors in the machine's widest lanes. With `narrow`, in the lanes
// every machine has (one SSE2 or NEON register): tests compare both on one machine.
void useNarrowLanes(bool narrow);

} // namespace vsk::depthfilter
