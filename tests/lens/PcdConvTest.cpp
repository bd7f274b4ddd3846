// Point clouds and the LensConv facade: the pinhole model, invalid pixels, crops, the world frame,
// and the order in which the facade must be set up.
#include <gtest/gtest.h>

#include <memory>

#include <cstring>

#include <cmath>

#include "emulator/SyntheticScene.h"
#include "lens/PcdConv.h"
#include "qvtof/LensConv.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

using test::LogCapture;

// Turns depth images into 3D points through a simple lens model and compares the points with
// values worked out in the tests. A converter is set up in a fixed order: lens parameters, then
// image format, then optionally a placement for the world frame, and from then on it converts or
// corrects images. The fixture tests share one such converter together with its depth image and
// point list, while the set-up tests build their own and check that refused input is reported and
// does not advance it. The lens built here has its centre where the caller puts it and sets no
// distortion, so expected points follow from one division by 500 and one multiplication by the
// depth.
LensInfo pinhole(std::uint16_t w, std::uint16_t h, std::uint32_t focal, double cx, double cy) {
    LensInfo lens;
    lens.sens_w = w;
    lens.sens_h = h;
    lens.focal_len = focal;
    // Both thinning factors must be at least 1; the validation table below shows 0 being refused.
    lens.thin_w = 1;
    lens.thin_h = 1;
    lens.dist[0] = emu::toFixed64(500.0);
    lens.dist[1] = emu::toFixed64(500.0);
    lens.dist[2] = emu::toFixed64(cx);
    lens.dist[3] = emu::toFixed64(cy);
    return lens;
}

// Twelve integer bits and twenty fraction bits: 0x1F400000 holds 0x1F4, which is 500, above a
// fraction of zero.
TEST(PcdConvFixedPoint, Unsigned1220) {
    EXPECT_EQ(PcdConv::convFixed32Float(0x1F400000u), 500.0f);
    // Each fraction bit on its own, from 2^-20 for bit 0 to 0.5 for bit 19. Powers of two are
    // exact in float, so plain equality is right.
    for (int bit = 0; bit < 20; ++bit) {
        EXPECT_EQ(PcdConv::convFixed32Float(1u << bit), std::ldexp(1.0f, bit - 20)) << bit;
    }
    // The top bit is set here; read as a signed number, the value would be negative.
    EXPECT_EQ(PcdConv::convFixed32Float(0xFFF00000u), 4095.0f);
}

// Holds a converter with a matching depth image and point list. The members depend on one another
// through format, so ready must run before the other helpers.
class LensConvTest : public testing::Test {
protected:
    // Takes the converter through its set-up. An image size of 0 stands for the whole sensor, and
    // the crop is given in sensor pixels. It may be called again within a test to set the same
    // converter up for another size.
    void ready(std::uint16_t w, std::uint16_t h, double cx, double cy, std::uint16_t cropX = 0, std::uint16_t cropY = 0,
               std::uint16_t fw = 0, std::uint16_t fh = 0) {
        LensInfo lens = pinhole(w, h, 0x1F400000u, cx, cy);
        lens.crop_x = cropX;
        lens.crop_y = cropY;
        ASSERT_EQ(conv.setLensPrm(lens, CamFov{6000, 4500}), RES_SUCCESS);
        format = rec::makeFormat(fw ? fw : w, fh ? fh : h);
        ASSERT_EQ(conv.setFormat(format), RES_SUCCESS);
        // Depth 0 means no depth, so a test has valid points just where it calls setDepth.
        depth.data.assign(format.pixels, 0);
        depth.info.number = 77;
        pcd.points.assign(format.pixels, Point3d{});
    }
    // The index uses the image width, not the sensor width; in a cropped image of 60 columns, row
    // 1 starts at index 60.
    Point3d& at(std::uint16_t col, std::uint16_t row) {
        return pcd.points[static_cast<std::size_t>(row) * format.width + col];
    }
    void setDepth(std::uint16_t col, std::uint16_t row, std::uint16_t d) {
        depth.data[static_cast<std::size_t>(row) * format.width + col] = d;
    }

    LensConv conv;
    ImageFormat format;
    ImageData depth;
    PcdData pcd;
};

TEST_F(LensConvTest, PinholeCameraCoordinates) {
    ready(200, 100, 0.0, 0.0);
    // With the centre at 0 this gives x = 100 / 500 * 1000 = 200. The sample on the next line
    // gives x = 10 / 500 * 500 = 10 and y = (0 - 50) / 500 * 500 = -50.
    setDepth(100, 0, 1000);
    setDepth(10, 50, 500);
    // Recognisable coordinates, so that the checks below can see they were left alone.
    at(0, 0) = {PCD_INVALID, 1.0f, 2.0f, 3.0f};
    // The highest 16-bit value counts as no depth, just as 0 does.
    setDepth(1, 0, 65535);
    at(1, 0) = {PCD_INVALID, 4.0f, 5.0f, 6.0f};
    // A value the conversion does not produce here, so the 0 expected below must have been written
    // by it.
    pcd.coord = 9;
    ASSERT_EQ(conv.convPcdCamera(depth, pcd), RES_SUCCESS);
    EXPECT_EQ(at(100, 0).invalid, 0u);
    EXPECT_FLOAT_EQ(at(100, 0).x, 200.0f);
    EXPECT_FLOAT_EQ(at(100, 0).y, 0.0f);
    EXPECT_FLOAT_EQ(at(100, 0).z, 1000.0f);
    EXPECT_FLOAT_EQ(at(10, 50).x, 10.0f);
    EXPECT_FLOAT_EQ(at(10, 50).y, -50.0f) << "y points up";
    // Pixels without depth are marked and keep their coordinates.
    EXPECT_EQ(at(0, 0).invalid, PCD_INVALID);
    EXPECT_EQ(at(0, 0).x, 1.0f);
    EXPECT_EQ(at(1, 0).invalid, PCD_INVALID);
    EXPECT_EQ(at(1, 0).z, 6.0f);
    EXPECT_EQ(pcd.coord, 0u);
    EXPECT_EQ(pcd.info.number, 77u);
}

// The crop offset is added to the column and row before the centre is subtracted. The first pixel
// gives x = (40 - 100) / 500 * 1000 = -120 and y = (50 - 30) / 500 * 1000 = 40. Without the offset
// it would be x = -200 and y = 100.
TEST_F(LensConvTest, CroppedImagesLookThroughTheirSensorPixels) {
    ready(200, 100, 100.0, 50.0, 40, 30, 60, 40);
    setDepth(0, 0, 1000);  // sensor pixel (40, 30)
    setDepth(59, 39, 500); // sensor pixel (99, 69)
    ASSERT_EQ(conv.convPcdCamera(depth, pcd), RES_SUCCESS);
    EXPECT_FLOAT_EQ(at(0, 0).x, (40.0f - 100.0f) / 500.0f * 1000.0f);
    EXPECT_FLOAT_EQ(at(0, 0).y, (50.0f - 30.0f) / 500.0f * 1000.0f);
    EXPECT_FLOAT_EQ(at(59, 39).x, (99.0f - 100.0f) / 500.0f * 500.0f);
    EXPECT_FLOAT_EQ(at(59, 39).y, (50.0f - 69.0f) / 500.0f * 500.0f);
}

// World points are camera points that are first rotated and then shifted. The two samples are one
// point on the optical axis and one beside it.
TEST_F(LensConvTest, WorldCoordinates) {
    ready(200, 100, 0.0, 0.0);
    setDepth(0, 0, 1000);   // camera (0, 0, 1000)
    setDepth(100, 0, 1000); // camera (200, 0, 1000)
    // Before any placement the world frame is the camera frame.
    ASSERT_EQ(conv.convPcdWorld(depth, pcd), RES_SUCCESS);
    EXPECT_FLOAT_EQ(at(100, 0).x, 200.0f);
    EXPECT_FLOAT_EQ(at(100, 0).z, 1000.0f);
    struct Case {
        const char* name;
        PosOrgRotation pos;
        // The column in row 0 whose point is checked. The turn about z needs column 100, because a
        // point on the z axis would not move.
        std::uint16_t col;
        float x, y, z;
    };
    // Angles are in degrees, while offsets are whole numbers in the unit of the depth.
    auto rot = [](float x, float y, float z, std::int16_t ox = 0, std::int16_t oy = 0, std::int16_t oz = 0) {
        PosOrgRotation p;
        p.rotation = {x, y, z};
        p.offset = {ox, oy, oz};
        return p;
    };
    const Case cases[] = {
        {"about x", rot(90, 0, 0), 0, 0.0f, -1000.0f, 0.0f},
        {"about y", rot(0, 90, 0), 0, 1000.0f, 0.0f, 0.0f},
        {"about z", rot(0, 0, 90), 100, 0.0f, 200.0f, 1000.0f},
        {"offsets", rot(0, 0, 0, 10, -20, 300), 100, 210.0f, -20.0f, 1300.0f},
        {"about x and shifted", rot(90, 0, 0, 5, 5, 5), 0, 5.0f, -995.0f, 5.0f},
    };
    // The last row fixes the order. Turning (0, 0, 1000) about x gives (0, -1000, 0) and adding 5
    // gives y = -995; shifting before the turn would give y = -1005.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each placement replaces the one before. If they added up, the later rows would fail.
        ASSERT_EQ(conv.setPosOrgRotation(c.pos), RES_SUCCESS);
        ASSERT_EQ(conv.convPcdWorld(depth, pcd), RES_SUCCESS);
        const Point3d& p = at(c.col, 0);
        // A tolerance is needed because the sine and cosine of 90 degrees are not exact in
        // floating point.
        EXPECT_NEAR(p.x, c.x, 1e-3);
        EXPECT_NEAR(p.y, c.y, 1e-3);
        EXPECT_NEAR(p.z, c.z, 1e-3);
    }
}

// Camera points, computed eight at a time, against the pinhole formula in plain float arithmetic,
// bit for bit: widths that leave a remainder, a crop, runs of pixels without depth that cover
// whole groups of eight and parts of them. Points without depth keep their coordinates.
TEST_F(LensConvTest, CameraPointsEqualThePlainFormulaBitForBit) {
    struct Case {
        std::uint16_t sensW, sensH, cropX, cropY, w, h;
    };
    // The widths cover the ways a row can divide into eights: 64 leaves nothing over, 203 leaves
    // 3, 37 leaves 5, and 7 has no full group at all. The third row is also a crop that starts at
    // (13, 21).
    const Case cases[] = {{64, 8, 0, 0, 0, 0}, {203, 5, 0, 0, 0, 0}, {200, 100, 13, 21, 37, 9}, {7, 3, 0, 0, 0, 0}};
    // A fixed seed makes each run use the same samples, so a failure can be repeated.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        // Unsigned arithmetic wraps by definition, which the generator relies on. The shift drops
        // the low bits, which in this kind of generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensW);
        // Both values are exact in float and lie inside the smallest sensor, 7 x 3, so one centre
        // serves each case.
        const float cx = 2.5f;
        const float cy = 1.25f;
        ready(c.sensW, c.sensH, cx, cy, c.cropX, c.cropY, c.w, c.h);
        // No increment in the loop header: the inner loop advances i, and its second condition
        // cuts the last run off at the end of the image.
        for (std::size_t i = 0; i < depth.data.size();) {
            // Runs of 1 to 20 samples: valid, none, saturated.
            const std::uint32_t kind = next() % 3;
            const std::size_t run = 1 + next() % 20;
            for (std::size_t k = 0; k < run && i < depth.data.size(); ++k, ++i) {
                // The valid branch yields 1 to 65534, so it cannot produce 0 or 65535 by accident
                // and turn into one of the other kinds.
                depth.data[i] = kind == 0 ? static_cast<std::uint16_t>(1 + next() % 65534) : kind == 1 ? 0 : 65535;
            }
        }
        for (Point3d& p : pcd.points) {
            // Fills each point with known values, so that an unwritten mark and an overwritten
            // coordinate both show up.
            p = Point3d{5, -1.0f, -2.0f, -3.0f};
        }
        ASSERT_EQ(conv.convPcdCamera(depth, pcd), RES_SUCCESS);
        for (std::uint16_t row = 0; row < format.height; ++row) {
            for (std::uint16_t col = 0; col < format.width; ++col) {
                const std::uint16_t d = depth.data[static_cast<std::size_t>(row) * format.width + col];
                Point3d want{PCD_INVALID, -1.0f, -2.0f, -3.0f};
                if (d != 0 && d != 65535) {
                    // The order of operations matters. Dividing by 500 first and multiplying by
                    // the depth afterwards rounds differently from the reverse, and the comparison
                    // below allows no difference.
                    const float kx = (static_cast<float>(c.cropX + col) - cx) / 500.0f;
                    const float ky = (cy - static_cast<float>(c.cropY + row)) / 500.0f;
                    want = {0, kx * static_cast<float>(d), ky * static_cast<float>(d), static_cast<float>(d)};
                }
                // Compares the stored bytes, so even 0.0 and -0.0 count as different. This relies
                // on Point3d having no padding.
                ASSERT_EQ(std::memcmp(&at(col, row), &want, sizeof want), 0) << col << "," << row << " depth " << d;
            }
        }
    }
}

// The one-pass forms with a mask, into points and into packed floats: the same points where there
// is depth, in camera and world coordinates and through a crop beyond the sensor (no pixel
// valid); the others cleared. 203 columns: runs of eight and a remainder on every row.
TEST_F(LensConvTest, TheMaskFormsGiveTheSamePointsAndWhichAreValid) {
    for (const bool beyond : {false, true}) {
        SCOPED_TRACE(beyond);
        if (beyond) {
            // Columns would end at 150 + 60 = 210 of 203 and rows at 70 + 40 = 110 of 100. The
            // set-up still succeeds, but no point is valid, not even those whose pixels lie on the
            // sensor.
            ready(203, 100, 100.0, 50.0, 150, 70, 60, 40); // the crop reaches past the sensor
        } else {
            ready(203, 100, 20.0, 10.0);
        }
        for (std::size_t i = 0; i < depth.data.size(); ++i) {
            // Whole runs of eight with depth as well as runs with gaps.
            const bool gap = (i / 64) % 2 == 1;
            depth.data[i] = static_cast<std::uint16_t>(gap && i % 7 == 0    ? 0
                                                       : gap && i % 11 == 0 ? 65535
                                                                            : 300 + i % 5000);
        }
        PosOrgRotation pos;
        // Three different angles, so that a mistake in any axis or in the order of the turns would
        // change the result.
        pos.rotation = {10.0f, -20.0f, 30.0f};
        pos.offset = {5, -6, 7};
        ASSERT_EQ(conv.setPosOrgRotation(pos), RES_SUCCESS);
        for (const bool world : {false, true}) {
            SCOPED_TRACE(world);
            // The form without a mask gives the reference for this round. It leaves the
            // coordinates of invalid points as they were, so those may still hold older values.
            ASSERT_EQ(world ? conv.convPcdWorld(depth, pcd) : conv.convPcdCamera(depth, pcd), RES_SUCCESS);
            // The outputs start with values other than zero, so cleared points must really have
            // been written.
            std::vector<Point3d> masked(format.pixels, Point3d{7, 1.0f, 2.0f, 3.0f});
            std::vector<float> packed(format.pixels * 3, 9.0f);
            // A plain array because std::vector<bool> packs its elements and offers no bool
            // pointer. It starts uninitialised, so the conversion has to set an entry for each
            // pixel, false ones included.
            std::unique_ptr<bool[]> valid(new bool[format.pixels]);
            std::unique_ptr<bool[]> packedValid(new bool[format.pixels]);
            ASSERT_EQ(world ? conv.convPcdWorld(depth.data.data(), masked.data(), valid.get())
                            : conv.convPcdCamera(depth.data.data(), masked.data(), valid.get()),
                      RES_SUCCESS);
            ASSERT_EQ(world ? conv.convPcdWorld(depth.data.data(), packed.data(), packedValid.get())
                            : conv.convPcdCamera(depth.data.data(), packed.data(), packedValid.get()),
                      RES_SUCCESS);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < format.pixels; ++i) {
                const Point3d& a = pcd.points[i];
                const Point3d& b = masked[i];
                // Three floats per pixel, so pixel 2 uses elements 6 to 8.
                const float* c = &packed[i * 3];
                ASSERT_EQ(valid[i], a.invalid != PCD_INVALID) << i;
                ASSERT_EQ(packedValid[i], valid[i]) << i;
                ASSERT_EQ(b.invalid, a.invalid) << i;
                if (valid[i]) {
                    ++kept;
                    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "bit for bit at " << i;
                    // Reads x, y and z as three consecutive floats, the same layout as in the
                    // packed output.
                    ASSERT_EQ(std::memcmp(&a.x, c, 3 * sizeof(float)), 0) << "packed, bit for bit at " << i;
                } else {
                    // Here the forms differ: the mask forms set the coordinates of a pixel without
                    // depth to zero, while the form with PcdData keeps them.
                    ASSERT_TRUE(b.x == 0.0f && b.y == 0.0f && b.z == 0.0f) << i;
                    ASSERT_TRUE(c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f) << i;
                }
            }
            // Guards both ways: the crop past the sensor must keep nothing, and the normal image
            // must keep something, or the comparisons above would have checked nothing.
            EXPECT_EQ(kept == 0, beyond);
        }
    }
    // Typed null pointers choose between the overloads for points and for packed floats; a bare
    // nullptr for the points would be ambiguous.
    float* noPoints = nullptr;
    bool* noMask = nullptr;
    bool mask[1];
    EXPECT_EQ(conv.convPcdCamera(depth.data.data(), pcd.points.data(), noMask), RES_INVALID_PARAM);
    EXPECT_EQ(conv.convPcdCamera(depth.data.data(), noPoints, mask), RES_INVALID_PARAM);
    EXPECT_EQ(conv.convPcdCamera(depth.data.data(), pcd.points.data(), nullptr), RES_INVALID_PARAM);
}

TEST(LensConvSetup, ValidationTable) {
    struct Case {
        const char* name;
        // A plain function pointer, which works because the lambdas in the table capture nothing.
        void (*change)(LensInfo&);
    };
    const Case cases[] = {
        {"sensor width 0", [](LensInfo& l) { l.sens_w = 0; }},
        {"sensor height 0", [](LensInfo& l) { l.sens_h = 0; }},
        {"focal length 0", [](LensInfo& l) { l.focal_len = 0; }},
        {"thinning 0", [](LensInfo& l) { l.thin_w = 0; }},
        {"vertical thinning 0", [](LensInfo& l) { l.thin_h = 0; }},
        {"crop beyond the sensor", [](LensInfo& l) { l.crop_x = 201; }},
        {"vertical crop beyond", [](LensInfo& l) { l.crop_y = 101; }},
        {"centre beyond the sensor", [](LensInfo& l) { l.dist[2] = emu::toFixed64(200.5); }},
        {"negative centre", [](LensInfo& l) { l.dist[3] = emu::toFixed64(-1.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a lens that is accepted and spoils one value, so the refusal can
        // be traced to that value.
        LensInfo lens = pinhole(200, 100, 0x1F400000u, 100.0, 50.0);
        c.change(lens);
        LensConv conv;
        LogCapture log;
        EXPECT_EQ(conv.setLensPrm(lens, CamFov{}), RES_INVALID_PARAM);
        EXPECT_NE(log.take().find("Bad argument : focal_len={"), std::string::npos);
        LogCapture again;
        // A refused lens leaves the converter as if none had been given, which shows in the next
        // step being refused for its state and not for its arguments.
        EXPECT_EQ(conv.setFormat(rec::makeFormat(200, 100)), RES_INVALID_STATE) << "the stage did not advance";
        EXPECT_NE(again.take().find("Not initialized\n"), std::string::npos);
    }
    LensConv edge;
    // The limits are inclusive. With a sensor of 200 x 100, a centre at 200.0 and a crop at 200
    // pass, while the table refuses 200.5 and 201.
    LensInfo lens = pinhole(200, 100, 0x1F400000u, 200.0, 100.0); // centre on the far corner
    lens.crop_x = 200;
    EXPECT_EQ(edge.setLensPrm(lens, CamFov{}), RES_SUCCESS);
}

// Calibrations from outside (a damaged or crafted recording) that the tables cannot be built for
// are refused, whatever OpenCV or the allocator would have made of them.
TEST(LensConvSetup, SensorsBeyondTheTablesAreRefused) {
    struct Case {
        std::uint16_t w, h;
        CamFov fov;
        Result expect;
    };
    // Two limits apply. Neither side may exceed 4096, so 4097 x 16 fails despite its small area.
    // The area may not exceed 2048 x 2048 = 4194304 either, so 4096 x 1025 = 4198400 fails
    // although both sides are allowed.
    const Case cases[] = {
        {52000, 16, CamFov{9000, 6800}, RES_INVALID_PARAM},    // its canvas would wrap 16 bits
        {65535, 65535, CamFov{6000, 4500}, RES_INVALID_PARAM}, // 17 GB of tables
        {4097, 16, CamFov{6000, 4500}, RES_INVALID_PARAM},     {16, 4097, CamFov{9000, 6800}, RES_INVALID_PARAM},
        {4096, 1025, CamFov{6000, 4500}, RES_INVALID_PARAM}, // beyond 4 megapixels
        {4096, 16, CamFov{9000, 6800}, RES_SUCCESS},           {16, 4096, CamFov{6000, 4500}, RES_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        LensConv conv;
        LogCapture log;
        EXPECT_EQ(conv.setLensPrm(pinhole(c.w, c.h, 0x1F400000u, c.w / 2.0, c.h / 2.0), c.fov), c.expect);
        if (c.expect != RES_SUCCESS) {
            EXPECT_NE(log.take().find("Sensor size is not supported"), std::string::npos);
            continue;
        }
        // For accepted sizes the test goes on to correct a whole image, so that the tables are
        // used at these extreme shapes and not merely built.
        ASSERT_EQ(conv.setFormat(rec::makeFormat(c.w, c.h)), RES_SUCCESS);
        std::vector<std::uint16_t> in(static_cast<std::size_t>(c.w) * c.h, 1000);
        std::vector<std::uint16_t> out(in.size());
        EXPECT_EQ(conv.correctDist(in.data(), true, out.data()), RES_SUCCESS);
    }
}

// At the largest size accepted, every sample index is still exact: an undistorted lens moves no
// sample (an index rounded in float would swap neighbours far from the origin).
TEST(LensConvSetup, TheLargestSensorKeepsEverySampleInPlace) {
    // 2048 x 2048 is exactly the largest accepted area.
    const std::uint16_t w = 2048;
    const std::uint16_t h = 2048;
    // The centre lies between the two middle pixels, at 1023.5 in both directions.
    LensInfo lens = pinhole(w, h, 0x1F400000u, (w - 1) / 2.0, (h - 1) / 2.0);
    LensConv conv;
    ASSERT_EQ(conv.setLensPrm(lens, CamFov{6000, 4500}), RES_SUCCESS);
    ASSERT_EQ(conv.setFormat(rec::makeFormat(w, h)), RES_SUCCESS);
    std::vector<std::uint16_t> in(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The product is formed before the shift: index 1 gives 40503 >> 7 = 316 and index 2 gives
        // 632. A sample taken from the pixel next to it would thus be noticed.
        in[i] = static_cast<std::uint16_t>(i * 40503u >> 7); // neighbours differ
    }
    std::vector<std::uint16_t> out(in.size());
    ASSERT_EQ(conv.correctDist(in.data(), false, out.data()), RES_SUCCESS);
    EXPECT_TRUE(out == in);
}

TEST(LensConvSetup, FormatsAndPlacementsThatWouldBreakTheConversionAreRefused) {
    LensConv conv;
    ASSERT_EQ(conv.setLensPrm(pinhole(8, 4, 0x1F400000u, 4.0, 2.0), CamFov{}), RES_SUCCESS);
    ImageFormat bad = rec::makeFormat(8, 4);
    // The format states its pixel count separately from its size, so the two can disagree; 8 x 4
    // allows 32.
    bad.pixels = 64; // more than 8 x 4: the table and the point list would overflow
    {
        LogCapture log;
        EXPECT_EQ(conv.setFormat(bad), RES_INVALID_PARAM);
        EXPECT_NE(log.take().find("Bad format : 8x4 with 64 pixels\n"), std::string::npos);
    }
    ASSERT_EQ(conv.setFormat(rec::makeFormat(8, 4)), RES_SUCCESS);
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // One bad angle at a time, in each of the three positions, so that a check which misses one
    // axis fails here.
    const float angles[][3] = {{nan, 0, 0}, {0, inf, 0}, {0, 0, -inf}};
    for (const auto& a : angles) {
        PosOrgRotation pos;
        pos.rotation.x = a[0];
        pos.rotation.y = a[1];
        pos.rotation.z = a[2];
        LogCapture log;
        EXPECT_EQ(conv.setPosOrgRotation(pos), RES_INVALID_PARAM);
        EXPECT_NE(log.take().find("Bad argument : rotation={"), std::string::npos);
    }
    // After the refusals the converter must still work: a valid placement is taken, and the points
    // come out finite.
    PosOrgRotation identity;
    ASSERT_EQ(conv.setPosOrgRotation(identity), RES_SUCCESS);
    std::vector<std::uint16_t> depth(32, 1000);
    std::vector<Point3d> points(32);
    ASSERT_EQ(conv.convPcdWorld(depth.data(), points.data()), RES_SUCCESS);
    for (const Point3d& p : points) {
        ASSERT_EQ(p.invalid, 0u);
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
}

// Walks one converter through its states: nothing set, lens set, and ready. Each call is tried too
// early first, and the log text shows which step was missing.
TEST(LensConvSetup, StagesInOrder) {
    LensConv conv;
    ImageData img;
    PcdData pcd;
    std::vector<std::uint16_t> raw(4);
    std::vector<Point3d> points(4);
    {
        LogCapture log;
        EXPECT_EQ(conv.convPcdCamera(img, pcd), RES_INVALID_STATE);
        EXPECT_EQ(conv.correctDist(raw.data(), true, raw.data()), RES_INVALID_STATE);
        EXPECT_EQ(conv.setFormat(rec::makeFormat(2, 2)), RES_INVALID_STATE);
        const std::string text = log.take();
        EXPECT_NE(text.find("Not Ready\n"), std::string::npos);
        EXPECT_NE(text.find("Not initialized\n"), std::string::npos);
    }
    ASSERT_EQ(conv.setLensPrm(pinhole(2, 2, 0x1F400000u, 1.0, 1.0), CamFov{}), RES_SUCCESS);
    {
        LogCapture log;
        EXPECT_EQ(conv.convPcdWorld(raw.data(), points.data()), RES_INVALID_STATE) << "lens set, no format";
        // Before the first usable format an empty one is refused; once the converter is ready the
        // same call succeeds, as shown below.
        EXPECT_EQ(conv.setFormat(ImageFormat{}), RES_INVALID_PARAM);
        EXPECT_NE(log.take().find("pixels = 0\n"), std::string::npos);
    }
    ASSERT_EQ(conv.setFormat(rec::makeFormat(2, 2)), RES_SUCCESS);
    // The depth is all zero, so no point is valid, yet the conversion still succeeds.
    EXPECT_EQ(conv.convPcdWorld(raw.data(), points.data()), RES_SUCCESS);
    // Ready, and later changes keep it ready; a zero format is then taken as it is.
    EXPECT_EQ(conv.setFormat(ImageFormat{}), RES_SUCCESS);
    LogCapture log;
    // Three samples for a format of four pixels, while the point list is long enough. The short
    // image must be refused before it is read past its end.
    img.data.assign(3, 1);
    pcd.points.assign(4, Point3d{});
    EXPECT_EQ(conv.setFormat(rec::makeFormat(2, 2)), RES_SUCCESS);
    EXPECT_EQ(conv.convPcdCamera(img, pcd), RES_INVALID_PARAM);
    EXPECT_NE(log.take().find("Data buffer is not enough\n"), std::string::npos);
}

} // namespace
} // namespace vsk
