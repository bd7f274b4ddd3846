// The synthetic scene: deterministic, and physically plausible where tests and demos rely on it.
#include <gtest/gtest.h>

#include <cmath>

#include "emulator/SyntheticScene.h"

namespace vsk::emu {
namespace {

constexpr double kPi = 3.14159265358979323846;

SceneConfig small(std::uint64_t seed = 1) {
    SceneConfig c;
    c.sensW = c.width = 160;
    c.sensH = c.height = 120;
    c.focal = 140.0;
    c.seed = seed;
    return c;
}

Frame sized(const ImageFormats& f) {
    Frame frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(f[k].pixels, 0);
    }
    return frame;
}

std::uint16_t at(const Frame& f, ImageKind k, const SceneConfig& c, int col, int row) {
    return f.images[k].data[static_cast<std::size_t>(row) * c.width + col];
}

TEST(SyntheticScene, SameInputsSameFrame) {
    SyntheticScene a(small());
    SyntheticScene b(small());
    SyntheticScene other(small(2));
    const ImageFormats f = a.formats(OUT_DEPTH_IR_RAW);
    Frame fa = sized(f), fb = sized(f), fo = sized(f);
    a.render(3, f, fa);
    a.render(4, f, fa); // what was rendered before does not matter
    b.render(4, f, fb);
    other.render(4, f, fo);
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        EXPECT_EQ(fa.images[k].data, fb.images[k].data) << "slot " << k;
    }
    EXPECT_NE(fa.images[IMG_DEPTH].data, fo.images[IMG_DEPTH].data) << "another seed, other noise";
    EXPECT_EQ(fa.images[IMG_DEPTH].info.number, 4u);
    EXPECT_EQ(fa.images[IMG_IR].info.time.tv_nsec, 4 * 100 * 1000000000ll / 3000 % 1000000000ll);
}

// A scene keeps the last frame's picture to cast only where the ball moves: a frame is still the
// same after any other, with the ball anywhere (at the sides of its swing it leaves the image).
TEST(SyntheticScene, AFrameIsTheSameWhateverCameBefore) {
    const SceneConfig c = small();
    SyntheticScene sequence(c);
    const ImageFormats f = sequence.formats(OUT_DEPTH_IR_RAW);
    Frame inSequence = sized(f), alone = sized(f);
    // A swing takes 120 frames: 30 is its right end, 90 its left end.
    for (std::uint32_t index : {0u, 30u, 31u, 60u, 5u, 90u, 45u, 30u, 119u}) {
        sequence.render(index, f, inSequence);
        SyntheticScene fresh(c);
        fresh.render(index, f, alone);
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            EXPECT_EQ(inSequence.images[k].data, alone.images[k].data) << "frame " << index << ", slot " << k;
        }
    }
}

// Where the machine has wider lanes the noise is made eight pixels at a time: the samples are the
// ones made one pixel at a time, for every output kind, at row ends and at the flying pixels.
TEST(SyntheticScene, WideAndPlainNoiseMakeTheSameFrames) {
    SceneConfig odd = small(7);
    odd.sensW = odd.width = 163; // rows end in a partial block
    odd.sensH = odd.height = 50;
    for (const SceneConfig& c : {small(), odd}) {
        SyntheticScene wide(c);
        SyntheticScene plain(c);
        for (ImgOutKind kind : {OUT_DEPTH, OUT_IR, OUT_DEPTH_IR, OUT_DEPTH_IR_RAW}) {
            const ImageFormats f = wide.formats(kind);
            Frame a = sized(f), b = sized(f);
            for (std::uint32_t index : {0u, 17u, 30u, 90u}) {
                usePlainNoise(false);
                wide.render(index, f, a);
                usePlainNoise(true);
                plain.render(index, f, b);
                usePlainNoise(false);
                for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
                    EXPECT_EQ(a.images[k].data, b.images[k].data)
                        << c.width << "x" << c.height << ", kind " << kind << ", frame " << index << ", slot " << k;
                }
            }
        }
    }
}

TEST(SyntheticScene, DepthFollowsTheGeometryWithNoise) {
    const SceneConfig c = small();
    SyntheticScene scene(c);
    const ImageFormats f = scene.formats(OUT_DEPTH_IR);
    Frame frame = sized(f);
    scene.render(0, f, frame);
    // A patch of the back wall above everything: depth near 4 m, never exact everywhere.
    double sum = 0.0;
    int exact = 0;
    int n = 0;
    for (int row = 5; row < 15; ++row) {
        for (int col = 70; col < 90; ++col) {
            const std::uint16_t d = at(frame, IMG_DEPTH, c, col, row);
            sum += d;
            exact += std::fabs(d - scene.trueDepth(0, col, row)) < 0.5 ? 1 : 0;
            ++n;
        }
    }
    EXPECT_NEAR(sum / n, 4000.0, 15.0);
    EXPECT_LT(exact, n / 2);
    EXPECT_DOUBLE_EQ(scene.trueDepth(0, 80, 10), 4000.0);
}

TEST(SyntheticScene, InvalidPixelsWhereTheSignalIsWeakOrSaturated) {
    const SceneConfig c = small();
    SyntheticScene scene(c);
    const ImageFormats f = scene.formats(OUT_DEPTH_IR);
    Frame frame = sized(f);
    scene.render(0, f, frame);
    int weak = 0;
    int saturated = 0;
    for (std::size_t p = 0; p < f[IMG_DEPTH].pixels; ++p) {
        const std::uint16_t d = frame.images[IMG_DEPTH].data[p];
        weak += d == DEPTH_WEAK ? 1 : 0;
        saturated += d == DEPTH_SATURATED ? 1 : 0;
        if (d == DEPTH_SATURATED) {
            EXPECT_EQ(frame.images[IMG_IR].data[p], IR_MAX);
        }
    }
    EXPECT_GT(weak, 100) << "the dark window returns too little light";
    EXPECT_GT(saturated, 20) << "the retro-reflective patch saturates";
    // The wall at 4 m still returns a usable signal.
    EXPECT_GT(at(frame, IMG_IR, c, 80, 10), 50);
}

TEST(SyntheticScene, TheBallMovesAndGrowsFlyingPixels) {
    const SceneConfig c = small();
    SyntheticScene scene(c);
    // The ball swings through the image centre line; some pixel changes depth over a second.
    int changed = 0;
    for (int col = 0; col < c.width; ++col) {
        changed += std::fabs(scene.trueDepth(0, col, 90) - scene.trueDepth(15, col, 90)) > 100.0 ? 1 : 0;
    }
    EXPECT_GT(changed, 5);

    // At depth edges some pixels report a distance between the two surfaces, far from either.
    const ImageFormats f = scene.formats(OUT_DEPTH);
    Frame frame = sized(f);
    scene.render(0, f, frame);
    int flying = 0;
    for (int row = 1; row < c.height - 1; ++row) {
        for (int col = 1; col < c.width - 1; ++col) {
            const double d = at(frame, IMG_DEPTH, c, col, row);
            const double here = scene.trueDepth(0, col, row);
            const double right = scene.trueDepth(0, col + 1, row);
            const double below = scene.trueDepth(0, col, row + 1);
            for (double other : {right, below}) {
                if (std::fabs(other - here) > 500.0 && d > std::min(here, other) + 100.0 &&
                    d < std::max(here, other) - 100.0) {
                    ++flying;
                }
            }
        }
    }
    EXPECT_GT(flying, 10);
}

TEST(SyntheticScene, RawGroupsCarryThePhaseOfTheDistance) {
    SceneConfig c = small();
    SyntheticScene scene(c);
    const ImageFormats f = scene.formats(OUT_RAW);
    ASSERT_EQ(f[IMG_RAW_G4].pixels, f[IMG_RAW_G1].pixels);
    Frame frame = sized(f);
    scene.render(0, f, frame);
    // Four samples 90 degrees apart give the phase back: atan2(g3 - g1, g0 - g2).
    const int col = 80, row = 10;
    const double g[4] = {static_cast<double>(at(frame, IMG_RAW_G1, c, col, row)),
                         static_cast<double>(at(frame, IMG_RAW_G2, c, col, row)),
                         static_cast<double>(at(frame, IMG_RAW_G3, c, col, row)),
                         static_cast<double>(at(frame, IMG_RAW_G4, c, col, row))};
    double phase = std::atan2(g[3] - g[1], g[0] - g[2]);
    if (phase < 0) {
        phase += 2 * kPi;
    }
    const double z = scene.trueDepth(0, col, row);
    const double x = (col + 0.5 - c.sensW / 2.0) / c.focal; // distortion is small near the centre
    const double y = (row + 0.5 - c.sensH / 2.0) / c.focal;
    const double radial = z * std::sqrt(x * x + y * y + 1.0);
    EXPECT_NEAR(phase / (2 * kPi) * c.ambiguityMm, radial, 250.0);
}

TEST(SyntheticScene, CropAndThinningSeeTheSensorPixelsOfTheMode) {
    SceneConfig full = small();
    SceneConfig crop = full;
    crop.cropX = 40;
    crop.cropY = 30;
    crop.width = 80;
    crop.height = 60;
    SceneConfig thin = full;
    thin.thinW = 2;
    thin.thinH = 2;
    thin.width = 80;
    thin.height = 60;
    SyntheticScene a(full), b(crop), t(thin);
    EXPECT_DOUBLE_EQ(b.trueDepth(0, 10, 20), a.trueDepth(0, 50, 50));
    // A thinned pixel looks between the two sensor pixels it covers.
    const double thinned = t.trueDepth(0, 20, 5);
    EXPECT_GE(thinned, std::min(a.trueDepth(0, 40, 10), a.trueDepth(0, 41, 11)) - 1.0);
    EXPECT_LE(thinned, std::max(a.trueDepth(0, 40, 10), a.trueDepth(0, 41, 11)) + 1.0);
    EXPECT_EQ(b.lensInfo().crop_x, 40);
    EXPECT_EQ(t.lensInfo().thin_w, 2);
}

TEST(SyntheticScene, FixedPointForms) {
    EXPECT_EQ(toFixed32(560.0), 560u << 20);
    EXPECT_EQ(toFixed32(0.5), 1u << 19);
    EXPECT_EQ(toFixed64(1.0), 1ull << 47);
    EXPECT_EQ(toFixed64(-1.5), (1ull << 63) | (1ull << 47) | (1ull << 46));
    EXPECT_EQ(toFixed64(320.0), 320ull << 47);
    const LensInfo lens = SyntheticScene(small()).lensInfo();
    EXPECT_EQ(lens.dist[2], 80ull << 47);
    EXPECT_EQ(lens.dist[4] >> 63, 1u) << "k1 is negative";
}

} // namespace
} // namespace vsk::emu
