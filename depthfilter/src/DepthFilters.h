// The filter arithmetic of the post-filter stage, on plain sample arrays.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Weighted average of the valid samples of the k x k window, rounded. Weights multiply
// `space[(dy + r) * k + dx + r]` (r = k / 2), `depth[|d - centre|]` (0 beyond depthCount) and,
// when `ir` is not null, `irWeights[|ir - irCentre|]` (0 beyond irCount).
void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h, int k,
               const float* space, const float* depth, std::size_t depthCount, const float* irWeights,
               std::size_t irCount);

// Marks flying pixels 0xFFFF (see PostFilterThread for the rule).
void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool logEval, bool cross);

} // namespace vsk::depthfilter
