// The depth conversion of a mode: the scalar reference against the rules, and every vector
// instruction set this machine runs against the scalar reference, sample for sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "usb/DepthConv.h"

namespace vsk {
namespace {

struct Mode {
    std::uint8_t scale;
    std::uint16_t zero, invalid, low;
};

// Ordinary modes and the corners of the rules: no scale, scales around 16, the largest scale,
// nothing or everything invalid, a zero range reaching past the invalid value or past saturation,
// no cut and a cut of everything, scales below 16 where the first depth above 0 is not a raw
// value of 16 / scale exactly.
const Mode kModes[] = {
    {16, 0, 0xFFF0, 8},
    {16, 10, 4000, 10},
    {32, 0, 60000, 100},
    {24, 0, 60000, 1},
    {1, 0, 0xFFFF, 0xFFFF},
    {15, 3, 0xFFFF, 500},
    {17, 0, 0xFFFE, 0},
    {255, 7, 0xFF00, 2},
    {0, 0, 0xFFF0, 9},
    {0, 5, 6, 7},
    {16, 0, 0, 10},
    {16, 0, 1, 10},
    {16, 100, 50, 10},
    {64, 20000, 0xFFF0, 8},
    {16, 0xFFFF, 0xFFFF, 8},
    {2, 7, 0xFFFF, 0x8000},
    {128, 0x7FFF, 0x8001, 0x7FFF},
    {3, 0, 0xFFFF, 0x100},
    {5, 1, 0xFFF0, 50},
    {15, 0, 0xF000, 20},
};

// The rules, written out once more without the class.
std::uint16_t expectDepth(const Mode& m, std::uint16_t r) {
    const std::uint32_t product = std::uint32_t{r} * m.scale;
    if (r >= m.invalid) {
        return 0xFFFF;
    }
    if (r <= m.zero) {
        return 0;
    }
    return product >= 0xFFFF0u ? 0xFFFF : static_cast<std::uint16_t>(product >> 4);
}

std::uint16_t expectCut(const Mode& m, std::uint16_t d, std::uint16_t ir) {
    return ir < m.low && d != 0 && d != 0xFFFF ? 0xFFFF : d;
}

DepthConv conv(const Mode& m) {
    MotionInfo info;
    info.depth_scale = m.scale;
    info.depth_zero_raw = m.zero;
    info.depth_invalid_raw = m.invalid;
    info.ir_low_level = m.low;
    return DepthConv(info);
}

std::vector<DepthIsa> isasHere() {
    std::vector<DepthIsa> isas;
    for (const DepthIsa isa : {DepthIsa::Scalar, DepthIsa::Sse2, DepthIsa::Avx2, DepthIsa::Neon}) {
        if (DepthConv::runs(isa)) {
            isas.push_back(isa);
        }
    }
    return isas;
}

TEST(DepthConv, TheReferenceFollowsTheRules) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(testing::Message() << int(m.scale) << " Z=" << m.zero << " H=" << m.invalid << " L=" << m.low);
        const DepthConv c = conv(m);
        for (std::uint32_t r = 0; r < 0x10000; ++r) {
            const auto raw = static_cast<std::uint16_t>(r);
            ASSERT_EQ(c.depth(raw), expectDepth(m, raw)) << r;
            const std::uint16_t d = expectDepth(m, raw);
            for (const std::uint32_t ir : {0u, m.low - 1u, std::uint32_t{m.low}, m.low + 1u, 0xFFFFu}) {
                const auto i = static_cast<std::uint16_t>(ir);
                ASSERT_EQ(c.cut(d, i), expectCut(m, d, i)) << r << " ir " << ir;
            }
        }
    }
}

// The first index where two lines differ, or -1.
long firstDifference(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    const auto d = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return d.first == a.end() && d.second == b.end() ? -1 : static_cast<long>(d.first - a.begin());
}

// Every raw value, against IR values at and around the low level and at both ends, on a line that
// starts off any vector boundary and ends with fewer samples than a vector holds.
TEST(DepthConv, EveryRawValueOnEveryInstructionSet) {
    constexpr unsigned n = 0x10005; // every value, then a few again
    for (const Mode& m : kModes) {
        const DepthConv c = conv(m);
        const std::uint16_t irs[] = {
            0, static_cast<std::uint16_t>(m.low - 1), m.low, static_cast<std::uint16_t>(m.low + 1), 0xFFFF, 0x8000};
        // One sample in front, so that every vector load and store is misaligned.
        std::vector<std::uint16_t> raw(n + 1), want(n + 1, 0x1234), wantPlain(n + 1, 0x1234);
        for (unsigned x = 0; x < n; ++x) {
            raw[x + 1] = static_cast<std::uint16_t>(x);
            wantPlain[x] = expectDepth(m, raw[x + 1]);
        }
        for (std::size_t shift = 0; shift < 6; ++shift) {
            std::vector<std::uint16_t> ir(n + 1), wantIr(n + 1, 0x1234);
            for (unsigned x = 0; x < n; ++x) {
                ir[x + 1] = wantIr[x] = irs[(x + shift) % 6];
                want[x] = expectCut(m, wantPlain[x], ir[x + 1]);
            }
            for (const DepthIsa isa : isasHere()) {
                SCOPED_TRACE(testing::Message() << "isa " << int(isa) << ": " << int(m.scale) << " Z=" << m.zero
                                                << " H=" << m.invalid << " L=" << m.low << " shift " << shift);
                std::vector<std::uint16_t> out(n + 1, 0x1234), irOut(n + 1, 0x1234);
                c.convertCut(isa, raw.data() + 1, ir.data() + 1, out.data(), irOut.data(), n);
                long at = firstDifference(out, want);
                ASSERT_EQ(at, -1) << "raw " << raw[at + 1] << " ir " << ir[at + 1] << ": " << out[at] << ", not "
                                  << want[at];
                ASSERT_EQ(firstDifference(irOut, wantIr), -1);
                if (shift == 0) {
                    std::vector<std::uint16_t> plain(n + 1, 0x1234);
                    c.convert(isa, raw.data() + 1, plain.data(), n);
                    at = firstDifference(plain, wantPlain);
                    ASSERT_EQ(at, -1) << "raw " << raw[at + 1] << ": " << plain[at] << ", not " << wantPlain[at];
                }
            }
        }
    }
}

// Short lines of every length around the vector widths, at every misalignment, with random
// samples drawn mostly near the mode's thresholds, against the scalar reference.
TEST(DepthConv, ShortLinesMatchTheScalarReference) {
    std::mt19937 rng(20240611);
    for (const Mode& m : kModes) {
        const DepthConv c = conv(m);
        const std::uint32_t picks[] = {
            0,     1,          m.zero,     m.zero + 1u, m.invalid - 1u, m.invalid, m.invalid + 1u,
            m.low, m.low - 1u, m.low + 1u, 0xFFFF,      0xFFFE,         0x8000,    0x7FFF};
        const auto sample = [&] {
            const std::uint32_t k = rng() % 20;
            return static_cast<std::uint16_t>(k < 14 ? picks[k] : rng());
        };
        for (unsigned n = 0; n <= 70; ++n) {
            for (unsigned offset = 0; offset < 8; ++offset) {
                std::vector<std::uint16_t> raw(n + offset), ir(n + offset);
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    raw[i] = sample();
                    ir[i] = sample();
                }
                std::vector<std::uint16_t> want(n + 1, 0x5A5A), wantIr(n + 1, 0x5A5A), wantPlain(n + 1, 0x5A5A);
                c.convertCut(DepthIsa::Scalar, raw.data() + offset, ir.data() + offset, want.data(), wantIr.data(), n);
                c.convert(DepthIsa::Scalar, raw.data() + offset, wantPlain.data(), n);
                for (const DepthIsa isa : isasHere()) {
                    SCOPED_TRACE(testing::Message()
                                 << "isa " << int(isa) << " n " << n << " offset " << offset << " mode " << int(m.scale)
                                 << "/" << m.zero << "/" << m.invalid << "/" << m.low);
                    std::vector<std::uint16_t> out(n + 1, 0x5A5A), irOut(n + 1, 0x5A5A), plain(n + 1, 0x5A5A);
                    c.convertCut(isa, raw.data() + offset, ir.data() + offset, out.data(), irOut.data(), n);
                    c.convert(isa, raw.data() + offset, plain.data(), n);
                    ASSERT_EQ(out, want);
                    ASSERT_EQ(irOut, wantIr);
                    ASSERT_EQ(plain, wantPlain);
                }
            }
        }
    }
}

TEST(DepthConv, TheWidestInstructionSetIsUsedWhereTheModeAllows) {
    EXPECT_TRUE(DepthConv::runs(DepthIsa::Scalar));
    EXPECT_TRUE(DepthConv::runs(DepthConv::bestIsa()));
#if defined(__x86_64__)
    EXPECT_TRUE(DepthConv::runs(DepthIsa::Sse2)) << "every x86-64 has it";
    EXPECT_FALSE(DepthConv::runs(DepthIsa::Neon));
#elif defined(__aarch64__)
    EXPECT_EQ(DepthConv::bestIsa(), DepthIsa::Neon);
#endif
}

} // namespace
} // namespace vsk
