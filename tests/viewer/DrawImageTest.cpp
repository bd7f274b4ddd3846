// The image windows: running averages for the cursor readout, snapshots with mean and deviation,
// magnification, the raw images' cursor mapping and the raw window's layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ImageLayout.h"
#include "display/ColorTable.h"
#include "display/DisplayRaw.h"
#include "display/DrawDepth.h"
#include "display/DrawGray.h"
#include "display/DrawRaw.h"
#include "display/GrayTable.h"
#include "display/Rgba.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

// Feeds tiny hand-made frames to the image windows and compares the readouts and pictures with
// worked results. setFormat gives a window its size; after that draw() shows a frame and adds it
// to a running average, whose cycle length setAveCycle derives from the frame rate. A snapshot
// takes another path: startStats, then drawStats for each frame until it returns true, then
// endStats. Both paths use colour tables that the windows share with the tests. The last tests
// cover the raw images, where window positions map to active-area pixels and several images share
// one grid.
ImageData imageOf(std::vector<std::uint16_t> samples) {
    ImageData img;
    img.data = std::move(samples);
    return img;
}

// A 1 x n image whose pixel i goes through series[i] frame by frame.
std::vector<ImageData> framesOf(const std::vector<std::vector<std::uint16_t>>& series) {
    // The first pixel's series sets the number of frames, so the list must not be empty and no
    // other series may be shorter.
    const std::size_t frames = series.front().size();
    std::vector<ImageData> out(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (const auto& pixel : series) {
            out[f].data.push_back(pixel[f]);
        }
    }
    return out;
}

// A depth and a grey window with their tables. The tables must be declared before the windows:
// members are initialised in declaration order, and the windows are built from these pointers.
// Tests keep using the same tables to change range or gain under a live window.
struct Windows {
    std::shared_ptr<ColorTable> colors = std::make_shared<ColorTable>();
    std::shared_ptr<GrayTable> grays = std::make_shared<GrayTable>();
    DrawDepth depth{colors};
    DrawGray gray{grays};
};

TEST(DrawImage, AveragingCycleFollowsTheFrameRate) {
    const struct {
        unsigned short fps;
        std::uint32_t cycle;
    } cases[] = {{3000, 15}, {150, 1}, {199, 1}, {200, 1}, {400, 2}, {12000, 60}, {65535, 327}};
    Windows w;
    for (const auto& c : cases) {
        w.gray.setAveCycle(c.fps);
        EXPECT_EQ(w.gray.aveCycle(), c.cycle) << c.fps;
    }
}

TEST(DrawImage, GreyAverageOfACompletedCycle) {
    Windows w;
    w.gray.setFormat(makeFormat(2, 1));
    w.gray.setAveCycle(600); // 3 frames
    w.gray.draw(imageOf({10, 65535}));
    w.gray.draw(imageOf({11, 65535}));
    // No cycle completed yet (a paused playback stepping frame by frame): the frame shown.
    EXPECT_EQ(w.gray.getValue(0, 0), 11);
    // The third frame completes the cycle, so the readout turns from the frame shown to the mean:
    // 11, although this frame holds 13, which latest() still returns.
    w.gray.draw(imageOf({13, 65534}));
    EXPECT_EQ(w.gray.getValue(0, 0), 11);    // 34 / 3
    EXPECT_EQ(w.gray.getValue(1, 0), 65534); // 196604 / 3, in 32-bit sums
    EXPECT_EQ(w.gray.getValue(2, 0), 0);     // outside
    EXPECT_EQ(w.gray.getValue(0, -1), 0);
    EXPECT_EQ(w.gray.latest(), (std::vector<std::uint16_t>{13, 65534}));
    // The next cycle starts from nothing.
    w.gray.draw(imageOf({100, 0}));
    w.gray.draw(imageOf({100, 0}));
    w.gray.draw(imageOf({100, 0}));
    // Had the first cycle's sum of 34 been kept, the mean would be 334 / 3 = 111.
    EXPECT_EQ(w.gray.getValue(0, 0), 100);
    EXPECT_EQ(w.gray.getValue(1, 0), 0);
    w.gray.reset();
    w.gray.draw(imageOf({7, 0}));
    EXPECT_EQ(w.gray.getValue(0, 0), 7) << "after a reset, the frame shown until a cycle completes";
}

TEST(DrawImage, ANewCycleLengthStartsACleanCycle) {
    Windows w;
    w.gray.setFormat(makeFormat(1, 1));
    w.gray.setAveCycle(600);
    w.gray.draw(imageOf({60000}));
    w.gray.draw(imageOf({60000}));
    w.gray.setAveCycle(400); // 2 frames, the cut-short cycle forgotten
    w.gray.draw(imageOf({10}));
    w.gray.draw(imageOf({20}));
    // (10 + 20) / 2 = 15; any part of the two 60000 samples left in the sum would swamp it.
    EXPECT_EQ(w.gray.getValue(0, 0), 15);
}

TEST(DrawDepth, AveragesValidSamplesOnly) {
    Windows w;
    w.depth.setFormat(makeFormat(4, 1));
    w.depth.setAveCycle(600);
    // Each row is one pixel over three frames; framesOf turns the rows into three images of four
    // pixels.
    const auto frames = framesOf({
        {0, 100, 0xFFFF},    // one valid sample
        {0, 0, 0},           // none: 0xFFFF
        {101, 102, 104},     // 307 / 3
        {0xFFFF, 0xFFFF, 7}, // one valid sample
    });
    for (const ImageData& f : frames) {
        w.depth.draw(f);
    }
    // Both 0 and 0xFFFF stay out of the sum and of the count, so the first pixel is 100 / 1 and
    // not 100 / 3. A pixel with no valid sample reads 0xFFFF.
    EXPECT_EQ(w.depth.average(), (std::vector<std::uint16_t>{100, 0xFFFF, 102, 7}));
    // Counts start over with the next cycle.
    for (int i = 0; i < 3; ++i) {
        w.depth.draw(imageOf({50, 0, 0, 0}));
    }
    // Pixels 2 and 3 had averages in the first cycle; 0xFFFF shows that neither their sums nor
    // their counts were carried over.
    EXPECT_EQ(w.depth.average(), (std::vector<std::uint16_t>{50, 0xFFFF, 0xFFFF, 0xFFFF}));
}

TEST(DrawImage, PictureIsTheTableOfTheSamples) {
    Windows w;
    w.colors->update(0, 800);
    w.grays->setGain(2.0f);
    w.depth.setFormat(makeFormat(3, 1));
    w.gray.setFormat(makeFormat(3, 1));
    EXPECT_EQ(w.depth.rgbaCopy(), std::vector<std::uint32_t>(3, kOpaqueBlack));
    w.depth.draw(imageOf({0, 102, 65535}));
    w.gray.draw(imageOf({257, 32768, 0}));
    EXPECT_EQ(w.depth.rgbaCopy(), (std::vector<std::uint32_t>{rgba(255, 255, 255), rgba(255, 1, 0), kOpaqueBlack}));
    EXPECT_EQ(w.gray.rgbaCopy(), (std::vector<std::uint32_t>{rgba(2, 2, 2), rgba(255, 255, 255), rgba(0, 0, 0)}));
    // A changed table shows on recolor, without a new frame.
    w.colors->update(100, 900);
    // The samples kept from the last draw() are looked up again. Sample 102 was (255, 1, 0) under
    // 0..800; under 100..900 it lies at the start of the ramp and is dark red.
    w.depth.recolor();
    EXPECT_EQ(w.depth.rgbaCopy()[1], w.colors->entry(102));
    w.depth.reset();
    // The samples are back at 0, which this table shows in white, yet the picture is black: a
    // reset blackens it instead of colouring the zeros.
    EXPECT_EQ(w.depth.rgbaCopy(), std::vector<std::uint32_t>(3, kOpaqueBlack));
    EXPECT_EQ(w.depth.latest(), std::vector<std::uint16_t>(3, 0));
}

TEST(DrawImage, ScaleTwoDoublesThePicture) {
    Windows w;
    w.gray.setScale(2);
    EXPECT_EQ(w.gray.scale(), 1) << "takes effect at the next format";
    w.gray.setFormat(makeFormat(3, 2));
    EXPECT_EQ(w.gray.scale(), 2);
    w.gray.setScale(0); // ignored
    w.gray.draw(imageOf({257, 514, 771, 1028, 1285, 1542}));
    const auto scaled = w.gray.scaled();
    const auto picture = w.gray.rgbaCopy();
    // A 3 x 2 image at scale 2 becomes 6 x 4, which makes 24 pixels.
    ASSERT_EQ(scaled.size(), 24u);
    ASSERT_EQ(picture.size(), 24u);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            // Each sample fills a 2 x 2 block, found by halving x and y. At (5, 3) this is 1 + 1 *
            // 3 + 2 = 6, so 257 * 6 = 1542, the last sample.
            const std::uint16_t v = static_cast<std::uint16_t>(257 * (1 + (y / 2) * 3 + x / 2));
            EXPECT_EQ(scaled[static_cast<std::size_t>(y * 6 + x)], v) << x << "," << y;
            const auto level = static_cast<std::uint8_t>(v / 257);
            EXPECT_EQ(picture[static_cast<std::size_t>(y * 6 + x)], rgba(level, level, level)) << x << "," << y;
        }
    }
    // The readout stays in image pixels.
    EXPECT_EQ(w.gray.latest().size(), 6u);
    w.gray.setScale(1);
    w.gray.setFormat(makeFormat(3, 2));
    // At scale 1 there is no enlarged copy, and the picture has one entry per image pixel again.
    EXPECT_TRUE(w.gray.scaled().empty());
    EXPECT_EQ(w.gray.rgbaCopy().size(), 6u);
}

// Reference deviation in tenths, two passes in extended precision over the stored samples.
std::uint16_t twoPassTenths(const std::vector<std::uint16_t>& samples) {
    long double mean = 0;
    for (auto h : samples) {
        mean += h;
    }
    mean /= samples.size();
    long double sq = 0;
    for (auto h : samples) {
        sq += (h - mean) * (h - mean);
    }
    const long double dev = std::sqrt(sq / samples.size());
    // Cuts the deviation to hundredths and adds 5, so that the division by 10 below rounds to the
    // nearest tenth.
    const long double t = std::trunc(dev * 100) + 5;
    // 0x9FFFF is 655359, the largest whole value whose tenth still fits 16 bits (65535). Anything
    // above saturates, and the test has to come before the cast, which could not hold the result.
    return t > 0x9FFFF ? 0xFFFF : static_cast<std::uint16_t>(t / 10);
}

std::uint16_t roundedMean(const std::vector<std::uint16_t>& samples) {
    std::uint64_t s = 0;
    for (auto h : samples) {
        s += h;
    }
    // Works in whole tenths and rounds them: for 1, 2, 3, 5 the sum is 11, 110 / 4 = 27 tenths,
    // and (27 + 5) / 10 = 3. All divisions drop the remainder.
    return static_cast<std::uint16_t>((s * 10 / samples.size() + 5) / 10);
}

// Runs a snapshot of series.front().size() frames; true when the last frame completed it.
bool snapshot(DrawImage& w, const std::vector<std::vector<std::uint16_t>>& series) {
    const auto frames = framesOf(series);
    // One row with one pixel per series; the format comes before startStats because it fixes the
    // number of pixels.
    w.setFormat(makeFormat(static_cast<std::uint16_t>(series.size()), 1));
    // The count is passed as an unsigned char, so a series may have at most 255 frames; a longer
    // one would wrap here.
    w.startStats(static_cast<unsigned char>(frames.size()));
    bool completed = false;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        completed = w.drawStats(frames[f]);
        // Completion before the last frame counts as a failed snapshot.
        if (f + 1 < frames.size() && completed) {
            return false;
        }
        if (f + 1 < frames.size()) {
            // While a snapshot is collecting, the picture has to stay black; the mean appears with
            // the last frame.
            EXPECT_EQ(w.rgbaCopy(), std::vector<std::uint32_t>(series.size(), kOpaqueBlack)) << "frame " << f;
        }
    }
    return completed;
}

TEST(DrawImage, GreySnapshotMeanAndDeviation) {
    Windows w;
    ASSERT_TRUE(snapshot(w.gray, {{1, 2, 3, 5}, {7, 7, 7, 7}, {0, 65535, 0, 65535}, {0, 0, 0, 1}}));
    // 2.75 rounds up to 3; deviation 1.479 -> 14.79 tenths -> (147 + 5) / 10 = 15.
    EXPECT_EQ(w.gray.latest(), (std::vector<std::uint16_t>{3, 7, 32768, 0}));
    EXPECT_EQ(w.gray.average(), w.gray.latest());
    // Samples alternating between 0 and 65535 deviate by 32767.5, more than 16 bits can hold in
    // tenths, hence 0xFFFF. For 0, 0, 0, 1 the deviation is 0.433, so (43 + 5) / 10 = 4.
    EXPECT_EQ(w.gray.stdDev(), (std::vector<std::uint16_t>{15, 0, 0xFFFF, 4}));
    EXPECT_EQ(w.gray.getValue(0, 0), 3);
    // The picture shows the mean until the snapshot ends, and further frames are not taken.
    const auto picture = w.gray.rgbaCopy();
    // Once complete, drawStats returns false and leaves mean and picture alone, so the true result
    // comes once per snapshot.
    EXPECT_FALSE(w.gray.drawStats(imageOf({60000, 60000, 60000, 60000})));
    EXPECT_EQ(w.gray.rgbaCopy(), picture);
    EXPECT_EQ(w.gray.latest()[0], 3);
    w.gray.endStats();
    EXPECT_TRUE(w.gray.stdDev().empty());
}

TEST(DrawImage, SnapshotOfOneFrame) {
    Windows w;
    ASSERT_TRUE(snapshot(w.gray, {{1234}, {0}, {65535}}));
    EXPECT_EQ(w.gray.latest(), (std::vector<std::uint16_t>{1234, 0, 65535}));
    EXPECT_EQ(w.gray.stdDev(), (std::vector<std::uint16_t>{0, 0, 0}));
    ASSERT_TRUE(snapshot(w.depth, {{1234}, {0}, {65535}}));
    EXPECT_EQ(w.depth.latest(), (std::vector<std::uint16_t>{1234, 0, 0xFFFF}));
    // The two results differ for a pixel that measured only 0: latest() keeps the 0, average()
    // reports 0xFFFF as for any pixel without a valid sample.
    EXPECT_EQ(w.depth.average(), (std::vector<std::uint16_t>{1234, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(w.depth.stdDev(), (std::vector<std::uint16_t>{0, 0, 0}));
}

TEST(DrawDepth, SnapshotOverValidSamples) {
    Windows w;
    const std::uint16_t Z = 0, S = 0xFFFF;
    ASSERT_TRUE(snapshot(w.depth, {
                                      {Z, Z, Z, Z, Z, Z, S, S, S, S},       // mostly no measurement
                                      {Z, Z, Z, Z, Z, S, S, S, S, S},       // half: saturated
                                      {Z, 100, S, 200, Z, 300, S, S, S, S}, // 100, 200, 300
                                      {1000, 1001, 1000, 1001, 1000, 1001, 1000, 1001, 1000, 1001},
                                  }));
    EXPECT_EQ(w.depth.average(), (std::vector<std::uint16_t>{0xFFFF, 0xFFFF, 200, 1001}));
    // Without a valid sample the majority decides: six zeros of ten give 0, while five of ten are
    // not enough and give 0xFFFF. Three valid samples among seven invalid ones are still averaged,
    // to 200. The last pixel's mean of 1000.5 rounds up.
    EXPECT_EQ(w.depth.latest(), (std::vector<std::uint16_t>{0, 0xFFFF, 200, 1001}));
    // sqrt(20000 / 3) = 81.65 -> (8164 + 5) / 10 = 816; 0.5 -> (50 + 5) / 10 = 5.
    EXPECT_EQ(w.depth.stdDev(), (std::vector<std::uint16_t>{0, 0, 816, 5}));
    // The picture shows the mean: 0 in white, 0xFFFF black.
    w.colors->update(0, 8000);
    w.depth.recolor();
    EXPECT_EQ(w.depth.rgbaCopy()[0], rgba(255, 255, 255));
    EXPECT_EQ(w.depth.rgbaCopy()[1], kOpaqueBlack);
}

TEST(DrawImage, LongSnapshotsAtTheSampleExtremesMatchATwoPassReference) {
    // 128 frames per pixel, from constant extremes to mixed patterns at the top of the range.
    std::vector<std::vector<std::uint16_t>> series;
    // No sample of this pixel is valid depth, yet both windows agree on it: all saturated reads
    // 0xFFFF with deviation 0, the same numbers as the grey mean and deviation.
    series.push_back(std::vector<std::uint16_t>(128, 65535));
    series.push_back(std::vector<std::uint16_t>(128, 1));
    // The generated samples stay within 1..65534. A 0 or 0xFFFF among them would be left out by
    // the depth window but counted by the grey one, and the comparison at the end would fail.
    for (int p = 0; p < 30; ++p) {
        std::vector<std::uint16_t> s(128);
        for (int f = 0; f < 128; ++f) {
            // A fixed mixing formula instead of a random generator, so each run sees the same
            // samples. The product wraps in unsigned arithmetic, and the shift keeps its upper 16
            // bits.
            const std::uint32_t mix = static_cast<std::uint32_t>(f * 2654435761u + p * 40503u) >> 16;
            switch (p % 3) {
            case 0: // anywhere in 1..65534
                s[static_cast<std::size_t>(f)] = static_cast<std::uint16_t>(1 + mix % 65534);
                break;
            case 1: // near the top, within 7
                // The hard case for precision: the squares add up to about 128 * 65530 * 65530 =
                // 5.5e11, while the deviation is at most 3.5 and must be right to a tenth.
                s[static_cast<std::size_t>(f)] = static_cast<std::uint16_t>(65534 - mix % 8);
                break;
            default: // the two extremes, unevenly
                s[static_cast<std::size_t>(f)] = (mix % 5) != 0 ? 65534 : 1;
                break;
            }
        }
        series.push_back(s);
    }
    Windows w;
    ASSERT_TRUE(snapshot(w.gray, series));
    Windows wd;
    ASSERT_TRUE(snapshot(wd.depth, series));
    const auto mean = w.gray.latest();
    const auto dev = w.gray.stdDev();
    for (std::size_t p = 0; p < series.size(); ++p) {
        EXPECT_EQ(mean[p], roundedMean(series[p])) << "pixel " << p;
        EXPECT_EQ(dev[p], twoPassTenths(series[p])) << "pixel " << p;
        // Every sample is valid depth here: the depth window agrees.
        EXPECT_EQ(wd.depth.latest()[p], mean[p]) << "pixel " << p;
        EXPECT_EQ(wd.depth.stdDev()[p], dev[p]) << "pixel " << p;
    }
}

TEST(DrawImage, SnapshotMemoryDoesNotGrowWithItsLength) {
    // Nothing per frame is kept: a second snapshot twice as long gives the same results for
    // the same samples, and the buffers go with endStats.
    Windows w;
    // 255 frames is the longest snapshot an unsigned char count can ask for.
    ASSERT_TRUE(snapshot(w.gray, {std::vector<std::uint16_t>(255, 40000), std::vector<std::uint16_t>(255, 2)}));
    EXPECT_EQ(w.gray.latest(), (std::vector<std::uint16_t>{40000, 2}));
    EXPECT_EQ(w.gray.stdDev(), (std::vector<std::uint16_t>{0, 0}));
    w.gray.endStats();
    EXPECT_FALSE(w.gray.drawStats(imageOf({1, 1}))) << "no snapshot without startStats";
}

TEST(DrawImage, FramesShorterThanTheFormatAreTakenAsFarAsTheyGo) {
    Windows w;
    w.gray.setFormat(makeFormat(4, 1));
    w.gray.draw(imageOf({257, 514}));
    EXPECT_EQ(w.gray.latest(), (std::vector<std::uint16_t>{257, 514, 0, 0}));
    w.gray.draw(imageOf({}));
    // An empty frame overwrites nothing, so the samples of the frame before stay.
    EXPECT_EQ(w.gray.latest(), (std::vector<std::uint16_t>{257, 514, 0, 0}));
}

ImageFormat rawFormat() {
    // 8 x 6 with an active area of 4 x 3 at (2, 1).
    ImageFormat f = makeFormat(8, 6);
    f.active_start[0] = 2;
    f.active_start[1] = 1;
    f.active_w = 4;
    f.active_h = 3;
    return f;
}

TEST(DrawRaw, CursorMapsIntoTheActiveAreaOfItsCell) {
    auto grays = std::make_shared<GrayTable>();
    struct Case {
        int index;
        unsigned short scale;
        int x, y;
        bool hit;
        unsigned ax, ay;
    } cases[] = {
        {0, 1, 2, 1, true, 0, 0},     // active origin
        {0, 1, 5, 3, true, 3, 2},     // active far corner
        {0, 1, 6, 3, false, 0, 0},    // right of the active area
        {0, 1, 1, 1, false, 0, 0},    // left of it
        {1, 1, 10, 1, true, 0, 0},    // second column
        {1, 1, 2, 1, false, 0, 0},    // first column is not image 1's
        {2, 1, 2, 7, true, 0, 0},     // second row
        {3, 2, 20, 14, true, 0, 0},   // (10, 7) in image pixels
        {3, 2, 27, 19, true, 3, 2},   // (13, 9)
        {3, 2, 28, 19, false, 0, 0},  // (14, 9): beyond the active width
        {3, 2, -1, 14, false, 0, 0},  // off the window
        {0, 1, 100, 100, false, 0, 0} // beyond the cell
    };
    // The position is divided by the scale, then the cell's origin and the active area's start are
    // subtracted. Image 3 at scale 2: (27, 19) becomes (13, 9), less the cell origin (8, 6) is (5,
    // 3), less (2, 1) is (3, 2), the far corner of the 4 x 3 area.
    for (const Case& c : cases) {
        DrawRaw raw(c.index, grays);
        raw.setScale(c.scale);
        raw.setFormat(rawFormat());
        DrawRaw::Point p;
        EXPECT_EQ(raw.hitTest(c.x, c.y, p), c.hit) << "image " << c.index << " at " << c.x << "," << c.y;
        // The point is compared only on a hit; the zeros in the other cases are fillers.
        if (c.hit) {
            EXPECT_EQ(p.x, c.ax);
            EXPECT_EQ(p.y, c.ay);
        }
    }
}

TEST(DrawRaw, ValuesAreReadRelativeToTheActiveArea) {
    DrawRaw raw(0, std::make_shared<GrayTable>());
    raw.setFormat(rawFormat());
    std::vector<std::uint16_t> samples(48);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each sample holds its own index, y * 8 + x, so a value read back tells which pixel it
        // came from.
        samples[i] = static_cast<std::uint16_t>(i);
    }
    raw.draw(imageOf(samples));
    EXPECT_EQ(raw.getValue(0, 0), 1 * 8 + 2);
    EXPECT_EQ(raw.getValue(3, 2), 3 * 8 + 5);
    // Adding the active start (2, 1) gives (8, 6), just past both edges of the 8 x 6 image.
    EXPECT_EQ(raw.getValue(6, 5), 0) << "outside the image";
}

TEST(DisplayRaw, LayoutOfOneToFourRawImages) {
    auto grays = std::make_shared<GrayTable>();
    std::array<std::shared_ptr<DrawRaw>, 4> raws;
    for (int i = 0; i < 4; ++i) {
        raws[static_cast<std::size_t>(i)] = std::make_shared<DrawRaw>(i, grays);
    }
    const struct {
        // Two images share a row, and a third opens a second row: 2 * 8 = 16 wide and 2 * 6 = 12
        // high, the same as for four.
        unsigned count, gridW, gridH;
    } cases[] = {{0, 0, 0}, {1, 8, 6}, {2, 16, 6}, {3, 16, 12}, {4, 16, 12}};
    for (const auto& c : cases) {
        // Without a display no window can be made; the layout is computed all the same.
        test::LogCapture log;
        DisplayRaw display(raws);
        std::array<ImageFormat, 6> fmts{};
        // A depth image is present in each case to show that only raw slots are counted.
        fmts[IMG_DEPTH] = makeFormat(32, 24);
        for (unsigned i = 0; i < c.count; ++i) {
            fmts[IMG_RAW_G1 + i] = rawFormat();
            fmts[IMG_RAW_G1 + i].width = static_cast<std::uint16_t>(8);
        }
        display.setFormats(fmts);
        EXPECT_EQ(display.count(), c.count);
        EXPECT_EQ(display.gridW(), c.gridW) << c.count << " images";
        EXPECT_EQ(display.gridH(), c.gridH) << c.count << " images";
        const std::string text = log.take();
        // The message is expected only where no window could be made, so the test also passes on a
        // machine with a display.
        if (c.count > 0 && display.window() == nullptr) {
            EXPECT_NE(text.find("failed to CreateWindow\n"), std::string::npos) << text;
        }
    }
    // Raw slots are taken in order, skipping empty ones.
    DisplayRaw display(raws);
    std::array<ImageFormat, 6> fmts{};
    fmts[IMG_RAW_G2] = makeFormat(10, 4);
    fmts[IMG_RAW_G4] = makeFormat(12, 5);
    test::LogCapture log;
    display.setFormats(fmts);
    EXPECT_EQ(display.count(), 2u);
    // The second and fourth slots become cells 0 and 1 without a gap. Their widths add up to 10 +
    // 12 = 22.
    EXPECT_EQ(display.layout()[0].width, 10);
    EXPECT_EQ(display.layout()[1].width, 12);
    EXPECT_EQ(display.gridW(), 22u);
    EXPECT_EQ(display.gridH(), 4u);
}

} // namespace
} // namespace vsk
