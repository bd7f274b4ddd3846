/*
 * Turns 16-bit samples into opaque grey pixels through one precomputed table. A gain change
 * rebuilds only that final table, while a gamma change first rebuilds the curve it is composed
 * from. Lookups and rebuilds share one mutex, so a picture is never coloured with a half-built
 * table.
 */
#include "GrayTable.h"

#include <cmath>

#include "Rgba.h"

namespace vsk {

GrayTable::GrayTable() : gammaLut_(kEntries), grayRgba_(kEntries), mapping_(kEntries) {
    for (std::size_t i = 0; i < kEntries; ++i) {
        // Dividing by 257 spreads the range evenly: 65535 gives exactly 255, and 32768 gives 127.
        const auto level = static_cast<std::uint8_t>(i / 257);
        grayRgba_[i] = rgba(level, level, level);
    }
    // The curve comes first: buildMapping reads gammaLut_, which is still all zeros here and would
    // turn every sample black.
    buildGammaLut();
    buildMapping();
}

void GrayTable::setGain(float gain) {
    std::lock_guard<std::mutex> lock(mutex_);
    gain_ = gain;
    buildMapping();
}

void GrayTable::setGamma(float gamma) {
    std::lock_guard<std::mutex> lock(mutex_);
    gamma_ = gamma;
    buildGammaLut();
    buildMapping();
}

float GrayTable::gain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gain_;
}

float GrayTable::gamma() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gamma_;
}

void GrayTable::buildGammaLut() {
    const double exponent = 1.0 / static_cast<double>(gamma_);
    for (std::size_t i = 0; i < kEntries; ++i) {
        const double x = static_cast<double>(i) / 65535.0;
        const double v = 65535.0 * std::pow(x, exponent);
        // fmax also turns a NaN into 0. With gamma 2, entry 16384 becomes 32767.
        gammaLut_[i] = static_cast<std::uint16_t>(std::fmin(65535.0, std::fmax(0.0, v)));
    }
}

void GrayTable::buildMapping() {
    for (std::size_t v = 0; v < kEntries; ++v) {
        // The limit below applies before the integer conversion, which is undefined for a float
        // out of range. With gain 2, sample 40000 scales to 80000 and is held at 65535.
        const float scaled = static_cast<float>(v) * gain_;
        // Also false for NaN; a negative gain maps to black.
        const std::size_t a =
            scaled >= 65535.0f ? 65535u : (scaled > 0.0f ? static_cast<std::size_t>(scaled) : std::size_t{0});
        mapping_[v] = grayRgba_[gammaLut_[a]];
    }
}

void GrayTable::toColor(const std::uint16_t* samples, std::size_t n, std::uint32_t* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t* map = mapping_.data();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = map[samples[i]];
    }
}

std::uint32_t GrayTable::toColorOne(std::uint16_t value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapping_[value];
}

void GrayTable::colorPoints(const Point3d* in, std::size_t n, Point3d* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t* map = mapping_.data();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = in[i];
        // The colour replaces the intensity in the same field, so colouring the output again would
        // read colour bits as a sample.
        out[i].invalid = map[in[i].invalid & 0xFFFFu];
    }
}

} // namespace vsk
