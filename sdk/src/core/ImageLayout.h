// The image slots an output kind fills, and their formats: what a camera, a recording and the
// emulated module all agree on.
#pragma once

#include <cstdint>

#include "qvtof/Types.h"

namespace vsk {

// The largest image the SDK handles, the lens processing's limit: 4096 samples on a side and
// 4 megapixels in all. Formats that come from outside (a recording's metadata) are held to it
// before anything is sized for them: a 65535 x 65535 format would want gigabytes per frame.
inline constexpr std::uint16_t MAX_IMAGE_SIDE = 4096;
inline constexpr std::uint32_t MAX_IMAGE_PIXELS = 1u << 22;

// Whether a `width` x `height` image stays within those bounds.
inline bool withinImageBounds(std::uint32_t width, std::uint32_t height) {
    return width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
           static_cast<std::uint64_t>(width) * height <= MAX_IMAGE_PIXELS;
}

// An image format of w x h 16-bit samples with the whole image active.
ImageFormat makeFormat(std::uint16_t w, std::uint16_t h);

// The formats of the slots that output kind `kind` fills, each w x h; the raw kinds fill
// `rawGroups` (1 to 4) raw slots.
ImageFormats formatsFor(ImgOutKind kind, std::uint16_t w, std::uint16_t h, int rawGroups);

} // namespace vsk
