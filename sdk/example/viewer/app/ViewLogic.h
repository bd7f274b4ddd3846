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

// The main window's parts for a window of w x h at interface scale s (1, or 2 for "Double"):
// the control panel (300 wide, or none when hidden) on the left, the status row (84 high) at
// the bottom split in three, the two image windows side by side above it. The default window
// (1612 x 600, or 1312 without the panel, times s) gives the fixed layout of 656 x 516 image
// windows; a larger window gives the image windows the room.
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box& o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h;
    }
};
struct MainLayout {
    Box panel;
    std::array<Box, 2> image;
    std::array<Box, 3> status;
};
MainLayout mainLayout(int windowWidth, int windowHeight, float s, bool panelHidden);
// The default window size and the smallest a user may shrink it to, at interface scale s.
struct WindowSize {
    int width = 0, height = 0;
};
WindowSize defaultWindowSize(float s, bool panelHidden);
WindowSize minimumWindowSize(float s, bool panelHidden);

// A picture of width x height pixels shown as large as it fits in a box of boxW x boxH, keeping its
// aspect ratio, centred: its offset in the box and its size on the screen (whole pixels). A scale
// within 5 % above a whole number is taken down to it. Nothing for an empty picture or box.
struct FittedImage {
    float x = 0, y = 0;
    std::uint16_t w = 0, h = 0;
};
FittedImage fitImage(int width, int height, float boxW, float boxH);

// Whether a screen (work area) of screenW x screenH holds the "Double" window with the panel.
bool doubleFits(int screenW, int screenH);

// Rotations: the application keeps radians, the configuration file degrees rounded to a tenth
// (halves away from zero), with pi as the 32-bit float 3.1415927.
float degreesForFile(float radians);
float radiansFromFile(float degrees);

} // namespace vsk::view
