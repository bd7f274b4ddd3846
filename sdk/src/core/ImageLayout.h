// The image slots an output kind fills, and their formats: what a camera, a recording and the
// emulated module all agree on.
#pragma once

#include <cstdint>

#include "qvtof/Types.h"

namespace vsk {

// An image format of w x h 16-bit samples with the whole image active.
ImageFormat makeFormat(std::uint16_t w, std::uint16_t h);

// The formats of the slots that output kind `kind` fills, each w x h; the raw kinds fill
// `rawGroups` (1 to 4) raw slots.
ImageFormats formatsFor(ImgOutKind kind, std::uint16_t w, std::uint16_t h, int rawGroups);

} // namespace vsk
