/*
 * Averages depth samples while leaving out 0 and 0xFFFF, by counting the valid samples of each
 * pixel and dividing by that count instead of the frame count. The base class calls these hooks
 * with its mutex held, for normal display and for snapshots. Both modes add into the same sums and
 * valid counts, which must therefore be cleared together.
 */
#include "DrawDepth.h"

#include <algorithm>
#include <utility>

namespace vsk {

namespace {

constexpr bool valid(std::uint16_t v) {
    return v != 0 && v != 0xFFFF;
}

} // namespace

DrawDepth::DrawDepth(std::shared_ptr<ColorTable> colorTable) : colorTable_(std::move(colorTable)) {}

void DrawDepth::doSetFormat(const ImageFormat& fmt) {
    validCount_.assign(fmt.pixels, 0);
    zeroCount_.assign(fmt.pixels, 0);
    DrawImage::doSetFormat(fmt);
}

void DrawDepth::doReset() {
    DrawImage::doReset();
    std::fill(validCount_.begin(), validCount_.end(), 0);
    std::fill(zeroCount_.begin(), zeroCount_.end(), 0);
    // The counts of a running snapshot are gone, so the snapshot ends too.
    doEndStats();
}

void DrawDepth::doStartStats(unsigned char frames) {
    DrawImage::doStartStats(frames);
    std::fill(validCount_.begin(), validCount_.end(), 0);
    std::fill(zeroCount_.begin(), zeroCount_.end(), 0);
}

void DrawDepth::toColor(const std::vector<std::uint16_t>& samples) {
    colorTable_->toColor(samples.data(), std::min(samples.size(), rgba_.size()), rgba_.data());
}

void DrawDepth::clearCycle() {
    DrawImage::clearCycle();
    std::fill(validCount_.begin(), validCount_.end(), 0);
}

void DrawDepth::accumAverage() {
    ++aveCount_;
    const std::size_t n = latest_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = latest_[i];
        // Branch-free: the valid flag is 0 or 1.
        const std::uint32_t ok = valid(v);
        sums_[i] += v * ok;
        validCount_[i] = static_cast<std::uint16_t>(validCount_[i] + ok);
    }
    if (aveCount_ >= aveCycle_) {
        for (std::size_t i = 0; i < n; ++i) {
            // Samples 1000, 0 and 1003 in a cycle of 3 sum to 2003 with a count of 2, giving 1001.
            average_[i] = validCount_[i] != 0 ? static_cast<std::uint16_t>(sums_[i] / validCount_[i]) : 0xFFFF;
        }
        clearCycle();
        aveCount_ = 0;
    }
}

void DrawDepth::accumStats(const std::vector<std::uint16_t>& samples, bool last) {
    const std::size_t n = samplesOf(samples);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = samples[i];
        if (h == 0) {
            ++zeroCount_[i];
        } else if (h != 0xFFFF) {
            sums_[i] += h;
            // The cast comes before the product: two 16-bit values would multiply as int, which
            // 50000 x 50000 overflows at 32 bits.
            sumSquares_[i] += static_cast<std::uint64_t>(h) * h;
            ++validCount_[i];
        }
    }
    if (!last) {
        return;
    }
    for (std::size_t i = 0; i < latest_.size(); ++i) {
        const std::uint32_t c = validCount_[i];
        if (c > 0) {
            const std::uint64_t s = sums_[i];
            const std::uint16_t mean = roundedMean(s, c);
            latest_[i] = mean;
            average_[i] = mean;
            // For 1000 and 1003 the spread is 2 x 2006009 - 2003² = 9, hence a deviation of 1.5,
            // stored as 15.
            stdDev_[i] = deviationTenths(c * sumSquares_[i] - s * s, c);
        } else {
            average_[i] = 0xFFFF;
            stdDev_[i] = 0;
            // In 5 frames without a valid sample, 3 zeros give 0 and 2 give 0xFFFF; a tie in an
            // even count also gives 0xFFFF.
            latest_[i] = zeroCount_[i] <= statFrames_ / 2 ? 0xFFFF : 0;
        }
    }
    std::fill(sums_.begin(), sums_.end(), 0);
    std::fill(sumSquares_.begin(), sumSquares_.end(), 0);
    std::fill(validCount_.begin(), validCount_.end(), 0);
    std::fill(zeroCount_.begin(), zeroCount_.end(), 0);
}

} // namespace vsk
