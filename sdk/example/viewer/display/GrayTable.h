// IR grey levels with gain and gamma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

// A sample v maps to a = trunc(v * gain) limited to 65535, then to the grey level
// gammaLut[a] / 257 (integer division) with gammaLut[i] = trunc(65535 * (i / 65535)^(1 / gamma)).
// Both steps are folded into one 65536-entry table whenever gain or gamma change, so that a
// picture costs one lookup per pixel.
//
// Threading: every operation takes `mutex_` for its whole work (a picture, a point list, a pixel);
// callers may hold a window's mutex when they call in, never the other way round.
class GrayTable {
public:
    static constexpr std::size_t kEntries = 65536;

    GrayTable();

    void setGain(float gain);
    void setGamma(float gamma);
    float gain() const;
    float gamma() const;

    void toColor(const std::uint16_t* samples, std::size_t n, std::uint32_t* rgba) const;
    std::uint32_t toColorOne(std::uint16_t value) const;
    // Colours points by the low 16 bits of their word (the IR intensity the lens stage attaches).
    void colorPoints(const Point3d* in, std::size_t n, Point3d* out) const;

private:
    void buildGammaLut();
    void buildMapping();

    // Guards every field below.
    mutable std::mutex mutex_;
    float gain_ = 1.0f;
    float gamma_ = 1.0f;
    std::vector<std::uint16_t> gammaLut_;
    std::vector<std::uint32_t> grayRgba_;
    // grayRgba_[gammaLut_[min(65535, trunc(v * gain_))]] for every v.
    std::vector<std::uint32_t> mapping_;
};

} // namespace vsk
