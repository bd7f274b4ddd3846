/*
 * Maps 16-bit depth samples to colours through a table with one entry per possible value, so
 * colouring a pixel is a single lookup. update sets the range and has build rewrite the table; the
 * image, point and legend functions only read it. Each public operation holds the mutex from start
 * to finish, so one image or point set never mixes the colours of two ranges.
 */
#include "ColorTable.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Rgba.h"

namespace vsk {

namespace {

struct Stop {
    int r, g, b;
};

constexpr std::array<Stop, 9> kStops{{
    {127, 0, 0},
    {255, 0, 0},
    {255, 127, 0},
    {255, 255, 0},
    {255, 255, 127},
    {127, 255, 127},
    {0, 255, 255},
    {0, 127, 255},
    {0, 0, 255},
}};

constexpr std::uint32_t pixel(const Stop& s) {
    return rgba(static_cast<std::uint8_t>(s.r), static_cast<std::uint8_t>(s.g), static_cast<std::uint8_t>(s.b));
}

// Both come from the ramp's end stops, so samples outside the range continue its end colours
// without a seam.
constexpr std::uint32_t kDarkRed = pixel(kStops.front());
constexpr std::uint32_t kBlue = pixel(kStops.back());
constexpr std::uint32_t kWhite = rgba(255, 255, 255);

// One channel of a ramp entry: computed in float, truncated toward zero, a negative value taken
// by its magnitude and its low byte kept. Beyond the last stop (the last segment may be longer
// than the others) the value therefore wraps; the table has always looked this way.
std::uint8_t channel(int stop, float slope, int j) {
    // For the range 100 to 119, the last segment has step 2 and a green slope of -63.5; its entry
    // j = 4 computes 127 - 190.5 = -63.5 and stores 63.
    const float v = static_cast<float>(stop) + slope * static_cast<float>(j - 1);
    long t = static_cast<long>(v);
    if (t < 0) {
        t = -t;
    }
    return static_cast<std::uint8_t>(t & 0xFF);
}

} // namespace

// The range starts as 0 to 0 with a black table, and update(0, 0) matches it, so the colours
// appear with the first different range.
ColorTable::ColorTable() : table_(kEntries, kOpaqueBlack) {}

void ColorTable::update(std::uint16_t min, std::uint16_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (min == rangeMin_ && max == rangeMax_) {
        return;
    }
    rangeMin_ = min;
    rangeMax_ = max == 0xFFFF ? 0xFFFE : max;
    build();
}

// The caller must hold mutex_; calling a public method from here would lock it twice.
void ColorTable::build() {
    const int min = rangeMin_;
    const int max = rangeMax_;
    // Fewer than nine entries leave no room for a step of at least 1, so each takes one stop in
    // turn: 100 to 103 gives stops 0, 1 and 2, and the fill below then makes 103 blue.
    if (max - min < 8) {
        for (int e = min, k = 0; e <= max; ++e, ++k) {
            table_[static_cast<std::size_t>(e)] = pixel(kStops[static_cast<std::size_t>(k)]);
        }
    } else {
        // For 500 to 4500 the step is 500, and entry 750 (j = 250) gets red 127 + 0.256 * 249,
        // truncated to 190.
        const int step = (max - min) / 8;
        for (int k = 0; k < 8; ++k) {
            const Stop& from = kStops[static_cast<std::size_t>(k)];
            const Stop& to = kStops[static_cast<std::size_t>(k) + 1];
            const float sr = static_cast<float>(to.r - from.r) / static_cast<float>(step);
            const float sg = static_cast<float>(to.g - from.g) / static_cast<float>(step);
            const float sb = static_cast<float>(to.b - from.b) / static_cast<float>(step);
            const int start = min + k * step;
            // Integer division can leave up to 7 entries over, which the last segment absorbs.
            // Other segments share their end entry with the next one, which overwrites it with its
            // own first stop.
            const int end = k == 7 ? max : min + (k + 1) * step;
            // The written colour lags one entry behind the interpolation: entries 0 and 1 of a
            // segment both hold its first stop.
            for (int j = 0; start + j <= end; ++j) {
                table_[static_cast<std::size_t>(start + j)] =
                    j <= 1 ? pixel(from) : rgba(channel(from.r, sr, j), channel(from.g, sg, j), channel(from.b, sb, j));
            }
        }
    }
    // The order matters: the fills cover the ramp's ends, and entry 0 is set after the lower fill,
    // which would otherwise turn it dark red. If min exceeds max, no ramp is written and the lower
    // fill wins where the two overlap.
    std::fill(table_.begin() + max, table_.begin() + 65535, kBlue);
    std::fill(table_.begin(), table_.begin() + min, kDarkRed);
    table_[0] = kWhite;
    table_[65535] = kOpaqueBlack;
}

void ColorTable::toColor(const std::uint16_t* samples, std::size_t n, std::uint32_t* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t* table = table_.data();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = table[samples[i]];
    }
}

void ColorTable::colorPoints(const Point3d* in, std::size_t n, Point3d* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t* table = table_.data();
    for (std::size_t i = 0; i < n; ++i) {
        const float z = in[i].z;
        // The comparisons are false for NaN as well.
        const std::uint32_t index = z > 0.0f && z < 4294967296.0f ? static_cast<std::uint32_t>(z) & 0xFFFFu : 0u;
        out[i] = in[i];
        out[i].invalid = table[index];
    }
}

// Reads the table as it stands, without rebuilding it for min and max, so the legend matches the
// image only when both use the range last given to update.
void ColorTable::makeBar(std::uint16_t min, std::uint16_t max, unsigned width, unsigned height,
                         std::vector<std::uint32_t>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.resize(static_cast<std::size_t>(width) * height);
    if (width == 0 || height == 0) {
        return;
    }
    const long span = static_cast<long>(max) - min + 1;
    for (unsigned j = 0; j < width; ++j) {
        // For 500 to 4500 in 400 columns, the last column shows 500 + 399 * 4001 / 400 = 4490.
        long e = min + static_cast<long>(j) * span / static_cast<long>(width);
        // std::clamp needs its low bound first, and min may be greater than max here.
        e = std::clamp<long>(e, std::min(min, max), std::max(min, max));
        out[j] = table_[static_cast<std::size_t>(e)];
    }
    for (unsigned row = 1; row < height; ++row) {
        std::copy_n(out.begin(), width, out.begin() + static_cast<std::ptrdiff_t>(row) * width);
    }
}

std::uint32_t ColorTable::entry(std::uint16_t sample) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_[sample];
}

std::uint16_t ColorTable::rangeMin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rangeMin_;
}

// Returns the stored bound, which is 65534 after an update with 65535.
std::uint16_t ColorTable::rangeMax() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rangeMax_;
}

} // namespace vsk
