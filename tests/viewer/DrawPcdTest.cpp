// The point cloud view: which points are kept and how they are coloured, the projection to the
// screen in far-to-near order, the ground grid and the virtual camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/ImageLayout.h"
#include "display/DrawPcd.h"
#include "display/Rgba.h"

namespace vsk {
namespace {

// A w x h cloud; point (c, r) has z = zOf(c, r) and its IR intensity in the word.
template <typename Z> PcdData cloud(int w, int h, Z zOf) {
    PcdData pcd;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const float z = zOf(c, r);
            pcd.points.push_back(
                {static_cast<std::uint32_t>(r * w + c), static_cast<float>(c), static_cast<float>(r), z});
        }
    }
    return pcd;
}

struct View : ::testing::Test {
    std::shared_ptr<ColorTable> colors = std::make_shared<ColorTable>();
    std::shared_ptr<GrayTable> grays = std::make_shared<GrayTable>();
    DrawPcd pcd{colors, grays};

    // The viewer's set-up for a mode of 0..4500 mm, seen from the front in a 600 x 400 view.
    void frontView() {
        pcd.setMaxDist(4500);
        pcd.setTargetDist(2250.0f);
        pcd.setViewport(0.0f, 0.0f, 600.0f, 400.0f);
        pcd.setViewPoint(DrawPcd::VIEW_FRONT);
    }
};

TEST_F(View, InvalidPointsAreNeverKept) {
    pcd.setFormat(makeFormat(4, 3));
    PcdData pcd0 = cloud(4, 3, [](int, int) { return 1000.0f; });
    for (auto& p : pcd0.points) {
        p.invalid = PCD_INVALID;
    }
    pcd.drawCloud(pcd0);
    std::vector<Point3d> colored, projected;
    pcd.copyColored(colored);
    pcd.project(colored, true, projected);
    EXPECT_TRUE(pcd.keptCopy().empty());
    EXPECT_TRUE(colored.empty());
    EXPECT_TRUE(projected.empty());
}

TEST_F(View, InterleavingThinsOutNearPoints) {
    pcd.setFormat(makeFormat(6, 4));
    // z grows with the column: 100, 200, ... 600 mm; one invalid point.
    PcdData frame = cloud(6, 4, [](int c, int) { return 100.0f * static_cast<float>(c + 1); });
    frame.points[7].invalid = PCD_INVALID;
    const struct {
        bool enable;
        unsigned char step;
        float distance;
        std::size_t kept;
    } cases[] = {
        {false, 2, 100000.0f, 23}, // every valid point
        {true, 2, 0.0f, 23},       // every z > 0 is beyond the distance
        {true, 2, 100000.0f, 6},   // even columns of even rows: 3 x 2
        {true, 4, 100000.0f, 2},   // columns 0 and 4 of row 0 (there is no row 4)
        {true, 2, 350.0f, 16},     // near columns 0-2 thinned to 2 x 2, far columns 3-5 all 12
    };
    for (const auto& c : cases) {
        pcd.setInterleave(c.enable, c.step, c.distance);
        pcd.drawCloud(frame);
        const auto kept = pcd.keptCopy();
        EXPECT_EQ(kept.size(), c.kept) << "enable " << c.enable << " step " << int(c.step) << " distance "
                                       << c.distance;
        for (const Point3d& p : kept) {
            EXPECT_NE(p.invalid, PCD_INVALID);
            if (c.enable && p.z <= c.distance) {
                EXPECT_EQ(static_cast<int>(p.x) % c.step, 0);
                EXPECT_EQ(static_cast<int>(p.y) % c.step, 0);
            }
        }
    }
    bool enable = false;
    float distance = 0;
    unsigned char step = 0;
    pcd.getInterleave(enable, distance, step);
    EXPECT_TRUE(enable);
    EXPECT_EQ(distance, 350.0f);
    EXPECT_EQ(step, 2);
}

TEST_F(View, PointsAreColouredByDepthOrByIr) {
    colors->update(0, 8000);
    pcd.setFormat(makeFormat(3, 1));
    pcd.setInterleave(false, 2, 0.0f);
    PcdData frame;
    frame.points = {{257u, 0, 0, -5.0f}, {0x00020000u | 514u, 1, 0, 70000.0f}, {0, 2, 0, 1234.0f}};
    pcd.drawCloud(frame);
    std::vector<Point3d> colored;
    pcd.copyColored(colored);
    ASSERT_EQ(colored.size(), 3u);
    EXPECT_EQ(colored[0].invalid, colors->entry(0));
    EXPECT_EQ(colored[1].invalid, colors->entry(4464));
    EXPECT_EQ(colored[2].invalid, colors->entry(1234));
    EXPECT_EQ(colored[1].z, 70000.0f);
    pcd.setColorMode(DrawPcd::COLOR_IR);
    pcd.copyColored(colored);
    EXPECT_EQ(colored[0].invalid, rgba(1, 1, 1));
    EXPECT_EQ(colored[1].invalid, rgba(2, 2, 2));
    EXPECT_EQ(colored[2].invalid, rgba(0, 0, 0));
    // The kept points keep their IR words for a later change of mode.
    EXPECT_EQ(pcd.keptCopy()[1].invalid, 0x00020000u | 514u);
}

TEST_F(View, ProjectionMapsToTheViewRectangle) {
    frontView();
    // Front view: camera x and y are the point's, depth grows with z. The view is
    // 2 x 5000 x 1.09 = 10900 mm wide and 10900 x 400 / 600 high.
    const std::vector<Point3d> in = {{rgba(1, 2, 3), 0.0f, 0.0f, 1000.0f},
                                     {rgba(4, 5, 6), 1090.0f, 10900.0f * 400.0f / 600.0f * 0.1f, 2000.0f},
                                     {rgba(7, 8, 9), -5450.0f, 0.0f, 10.0f}};
    std::vector<Point3d> out;
    pcd.project(in, false, out);
    ASSERT_EQ(out.size(), 3u);
    // Far to near.
    EXPECT_EQ(out[0].invalid, rgba(4, 5, 6));
    EXPECT_EQ(out[1].invalid, rgba(1, 2, 3));
    EXPECT_EQ(out[2].invalid, rgba(7, 8, 9));
    EXPECT_NEAR(out[0].x, 360.0f, 1e-3);
    EXPECT_NEAR(out[0].y, 160.0f, 1e-3);
    EXPECT_NEAR(out[1].x, 300.0f, 1e-3);
    EXPECT_NEAR(out[1].y, 200.0f, 1e-3);
    EXPECT_NEAR(out[2].x, 0.0f, 1e-3);
    // View-space depths 10 .. maxDist map to 0 .. 1: z + 10 - 10 over 4490.
    EXPECT_NEAR(out[0].z, 2000.0f / 4490.0f, 1e-6);
    EXPECT_NEAR(out[2].z, 10.0f / 4490.0f, 1e-6);
    // The view rectangle's origin shifts the screen.
    pcd.setViewport(100.0f, 50.0f, 600.0f, 400.0f);
    pcd.project(in, false, out);
    EXPECT_NEAR(out[1].x, 400.0f, 1e-3);
    EXPECT_NEAR(out[1].y, 250.0f, 1e-3);
}

TEST_F(View, ProjectionOrdersFarToNearLikeASort) {
    frontView();
    pcd.rotate(37.0f, -21.0f); // any oblique view
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-3000.0f, 3000.0f);
    std::uniform_real_distribution<float> depth(-200.0f, 6000.0f);
    std::vector<Point3d> in(20000);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = {static_cast<std::uint32_t>(i), coord(rng), coord(rng), depth(rng)};
    }
    std::vector<Point3d> out;
    pcd.project(in, true, out);
    std::vector<Point3d> expected = out;
    std::sort(expected.begin(), expected.end(), [](const Point3d& a, const Point3d& b) { return a.z > b.z; });
    ASSERT_EQ(out.size(), in.size());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].z, expected[i].z) << i;
        if ((i == 0 || out[i].z != out[i - 1].z) && (i + 1 == out.size() || out[i].z != out[i + 1].z)) {
            ASSERT_EQ(out[i].invalid, expected[i].invalid) << i;
            ++distinct;
        }
    }
    EXPECT_GT(distinct, out.size() / 2);
    // Every point exactly once.
    std::vector<std::uint32_t> ids;
    for (const Point3d& p : out) {
        ids.push_back(p.invalid);
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], i);
    }
}

TEST_F(View, ProjectionIsRedoneOnlyWhenSomethingChanged) {
    frontView();
    pcd.setFormat(makeFormat(2, 1));
    pcd.setInterleave(false, 2, 0.0f);
    PcdData frame;
    frame.points = {{0, 0, 0, 1000.0f}, {0, 100, 0, 2000.0f}};
    pcd.drawCloud(frame);
    std::vector<Point3d> colored, out;
    pcd.copyColored(colored);
    pcd.project(colored, false, out);
    ASSERT_EQ(out.size(), 2u);
    // Same colours, same camera: the last projection stands, whatever is passed.
    pcd.project({}, false, out);
    EXPECT_EQ(out.size(), 2u);
    pcd.project({}, true, out);
    EXPECT_TRUE(out.empty()) << "forced";
    pcd.project(colored, false, out);
    EXPECT_TRUE(out.empty());
    pcd.pan(5.0f, 0.0f);
    pcd.project(colored, false, out);
    EXPECT_EQ(out.size(), 2u) << "the camera moved";
    pcd.reset();
    pcd.copyColored(colored);
    pcd.project(colored, false, out);
    EXPECT_TRUE(out.empty()) << "a reset empties the projection";
}

TEST_F(View, GridLinesAndFieldOfView) {
    frontView();
    pcd.setGrid(1000, 4500);
    EXPECT_EQ(pcd.gridExtent(), 5000u);
    std::vector<DrawPcd::Line> lines;
    pcd.getGrid(false, lines);
    ASSERT_EQ(lines.size(), 17u); // the axis, 2 x 5 lines along z, 6 across
    auto at = [&](float x, float z) { return pcd.toScreen({x, 0.0f, z}); };
    auto same = [](const DrawPcd::Line& l, const DrawPcd::Vec3& a, const DrawPcd::Vec3& b) {
        return std::fabs(l.x0 - a.x) < 1e-3f && std::fabs(l.y0 - a.y) < 1e-3f && std::fabs(l.x1 - b.x) < 1e-3f &&
               std::fabs(l.y1 - b.y) < 1e-3f;
    };
    EXPECT_TRUE(same(lines[0], at(0, 0), at(0, 5000)));
    EXPECT_TRUE(same(lines[1], at(1000, 0), at(1000, 5000)));
    EXPECT_TRUE(same(lines[2], at(-1000, 0), at(-1000, 5000)));
    EXPECT_TRUE(same(lines[10], at(-5000, 0), at(-5000, 5000)));
    EXPECT_TRUE(same(lines[11], at(-5000, 0), at(5000, 0)));
    EXPECT_TRUE(same(lines[16], at(-5000, 5000), at(5000, 5000)));
    // Extents: the smallest multiple of the interval not below the distance.
    pcd.setGrid(1000, 5000);
    EXPECT_EQ(pcd.gridExtent(), 5000u);
    pcd.setGrid(300, 1000);
    EXPECT_EQ(pcd.gridExtent(), 1200u);
    pcd.setGrid(1000, 65535); // 66000 does not fit in 16 bits
    EXPECT_EQ(pcd.gridExtent(), 66000u);
    pcd.setGrid(1000, 4500);

    pcd.setFov(6000);
    EXPECT_NEAR(pcd.fovHalfWidth(), 2886.75f, 0.01f);
    EXPECT_FALSE(pcd.wideFov());
    pcd.getGridWithFov(false, lines);
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_TRUE(same(lines[17], at(0, 0), at(2886.75f, 5000)));
    EXPECT_TRUE(same(lines[18], at(0, 0), at(-2886.75f, 5000)));
    pcd.setFov(12000);
    EXPECT_NEAR(pcd.fovHalfWidth(), 2886.75f, 0.01f);
    EXPECT_TRUE(pcd.wideFov());
    pcd.getGridWithFov(false, lines);
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_TRUE(same(lines[17], at(0, 0), at(5000, 2886.75f)));
    EXPECT_TRUE(same(lines[18], at(0, 0), at(-5000, 2886.75f)));
}

TEST_F(View, MaxDistanceRegridsOnlyWhenTheGridNoLongerFits) {
    pcd.setGrid(1000, 4500);
    pcd.setMaxDist(4200); // 5000 still the smallest multiple
    EXPECT_EQ(pcd.gridExtent(), 5000u);
    EXPECT_EQ(pcd.maxDist(), 4200.0f);
    pcd.setMaxDist(3000);
    EXPECT_EQ(pcd.gridExtent(), 3000u);
    pcd.setMaxDist(7001);
    EXPECT_EQ(pcd.gridExtent(), 8000u);
    pcd.setGridInterval(500);
    EXPECT_EQ(pcd.gridExtent(), 7500u);
    EXPECT_EQ(pcd.gridInterval(), 500u);
    // Top, front: twice the grid wide; the side views: the far limit.
    pcd.setViewport(0, 0, 600, 300);
    pcd.setViewPoint(DrawPcd::VIEW_TOP);
    EXPECT_NEAR(pcd.orthoW(), 7500.0f * 2.0f * 1.09f, 0.01f);
    EXPECT_NEAR(pcd.orthoH(), pcd.orthoW() / 2.0f, 0.01f);
    pcd.setViewPoint(DrawPcd::VIEW_LEFT);
    EXPECT_NEAR(pcd.orthoW(), 7001.0f * 1.09f, 0.01f);
}

TEST_F(View, ViewPoints) {
    pcd.setMaxDist(4000);
    pcd.setViewport(0, 0, 600, 400);
    pcd.setTargetDist(2000.0f);
    const struct {
        unsigned vp;
        DrawPcd::Vec3 eye, up;
    } cases[] = {
        {DrawPcd::VIEW_TOP, {0, 2010, 2000}, {0, 0, 1}},
        {DrawPcd::VIEW_FRONT, {0, 0, -10}, {0, 1, 0}},
        {DrawPcd::VIEW_LEFT, {-2010, 0, 2000}, {0, 1, 0}},
        {DrawPcd::VIEW_RIGHT, {2010, 0, 2000}, {0, 1, 0}},
        {7, {0, 0, -10}, {0, 1, 0}}, // anything else: the front
    };
    for (const auto& c : cases) {
        pcd.zoomStep(true);
        pcd.setViewPoint(c.vp);
        EXPECT_EQ(pcd.zoom(), 1.0f);
        EXPECT_NEAR(pcd.eye().x, c.eye.x, 1e-3) << c.vp;
        EXPECT_NEAR(pcd.eye().y, c.eye.y, 1e-3) << c.vp;
        EXPECT_NEAR(pcd.eye().z, c.eye.z, 1e-3) << c.vp;
        EXPECT_NEAR(pcd.up().x, c.up.x, 1e-6) << c.vp;
        EXPECT_NEAR(pcd.up().y, c.up.y, 1e-6) << c.vp;
        EXPECT_NEAR(pcd.up().z, c.up.z, 1e-6) << c.vp;
        EXPECT_EQ(pcd.target().z, 2000.0f);
        // The target is straight ahead: it maps to the middle of the view.
        const auto mid = pcd.toScreen({0, 0, 2000});
        EXPECT_NEAR(mid.x, 300.0f, 1e-2) << c.vp;
        EXPECT_NEAR(mid.y, 200.0f, 1e-2) << c.vp;
    }
    // From the top, a point farther along z shows higher on the screen.
    pcd.setViewPoint(DrawPcd::VIEW_TOP);
    EXPECT_LT(pcd.toScreen({0, 0, 3000}).y, pcd.toScreen({0, 0, 1000}).y);
}

TEST_F(View, RotateOrbitsTheTarget) {
    frontView();
    // A quarter of the view's width turns a quarter circle about the up direction.
    pcd.rotate(150.0f, 0.0f);
    EXPECT_NEAR(pcd.eye().x, -2260.0f, 0.5f);
    EXPECT_NEAR(pcd.eye().y, 0.0f, 0.5f);
    EXPECT_NEAR(pcd.eye().z, 2250.0f, 0.5f);
    // Three more quarters: back where it started.
    pcd.rotate(450.0f, 0.0f);
    EXPECT_NEAR(pcd.eye().x, 0.0f, 0.5f);
    EXPECT_NEAR(pcd.eye().z, -10.0f, 0.5f);
    // Half the view's height tilts a quarter circle about the camera's side axis; the distance
    // to the target and the target itself stay.
    pcd.rotate(0.0f, 200.0f);
    const auto e = pcd.eye();
    EXPECT_NEAR(std::sqrt(e.x * e.x + e.y * e.y + (e.z - 2250.0f) * (e.z - 2250.0f)), 2260.0f, 0.5f);
    EXPECT_NEAR(std::fabs(e.y), 2260.0f, 0.5f);
    EXPECT_EQ(pcd.target().z, 2250.0f);
    const auto mid = pcd.toScreen({0, 0, 2250});
    EXPECT_NEAR(mid.x, 300.0f, 0.05f);
    EXPECT_NEAR(mid.y, 200.0f, 0.05f);
}

TEST_F(View, PanSlidesEyeAndTargetTogether) {
    frontView();
    // 4500 / 600 = 7.5 mm per pixel at zoom 1: right is -x for the camera's side axis.
    pcd.pan(10.0f, 0.0f);
    EXPECT_NEAR(pcd.eye().x, -75.0f, 1e-3);
    EXPECT_NEAR(pcd.target().x, -75.0f, 1e-3);
    pcd.pan(0.0f, 10.0f);
    EXPECT_NEAR(pcd.eye().y, 75.0f, 1e-3);
    EXPECT_NEAR(pcd.target().y, 75.0f, 1e-3);
    EXPECT_NEAR(pcd.target().z, 2250.0f, 1e-3);
    // Zoomed in, the same movement slides less.
    pcd.setViewPoint(DrawPcd::VIEW_FRONT);
    for (int i = 0; i < 29; ++i) {
        pcd.zoomStep(true);
    }
    pcd.pan(10.0f, 0.0f);
    EXPECT_NEAR(pcd.target().x, -2.5f, 1e-3);
}

TEST_F(View, ZoomStepsToThirtyAndBack) {
    frontView();
    pcd.zoomStep(true);
    EXPECT_FLOAT_EQ(pcd.zoom(), 150.0f / 145.0f);
    for (int i = 2; i <= 28; ++i) {
        pcd.zoomStep(true);
        EXPECT_NEAR(pcd.zoom(), 150.0f / (150.0f - 5.0f * i), 1e-3) << "step " << i;
    }
    pcd.zoomStep(true); // the 29th: x = 5
    EXPECT_EQ(pcd.zoom(), 30.0f);
    pcd.zoomStep(true);
    EXPECT_EQ(pcd.zoom(), 30.0f) << "stays at the limit";
    pcd.zoomStep(false);
    EXPECT_FLOAT_EQ(pcd.zoom(), 15.0f);
    for (int i = 0; i < 28; ++i) {
        pcd.zoomStep(false);
    }
    EXPECT_NEAR(pcd.zoom(), 1.0f, 1e-4);
    // Zoom scales the picture about the view's centre.
    const float far = pcd.toScreen({1000, 0, 2250}).x - 300.0f;
    pcd.zoomStep(true);
    EXPECT_NEAR(pcd.toScreen({1000, 0, 2250}).x - 300.0f, far * pcd.zoom(), 0.05f);
}

TEST_F(View, FitFramesTheCloudWhateverTheView) {
    // A cloud off the axis: 2000 x 1000 mm at x 1500, y -800, z 3000, and two strays.
    std::vector<Point3d> points;
    for (int r = 0; r <= 50; ++r)
        for (int c = 0; c <= 100; ++c)
            points.push_back({0, 1500.0f + 20.0f * c, -800.0f + 20.0f * r, 3000.0f + c});
    points.push_back({0, -20000.0f, 0.0f, 100.0f});
    points.push_back({0, 0.0f, 30000.0f, 100.0f});
    frontView();
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(testing::Message() << "view " << turn);
        pcd.rotate(40.0f * turn, 25.0f * turn);
        pcd.fit(points);
        float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
        for (std::size_t i = 0; i + 2 < points.size(); ++i) {
            const auto p = pcd.toScreen({points[i].x, points[i].y, points[i].z});
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
        // Inside the 600 x 400 view, centred, and filling about 90 % of it in one direction (the
        // percentiles trim the corners of a turned cloud, which may then reach a little further).
        EXPECT_GE(x0, -1.0f);
        EXPECT_LE(x1, 601.0f);
        EXPECT_GE(y0, -1.0f);
        EXPECT_LE(y1, 401.0f);
        EXPECT_NEAR((x0 + x1) / 2, 300.0f, 15.0f);
        EXPECT_NEAR((y0 + y1) / 2, 200.0f, 15.0f);
        EXPECT_TRUE(x1 - x0 >= 534.0f || y1 - y0 >= 354.0f) << (x1 - x0) << " x " << (y1 - y0);
    }
    // A cloud too small to fill the view stops at the wheel's closest zoom.
    pcd.fit({{0, 0.0f, 0.0f, 3000.0f}, {0, 1.0f, 1.0f, 3000.0f}});
    EXPECT_EQ(pcd.zoom(), 30.0f);
    // Nothing to frame: the view stays.
    const float zoom = pcd.zoom();
    pcd.fit({});
    EXPECT_EQ(pcd.zoom(), zoom);
}

TEST_F(View, SnapshotShowsItsFirstFrameUnthinned) {
    pcd.setFormat(makeFormat(4, 4));
    pcd.setInterleave(true, 2, 100000.0f); // thinning would keep 4 of 16
    pcd.startStats(5);
    for (int f = 0; f < 5; ++f) {
        const float z = 1000.0f + static_cast<float>(f);
        const bool completed = pcd.drawCloudStats(cloud(4, 4, [z](int, int) { return z; }));
        EXPECT_EQ(completed, f == 4) << "frame " << f;
        std::vector<Point3d> colored;
        pcd.copyColored(colored);
        EXPECT_EQ(colored.size(), f == 4 ? 16u : 0u) << "frame " << f;
    }
    const auto kept = pcd.keptCopy();
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(kept[0].z, 1000.0f);
    EXPECT_FALSE(pcd.drawCloudStats(cloud(4, 4, [](int, int) { return 9.0f; })));
    EXPECT_EQ(pcd.keptCopy()[0].z, 1000.0f);
    pcd.endStats();
    pcd.drawCloud(cloud(4, 4, [](int, int) { return 9.0f; }));
    EXPECT_EQ(pcd.keptCopy().size(), 4u);
}

} // namespace
} // namespace vsk
