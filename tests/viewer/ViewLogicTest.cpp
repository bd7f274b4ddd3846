// The view settings' rules: windows per output kind and view, the depth colour range, the popup's
// geometry and the rotation units of the configuration file.
#include <gtest/gtest.h>

#include "app/ViewLogic.h"
#include "core/ImageLayout.h"

namespace vsk::view {
namespace {

// Tabulates the pure functions behind the view settings, which turn an output kind, a view number
// or a window size into windows, ranges and rectangles. An output kind yields a plan with its view
// choices, and a view id from such a plan selects the windows and image sizes of a layout. The
// remaining tests cover geometry and units: the colour range, the popup, the main window, the
// fitting of pictures and the angles in the file. Inputs outside the known values are part of the
// tables, since they have defined results too.
TEST(ViewLogic, ImageKindsPerOutputKind) {
    const struct {
        unsigned kind;
        std::array<WindowKind, 2> windows;
        std::vector<int> views;
        LightTimeImage lightTime;
        // OUT_RAW and the unknown kind 9 both end with no windows and the single view -1. They
        // differ in the known flag and in the light time, which an unknown kind leaves unchanged.
        bool depthColourPoints;
    } cases[] = {
        {OUT_DEPTH, {WIN_DEPTH, WIN_POINT_CLOUD}, {1}, LT_DEPTH, true},
        {OUT_IR, {WIN_IR, WIN_NONE}, {3}, LT_IR, false},
        {OUT_DEPTH_IR, {WIN_DEPTH, WIN_IR}, {0, 1, 2}, LT_DEPTH, false},
        {OUT_DEPTH_IR_RAW, {WIN_DEPTH, WIN_IR}, {0, 1, 2}, LT_RAW, false},
        {OUT_RAW, {WIN_NONE, WIN_NONE}, {-1}, LT_RAW, true},
        {9, {WIN_NONE, WIN_NONE}, {-1}, LT_UNCHANGED, false},
    };
    for (const auto& c : cases) {
        const ImageKindPlan p = planImageKind(c.kind);
        // Holds because OUT_RAW is the highest of the known kinds in the table; a kind added above
        // it needs this line changed.
        EXPECT_EQ(p.known, c.kind <= OUT_RAW) << c.kind;
        EXPECT_EQ(p.windows, c.windows) << c.kind;
        std::vector<int> views;
        for (const ViewChoice& v : p.choices) {
            views.push_back(v.viewId);
        }
        EXPECT_EQ(views, c.views) << c.kind;
        EXPECT_EQ(p.lightTime, c.lightTime) << c.kind;
        EXPECT_EQ(p.depthColourPoints, c.depthColourPoints) << c.kind;
    }
    EXPECT_EQ(planImageKind(OUT_DEPTH_IR).choices[1].label, "Depth + Point Cloud");
    EXPECT_EQ(planImageKind(OUT_RAW).choices[0].label, "None");
}

TEST(ViewLogic, WindowsAndImageSizesPerView) {
    ImageFormats f{};
    f[IMG_DEPTH] = makeFormat(320, 240);
    f[IMG_IR] = makeFormat(160, 120);
    const struct {
        int view;
        bool doubled;
        std::array<WindowKind, 2> windows;
        // A point cloud window takes the size of the image it is paired with: 320 x 240 beside
        // depth, 160 x 120 beside IR. An empty slot stays 0 even when doubled, and an unknown view
        // such as 7 is treated like -1.
        std::array<std::uint16_t, 2> w, h;
    } cases[] = {
        {0, false, {WIN_DEPTH, WIN_IR}, {320, 160}, {240, 120}},
        {0, true, {WIN_DEPTH, WIN_IR}, {640, 320}, {480, 240}},
        {1, false, {WIN_DEPTH, WIN_POINT_CLOUD}, {320, 320}, {240, 240}},
        {2, false, {WIN_IR, WIN_POINT_CLOUD}, {160, 160}, {120, 120}},
        {3, true, {WIN_IR, WIN_NONE}, {320, 0}, {240, 0}},
        {-1, false, {WIN_NONE, WIN_NONE}, {0, 0}, {0, 0}},
        {7, false, {WIN_NONE, WIN_NONE}, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        const ViewLayout v = layoutForView(c.view, f, c.doubled);
        EXPECT_EQ(v.windows, c.windows) << c.view;
        EXPECT_EQ(v.width, c.w) << c.view;
        EXPECT_EQ(v.height, c.h) << c.view;
    }
}

TEST(ViewLogic, DepthColourRange) {
    const struct {
        std::uint16_t min, max;
        std::uint16_t rangeMin, rangeMax;
        // The range is kept at least 8 wide. 1000..1003 becomes 1000..1011, while 500..508 is just
        // wide enough and stays. For 65530..65534 a raise would pass 65534, so the minimum drops
        // to 65534 - 8 = 65526 instead.
        std::int32_t colourMin, colourMax;
    } cases[] = {
        {1000, 1003, 1000, 1011, 1000, 1011}, // too narrow: the maximum moves up by 8
        {0, 65534, 0, 65534, 0, 65534},       // no device
        {200, 7500, 200, 7500, 200, 7500},
        {500, 508, 500, 508, 500, 508},
        {65530, 65534, 65526, 65534, 65526, 65534}, // no room above
        {65520, 65526, 65520, 65534, 65520, 65534}, // raised by 8, up to the last valid depth
    };
    for (const auto& c : cases) {
        const DepthColours d = depthColours(c.min, c.max);
        EXPECT_EQ(d.rangeMin, c.rangeMin) << c.min << ".." << c.max;
        EXPECT_EQ(d.rangeMax, c.rangeMax) << c.min << ".." << c.max;
        EXPECT_EQ(d.colourMin, c.colourMin) << c.min << ".." << c.max;
        EXPECT_EQ(d.colourMax, c.colourMax) << c.min << ".." << c.max;
        EXPECT_EQ(d.minSliderLow, d.rangeMin);
        // The sliders' limits keep a distance of 8 from the opposite end. For 1000..1011 the
        // minimum runs from 1000 to 1003 and the maximum from 1008 to 1011.
        EXPECT_EQ(d.minSliderHigh, d.colourMax - 8);
        EXPECT_EQ(d.maxSliderLow, d.rangeMin + 8);
        EXPECT_EQ(d.maxSliderHigh, d.colourMax);
    }
}

TEST(ViewLogic, MessagePopupIsCentred) {
    PopupGeometry g = messageGeometry(10, false, 1612, 600);
    EXPECT_EQ(g.width, 110.0f);
    EXPECT_EQ(g.height, 72.0f);
    // Half the window less half the popup: 806 - 55 = 751 across and 300 - 36 = 264 down.
    EXPECT_EQ(g.x, 806.0f - 55.0f);
    EXPECT_EQ(g.y, 300.0f - 36.0f);
    g = messageGeometry(10, true, 3224, 1200);
    EXPECT_EQ(g.width, 220.0f);
    EXPECT_EQ(g.height, 144.0f);
    EXPECT_EQ(g.x, 1612.0f - 110.0f);
}

// The default window keeps the fixed layout of 656 x 516 image windows; a larger one gives the
// image windows the room, and one below the smallest size is laid out as the smallest.
TEST(ViewLogic, MainLayoutFollowsTheWindow) {
    // 1612 is the panel's 300 plus two images of 656, and 600 is the image height of 516 plus a
    // status row of 84.
    const MainLayout d = mainLayout(1612, 600, 1.0f, false);
    EXPECT_EQ(d.panel, (Box{0, 0, 300, 600}));
    EXPECT_EQ(d.image[0], (Box{300, 0, 656, 516}));
    EXPECT_EQ(d.image[1], (Box{956, 0, 656, 516}));
    EXPECT_EQ(d.status[0], (Box{300, 516, 437, 84}));
    // A third of 1312 is not whole: three boxes of 437 make 1311, so the last one has to take up
    // the remaining pixel.
    EXPECT_EQ(d.status[2].x + d.status[2].w, 1612.0f) << "the row reaches the window's edge";

    // Panel and status row keep their size. The images share 2201 - 300 = 1901 pixels as 950 and
    // 951, and their height is 1000 - 84 = 916.
    const MainLayout big = mainLayout(2201, 1000, 1.0f, false);
    EXPECT_EQ(big.image[0], (Box{300, 0, 950, 916}));
    EXPECT_EQ(big.image[1], (Box{1250, 0, 951, 916})) << "the odd pixel goes to the right window";
    EXPECT_EQ(big.status[1].y, 916.0f);

    // Without the panel the images start at 0, and a window 300 narrower still gives them 656
    // each.
    const MainLayout hidden = mainLayout(1312, 600, 1.0f, true);
    EXPECT_EQ(hidden.image[0], (Box{0, 0, 656, 516}));
    const MainLayout doubled = mainLayout(3224, 1200, 2.0f, false);
    EXPECT_EQ(doubled.image[1], (Box{600 + 1312, 0, 1312, 1032}));

    const MainLayout tiny = mainLayout(100, 100, 1.0f, false);
    const WindowSize least = minimumWindowSize(1.0f, false);
    EXPECT_EQ(tiny.status[2].x + tiny.status[2].w, static_cast<float>(least.width));
    EXPECT_EQ(tiny.panel.h, static_cast<float>(least.height));
    // Twice the two images of 656, with no panel: 2 * 1312 = 2624.
    EXPECT_EQ(defaultWindowSize(2.0f, true).width, 2624);
}

TEST(ViewLogic, PicturesFitTheirWindowKeepingTheirShape) {
    struct Case {
        int w, h;
        float boxW, boxH;
        // The scale is the smaller of the two ratios, and sizes and offsets are cut to whole
        // pixels. In 934 x 881 it is 934 / 640 = 1.459, so the height is 700 and the top margin
        // 90. A scale just above a whole number is taken down to it, as 2.025 to 2, but 1.459 is
        // left alone.
        FittedImage want;
    } cases[] = {
        {640, 480, 640, 481, {0, 0, 640, 480}},    // the default window: pixel for pixel
        {320, 240, 640, 481, {0, 0, 640, 480}},    // QVGA fills it, twice its size
        {640, 480, 1296, 984, {8, 12, 1280, 960}}, // "Double": 2.025 taken down to 2
        {640, 480, 934, 881, {0, 90, 934, 700}},   // a resized window: 1.459
        {640, 480, 300, 600, {0, 187, 300, 225}},  // a narrow window: smaller than the picture
        {160, 120, 640, 481, {0, 0, 640, 480}},    // 4 x
        {0, 480, 640, 481, {0, 0, 0, 0}},          // no picture
        {640, 480, 0.5f, 481, {0, 0, 0, 0}},       // no room
    };
    for (const Case& c : cases) {
        const FittedImage f = fitImage(c.w, c.h, c.boxW, c.boxH);
        EXPECT_EQ(f.w, c.want.w) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
        EXPECT_EQ(f.h, c.want.h) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
        EXPECT_EQ(f.x, c.want.x) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
        EXPECT_EQ(f.y, c.want.y) << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH;
    }
    EXPECT_TRUE(doubleFits(3400, 1300));
    // Exactly twice the default window of 1612 x 600 is enough. Either side falling short refuses
    // it, as the height of 1199 does below.
    EXPECT_TRUE(doubleFits(3224, 1200));
    EXPECT_FALSE(doubleFits(1920, 1080));
    EXPECT_FALSE(doubleFits(3840, 1199));
}

TEST(ViewLogic, RotationsAreSavedToATenthOfADegree) {
    EXPECT_FLOAT_EQ(degreesForFile(0.5236f), 30.0f);
    EXPECT_FLOAT_EQ(degreesForFile(0.5229f), 30.0f); // 29.960: not truncated to 29.9
    // Rounding is symmetric about zero: -29.960 goes to -30.0, not up to -29.9.
    EXPECT_FLOAT_EQ(degreesForFile(-0.5229f), -30.0f);
    EXPECT_FLOAT_EQ(degreesForFile(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(degreesForFile(3.1415927f), 180.0f);
    EXPECT_FLOAT_EQ(radiansFromFile(180.0f), 3.1415927f);
    // A tenth of a degree survives the way to radians and back, so saving an angle again does not
    // make it drift.
    EXPECT_FLOAT_EQ(degreesForFile(radiansFromFile(12.3f)), 12.3f);
}

} // namespace
} // namespace vsk::view
