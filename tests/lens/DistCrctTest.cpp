// Distortion correction: fixed-point values, geometry, the wide-angle canvas, crops, fills, and
// the gather table held against the OpenCV steps it replaces.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "emulator/SyntheticScene.h"
#include "lens/DistCrct.h"
#include "lens/HeightTable.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

using emu::toFixed64;

// Builds lens parameters for a sensor of w x h with the principal point at its centre, so 640 x
// 480 gives (320, 240). The size is that of the whole sensor even when a test then sets a smaller
// format; cropX and cropY say where that smaller image starts on it.
LensInfo lensOf(std::uint16_t w, std::uint16_t h, double f, std::array<double, 5> d, std::uint16_t cropX = 0,
                std::uint16_t cropY = 0) {
    LensInfo lens;
    lens.sens_w = w;
    lens.sens_h = h;
    lens.focal_len = emu::toFixed32(f);
    lens.thin_w = 1;
    lens.thin_h = 1;
    lens.crop_x = cropX;
    lens.crop_y = cropY;
    // The order matters: both focal lengths, the centre, then the five coefficients in OpenCV's
    // order, two radial, two tangential and the third radial one.
    const double v[9] = {f, f, w / 2.0, h / 2.0, d[0], d[1], d[2], d[3], d[4]};
    for (int i = 0; i < 9; ++i) {
        lens.dist[i] = toFixed64(v[i]);
    }
    return lens;
}

constexpr CamFov kOrdinary{7000, 5500};
// The vertical value sits on the limit: with 6801 instead of 6800 the lens no longer counts as
// wide-angle, so changing it can turn the wide-angle tests into ordinary ones.
constexpr CamFov kWide{9000, 6800};

TEST(DistCrctFixedPoint, SignMagnitude1647) {
    // Bit 63 is only a sign, followed by 16 integer and 47 fraction bits. Bit 47 is therefore 1.0,
    // and with the sign bit set the value is -1.0; read as two's complement the same bits would be
    // -65535.
    EXPECT_EQ(DistCrct::convFixed64Float(0x8000800000000000ull), -1.0f);
    EXPECT_EQ(DistCrct::convFixed64Float(0x0000800000000000ull), 1.0f);
    EXPECT_EQ(DistCrct::convFixed64Float(0x0000400000000000ull), 0.5f);
    EXPECT_EQ(DistCrct::convFixed64Float(0x7FFF800000000000ull), 65535.0f);
    // The sign bit alone must give zero, where two's complement would give -65536. Either zero
    // passes, as -0.0f and 0.0f compare equal.
    EXPECT_EQ(DistCrct::convFixed64Float(0x8000000000000000ull), -0.0f);
    for (int bit = 0; bit < 47; ++bit) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(DistCrct::convFixed64Float(1ull << bit), std::ldexp(1.0f, bit - 47));
        // Sign, integer part 3 and one fraction bit together: bit 46 gives -3.5. The lowest bits
        // are too small for a float next to 3, so they round away in the expected value and must
        // do so in the conversion too.
        EXPECT_EQ(DistCrct::convFixed64Float((1ull << 63) | (3ull << 47) | (1ull << bit)),
                  -(3.0f + std::ldexp(1.0f, bit - 47)));
    }
}

TEST(DistCrctTable, HeightTableKeepsThePublishedRowsAndGrows) {
    // Each entry is a row number, the real image height and the ideal height. Rows 99 and 100
    // share the ideal height 3.642583, which is why the growth check below leaves the second
    // column out from row 100 on.
    const float published[][3] = {{0, 0, 0},
                                  {1, 0.0234109f, 0.0234116f},
                                  {2, 0.0468221f, 0.0468279f},
                                  {50, 1.165131f, 1.278751f},
                                  {98, 2.209001f, 3.487388f},
                                  {99, 2.229569f, 3.642583f},
                                  {100, 2.250091f, 3.642583f}};
    for (const auto& row : published) {
        const int k = static_cast<int>(row[0]);
        EXPECT_FLOAT_EQ(lens::HEIGHT_TABLE[k][0], row[1]) << k;
        EXPECT_FLOAT_EQ(lens::HEIGHT_TABLE[k][1], row[2]) << k;
    }
    for (int k = 1; k < lens::HEIGHT_ROWS; ++k) {
        EXPECT_GT(lens::HEIGHT_TABLE[k][0], lens::HEIGHT_TABLE[k - 1][0]) << k;
        if (k < 100) {
            EXPECT_GT(lens::HEIGHT_TABLE[k][1], lens::HEIGHT_TABLE[k - 1][1]) << k;
            // Barrel distortion: the ideal height grows faster than the real one.
            EXPECT_GE(lens::HEIGHT_TABLE[k][1], lens::HEIGHT_TABLE[k][0]) << k;
        }
    }
}

TEST(DistCrct, WideAngleCanvasAndMargins) {
    DistCrct d;
    d.setLensPrm(lensOf(640, 480, 320.0, {0, 0, 0, 0, 0}), kWide);
    d.setFormat(rec::makeFormat(640, 480));
    EXPECT_TRUE(d.wideAngle());
    // The canvas is 1.28125 times the image: 640 becomes 820 and 480 becomes 615. The margins are
    // half the difference, 180 / 2 = 90 and 135 / 2 = 67 with the half dropped.
    EXPECT_EQ(d.canvasWidth(), 820);
    EXPECT_EQ(d.canvasHeight(), 615);
    EXPECT_EQ(d.marginX(), 90);
    EXPECT_EQ(d.marginY(), 67);
    DistCrct almost;
    // One step above the vertical limit. No format is set here: the lens parameters alone decide
    // whether the lens is wide-angle, and an ordinary lens reports a canvas width of 0.
    almost.setLensPrm(lensOf(640, 480, 320.0, {0, 0, 0, 0, 0}), CamFov{9000, 6801});
    EXPECT_FALSE(almost.wideAngle());
    EXPECT_EQ(almost.canvasWidth(), 0);
}

// An image as a lens with coefficients `d` shows it: every pixel holds 1000 plus the column (or
// line) at which its ray would land without distortion, so straight lines of the scene are the
// iso-lines of the image.
std::vector<std::uint16_t> distortedCoordinates(std::uint16_t w, std::uint16_t h, double f, std::array<double, 5> d,
                                                bool columns) {
    std::vector<std::uint16_t> img(static_cast<std::size_t>(w) * h);
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            const double xd = (u - cx) / f;
            const double yd = (v - cy) / f;
            double x = xd;
            double y = yd;
            // The distortion formula has no simple inverse, so this solves it by repetition:
            // starting at the distorted point, each round takes the tangential shift off and
            // divides by the radial factor, both computed from the last estimate. The second line
            // already uses the new x, which does not change the point the rounds settle on.
            for (int i = 0; i < 50; ++i) {
                const double r2 = x * x + y * y;
                const double radial = 1 + ((d[4] * r2 + d[1]) * r2 + d[0]) * r2;
                x = (xd - (2 * d[2] * x * y + d[3] * (r2 + 2 * x * x))) / radial;
                y = (yd - (d[2] * (r2 + 2 * y * y) + 2 * d[3] * x * y)) / radial;
            }
            // The offset of 1000 keeps the value positive for rays that land left of or above the
            // image, and away from 0, which marks a missing source. The centre column of a
            // 320-wide image holds 1000 + 160 = 1160.
            img[static_cast<std::size_t>(v) * w + u] =
                static_cast<std::uint16_t>(std::lround(1000.0 + (columns ? x * f + cx : y * f + cy)));
        }
    }
    return img;
}

TEST(DistCrct, StraightLinesComeBackStraight) {
    const std::array<double, 5> coefficients = {-0.25, 0.08, 0.002, -0.001, 0.0};
    const std::uint16_t w = 320;
    const std::uint16_t h = 240;
    const double f = 280.0;
    DistCrct d;
    d.setLensPrm(lensOf(w, h, f, coefficients), kOrdinary);
    d.setFormat(rec::makeFormat(w, h));
    for (const bool columns : {true, false}) {
        SCOPED_TRACE(columns ? "vertical lines" : "horizontal lines");
        const auto in = distortedCoordinates(w, h, f, coefficients, columns);
        std::vector<std::uint16_t> out(in.size());
        // Without the depth fill, a pixel that has no source comes out as 0, which the loop below
        // relies on to skip it.
        ASSERT_EQ(d.execute(in.data(), false, out.data()), RES_SUCCESS);
        int checked = 0;
        for (int v = 0; v < h; ++v) {
            for (int u = 0; u < w; ++u) {
                const std::uint16_t s = out[static_cast<std::size_t>(v) * w + u];
                if (s == 0) {
                    continue; // the source fell outside the sensor
                }
                // Once corrected, column u must hold 1000 + u, or line v 1000 + v. One unit of
                // slack covers the rounding of the stored coordinate and the nearest-neighbour
                // sampling.
                ASSERT_LE(std::abs(static_cast<int>(s) - 1000 - (columns ? u : v)), 1) << u << "," << v;
                ++checked;
            }
        }
        // At least 80 % of the pixels, 61440 of 76800, must have been compared; otherwise an
        // output of zeros would pass by being skipped.
        EXPECT_GT(checked, w * h * 8 / 10);
        // Before correction the lines are bent by far more than a pixel.
        int bent = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const int u = static_cast<int>(i % w);
            const int v = static_cast<int>(i / w);
            bent += std::abs(static_cast<int>(in[i]) - 1000 - (columns ? u : v)) > 3 ? 1 : 0;
        }
        EXPECT_GT(bent, 1000);
    }
}

// Test image with values from 1 to 60000, so neither fill value, 0 or 65535, can be mistaken for a
// sample. Neighbours differ widely (the first two are 1 and 35762), so a sample taken one pixel
// off shows up.
std::vector<std::uint16_t> pattern(std::size_t n) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint16_t>(1 + (i * 2654435761u) % 60000);
    }
    return v;
}

TEST(DistCrct, TableGivesExactlyWhatTheOpenCvStepsGive) {
    struct Case {
        const char* name;
        CamFov fov;
        std::uint16_t w, h, cropX, cropY;
    };
    // The lens is 640 x 480 in each case; the cropped ones set a 320 x 240 format starting at the
    // given corner. The wide-angle crop is off centre, so an offset that only works for a centred
    // crop would fail.
    const Case cases[] = {
        {"ordinary", kOrdinary, 640, 480, 0, 0},
        {"ordinary cropped", kOrdinary, 320, 240, 160, 120},
        {"wide-angle", kWide, 640, 480, 0, 0},
        {"wide-angle cropped", kWide, 320, 240, 100, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DistCrct d;
        d.setLensPrm(lensOf(640, 480, 400.0, {-0.12, 0.03, 0.001, 0.0005, -0.002}, c.cropX, c.cropY), c.fov);
        d.setFormat(rec::makeFormat(c.w, c.h));
        const auto in = pattern(static_cast<std::size_t>(c.w) * c.h);
        for (const bool fill : {true, false}) {
            // The buffers start with different values, so a pixel that both paths leave unwritten
            // makes them unequal.
            std::vector<std::uint16_t> table(in.size(), 7), reference(in.size(), 9);
            ASSERT_EQ(d.execute(in.data(), fill, table.data()), RES_SUCCESS);
            ASSERT_EQ(d.executeReference(in.data(), fill, reference.data()), RES_SUCCESS);
            EXPECT_EQ(table, reference) << "fill " << fill;
        }
    }
    // The uncropped ordinary lens is cv::remap itself.
    DistCrct d;
    d.setLensPrm(lensOf(640, 480, 400.0, {-0.12, 0.03, 0.001, 0.0005, -0.002}), kOrdinary);
    d.setFormat(rec::makeFormat(640, 480));
    auto in = pattern(640 * 480);
    cv::Mat remapped;
    // The matrix wraps the vector's memory without copying it, so the vector must be writable and
    // outlive the call. The border is 0 although the correction below runs with the fill on:
    // equality also shows that this lens does not use 65535.
    cv::remap(cv::Mat(480, 640, CV_16UC1, in.data()), remapped, d.mapX(), d.mapY(), cv::INTER_NEAREST,
              cv::BORDER_CONSTANT, 0);
    std::vector<std::uint16_t> out(in.size());
    ASSERT_EQ(d.execute(in.data(), true, out.data()), RES_SUCCESS);
    EXPECT_EQ(out,
              std::vector<std::uint16_t>(remapped.ptr<std::uint16_t>(), remapped.ptr<std::uint16_t>() + out.size()));
}

// The wide-angle correction checked against the lens table itself, not against OpenCV steps that
// share its maps: on the line through the centre, the corrected sample whose ray has the ideal
// height b of a table row comes from the real height a of that row. Every input sample holds its
// column + 1, so the output says where each sample came from.
TEST(DistCrct, WideAngleSamplesComeFromTheRealHeightOfTheirRay) {
    const std::uint16_t w = 640;
    const std::uint16_t h = 480;
    DistCrct d;
    d.setLensPrm(lensOf(w, h, 320.0, {0, 0, 0, 0, 0}), kWide);
    d.setFormat(rec::makeFormat(w, h));
    std::vector<std::uint16_t> in(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Counting from 1 leaves 0 to mean that no source was found.
        in[i] = static_cast<std::uint16_t>(i % w + 1);
    }
    std::vector<std::uint16_t> out(in.size());
    ASSERT_EQ(d.execute(in.data(), false, out.data()), RES_SUCCESS);

    const double pitch = DistCrct::PIXEL_PITCH_MM;
    const double canvasW = 820.0;       // 640 x 1.28125
    const double centre = 320.0 + 90.0; // the centre on the canvas
    const std::size_t row = static_cast<std::size_t>(h / 2) * w;
    int checked = 0;
    for (const int k : {10, 20, 30, 40, 50, 60}) {
        const double a = lens::HEIGHT_TABLE[k][0];
        const double b = lens::HEIGHT_TABLE[k][1];
        for (const int side : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << "row " << k << (side < 0 ? " left" : " right"));
            // The output column whose canvas column (nearest-neighbour shrink) is nearest to the
            // ideal height b on this side of the centre.
            const double target = centre + side * b / pitch;
            int best = -1;
            double bestCanvas = 0.0;
            for (int x = 0; x < w; ++x) {
                // The output is the canvas shrunk from 820 to 640 columns, so output column 320
                // reads canvas column 410, the centre. Neighbouring outputs lie one or two canvas
                // columns apart, hence the bound of one column checked after the loop.
                const double canvasX = std::floor(x * canvasW / w);
                if (best < 0 || std::fabs(canvasX - target) < std::fabs(bestCanvas - target)) {
                    best = x;
                    bestCanvas = canvasX;
                }
            }
            ASSERT_LT(std::fabs(bestCanvas - target), 1.0);
            // Where a ray at that ideal height really lands: at height a (half a pixel of slack for
            // the column chosen, one for the nearest-neighbour steps).
            const double source = centre + side * a / pitch - 90.0;
            // Undoes the + 1 of the input. A pixel without a source becomes -1 and fails the
            // comparison.
            const int got = out[row + static_cast<std::size_t>(best)] - 1;
            EXPECT_NEAR(got, source, 1.5) << "output column " << best;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 12);
}

// The ordinary lens has no canvas: a corrected pixel whose source falls outside the image takes
// the remap border, 0, for depth as for IR (only a crop or the wide-angle canvas take 65535).
TEST(DistCrct, OrdinaryLensPixelsWithoutASourceAreZero) {
    DistCrct d;
    // With f = 40 the top left corner is the ray (-0.8, -0.6), whose squared radius is 1. The
    // radial factor is 1 + 0.6 + 0.2 = 1.8, so its source is column 32 - 57.6 = -25.6, outside the
    // image.
    d.setLensPrm(lensOf(64, 48, 40.0, {0.6, 0.2, 0, 0, 0}), kOrdinary); // the corners look outside
    d.setFormat(rec::makeFormat(64, 48));
    const std::vector<std::uint16_t> in(64 * 48, 1234);
    std::vector<std::uint16_t> depth(in.size()), ir(in.size());
    ASSERT_EQ(d.execute(in.data(), true, depth.data()), RES_SUCCESS);
    ASSERT_EQ(d.execute(in.data(), false, ir.data()), RES_SUCCESS);
    EXPECT_EQ(depth, ir);
    EXPECT_EQ(depth[0], 0) << "a corner";
    EXPECT_EQ(std::count(depth.begin(), depth.end(), 65535), 0);
    const auto empty = std::count(depth.begin(), depth.end(), 0);
    EXPECT_GT(empty, 0);
    // Missing and copied samples must add up to the whole image, so no third value, such as a
    // blend of the two, can occur.
    EXPECT_EQ(empty + std::count(depth.begin(), depth.end(), 1234), static_cast<long>(depth.size()));
}

TEST(DistCrct, WideAngleMarginsTakeTheFillValue) {
    DistCrct d;
    d.setLensPrm(lensOf(640, 480, 320.0, {0, 0, 0, 0, 0}), kWide);
    d.setFormat(rec::makeFormat(640, 480));
    const auto in = pattern(640 * 480);
    std::vector<std::uint16_t> depth(in.size()), ir(in.size());
    ASSERT_EQ(d.execute(in.data(), true, depth.data()), RES_SUCCESS);
    ASSERT_EQ(d.execute(in.data(), false, ir.data()), RES_SUCCESS);
    int filled = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The pattern stops at 60000, so 65535 can only be the fill. The flag may change just
        // these pixels, to 0 for IR; the rest must be the same in both outputs.
        if (depth[i] == 65535) {
            ++filled;
            EXPECT_EQ(ir[i], 0) << i;
        } else {
            EXPECT_EQ(ir[i], depth[i]) << i;
        }
    }
    EXPECT_GT(filled, 1000) << "parts of the corrected canvas have no source in the sensor image";
}

TEST(DistCrct, CroppedImageMatchesTheFullFrame) {
    const std::array<double, 5> coefficients = {-0.12, 0.03, 0.001, 0.0005, -0.002};
    for (const CamFov fov : {kOrdinary, kWide}) {
        DistCrct full;
        full.setLensPrm(lensOf(640, 480, 400.0, coefficients), fov);
        full.setFormat(rec::makeFormat(640, 480));
        DistCrct crop;
        // The crop keeps the full sensor's size and centre and only moves the origin: the lens
        // centre (320, 240) falls on (160, 120) of the cut image.
        crop.setLensPrm(lensOf(640, 480, 400.0, coefficients, 160, 120), fov);
        crop.setFormat(rec::makeFormat(320, 240));
        const auto image = pattern(640 * 480);
        std::vector<std::uint16_t> cut(320 * 240);
        for (int v = 0; v < 240; ++v) {
            for (int u = 0; u < 320; ++u) {
                cut[v * 320 + u] = image[(v + 120) * 640 + u + 160];
            }
        }
        std::vector<std::uint16_t> fullOut(image.size()), cropOut(cut.size());
        ASSERT_EQ(full.execute(image.data(), true, fullOut.data()), RES_SUCCESS);
        ASSERT_EQ(crop.execute(cut.data(), true, cropOut.data()), RES_SUCCESS);
        int same = 0;
        for (int v = 0; v < 240; ++v) {
            for (int u = 0; u < 320; ++u) {
                const std::uint16_t c = cropOut[v * 320 + u];
                if (c == 65535) {
                    continue; // its source lies outside the crop
                }
                ASSERT_EQ(c, fullOut[(v + 120) * 640 + u + 160]) << u << "," << v;
                ++same;
            }
        }
        EXPECT_GT(same, 320 * 240 / 2) << "most of the crop sees its own pixels";
    }
}

TEST(DistCrct, WrongSizesAreRefusedAndTouchNothing) {
    DistCrct d;
    d.setLensPrm(lensOf(64, 48, 60.0, {-0.1, 0, 0, 0, 0}), kOrdinary);
    d.setFormat(rec::makeFormat(64, 48));
    ImageData in;
    in.data = pattern(64 * 48);
    ImageData out;
    // One sample short of the 3072 needed. The marker 4242 shows whether a refused call wrote
    // anything, and the conversion flags must stay clear as well.
    out.data.assign(64 * 48 - 1, 4242);
    test::LogCapture log;
    EXPECT_EQ(d.execute(in, true, out), RES_INVALID_PARAM);
    EXPECT_NE(log.take().find("Data is empty\n"), std::string::npos);
    EXPECT_EQ(out.data, std::vector<std::uint16_t>(64 * 48 - 1, 4242));
    EXPECT_EQ(out.info.conv_stat, 0);
    test::LogCapture again;
    // This overload is given no sizes, so the null input is what it has to refuse.
    EXPECT_EQ(d.execute(nullptr, true, out.data.data()), RES_INVALID_PARAM);
    // The missing sample brings the output to its full size. The call refused above now succeeds
    // and sets the undistorted flag, so the size was the only obstacle.
    out.data.push_back(0);
    EXPECT_EQ(d.execute(in, true, out), RES_SUCCESS);
    EXPECT_EQ(out.info.conv_stat & CONV_STAT_UNDISTORTED, CONV_STAT_UNDISTORTED);
}

} // namespace
} // namespace vsk
