// The rules of the viewer's view settings that need no window: which images the two image
// windows show, the depth colour range and its sliders, the message popup's geometry and the
// rotation units of the configuration file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvtof/Types.h"

namespace vsk::view {

// What an image window shows.
enum WindowKind : std::uint8_t { WIN_DEPTH = 0, WIN_IR = 1, WIN_POINT_CLOUD = 2, WIN_RAW = 3, WIN_NONE = 4 };

// Which image the light-time readout follows.
enum LightTimeImage : std::uint8_t { LT_DEPTH, LT_IR, LT_RAW, LT_UNCHANGED };

struct ViewChoice {
    std::string label;
    int viewId = -1; // -1: "None"
};

// The two windows, the view choices and the light-time image of an output kind.
struct ImageKindPlan {
    bool known = false; // an output kind the viewer knows
    std::array<WindowKind, 2> windows = {WIN_NONE, WIN_NONE};
    std::vector<ViewChoice> choices;
    LightTimeImage lightTime = LT_UNCHANGED;
    bool depthColourPoints = false; // a grayscale point colour goes back to depth colour
};
ImageKindPlan planImageKind(unsigned outKind);

// The two windows and their image sizes for a chosen view id (-1 or unknown: none).
struct ViewLayout {
    std::array<WindowKind, 2> windows = {WIN_NONE, WIN_NONE};
    std::array<std::uint16_t, 2> width = {0, 0};
    std::array<std::uint16_t, 2> height = {0, 0};
};
ViewLayout layoutForView(int viewId, const ImageFormats& formats, bool doubled);

// The depth colour range and the bounds of its two sliders.
struct DepthColours {
    std::uint16_t rangeMin = 0;
    std::uint16_t rangeMax = 65534;
    std::int32_t colourMin = 0;
    std::int32_t colourMax = 65534;
    std::int32_t minSliderLow = 0, minSliderHigh = 65526; // the minimum slider's bounds
    std::int32_t maxSliderLow = 8, maxSliderHigh = 65534; // the maximum slider's bounds
};
// A mode's distance range: colours span it when it is at least 8 mm wide, else its maximum is
// raised by 8 (or, at the top of the scale, both become 65526 to 65534).
DepthColours depthColours(std::uint16_t min, std::uint16_t max);

// The message popup: (characters x 8 + 30) x s wide, 72 x s high, centred on the main window.
struct PopupGeometry {
    float x = 0, y = 0, width = 0, height = 0;
};
PopupGeometry messageGeometry(std::size_t characters, bool doubled, int windowWidth, int windowHeight);

// Rotations: the application keeps radians, the configuration file degrees rounded to a tenth
// (halves away from zero), with pi as the 32-bit float 3.1415927.
float degreesForFile(float radians);
float radiansFromFile(float degrees);

} // namespace vsk::view
