// The depth colour table and the IR grey table: the exact entries the viewer shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/ColorTable.h"
#include "display/GrayTable.h"
#include "display/Rgba.h"

namespace vsk {
namespace {

// Checks the depth colour table and the grey table entry by entry, against colours and levels
// worked out by hand. A test first sets the range with update(), or the gain and gamma, and then
// looks samples up singly or in bulk, as images, points or a legend bar. This helper turns a
// packed pixel into its four channels, so that a failed comparison prints readable colours instead
// of one large integer.
std::string show(std::uint32_t p) {
    return "(" + std::to_string(red(p)) + ", " + std::to_string(green(p)) + ", " + std::to_string(blue(p)) + ", " +
           std::to_string(alpha(p)) + ")";
}

constexpr std::uint32_t kWhite = rgba(255, 255, 255);
constexpr std::uint32_t kDarkRed = rgba(127, 0, 0);
constexpr std::uint32_t kBlue = rgba(0, 0, 255);

struct EntryCase {
    std::uint16_t min, max;
    std::uint16_t first, last; // entries first..last all hold `colour`
    std::uint32_t colour;
};

TEST(ColorTable, EntriesOfTheDocumentedRanges) {
    const EntryCase cases[] = {
        // Fewer than 8 entries: one stop per entry.
        {500, 504, 500, 500, rgba(127, 0, 0)},
        {500, 504, 501, 501, rgba(255, 0, 0)},
        {500, 504, 502, 502, rgba(255, 127, 0)},
        {500, 504, 503, 503, rgba(255, 255, 0)},
        {500, 504, 504, 65534, kBlue},
        {500, 504, 1, 499, kDarkRed},
        {500, 504, 0, 0, kWhite},
        {500, 504, 65535, 65535, kOpaqueBlack},
        // A ramp of step 100 whose colours lag one entry behind.
        {0, 800, 0, 0, kWhite},
        {0, 800, 1, 1, rgba(127, 0, 0)},
        {0, 800, 2, 2, rgba(128, 0, 0)},
        {0, 800, 100, 101, rgba(255, 0, 0)},
        {0, 800, 102, 102, rgba(255, 1, 0)},
        {0, 800, 800, 65534, kBlue},
        // One-entry range: its only entry is the far end.
        {700, 700, 700, 65534, kBlue},
        {700, 700, 1, 699, kDarkRed},
        // 0xFFFF stays "invalid" even as a range maximum.
        {1000, 0xFFFF, 65534, 65534, kBlue},
        {1000, 0xFFFF, 65535, 65535, kOpaqueBlack},
        {1000, 0xFFFF, 1000, 1000, kDarkRed},
    };
    for (const EntryCase& c : cases) {
        ColorTable table;
        table.update(c.min, c.max);
        // The counter is wider than an entry number: with last = 65535 a 16-bit one would wrap to
        // 0 and the loop would never end.
        for (unsigned e = c.first; e <= c.last; ++e) {
            ASSERT_EQ(show(table.entry(static_cast<std::uint16_t>(e))), show(c.colour))
                << "update(" << c.min << ", " << c.max << ") entry " << e;
        }
    }
}

TEST(ColorTable, RampFollowsItsStopsWithTheLag) {
    // Range 1000..9000: step 1000; every segment starts on its stop (twice) and ends one entry
    // short of the next, where the next segment's stop is written.
    ColorTable table;
    table.update(1000, 9000);
    const std::uint32_t stops[] = {rgba(127, 0, 0),   rgba(255, 0, 0),     rgba(255, 127, 0),
                                   rgba(255, 255, 0), rgba(255, 255, 127), rgba(127, 255, 127),
                                   rgba(0, 255, 255), rgba(0, 127, 255),   rgba(0, 0, 255)};
    // Eight segments start at 1000, 2000, up to 8000; the ninth stop is the far end and is checked
    // at 9000 below.
    for (int k = 0; k < 8; ++k) {
        const auto start = static_cast<std::uint16_t>(1000 + k * 1000);
        EXPECT_EQ(show(table.entry(start)), show(stops[k])) << "segment " << k;
        EXPECT_EQ(show(table.entry(static_cast<std::uint16_t>(start + 1))), show(stops[k])) << "segment " << k;
    }
    // Segment 1, red 255 -> 255, green 0 -> 127 at 0.127 per entry: entry 2000 + j has 0.127 (j - 1).
    EXPECT_EQ(show(table.entry(2500)), show(rgba(255, 63, 0)));
    // Segment 5 falls in red (127 -> 0) and rises in blue (127 -> 255); its last entry is one
    // step short of the next stop.
    EXPECT_EQ(show(table.entry(6999)), show(rgba(0, 255, 254)));
    EXPECT_EQ(show(table.entry(9000)), show(kBlue));
}

TEST(ColorTable, UnchangedBoundsLeaveTheTableAlone) {
    ColorTable table;
    table.update(0, 0); // the initial bounds: nothing is built
    // A built table holds white at entry 0, so black shows that the call did nothing.
    EXPECT_EQ(show(table.entry(0)), show(kOpaqueBlack));
    EXPECT_EQ(show(table.entry(100)), show(kOpaqueBlack));
    table.update(0, 800);
    std::vector<std::uint32_t> before(ColorTable::kEntries);
    for (std::size_t i = 0; i < before.size(); ++i) {
        before[i] = table.entry(static_cast<std::uint16_t>(i));
    }
    table.update(0, 800);
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(table.entry(static_cast<std::uint16_t>(i)), before[i]) << i;
    }
    EXPECT_EQ(table.rangeMin(), 0);
    EXPECT_EQ(table.rangeMax(), 800);
}

TEST(ColorTable, LegendShowsTheRangeFromNearToFar) {
    ColorTable table;
    table.update(0, 800);
    std::vector<std::uint32_t> bar;
    table.makeBar(0, 800, 267, 20, bar);
    ASSERT_EQ(bar.size(), 267u * 20u);
    for (unsigned j = 0; j < 267; ++j) {
        // The 801 entries of 0..800 spread over 267 columns make 3 entries a column: column 1
        // shows entry 3 and the last column, 266, shows entry 798.
        const unsigned e = std::min(800u, j * 801u / 267u);
        ASSERT_EQ(bar[j], table.entry(static_cast<std::uint16_t>(e))) << "column " << j;
        for (unsigned row = 1; row < 20; ++row) {
            ASSERT_EQ(bar[row * 267 + j], bar[j]) << "row " << row << " column " << j;
        }
    }
    EXPECT_EQ(show(bar[0]), show(kWhite)); // entry 0 itself
    EXPECT_EQ(show(bar[1]), show(table.entry(3)));
    // A bar of zero width has to empty the vector, which still holds the previous bar.
    table.makeBar(0, 800, 0, 20, bar);
    EXPECT_TRUE(bar.empty());
}

TEST(ColorTable, PointsTakeTheEntryOfTheirDepth) {
    ColorTable table;
    table.update(0, 8000);
    const std::vector<Point3d> in = {{0, 0, 0, -5.0f},
                                     {0, 0, 0, 70000.0f},
                                     {0, 0, 0, 1000.7f},
                                     {0, 0, 0, std::numeric_limits<float>::quiet_NaN()},
                                     {0, 0, 0, std::numeric_limits<float>::infinity()}};
    std::vector<Point3d> out(in.size());
    // The colour goes into the invalid field of the output point, and the depth z picks the entry.
    table.colorPoints(in.data(), in.size(), out.data());
    EXPECT_EQ(out[0].invalid, table.entry(0));
    // A depth beyond 16 bits wraps instead of stopping at the top: 70000 - 65536 = 4464. A
    // negative depth, NaN and infinity go to entry 0.
    EXPECT_EQ(out[1].invalid, table.entry(4464));
    EXPECT_EQ(out[2].invalid, table.entry(1000));
    EXPECT_EQ(out[3].invalid, table.entry(0));
    EXPECT_EQ(out[4].invalid, table.entry(0));
    // The fraction is cut only for the lookup (1000.7 reads entry 1000); the copied coordinate
    // keeps it.
    EXPECT_EQ(out[2].z, 1000.7f);
}

struct GrayCase {
    float gain, gamma;
    std::uint16_t sample;
    std::uint8_t level;
};

TEST(GrayTable, GainAndGamma) {
    // The sample times the gain is limited to 65535 and divided by 257, dropping the remainder, as
    // 65535 / 257 = 255. So 2 * 32768 = 65536 is limited and gives 255, while 2 * 32767 = 65534
    // gives 254.99, cut to 254.
    const GrayCase cases[] = {
        {1.0f, 1.0f, 65535, 255},
        {1.0f, 1.0f, 256, 0},
        {1.0f, 1.0f, 257, 1},
        {1.0f, 1.0f, 0, 0},
        {2.0f, 1.0f, 32768, 255},
        {2.0f, 1.0f, 65535, 255},
        {2.0f, 1.0f, 32767, 254},
        {2.0f, 1.0f, 257, 2},
        // gamma 2: 65535 * sqrt(16384 / 65535) = 32767.75 -> 32767 -> level 127.
        {1.0f, 2.0f, 16384, 127},
        {1.0f, 2.0f, 65535, 255},
        {1.0f, 2.0f, 0, 0},
        // gain below 1 darkens: trunc(1000 * 0.5) = 500 -> 1.
        {0.5f, 1.0f, 1000, 1},
    };
    for (const GrayCase& c : cases) {
        GrayTable table;
        table.setGain(c.gain);
        table.setGamma(c.gamma);
        EXPECT_EQ(show(table.toColorOne(c.sample)), show(rgba(c.level, c.level, c.level)))
            << "gain " << c.gain << " gamma " << c.gamma << " sample " << c.sample;
    }
}

TEST(GrayTable, GammaOneIsTheIdentityForEverySample) {
    GrayTable table;
    std::vector<std::uint16_t> samples(GrayTable::kEntries);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(i);
    }
    std::vector<std::uint32_t> out(samples.size());
    table.toColor(samples.data(), samples.size(), out.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Levels 0 to 254 each cover 257 samples; level 255 belongs to sample 65535 alone.
        const auto level = static_cast<std::uint8_t>(i / 257);
        ASSERT_EQ(out[i], rgba(level, level, level)) << i;
    }
}

TEST(GrayTable, PointsUseTheLowHalfOfTheirWord) {
    GrayTable table;
    // Bit 16 of the first word must be ignored: the low half is 257, level 1, whereas the whole
    // word, 65793, would give 256, which no level can hold.
    const std::vector<Point3d> in = {{0x00010000u | 257u, 1, 2, 3}, {65535u, 0, 0, 0}};
    std::vector<Point3d> out(in.size());
    table.colorPoints(in.data(), in.size(), out.data());
    EXPECT_EQ(show(out[0].invalid), show(rgba(1, 1, 1)));
    EXPECT_EQ(show(out[1].invalid), show(rgba(255, 255, 255)));
    EXPECT_EQ(out[0].x, 1.0f);
}

} // namespace
} // namespace vsk
