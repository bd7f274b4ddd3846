// Point clouds written by `qvtof export --format ply`, read back by Open3D.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "qvtof/LensConv.h"
#include "record/RecReader.h"
#include "support/Open3d.h"
#include "support/TempDir.h"

namespace vsk {
namespace {

using test::capture;
using test::haveOpen3d;
using test::kPython;
using test::readWithOpen3d;

// Exports frame 2 once per set of options, computes the same cloud here with LensConv, and
// compares the two point by point in file order.
TEST(PlyExport, Open3dReadsThePointsWeComputed) {
    if (!haveOpen3d()) {
        GTEST_SKIP() << "Open3D for " << kPython << " is not installed (scripts/install-deps installs it)";
    }
    test::TempDir tmp;
    int status = 0;
    const std::string q = QVTOF_TEST_EMULATOR QVTOF_BIN;
    std::string rec =
        capture(q + " synth --out '" + (tmp / "o").string() + "' --frames 3 --size 64x48 2>/dev/null", status);
    ASSERT_EQ(status, 0);
    // The tool prints the recording's directory and a newline. With nothing but newlines, npos + 1
    // wraps to 0 and the whole string is erased.
    rec.erase(rec.find_last_not_of('\n') + 1);

    // What the SDK computes for frame 2, for each set of options.
    rec::RecReader reader;
    ASSERT_EQ(reader.load(rec), RES_SUCCESS);
    const rec::RecInfo& info = reader.layout().info;
    Frame frame;
    // The image buffers are sized from the recording's own formats before readFrame fills them.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(info.formats[k].pixels, 0);
    }
    ASSERT_EQ(reader.seekImgFile(2), RES_SUCCESS);
    ASSERT_EQ(reader.readFrame(frame), RES_SUCCESS);

    struct Case {
        const char* name;
        const char* options;
        bool undistort;
        bool world;
    };
    const Case cases[] = {
        {"camera", "", false, false},
        {"undistorted world", "--undistort --world --offset 10,-20,300 --rotation 15,-30,45", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LensConv lens;
        ASSERT_EQ(lens.setLensPrm(info.lens, info.fov), RES_SUCCESS);
        ASSERT_EQ(lens.setFormat(info.formats[IMG_DEPTH]), RES_SUCCESS);
        // Starts as a copy, so the case without --undistort converts the recorded depth as it is,
        // while correctDist reads the recorded image and writes into the copy.
        ImageData depth = frame.images[IMG_DEPTH];
        if (c.undistort) {
            ASSERT_EQ(lens.correctDist(frame.images[IMG_DEPTH], true, depth), RES_SUCCESS);
        }
        PcdData pcd;
        pcd.points.assign(depth.data.size(), Point3d{});
        if (c.world) {
            PosOrgRotation pos;
            // Offset and rotation repeat the numbers in the options string of the world case;
            // change them together.
            pos.offset = {10, -20, 300};
            pos.rotation = {15.0f, -30.0f, 45.0f};
            lens.setPosOrgRotation(pos);
            ASSERT_EQ(lens.convPcdWorld(depth, pcd), RES_SUCCESS);
        } else {
            ASSERT_EQ(lens.convPcdCamera(depth, pcd), RES_SUCCESS);
        }
        std::vector<Point3d> expected;
        for (const Point3d& p : pcd.points) {
            // Invalid points are left out here, so the comparison by index holds only if the
            // exporter skips the same points and keeps the order.
            if (p.invalid != PCD_INVALID) {
                expected.push_back(p);
            }
        }

        const auto ply = tmp / (std::string(c.name) + ".ply");
        capture(q + " export '" + rec + "' --frame 2 --format ply " + c.options + " --out '" + ply.string() + "'",
                status);
        ASSERT_EQ(status, 0);
        bool colours = false;
        const auto points = readWithOpen3d(ply, colours);
        EXPECT_TRUE(colours) << "the recording has IR";
        ASSERT_EQ(points.size(), expected.size());
        // Of the 64 * 48 = 3072 pixels more than 1000 must give a point, so the loop below cannot
        // pass on a nearly empty cloud.
        ASSERT_GT(points.size(), 1000u);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float e[3] = {expected[i].x, expected[i].y, expected[i].z};
            for (int a = 0; a < 3; ++a) {
                // The tolerance grows with the coordinate: at 1000 it is 0.00001 + 0.001 =
                // 0.00101. The fixed part covers values near zero.
                ASSERT_NEAR(points[i][a], e[a], 1e-5 + 1e-6 * std::fabs(e[a])) << "point " << i << " axis " << a;
            }
        }
    }
}

} // namespace
} // namespace vsk
