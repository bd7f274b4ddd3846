/*
 * Holds the viewer's layout and value rules as plain functions that compute a result from their
 * arguments, without drawing or keeping state. planImageKind offers view choices whose ids
 * layoutForView turns into windows and sizes. The window size functions feed mainLayout and
 * doubleFits, while the rest convert depth ranges, angles and picture sizes for display or file.
 */
#include "ViewLogic.h"

#include <algorithm>
#include <cmath>

namespace vsk::view {

namespace {

constexpr float kPi = 3.1415927f;

// The ids are the case labels of layoutForView, and -1 matches none of them.
const ViewChoice kDepthIr{"Depth + IR", 0};
const ViewChoice kDepthCloud{"Depth + Point Cloud", 1};
const ViewChoice kIrCloud{"IR + Point Cloud", 2};
const ViewChoice kIr{"IR", 3};
const ViewChoice kNone{"None", -1};

} // namespace

ImageKindPlan planImageKind(unsigned outKind) {
    ImageKindPlan p;
    // Relies on OUT_RAW being the highest kind: a kind numbered above it counts as unknown and
    // gets only the "None" choice.
    p.known = outKind <= OUT_RAW;
    switch (outKind) {
    case OUT_DEPTH:
        p.windows = {WIN_DEPTH, WIN_POINT_CLOUD};
        p.choices = {kDepthCloud};
        p.lightTime = LT_DEPTH;
        p.depthColourPoints = true;
        break;
    case OUT_IR:
        p.windows = {WIN_IR, WIN_NONE};
        p.choices = {kIr};
        p.lightTime = LT_IR;
        break;
    case OUT_DEPTH_IR:
    case OUT_DEPTH_IR_RAW:
        p.windows = {WIN_DEPTH, WIN_IR};
        p.choices = {kDepthIr, kDepthCloud, kIrCloud};
        p.lightTime = outKind == OUT_DEPTH_IR ? LT_DEPTH : LT_RAW;
        break;
    case OUT_RAW:
        p.choices = {kNone};
        p.lightTime = LT_RAW;
        p.depthColourPoints = true;
        break;
    default:
        p.choices = {kNone};
        break;
    }
    return p;
}

// A point cloud has no format of its own and takes the size of the picture shown beside it. An id
// outside 0 to 3 returns the layout as constructed.
ViewLayout layoutForView(int viewId, const ImageFormats& formats, bool doubled) {
    ViewLayout v;
    const int s = doubled ? 2 : 1;
    const auto size = [&](std::size_t window, const ImageFormat& f) {
        v.width[window] = static_cast<std::uint16_t>(f.width * s);
        v.height[window] = static_cast<std::uint16_t>(f.height * s);
    };
    const ImageFormat& depth = formats[IMG_DEPTH];
    const ImageFormat& ir = formats[IMG_IR];
    switch (viewId) {
    case 0:
        v.windows = {WIN_DEPTH, WIN_IR};
        size(0, depth);
        size(1, ir);
        break;
    case 1:
        v.windows = {WIN_DEPTH, WIN_POINT_CLOUD};
        size(0, depth);
        size(1, depth);
        break;
    case 2:
        v.windows = {WIN_IR, WIN_POINT_CLOUD};
        size(0, ir);
        size(1, ir);
        break;
    case 3:
        v.windows = {WIN_IR, WIN_NONE};
        size(0, ir);
        break;
    default:
        break;
    }
    return v;
}

// Widens a narrow range so that the colour scale spans at least 8. A range of 1000 to 1004 becomes
// 1000 to 1012, which lets the lower slider run from 1000 to 1004 and the upper from 1008 to 1012.
DepthColours depthColours(std::uint16_t min, std::uint16_t max) {
    DepthColours c;
    c.rangeMin = min;
    c.rangeMax = max;
    if (static_cast<int>(max) - static_cast<int>(min) >= 8) {
        c.colourMin = min;
        c.colourMax = max;
    } else if (max < 0xFFF7) {
        c.rangeMax = static_cast<std::uint16_t>(max + 8);
        c.colourMin = min;
        c.colourMax = c.rangeMax;
    } else {
        // Adding 8 to max would come too close to the 16-bit limit or pass it, so a fixed span of
        // 8 at the top is used instead.
        c.rangeMin = 0xFFF6;
        c.rangeMax = 0xFFFE;
        c.colourMin = c.rangeMin;
        c.colourMax = c.rangeMax;
    }
    c.minSliderLow = c.rangeMin;
    c.minSliderHigh = c.colourMax - 8;
    c.maxSliderLow = c.rangeMin + 8;
    c.maxSliderHigh = c.colourMax;
    return c;
}

// Allows 8 units per character plus a margin of 30 and centres the box. Ten characters in an 800 x
// 600 window give a 110 x 72 box at (345, 264).
PopupGeometry messageGeometry(std::size_t characters, bool doubled, int windowWidth, int windowHeight) {
    const float s = doubled ? 2.0f : 1.0f;
    PopupGeometry g;
    g.width = (static_cast<float>(characters) * 8.0f + 30.0f) * s;
    g.height = 72.0f * s;
    g.x = static_cast<float>(windowWidth) * 0.5f - g.width * 0.5f;
    g.y = static_cast<float>(windowHeight) * 0.5f - g.height * 0.5f;
    return g;
}

// Rounds to a tenth of a degree, so reading the value back is not exact: 0.5 radians is stored as
// 28.6 degrees and returns as about 0.499.
float degreesForFile(float radians) {
    const float tenths = radians * 180.0f / kPi * 10.0f;
    return std::round(tenths) / 10.0f; // std::round takes halves away from zero
}

float radiansFromFile(float degrees) {
    return degrees * kPi / 180.0f;
}

// Lays out at least the minimum size, even in a smaller window. The last image and status column
// take what flooring leaves over, so no gap remains: a 1612 wide window at scale 1 leaves 1312,
// split into images of 656 and status columns of 437, 437 and 438.
MainLayout mainLayout(int windowWidth, int windowHeight, float s, bool panelHidden) {
    const WindowSize least = minimumWindowSize(s, panelHidden);
    const float w = static_cast<float>(std::max(windowWidth, least.width));
    const float h = static_cast<float>(std::max(windowHeight, least.height));
    MainLayout l;
    const float x0 = panelHidden ? 0.0f : 300.0f * s;
    l.panel = {0, 0, 300 * s, h};
    const float statusH = 84 * s;
    const float imagesW = w - x0;
    const float imageW = std::floor(imagesW / 2);
    l.image[0] = {x0, 0, imageW, h - statusH};
    l.image[1] = {x0 + imageW, 0, imagesW - imageW, h - statusH};
    const float statusW = std::floor(imagesW / 3);
    for (std::size_t i = 0; i < 3; ++i)
        l.status[i] = {x0 + statusW * static_cast<float>(i), h - statusH, i == 2 ? imagesW - 2 * statusW : statusW,
                       statusH};
    return l;
}

// The two widths differ by the 300 of the panel in mainLayout, so hiding it leaves the picture
// area unchanged. minimumWindowSize keeps the same difference.
WindowSize defaultWindowSize(float s, bool panelHidden) {
    return {static_cast<int>((panelHidden ? 1312 : 1612) * s), static_cast<int>(600 * s)};
}

WindowSize minimumWindowSize(float s, bool panelHidden) {
    // Room for the status row's three columns and two small pictures beside the panel.
    return {static_cast<int>((panelHidden ? 960 : 1260) * s), static_cast<int>(420 * s)};
}

// Scales by the tighter side to keep the proportions, then centres. A 640 x 480 picture in a 656 x
// 516 box has scale 1.025, which snaps to 1 and places it at (8, 18). An empty picture or box
// returns the default result.
FittedImage fitImage(int width, int height, float boxW, float boxH) {
    FittedImage f;
    if (width <= 0 || height <= 0 || boxW < 1 || boxH < 1)
        return f;
    float scale = std::min(boxW / static_cast<float>(width), boxH / static_cast<float>(height));
    // Pixel for pixel (or 2, 3, ... screen pixels per picture pixel) when that is within 5 % of the
    // room: the default windows show their pictures unblurred.
    if (scale >= 1.0f && scale - std::floor(scale) < 0.05f * scale)
        scale = std::floor(scale);
    // The small addition stops a product just under a whole number from losing a pixel in floor,
    // and the cap keeps the result within 16 bits.
    f.w = static_cast<std::uint16_t>(std::min(65535.0f, std::floor(static_cast<float>(width) * scale + 0.001f)));
    f.h = static_cast<std::uint16_t>(std::min(65535.0f, std::floor(static_cast<float>(height) * scale + 0.001f)));
    f.x = std::floor((boxW - f.w) / 2);
    f.y = std::floor((boxH - f.h) / 2);
    return f;
}

// Tests against the default window with its panel at scale 2, which is 3224 x 1200.
bool doubleFits(int screenW, int screenH) {
    const WindowSize d = defaultWindowSize(2.0f, false);
    return screenW >= d.width && screenH >= d.height;
}

} // namespace vsk::view
