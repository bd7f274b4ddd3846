// The measuring figures and the marks a user's clicks and drags make.
#include <gtest/gtest.h>

#include <cmath>

#include "app/Measure.h"
#include "app/MeasurePanel.h"
#include "app/ReadoutPanel.h"

namespace vsk::measure {
namespace {

Point3d pt(float x, float y, float z) {
    return Point3d{0, x, y, z};
}

TEST(Measure, SpannedRectangleIncludesBothCornersAndIsClipped) {
    struct Case {
        int ax, ay, bx, by;
        PixelRect want;
    } cases[] = {
        {2, 3, 5, 7, {2, 3, 6, 8}},    // top-left to bottom-right
        {5, 7, 2, 3, {2, 3, 6, 8}},    // dragged the other way
        {4, 4, 4, 4, {4, 4, 5, 5}},    // one pixel
        {-3, 2, 12, 20, {0, 2, 10, 8}} // beyond the 10 x 8 image
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spanned(c.ax, c.ay, c.bx, c.by, 10, 8), c.want) << c.ax << "," << c.ay << " " << c.bx << "," << c.by;
    }
}

// A 4 x 3 depth image; the rectangle takes its middle 2 x 2 and one column beside it.
TEST(Measure, RegionFiguresCountOnlyValidDepths) {
    const std::vector<std::uint16_t> depth = {
        9, 1000, 1002,   0,   //
        9, 1004, 0xFFFF, 998, //
        9, 0,    1001,   9,   //
    };
    const PixelRect r{1, 0, 4, 3}; // 3 x 3: 1000 1002 0 / 1004 FFFF 998 / 0 1001 9
    const RegionStats s = regionStats(depth, 4, r, {});
    EXPECT_EQ(s.pixels, 9u);
    EXPECT_EQ(s.valid, 6u);
    EXPECT_NEAR(s.fillPercent, 100.0 * 6 / 9, 1e-9);
    const double mean = (1000 + 1002 + 1004 + 998 + 1001 + 9) / 6.0;
    double sq = 0;
    for (double d : {1000.0, 1002.0, 1004.0, 998.0, 1001.0, 9.0})
        sq += (d - mean) * (d - mean);
    EXPECT_NEAR(s.meanMm, mean, 1e-9);
    EXPECT_NEAR(s.stdMm, std::sqrt(sq / 6), 1e-9);
    EXPECT_FALSE(s.planeRmsMm) << "no points";

    const RegionStats none = regionStats(std::vector<std::uint16_t>(12, 0), 4, r, {});
    EXPECT_EQ(none.valid, 0u);
    EXPECT_EQ(none.fillPercent, 0.0);
    EXPECT_EQ(none.meanMm, 0.0);
}

// Points on a tilted plane, alternately 3 mm in front of it and behind it: the fitted plane is
// that plane, and every point lies 3 mm from it.
TEST(Measure, PlaneRmsIsTheDistanceFromTheFittedPlane) {
    const double n[3] = {0.3, -0.2, 1.0};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    std::vector<Point3d> points;
    int k = 0;
    for (int y = -10; y <= 10; ++y) {
        for (int x = -10; x <= 10; ++x, ++k) {
            const double off = (k % 2 == 0 ? 3.0 : -3.0);
            // On the plane n . p = 2000 * n_z, then moved along the unit normal.
            const double z = (2000.0 * n[2] - n[0] * x * 20 - n[1] * y * 20) / n[2];
            points.push_back(pt(static_cast<float>(x * 20 + off * n[0] / len),
                                static_cast<float>(y * 20 + off * n[1] / len),
                                static_cast<float>(z + off * n[2] / len)));
        }
    }
    // 441 points: 221 at +3 and 220 at -3, so the fit moves the plane by 3/441 towards the +3 side.
    const double shift = 3.0 / 441.0;
    const double rms = std::sqrt((221 * (3 - shift) * (3 - shift) + 220 * (3 + shift) * (3 + shift)) / 441.0);
    const auto got = planeRms(points);
    ASSERT_TRUE(got);
    EXPECT_NEAR(*got, rms, 1e-3);

    // The invalid points of a region are left out.
    points.push_back(Point3d{PCD_INVALID, 0, 0, 9000});
    const std::vector<std::uint16_t> depth(9, 2000);
    const auto region = regionStats(depth, 3, PixelRect{0, 0, 3, 3}, points);
    ASSERT_TRUE(region.planeRmsMm);
    EXPECT_NEAR(*region.planeRmsMm, rms, 1e-3);

    // A rectangle one or two pixels thin has its points in a plane through the lens whatever
    // their depths: no figure.
    for (const PixelRect thin : {PixelRect{0, 0, 2, 1}, PixelRect{0, 0, 1, 2}}) {
        EXPECT_FALSE(regionStats(depth, 3, thin, points).planeRmsMm);
    }
    EXPECT_FALSE(planeRms({pt(0, 0, 1), pt(1, 1, 1)})) << "two points";
    std::vector<Point3d> line;
    for (int i = 0; i < 300; ++i) // collinear, at the range of a wall
        line.push_back(pt(-600.0f + 4.0f * static_cast<float>(i), 0.5f * static_cast<float>(i), 4000.0f - i));
    EXPECT_FALSE(planeRms(line)) << "a line of floats";
    EXPECT_FALSE(planeRms({pt(0, 0, 1), pt(1, 1, 2), pt(2, 2, 3), pt(3, 3, 4)})) << "one line";
    EXPECT_FALSE(planeRms({pt(5, 5, 5), pt(5, 5, 5), pt(5, 5, 5)})) << "one place";
    EXPECT_NEAR(*planeRms({pt(0, 0, 1000), pt(10, 0, 1000), pt(0, 10, 1000)}), 0.0, 1e-6) << "three points";
}

TEST(Measure, DistanceBetweenPoints) {
    EXPECT_DOUBLE_EQ(distance(pt(0, 0, 1000), pt(300, 400, 1000)), 500.0);
    EXPECT_DOUBLE_EQ(distance(pt(1, 2, 3), pt(1, 2, 3)), 0.0);
}

// The marks follow the mouse: clicks make pairs of points, a drag a rectangle, each replacing the
// other kind.
TEST(Measure, ClicksMarkPairsAndDragsMarkRectangles) {
    using P = Measurement::Pixel;
    Measurement m;
    const auto click = [&](P p) {
        m.press(p);
        m.drag(p); // a held button that has not moved
        m.release(p);
    };
    click({3, 4});
    EXPECT_EQ(m.a(), (P{3, 4}));
    EXPECT_FALSE(m.b());
    click({7, 1});
    EXPECT_EQ(m.b(), (P{7, 1}));
    click({2, 2}); // a third click starts a new pair
    EXPECT_EQ(m.a(), (P{2, 2}));
    EXPECT_FALSE(m.b());

    m.press({1, 1});
    EXPECT_EQ(m.pressedAt(), (P{1, 1}));
    m.drag({4, 3});
    EXPECT_FALSE(m.pressedAt()) << "held no longer where it went down";
    EXPECT_TRUE(m.dragging());
    EXPECT_FALSE(m.a()) << "a rectangle replaces the points";
    EXPECT_EQ(m.rect(10, 10), (PixelRect{1, 1, 5, 4}));
    m.release({6, 5});
    EXPECT_FALSE(m.dragging());
    EXPECT_EQ(m.rect(10, 10), (PixelRect{1, 1, 7, 6}));
    EXPECT_EQ(m.rect(5, 5), (PixelRect{1, 1, 5, 5})) << "clipped to a smaller image";

    click({8, 8});
    EXPECT_FALSE(m.rect(10, 10)) << "a click replaces the rectangle";
    EXPECT_EQ(m.a(), (P{8, 8}));
    m.drag({9, 9}); // no button held
    EXPECT_FALSE(m.rect(10, 10));
    m.clear();
    EXPECT_FALSE(m.a());
    EXPECT_FALSE(m.rect(10, 10));
}

// Screen to image pixel for a picture shown at its size, doubled, and stretched to a window of
// another shape.
TEST(Measure, ScreenPositionToImagePixel) {
    using Area = MeasurePanel::ImageArea;
    struct Case {
        Area area;
        float mx, my;
        bool clamp;
        bool inside;
        int x, y;
    } cases[] = {
        {{100, 50, 160, 120, 160, 120}, 100.0f, 50.0f, false, true, 0, 0},
        {{100, 50, 160, 120, 160, 120}, 259.9f, 169.9f, false, true, 159, 119},
        {{100, 50, 160, 120, 160, 120}, 260.0f, 100.0f, false, false, 0, 0},
        {{100, 50, 160, 120, 160, 120}, 99.5f, 100.0f, false, false, 0, 0},
        {{100, 50, 160, 120, 160, 120}, 300.0f, 20.0f, true, true, 159, 0},  // clamped
        {{0, 0, 1280, 960, 640, 480}, 1279.0f, 3.0f, false, true, 639, 1},   // doubled
        {{0, 0, 640, 480, 320, 240}, 321.0f, 479.0f, false, true, 160, 239}, // QVGA filling VGA
        {{0, 0, 0, 0, 640, 480}, 0.0f, 0.0f, true, false, 0, 0},             // nothing shown
    };
    for (const Case& c : cases) {
        Measurement::Pixel p{-1, -1};
        const bool got = MeasurePanel::pixelAt(c.area, c.mx, c.my, c.clamp, p);
        EXPECT_EQ(got, c.inside) << c.mx << "," << c.my;
        if (got && c.inside) {
            EXPECT_EQ(p, (Measurement::Pixel{c.x, c.y})) << c.mx << "," << c.my;
        }
    }
}

// What the cursor readout says for what lies under the mouse.
TEST(Readout, RowsForPixelsCloudPointsAndNothing) {
    using In = ReadoutPanel::Input;
    const Point3d p{0, -12.25f, 300.0f, 4000.0f};
    struct Case {
        In in;
        const char* pos;
        const char* depth;
        const char* ir;
        const char* x;
        const char* trace;
    } cases[] = {
        {In{std::pair{3, 4}, 1500, 88, p, std::nullopt}, "Pos  (3,4)", " 1500", "   88", "X    -12.2 mm",
         "readout 3 4 -12.2 300.0 4000.0"},
        // no valid depth in the cycle, and no point for the pixel
        {In{std::pair{3, 4}, 0xFFFF, 0xFFFF, std::nullopt, std::nullopt}, "Pos  (3,4)", "-----", "65535", "X    -----",
         "readout -"},
        // an IR-only mode
        {In{std::pair{0, 0}, std::nullopt, 7, std::nullopt, std::nullopt}, "Pos  (0,0)", "-----", "    7", "X    -----",
         "readout -"},
        {In{std::nullopt, std::nullopt, std::nullopt, std::nullopt, p}, "Pos  (cloud)", "-----", "-----",
         "X    -12.2 mm", "readout cloud -12.2 300.0 4000.0"},
        {In{}, "Pos  (---,---)", "-----", "-----", "X    -----", "readout -"},
    };
    for (const Case& c : cases) {
        const ReadoutPanel::Rows r = ReadoutPanel::rows(c.in);
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_EQ(r.depth, c.depth) << c.pos;
        EXPECT_EQ(r.ir, c.ir) << c.pos;
        EXPECT_EQ(r.x, c.x) << c.pos;
        EXPECT_EQ(r.trace, c.trace) << c.pos;
    }
}

} // namespace
} // namespace vsk::measure
