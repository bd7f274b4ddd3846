// Displayed pixels: 32-bit words whose bytes in memory are red, green, blue and alpha, the layout
// OpenGL uploads as GL_RGBA / GL_UNSIGNED_BYTE.
#pragma once

#include <cstdint>

namespace vsk {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words assume a little-endian host");

constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(a) << 24;
}

constexpr std::uint8_t red(std::uint32_t p) {
    return static_cast<std::uint8_t>(p);
}
constexpr std::uint8_t green(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 8);
}
constexpr std::uint8_t blue(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 16);
}
constexpr std::uint8_t alpha(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 24);
}

// Reset value of every displayed picture.
inline constexpr std::uint32_t kOpaqueBlack = rgba(0, 0, 0);

} // namespace vsk
