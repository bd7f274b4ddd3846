/*
 * Computes one full-image format from a width and height, then copies it into each slot the output
 * kind uses, leaving the other slots zeroed.
 */
#include "core/ImageLayout.h"

#include <algorithm>

namespace vsk {

ImageFormat makeFormat(std::uint16_t w, std::uint16_t h) {
    ImageFormat f;
    f.width = w;
    f.height = h;
    f.active_w = w;
    f.active_h = h;
    // Widened first, because two 16-bit sides multiply as int, which 65535 x 65535 overflows.
    f.pixels = static_cast<std::uint32_t>(w) * h;
    f.bpp = 2;
    f.size = static_cast<std::uint64_t>(f.pixels) * f.bpp;
    return f;
}

ImageFormats formatsFor(ImgOutKind kind, std::uint16_t w, std::uint16_t h, int rawGroups) {
    ImageFormats formats{};
    const ImageFormat used = makeFormat(w, h);
    const bool depth = kind == OUT_DEPTH || kind == OUT_DEPTH_IR || kind == OUT_DEPTH_IR_RAW;
    const bool ir = kind == OUT_IR || kind == OUT_DEPTH_IR || kind == OUT_DEPTH_IR_RAW;
    const bool raw = kind == OUT_DEPTH_IR_RAW || kind == OUT_RAW;
    if (depth) {
        formats[IMG_DEPTH] = used;
    }
    if (ir) {
        formats[IMG_IR] = used;
    }
    // Out-of-range group counts are clamped: 0 fills one raw slot, 9 fills four.
    for (int g = 0; raw && g < std::min(std::max(rawGroups, 1), 4); ++g) {
        formats[IMG_RAW_G1 + g] = used;
    }
    return formats;
}

} // namespace vsk
