// The view settings' rules: windows per output kind and view, the depth colour range, the popup's
// geometry and the rotation units of the configuration file.
#include <gtest/gtest.h>

#include "app/ViewLogic.h"
#include "core/ImageLayout.h"

namespace vsk::view {
namespace {

TEST(ViewLogic, ImageKindsPerOutputKind) {
    const struct {
        unsigned kind;
        std::array<WindowKind, 2> windows;
        std::vector<int> views;
        LightTimeImage lightTime;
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
        EXPECT_EQ(d.minSliderHigh, d.colourMax - 8);
        EXPECT_EQ(d.maxSliderLow, d.rangeMin + 8);
        EXPECT_EQ(d.maxSliderHigh, d.colourMax);
    }
}

TEST(ViewLogic, MessagePopupIsCentred) {
    PopupGeometry g = messageGeometry(10, false, 1612, 600);
    EXPECT_EQ(g.width, 110.0f);
    EXPECT_EQ(g.height, 72.0f);
    EXPECT_EQ(g.x, 806.0f - 55.0f);
    EXPECT_EQ(g.y, 300.0f - 36.0f);
    g = messageGeometry(10, true, 3224, 1200);
    EXPECT_EQ(g.width, 220.0f);
    EXPECT_EQ(g.height, 144.0f);
    EXPECT_EQ(g.x, 1612.0f - 110.0f);
}

TEST(ViewLogic, RotationsAreSavedToATenthOfADegree) {
    EXPECT_FLOAT_EQ(degreesForFile(0.5236f), 30.0f);
    EXPECT_FLOAT_EQ(degreesForFile(0.5229f), 30.0f); // 29.960: not truncated to 29.9
    EXPECT_FLOAT_EQ(degreesForFile(-0.5229f), -30.0f);
    EXPECT_FLOAT_EQ(degreesForFile(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(degreesForFile(3.1415927f), 180.0f);
    EXPECT_FLOAT_EQ(radiansFromFile(180.0f), 3.1415927f);
    EXPECT_FLOAT_EQ(degreesForFile(radiansFromFile(12.3f)), 12.3f);
}

} // namespace
} // namespace vsk::view
