// Depth false colours: one RGBA pixel per 16-bit depth sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

// The colour ramp runs from dark red (near, the range minimum) through yellow and cyan to blue
// (far, the range maximum). Samples below the range are dark red, above it blue; 0 (no
// measurement) is white and 0xFFFF (saturated or invalid) black.
//
// Threading: every operation takes `mutex_` for its whole work; callers may hold a window's
// mutex when they call in (window, then table), never the other way round.
class ColorTable {
public:
    static constexpr std::size_t kEntries = 65536;

    ColorTable();

    // Rebuilds the table for the depth range min..max (millimetres); unchanged bounds leave it
    // untouched. A max of 0xFFFF is taken as 0xFFFE, so that 0xFFFF stays "invalid".
    void update(std::uint16_t min, std::uint16_t max);
    // rgba[i] = table[samples[i]] for n samples.
    void toColor(const std::uint16_t* samples, std::size_t n, std::uint32_t* rgba) const;
    // Colours points by their z: the entry of z taken as an unsigned integer modulo 65536
    // (negative, NaN and values beyond 32 bits use entry 0). `out` gets the points with the
    // colour in their first word.
    void colorPoints(const Point3d* in, std::size_t n, Point3d* out) const;
    // A legend of width x height pixels: column j shows the entry min + j * (max - min + 1) / width,
    // limited to min..max; every row is the same.
    void makeBar(std::uint16_t min, std::uint16_t max, unsigned width, unsigned height,
                 std::vector<std::uint32_t>& out) const;

    std::uint32_t entry(std::uint16_t sample) const;
    std::uint16_t rangeMin() const;
    std::uint16_t rangeMax() const;

private:
    void build();

    // Guards every field below.
    mutable std::mutex mutex_;
    std::uint16_t rangeMin_ = 0;
    std::uint16_t rangeMax_ = 0;
    std::vector<std::uint32_t> table_;
};

} // namespace vsk
