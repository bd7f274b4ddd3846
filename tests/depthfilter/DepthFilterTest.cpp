// The depth post-filter stage: the filters' rules on small images, their effect on the synthetic
// scene against its true depth, and the stage's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "DepthFilters.h"
#include "FlyingPixelScene.h"
#include "emulator/SyntheticScene.h"
#include "pipeline/FrameBuffer.h"
#include "qvtof/PostFilterThread.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

using depthfilter::validDepth;
using test::LogCapture;

// A depth image of w x h samples.
struct Image {
    int w;
    int h;
    std::vector<std::uint16_t> d;
    std::uint16_t& at(int x, int y) {
        return d[static_cast<std::size_t>(y) * w + x];
    }
};

Image noisy(int w, int h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Image img{w, h, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * h)};
    for (std::uint16_t& v : img.d) {
        const std::uint32_t r = rng() % 100;
        v = r < 8 ? 0 : r < 14 ? 0xFFFF : static_cast<std::uint16_t>(800 + rng() % 400);
    }
    return img;
}

// Filters `in` with every filter and kernel size through the stage's arithmetic.
std::vector<std::pair<std::string, std::vector<std::uint16_t>>> filterAll(const Image& in) {
    std::vector<std::pair<std::string, std::vector<std::uint16_t>>> out;
    depthfilter::Workspace ws;
    for (const int k : {3, 5}) {
        std::vector<std::uint16_t> o(in.d.size());
        depthfilter::median(in.d.data(), o.data(), in.w, in.h, k, ws);
        out.push_back({"median " + std::to_string(k), o});
        depthfilter::BilateralPrm prm;
        prm.k = k;
        std::fill(std::begin(prm.space), std::end(prm.space), 1.0f);
        prm.depthFactor = 1e-6f; // nearly a plain average: the widest spread of results
        depthfilter::bilateral(in.d.data(), nullptr, o.data(), in.w, in.h, prm, ws);
        out.push_back({"bilateral " + std::to_string(k), o});
    }
    return out;
}

// Smoothing never touches an invalid sample, never makes one, and never leaves the range of the
// valid samples of the window.
TEST(DepthFilterRules, SmoothingStaysAmongTheValidSamplesOfTheWindow) {
    const Image in = noisy(40, 30, 7);
    for (const auto& [name, out] : filterAll(in)) {
        SCOPED_TRACE(name);
        const int k = name.back() - '0';
        const int r = k / 2;
        for (int y = 0; y < in.h; ++y) {
            for (int x = 0; x < in.w; ++x) {
                const std::size_t p = static_cast<std::size_t>(y) * in.w + x;
                if (!validDepth(in.d[p])) {
                    ASSERT_EQ(out[p], in.d[p]) << x << "," << y;
                    continue;
                }
                std::uint16_t lo = 0xFFFF;
                std::uint16_t hi = 0;
                for (int yy = std::max(0, y - r); yy <= std::min(in.h - 1, y + r); ++yy) {
                    for (int xx = std::max(0, x - r); xx <= std::min(in.w - 1, x + r); ++xx) {
                        const std::uint16_t v = in.d[static_cast<std::size_t>(yy) * in.w + xx];
                        if (validDepth(v)) {
                            lo = std::min(lo, v);
                            hi = std::max(hi, v);
                        }
                    }
                }
                ASSERT_GE(out[p], lo) << x << "," << y;
                ASSERT_LE(out[p], hi) << x << "," << y;
            }
        }
    }
}

// The median in lanes (interior windows without invalid samples) agrees with the median taken one
// pixel at a time, on images of every valid share, sizes that leave partial lanes, and noise
// with many equal samples.
// The lane tests run in the machine's widest lanes, in AVX2's (on a machine with AVX-512) and in
// the narrow ones every machine has.
class LaneWidths : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        depthfilter::limitLanes(GetParam());
    }
    void TearDown() override {
        depthfilter::limitLanes(0);
    }
};
INSTANTIATE_TEST_SUITE_P(DepthFilterRules, LaneWidths, testing::Values(0, 32, 16),
                         [](const testing::TestParamInfo<int>& p) {
                             return p.param == 0 ? "Widest" : p.param == 32 ? "AtMost32Bytes" : "Narrow";
                         });

TEST_P(LaneWidths, TheMedianInLanesIsTheMedianOfTheWindow) {
    std::mt19937 rng(11);
    for (const int k : {3, 5}) {
        for (const int invalidPercent : {0, 1, 10}) {
            for (const int spread : {3, 60000}) {
                SCOPED_TRACE(testing::Message()
                             << "size " << k << ", " << invalidPercent << " % invalid, spread " << spread);
                const int w = 53;
                const int h = 21;
                Image in{w, h, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * h)};
                for (std::uint16_t& v : in.d) {
                    v = static_cast<int>(rng() % 100) < invalidPercent
                            ? (rng() % 2 != 0 ? 0 : 0xFFFF)
                            : static_cast<std::uint16_t>(1 + rng() % static_cast<std::uint32_t>(spread));
                }
                std::vector<std::uint16_t> out(in.d.size());
                depthfilter::Workspace ws;
                depthfilter::median(in.d.data(), out.data(), w, h, k, ws);
                const int r = k / 2;
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        const std::size_t p = static_cast<std::size_t>(y) * w + x;
                        std::vector<std::uint16_t> window;
                        for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                            for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                                const std::uint16_t v = in.d[static_cast<std::size_t>(yy) * w + xx];
                                if (validDepth(v)) {
                                    window.push_back(v);
                                }
                            }
                        }
                        if (!validDepth(in.d[p])) {
                            ASSERT_EQ(out[p], in.d[p]);
                            continue;
                        }
                        std::sort(window.begin(), window.end());
                        ASSERT_EQ(out[p], window[(window.size() - 1) / 2]) << x << "," << y;
                    }
                }
            }
        }
    }
}

// The flying-pixel rule of PostFilterThread, one sample at a time: `at` gives the sample at
// (x, y), 0 outside the image.
template <typename At>
bool flyingByRule(const At& at, int x, int y, int k, bool relative, bool cross, std::uint16_t threshold) {
    const auto valid = [](std::int32_t d) { return d >= 1 && d <= 65534; };
    const std::int32_t c = at(x, y);
    const int r = k / 2;
    const std::int32_t jump = depthfilter::flyingJump(static_cast<std::uint16_t>(c), threshold, relative);
    // Between two surfaces on the row or the column: the neighbours at s pixels on either side
    // more than 1.5 s jumps apart, the sample more than s margins off each (3/8 of a jump with
    // the relative rule, a jump with the absolute one).
    const std::int32_t margin = relative ? 3 * jump / 8 : jump;
    for (int s = 1; s <= r; ++s) {
        const std::int32_t ends[2][2] = {{at(x - s, y), at(x + s, y)}, {at(x, y - s), at(x, y + s)}};
        for (const auto& e : ends) {
            const std::int32_t lo = std::min(e[0], e[1]);
            const std::int32_t hi = std::max(e[0], e[1]);
            if (valid(lo) && valid(hi) && hi - lo > s * (jump + jump / 2) && c - lo > s * margin &&
                hi - c > s * margin) {
                return true;
            }
        }
    }
    // Too few valid neighbours within a jump.
    int validCount = 0, support = 0;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            const std::int32_t d = at(x + dx, y + dy);
            if ((dx == 0 && dy == 0) || (cross && dx != 0 && dy != 0) || !valid(d)) {
                continue;
            }
            ++validCount;
            support += std::abs(d - c) <= jump ? 1 : 0;
        }
    }
    const int needed = cross ? (k == 3 ? 1 : 2) : (k == 3 ? 2 : 3);
    return validCount >= needed && support < needed;
}

// The bilateral filter and the flying-pixel rule in lanes agree with the rules computed directly,
// one pixel at a time, on noisy images with invalid samples and widths that leave partial lanes.
TEST_P(LaneWidths, BilateralAndFlyingPixelsInLanesFollowTheirRules) {
    std::mt19937 rng(5);
    const int w = 45;
    const int h = 17;
    Image in{w, h, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * h)};
    std::vector<std::uint16_t> ir(in.d.size());
    for (std::size_t i = 0; i < in.d.size(); ++i) {
        const std::uint32_t roll = rng() % 100;
        // Two surfaces with noise, and invalid samples.
        in.d[i] = roll < 6    ? 0
                  : roll < 10 ? 0xFFFF
                              : static_cast<std::uint16_t>((i % w < 20 ? 1000 : 2500) + rng() % 300);
        ir[i] = static_cast<std::uint16_t>(rng() % 4096);
    }
    const auto valid = [](std::int32_t d) { return d >= 1 && d <= 65534; };
    const auto at = [&](int x, int y) -> std::int32_t {
        return x < 0 || x >= w || y < 0 || y >= h ? 0 : in.d[static_cast<std::size_t>(y) * w + x];
    };
    for (const int k : {3, 5}) {
        const int r = k / 2;
        SCOPED_TRACE(testing::Message() << "size " << k);
        depthfilter::BilateralPrm prm;
        prm.k = k;
        for (int i = 0; i < k * k; ++i) {
            const int dx = i % k - r;
            const int dy = i / k - r;
            prm.space[i] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / 2.0));
        }
        prm.depthFactor = static_cast<float>(1.0 / (2.0 * 150.0 * 150.0));
        prm.irFactor = static_cast<float>(1.0 / (2.0 * 800.0 * 800.0));
        std::vector<std::uint16_t> out(in.d.size());
        depthfilter::Workspace ws;
        depthfilter::bilateral(in.d.data(), ir.data(), out.data(), w, h, prm, ws);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t p = static_cast<std::size_t>(y) * w + x;
                if (!valid(in.d[p])) {
                    ASSERT_EQ(out[p], in.d[p]);
                    continue;
                }
                double sum = 0.0, weights = 0.0;
                for (int dy = -r; dy <= r; ++dy) {
                    for (int dx = -r; dx <= r; ++dx) {
                        const std::int32_t d = at(x + dx, y + dy);
                        if (!valid(d)) {
                            continue;
                        }
                        const double dd = d - in.d[p];
                        const double di = static_cast<double>(ir[p + static_cast<std::size_t>(dy * w + dx)]) - ir[p];
                        const double weight = prm.space[(dy + r) * k + dx + r] *
                                              std::exp(-(dd * dd * prm.depthFactor + di * di * prm.irFactor));
                        sum += weight * d;
                        weights += weight;
                    }
                }
                ASSERT_NEAR(out[p], sum / weights, 1.0) << x << "," << y;
            }
        }
        for (const bool relative : {true, false}) {
            for (const bool cross : {true, false}) {
                SCOPED_TRACE(testing::Message() << (relative ? "relative" : "absolute") << (cross ? " cross" : ""));
                const std::uint16_t t = 130;
                depthfilter::flyingPixels(in.d.data(), out.data(), w, h, k, t, relative, cross, ws);
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        const std::size_t p = static_cast<std::size_t>(y) * w + x;
                        const std::int32_t c = in.d[p];
                        if (!valid(c)) {
                            ASSERT_EQ(out[p], c);
                            continue;
                        }
                        ASSERT_EQ(out[p], flyingByRule(at, x, y, k, relative, cross, t) ? 0xFFFF : c) << x << "," << y;
                    }
                }
            }
        }
    }
}

// The flying-pixel rule in lanes at thresholds from 0 to the largest, on images whose samples span
// the whole 16-bit range (where bounds are held at its ends) and on surfaces with mixed samples at
// their edges (where every part of the rule decides), with partial lanes and invalid samples.
TEST_P(LaneWidths, FlyingPixelsInLanesFollowTheirRuleAtEveryThreshold) {
    std::mt19937 rng(17);
    const int w = 53;
    const int h = 19;
    std::vector<std::pair<std::string, std::vector<std::uint16_t>>> images;
    std::vector<std::uint16_t> wide(static_cast<std::size_t>(w) * h);
    for (std::uint16_t& v : wide) {
        const std::uint32_t roll = rng() % 100;
        v = roll < 3 ? 0 : roll < 6 ? 0xFFFF : static_cast<std::uint16_t>(1 + rng() % 65534);
    }
    images.push_back({"whole range", wide});
    std::vector<std::uint16_t> edges(wide.size());
    for (int y = 0; y < h; ++y) {
        // Runs of 2 to 9 samples on one surface (300 mm to 60 m, with noise), a mix between two runs
        // now and then.
        double depth = 300.0 + rng() % 3000;
        int left = 0;
        for (int x = 0; x < w; ++x) {
            double v = depth * (1.0 + (static_cast<double>(rng() % 2001) - 1000.0) / 100000.0);
            if (--left <= 0) {
                const double next = 300.0 * std::pow(200.0, static_cast<double>(rng() % 1000) / 1000.0);
                if (rng() % 2 != 0) {
                    v = depth + (next - depth) * static_cast<double>(rng() % 1000) / 1000.0;
                }
                depth = next;
                left = 2 + static_cast<int>(rng() % 8);
            }
            const std::uint32_t roll = rng() % 100;
            edges[static_cast<std::size_t>(y) * w + x] = roll < 2   ? 0
                                                         : roll < 4 ? 0xFFFF
                                                                    : static_cast<std::uint16_t>(std::min(v, 65534.0));
        }
    }
    images.push_back({"edges", edges});
    depthfilter::Workspace ws;
    for (const auto& [name, in] : images) {
        const auto at = [&, &image = in](int x, int y) -> std::int32_t {
            return x < 0 || x >= w || y < 0 || y >= h ? 0 : image[static_cast<std::size_t>(y) * w + x];
        };
        std::vector<std::uint16_t> out(in.size());
        for (const std::uint16_t t : {0, 1, 130, 999, 2500, 8000}) {
            for (const int k : {3, 5}) {
                for (const bool relative : {true, false}) {
                    for (const bool cross : {true, false}) {
                        SCOPED_TRACE(testing::Message()
                                     << name << ", threshold " << t << ", size " << k
                                     << (relative ? " relative" : " absolute") << (cross ? " cross" : ""));
                        depthfilter::flyingPixels(in.data(), out.data(), w, h, k, t, relative, cross, ws);
                        std::size_t flying = 0;
                        for (int y = 0; y < h; ++y) {
                            for (int x = 0; x < w; ++x) {
                                const std::size_t p = static_cast<std::size_t>(y) * w + x;
                                const bool expect = validDepth(in[p]) && flyingByRule(at, x, y, k, relative, cross, t);
                                ASSERT_EQ(out[p], expect ? 0xFFFF : in[p]) << x << "," << y;
                                flying += expect ? 1 : 0;
                            }
                        }
                        if (t == 130) {
                            EXPECT_GT(flying, 0u) << "the rule finds flying pixels";
                        }
                    }
                }
            }
        }
    }
}

TEST(DepthFilterRules, MedianOfTheValidSamplesOnly) {
    // 3 x 3 around the centre: 1000, 1001, ... with two invalid samples that would otherwise win.
    Image in{3, 3, {0xFFFF, 1005, 0xFFFF, 1001, 1003, 1000, 1002, 1004, 0}};
    std::vector<std::uint16_t> out(9);
    depthfilter::Workspace ws;
    depthfilter::median(in.d.data(), out.data(), 3, 3, 3, ws);
    EXPECT_EQ(out[4], 1002) << "the middle of 1000..1005 (six samples): the lower one";
    EXPECT_EQ(out[0], 0xFFFF);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(out[1], 1001) << "1005, 1001, 1003, 1000: the lower middle";
}

TEST(DepthFilterRules, FlyingPixelsBetweenTwoSurfaces) {
    // A wall at 2000 mm behind a box at 1000 mm: column 5 holds samples mixed halfway.
    Image in{12, 8, std::vector<std::uint16_t>(96, 2000)};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 5; ++x) {
            in.at(x, y) = 1000;
        }
        in.at(5, y) = 1500;
    }
    struct Case {
        int k;
        bool cross;
    };
    for (const Case c : {Case{3, false}, Case{5, false}, Case{3, true}, Case{5, true}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.k << (c.cross ? " cross" : " square"));
        std::vector<std::uint16_t> out(in.d.size());
        depthfilter::Workspace ws;
        depthfilter::flyingPixels(in.d.data(), out.data(), in.w, in.h, c.k, 130, true, c.cross, ws);
        for (int y = 0; y < in.h; ++y) {
            // The mixed column is removed; the box's edge and the wall's stay.
            EXPECT_EQ(out[static_cast<std::size_t>(y) * 12 + 5], 0xFFFF) << y;
            EXPECT_EQ(out[static_cast<std::size_t>(y) * 12 + 4], 1000) << y;
            EXPECT_EQ(out[static_cast<std::size_t>(y) * 12 + 6], 2000) << y;
        }
    }
}

TEST(DepthFilterRules, TheRelativeThresholdGrowsWithDistance) {
    // A 3 x 3 patch whose centre stands 200 mm off its neighbours, near and far.
    for (const std::uint16_t base : {1000, 4000}) {
        Image in{3, 3, std::vector<std::uint16_t>(9, base)};
        in.at(1, 1) = static_cast<std::uint16_t>(base + 200);
        std::vector<std::uint16_t> absolute(9), relative(9);
        depthfilter::Workspace ws;
        depthfilter::flyingPixels(in.d.data(), absolute.data(), 3, 3, 3, 130, false, false, ws);
        depthfilter::flyingPixels(in.d.data(), relative.data(), 3, 3, 3, 130, true, false, ws);
        EXPECT_EQ(absolute[4], 0xFFFF) << base << ": 200 mm is beyond 130 mm anywhere";
        EXPECT_EQ(relative[4] == 0xFFFF, base == 1000) << base << ": 13 % of 4 m is 520 mm";
    }
}

// At the stage's default parameters, the flying pixels of scenes with known truth (mixes across
// depth edges of several sizes, at several depths and noise levels) go, nine in ten at least, and
// no surface sample goes with them.
TEST(DepthFilterRules, FlyingPixelsOfScenesWithKnownTruthGoAndNoSurfaceSampleDoes) {
    const PostFilterPrm prm;
    depthfilter::Workspace ws;
    test::FlyingPixelScore total;
    int index = 0;
    for (const test::FlyingPixelScene& scene : test::flyingPixelScenes()) {
        SCOPED_TRACE(testing::Message() << "scene " << index++);
        std::vector<std::uint16_t> out(scene.depth.size());
        depthfilter::flyingPixels(scene.depth.data(), out.data(), scene.w, scene.h, prm.flying_ksize, prm.threshold,
                                  prm.log_eval != 0, prm.fast_proc != 0, ws);
        const test::FlyingPixelScore s = test::score(scene, out);
        ASSERT_GT(s.flying, 300u) << "the scene has flying pixels along its edges";
        EXPECT_GE(s.removed * 10, s.flying * 9) << s.removed << " of " << s.flying << " flying samples removed";
        EXPECT_EQ(s.lost, 0u) << "of " << s.surface << " surface samples";
        total += s;
    }
    std::printf("flying pixels removed: %zu of %zu; surface samples removed: %zu of %zu\n", total.removed, total.flying,
                total.lost, total.surface);
}

// ---- on the synthetic scene ----

class SceneFilters : public testing::Test {
protected:
    void SetUp() override {
        emu::SceneConfig c;
        c.width = c.sensW = 320;
        c.height = c.sensH = 240;
        c.focal = 280.0;
        scene = std::make_unique<emu::SyntheticScene>(c);
        formats = scene->formats(OUT_DEPTH_IR);
        pool.create(1);
        ASSERT_EQ(pool.resize(formats, false), RES_SUCCESS);
        ASSERT_EQ(pool.getUnusedBuf(&frame), RES_SUCCESS);
        scene->render(kIndex, formats, frame->frame);
        rendered = frame->frame.images[IMG_DEPTH].data;
    }
    void TearDown() override {
        pool.releaseUsedBuf(&frame, true);
    }
    // A stage with only `filter` on, set up for the scene.
    std::unique_ptr<PostFilterThread> stage(unsigned char filter, const PostFilterPrm& prm = {}) {
        auto s = std::make_unique<PostFilterThread>(filter == 0, filter == 1, filter == 2);
        EXPECT_EQ(s->recvChgProp(CameraProperty{}), RES_SUCCESS);
        EXPECT_EQ(s->recvChgFmt(formats), RES_SUCCESS);
        PostFilterPrm p = prm;
        EXPECT_EQ(s->recvUserEvent(PostFilterThread::EVENT_PARAMS, &p), RES_SUCCESS);
        return s;
    }
    double truth(std::size_t p) const {
        return scene->trueDepth(kIndex, static_cast<std::uint16_t>(p % 320), static_cast<std::uint16_t>(p / 320));
    }
    // Root mean square error against the true depth over the samples valid before and after.
    double rmsError(const std::vector<std::uint16_t>& depth, const std::vector<std::size_t>& where) const {
        double sum = 0.0;
        std::size_t n = 0;
        for (const std::size_t p : where) {
            if (validDepth(depth[p])) {
                const double e = depth[p] - truth(p);
                sum += e * e;
                ++n;
            }
        }
        return n != 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    }

    static constexpr std::uint32_t kIndex = 10;
    std::unique_ptr<emu::SyntheticScene> scene;
    ImageFormats formats;
    FrameBuffer pool;
    FrameData* frame = nullptr;
    std::vector<std::uint16_t> rendered;
};

// A flying pixel here is a sample clearly off the surface its pixel looks at: by more than 300 mm
// when the threshold is absolute, by more than a fifth of the depth when it is relative.
TEST_F(SceneFilters, FlyingPixelsGoAndSurfacesStay) {
    struct Case {
        std::uint8_t k;
        bool logEval;
        bool fast;
    };
    for (const Case c : {Case{3, true, true}, Case{3, true, false}, Case{5, true, false}, Case{3, false, true},
                         Case{5, false, true}}) {
        SCOPED_TRACE(testing::Message() << "size " << int(c.k) << (c.logEval ? " relative" : " absolute")
                                        << (c.fast ? " cross" : " square"));
        PostFilterPrm prm;
        prm.flying_ksize = c.k;
        prm.log_eval = c.logEval ? 1 : 0;
        prm.fast_proc = c.fast ? 1 : 0;
        frame->frame.images[IMG_DEPTH].data = rendered;
        auto s = stage(2, prm);
        ASSERT_EQ(s->recvImage(*frame), RES_SUCCESS);
        const std::vector<std::uint16_t>& out = frame->frame.images[IMG_DEPTH].data;
        std::size_t flying = 0, flyingRemoved = 0, surface = 0, surfaceRemoved = 0, madeValid = 0;
        for (std::size_t p = 0; p < out.size(); ++p) {
            if (!validDepth(rendered[p])) {
                madeValid += validDepth(out[p]) ? 1 : 0;
                continue;
            }
            const double t = truth(p);
            const double error = std::fabs(rendered[p] - t);
            if (c.logEval ? error > 0.2 * t : error > 300.0) {
                ++flying;
                flyingRemoved += out[p] == 0xFFFF ? 1 : 0;
            } else if (error < 60.0) {
                ++surface;
                surfaceRemoved += out[p] == 0xFFFF ? 1 : 0;
            }
        }
        ASSERT_GT(flying, 50u) << "the scene has flying pixels at its edges";
        EXPECT_GT(flyingRemoved, flying * 8 / 10) << flyingRemoved << " of " << flying;
        EXPECT_LT(surfaceRemoved, surface / 100) << surfaceRemoved << " of " << surface;
        EXPECT_EQ(madeValid, 0u);
    }
}

TEST_F(SceneFilters, SmoothingHalvesTheNoiseOfAWallAndKeepsEdgesSharp) {
    // Samples of flat surfaces (the true depth of the whole 5 x 5 window within 20 mm) and of
    // edges (a window spanning more than 300 mm).
    std::vector<std::size_t> flat, edge;
    for (int y = 2; y < 238; ++y) {
        for (int x = 2; x < 318; ++x) {
            double lo = 1e9, hi = 0.0;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const double t = scene->trueDepth(kIndex, static_cast<std::uint16_t>(x + dx),
                                                      static_cast<std::uint16_t>(y + dy));
                    lo = std::min(lo, t);
                    hi = std::max(hi, t);
                }
            }
            const std::size_t p = static_cast<std::size_t>(y) * 320 + x;
            if (!validDepth(rendered[p]) || std::fabs(rendered[p] - truth(p)) > 150.0) {
                continue; // weak, saturated or flying: not what smoothing is judged on
            }
            if (hi - lo < 20.0) {
                flat.push_back(p);
            } else if (hi - lo > 300.0) {
                edge.push_back(p);
            }
        }
    }
    ASSERT_GT(flat.size(), 5000u);
    ASSERT_GT(edge.size(), 200u);
    const double before = rmsError(rendered, flat);
    for (const unsigned char filter : {0, 1}) {
        SCOPED_TRACE(filter == 0 ? "median" : "bilateral");
        PostFilterPrm prm;
        prm.median_ksize = 5;
        prm.bilateral_ksize = 5;
        prm.sigma_space = 2.0;
        prm.sigma_depth = 60.0;
        frame->frame.images[IMG_DEPTH].data = rendered;
        auto s = stage(filter, prm);
        ASSERT_EQ(s->recvImage(*frame), RES_SUCCESS);
        const std::vector<std::uint16_t>& out = frame->frame.images[IMG_DEPTH].data;
        EXPECT_LT(rmsError(out, flat) * 2.0, before) << rmsError(out, flat) << " against " << before;
        // Edges: no sample is pulled across to the other surface.
        std::size_t blurred = 0;
        for (const std::size_t p : edge) {
            blurred += std::fabs(out[p] - truth(p)) > 150.0 ? 1 : 0;
        }
        EXPECT_LT(blurred, edge.size() / 20) << blurred << " of " << edge.size();
    }
}

TEST_F(SceneFilters, EveryFilterOfTheStageTakesTheFramesOwnResult) {
    // All three filters in a row; the stage's buffers trade places with the frame's, so the
    // result must not depend on which buffer a frame came with. A frame whose buffer is longer
    // than its image keeps its buffer (and its tail).
    PostFilterPrm prm;
    auto s = std::make_unique<PostFilterThread>(true, true, true);
    ASSERT_EQ(s->recvChgProp(CameraProperty{}), RES_SUCCESS);
    ASSERT_EQ(s->recvChgFmt(formats), RES_SUCCESS);
    frame->frame.images[IMG_DEPTH].data = rendered;
    ASSERT_EQ(s->recvImage(*frame), RES_SUCCESS);
    const std::vector<std::uint16_t> first = frame->frame.images[IMG_DEPTH].data;
    EXPECT_NE(first, rendered);
    for (int again = 0; again < 2; ++again) {
        frame->frame.images[IMG_DEPTH].data = rendered;
        ASSERT_EQ(s->recvImage(*frame), RES_SUCCESS);
        EXPECT_EQ(frame->frame.images[IMG_DEPTH].data, first);
    }
    std::vector<std::uint16_t> longer = rendered;
    longer.insert(longer.end(), {1, 2, 3});
    frame->frame.images[IMG_DEPTH].data = longer;
    const std::uint16_t* buffer = frame->frame.images[IMG_DEPTH].data.data();
    ASSERT_EQ(s->recvImage(*frame), RES_SUCCESS);
    const std::vector<std::uint16_t>& out = frame->frame.images[IMG_DEPTH].data;
    EXPECT_EQ(out.data(), buffer);
    ASSERT_EQ(out.size(), longer.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    EXPECT_EQ(out[out.size() - 1], 3);
}

// ---- the stage ----

TEST(PostFilterStage, Events) {
    PostFilterThread s(false, true, false);
    EXPECT_FALSE(s.enabled(0));
    EXPECT_TRUE(s.enabled(1));
    {
        LogCapture log;
        EXPECT_EQ(s.recvUserEvent(0, nullptr), RES_INVALID_ARG);
        EXPECT_NE(log.take().find("Invalid argument(nullptr)\n"), std::string::npos);
    }
    CameraProperty prop;
    prop.post_filt.cam_med_filt = true;
    ASSERT_EQ(s.resetProp(prop), RES_SUCCESS);
    for (unsigned char e = 0; e < 3; ++e) {
        std::uint8_t can = 7;
        EXPECT_EQ(s.recvUserEvent(e, &can), RES_SUCCESS);
        EXPECT_EQ(can, e == 0 ? 0 : 1) << "the camera applied the median";
    }
    for (unsigned char e = 3; e < 6; ++e) {
        std::uint8_t on = e == 5 ? 1 : 0;
        EXPECT_EQ(s.recvUserEvent(e, &on), RES_SUCCESS);
        EXPECT_EQ(s.enabled(static_cast<unsigned char>(e - 3)), on != 0);
    }
    struct Case {
        const char* name;
        void (*change)(PostFilterPrm&);
        Result expect;
    };
    const Case cases[] = {
        {"defaults", [](PostFilterPrm&) {}, RES_SUCCESS},
        {"median 5", [](PostFilterPrm& p) { p.median_ksize = 5; }, RES_SUCCESS},
        {"median 4", [](PostFilterPrm& p) { p.median_ksize = 4; }, RES_INVALID_PARAM},
        {"bilateral 7", [](PostFilterPrm& p) { p.bilateral_ksize = 7; }, RES_INVALID_PARAM},
        {"flying 1", [](PostFilterPrm& p) { p.flying_ksize = 1; }, RES_INVALID_PARAM},
        {"threshold 8000", [](PostFilterPrm& p) { p.threshold = 8000; }, RES_SUCCESS},
        {"threshold 8001", [](PostFilterPrm& p) { p.threshold = 8001; }, RES_INVALID_PARAM},
        {"sigma 0", [](PostFilterPrm& p) { p.sigma_depth = 0.0; }, RES_INVALID_PARAM},
        {"sigma negative", [](PostFilterPrm& p) { p.sigma_ir = -1.0; }, RES_INVALID_PARAM},
        {"sigma NaN", [](PostFilterPrm& p) { p.sigma_space = std::nan(""); }, RES_INVALID_PARAM},
        {"sigma infinite", [](PostFilterPrm& p) { p.sigma_depth = INFINITY; }, RES_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostFilterPrm before = s.params();
        PostFilterPrm prm;
        prm.threshold = 99; // a mark that a refused set must not leave behind
        c.change(prm);
        LogCapture log;
        EXPECT_EQ(s.recvUserEvent(PostFilterThread::EVENT_PARAMS, &prm), c.expect);
        EXPECT_EQ(s.params().threshold, c.expect == RES_SUCCESS ? prm.threshold : before.threshold);
    }
    LogCapture log;
    std::uint8_t byte = 0;
    EXPECT_EQ(s.recvUserEvent(7, &byte), RES_INVALID_PARAM);
    EXPECT_NE(log.take().find("Unknown Event : 7\n"), std::string::npos);
}

} // namespace
} // namespace vsk
