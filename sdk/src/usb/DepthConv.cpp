/*
 * Turns the depth rules of one mode into thresholds on the raw sample and converts lines of
 * samples with them, eight or sixteen at a time where the machine allows. The constructor derives
 * the thresholds and picks the instruction set. Each conversion then hands its line to one vector
 * routine, which reports how many samples it finished, and the scalar code does the rest. The
 * scalar rules in the header are the reference, so a change to them has to be carried into the
 * constructor's thresholds and the vector routines alike. Converting changes no member.
 */
#include "usb/DepthConv.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#define QVTOF_DEPTH_X86 1
// Lets a single function use AVX2 while the rest of the file is built for the baseline. Such a
// function must not be entered before runs() has confirmed the processor has AVX2, or it stops on
// an illegal instruction.
#define QVTOF_DEPTH_AVX2 __attribute__((target("avx2")))
#elif defined(__aarch64__)
#include <arm_neon.h>
#define QVTOF_DEPTH_NEON 1
#endif

namespace vsk {

DepthConv::DepthConv(const MotionInfo& m)
    : scale_(m.depth_scale), zero_(m.depth_zero_raw), invalid_(m.depth_invalid_raw), low_(m.ir_low_level) {
    // The first raw value whose product reaches 0xFFFF0 (0x10000: none does).
    const std::uint32_t s = scale_;
    // A division rounded up: scale 32 gives 32768, because 32767 x 32 is 1048544, just short of
    // 0xFFFF0 (1048560). A scale of 0 is taken out first, as it would divide by zero.
    const std::uint32_t saturated = s == 0 ? 0x10000u : std::min<std::uint32_t>((0xFFFF0u + s - 1) / s, 0x10000u);
    const std::uint32_t zero = zero_;
    // Full (65535) from the invalid value, or from saturation where it lies above the zero range;
    // at most 0xFFFF, as 0xFFFF is never below the invalid value.
    const std::uint32_t fullFrom = std::min<std::uint32_t>(invalid_, std::max(zero + 1, saturated));
    // The first value with a product of 16 or more, that is a depth above 0.
    const std::uint32_t nonZeroFrom = std::max(zero + 1, s == 0 ? 0x10000u : (16u + s - 1) / s);
    lanes_.scale = scale_;
    lanes_.keepAbove = zero_;
    lanes_.low = low_;
    // fullFrom is 0 only when the invalid value is 0, since its other bound is at least 1. Storing
    // it less one would then wrap, so such a mode keeps to the scalar code.
    vectorOk_ = fullFrom > 0;
    lanes_.fullFromLess1 = static_cast<std::uint16_t>(vectorOk_ ? fullFrom - 1 : 0);
    // With scale 4, zero 0 and invalid 65535, a depth above 0 starts at raw 4 and full at 65535,
    // so midFrom is 4 and midWidth 65531. An empty range keeps the default width 0, which no
    // sample passes.
    if (nonZeroFrom < fullFrom) {
        lanes_.midFrom = static_cast<std::uint16_t>(nonZeroFrom);
        lanes_.midWidth = static_cast<std::uint16_t>(fullFrom - nonZeroFrom);
    }
    isa_ = vectorOk_ ? bestIsa() : DepthIsa::Scalar;
}

// Instruction sets of the other architecture are not compiled in and end in the default case, so
// asking for one is harmless and gives false.
bool DepthConv::runs(DepthIsa isa) {
    switch (isa) {
    case DepthIsa::Scalar:
        return true;
#if defined(QVTOF_DEPTH_X86)
    case DepthIsa::Sse2:
        // SSE2 belongs to the x86-64 baseline and needs no check.
        return true;
    case DepthIsa::Avx2: {
        // The processor is asked on the first call and the answer kept; initialisation of a local
        // static is thread-safe.
        static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
        return avx2;
    }
#elif defined(QVTOF_DEPTH_NEON)
    case DepthIsa::Neon:
        return true;
#endif
    default:
        return false;
    }
}

// The list is in order of preference. AVX2 has to come before SSE2, because a machine with AVX2
// runs both.
DepthIsa DepthConv::bestIsa() {
    for (const DepthIsa isa : {DepthIsa::Avx2, DepthIsa::Neon, DepthIsa::Sse2}) {
        if (runs(isa)) {
            return isa;
        }
    }
    return DepthIsa::Scalar;
}

void DepthConv::convertScalar(const std::uint16_t* raw, std::uint16_t* out, unsigned n) const {
    for (unsigned x = 0; x < n; ++x) {
        out[x] = depth(raw[x]);
    }
}

void DepthConv::convertCutScalar(const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out,
                                 std::uint16_t* irOut, unsigned n) const {
    for (unsigned x = 0; x < n; ++x) {
        const std::uint16_t i = ir[x];
        out[x] = cut(depth(raw[x]), i);
        irOut[x] = i;
    }
}

namespace {

// The vector lines convert whole vectors and return how many samples they did; the caller does
// the rest with the scalar reference.

#if defined(QVTOF_DEPTH_X86)
// SSE2 compares only signed 16-bit lanes: unsigned values are compared with their top bit
// flipped, and a range test r - from < width becomes one addition and one compare.
inline std::int16_t flip(std::uint16_t v) {
    // 0 becomes -32768 and 65535 becomes 32767, so a signed compare of flipped values orders them
    // as unsigned ones.
    return static_cast<std::int16_t>(v ^ 0x8000u);
}

// ir and irOut are touched only when Cut is set; the plain conversion passes null for both. Loads
// and stores are the unaligned kind, so the lines may start at any sample.
template <bool Cut>
unsigned lineSse2(const DepthConv::Lanes& c, const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out,
                  std::uint16_t* irOut, unsigned n) {
    const __m128i sign = _mm_set1_epi16(flip(0));
    const __m128i scale = _mm_set1_epi16(static_cast<std::int16_t>(c.scale));
    const __m128i keepAbove = _mm_set1_epi16(flip(c.keepAbove));
    const __m128i fullAbove = _mm_set1_epi16(flip(c.fullFromLess1));
    // Adding the flipped negative of midFrom yields r - midFrom with its top bit already flipped,
    // ready for the signed compare. With midFrom 4, a raw 3 wraps to 65535 before the flip, which
    // is never below the width.
    const __m128i midShift = _mm_set1_epi16(flip(static_cast<std::uint16_t>(0u - c.midFrom)));
    const __m128i midWidth = _mm_set1_epi16(flip(c.midWidth));
    const __m128i low = _mm_set1_epi16(flip(c.low));
    unsigned x = 0;
    // Stops before a partial vector, so up to 7 samples are left and nothing is read or written
    // past n.
    for (; x + 8 <= n; x += 8) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + x));
        // The two halves of the 32-bit product are joined into its bits 4 to 19, that is the
        // product / 16. Raw 1000 at scale 100 gives 100000 (0x186A0): 0x086A from the low half and
        // 0x1000 from the high half make 0x186A, or 6250.
        const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(r, scale), 4);
        const __m128i hi = _mm_slli_epi16(_mm_mulhi_epu16(r, scale), 12);
        const __m128i rs = _mm_xor_si128(r, sign);
        const __m128i keep = _mm_cmpgt_epi16(rs, keepAbove);
        const __m128i full = _mm_cmpgt_epi16(rs, fullAbove);
        // The masks are all ones or all zeros per lane, so the AND leaves 0 up to the zero value
        // and the OR forces 65535. Product bits lost above bit 19 do not matter, because those
        // samples are either full or zeroed.
        __m128i d = _mm_or_si128(_mm_and_si128(_mm_or_si128(lo, hi), keep), full);
        if constexpr (Cut) {
            const __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ir + x));
            const __m128i weak = _mm_cmpgt_epi16(low, _mm_xor_si128(i, sign));
            const __m128i mid = _mm_cmpgt_epi16(midWidth, _mm_add_epi16(r, midShift));
            d = _mm_or_si128(d, _mm_and_si128(weak, mid));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(irOut + x), i);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), d);
    }
    return x;
}

// The SSE2 line on 16 lanes.
template <bool Cut>
QVTOF_DEPTH_AVX2 unsigned lineAvx2(const DepthConv::Lanes& c, const std::uint16_t* raw, const std::uint16_t* ir,
                                   std::uint16_t* out, std::uint16_t* irOut, unsigned n) {
    const __m256i sign = _mm256_set1_epi16(flip(0));
    const __m256i scale = _mm256_set1_epi16(static_cast<std::int16_t>(c.scale));
    const __m256i keepAbove = _mm256_set1_epi16(flip(c.keepAbove));
    const __m256i fullAbove = _mm256_set1_epi16(flip(c.fullFromLess1));
    const __m256i midShift = _mm256_set1_epi16(flip(static_cast<std::uint16_t>(0u - c.midFrom)));
    const __m256i midWidth = _mm256_set1_epi16(flip(c.midWidth));
    const __m256i low = _mm256_set1_epi16(flip(c.low));
    unsigned x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + x));
        // These operations work within each 16-bit lane, so the two 128-bit halves of the register
        // need no reordering.
        const __m256i lo = _mm256_srli_epi16(_mm256_mullo_epi16(r, scale), 4);
        const __m256i hi = _mm256_slli_epi16(_mm256_mulhi_epu16(r, scale), 12);
        const __m256i rs = _mm256_xor_si256(r, sign);
        const __m256i keep = _mm256_cmpgt_epi16(rs, keepAbove);
        const __m256i full = _mm256_cmpgt_epi16(rs, fullAbove);
        __m256i d = _mm256_or_si256(_mm256_and_si256(_mm256_or_si256(lo, hi), keep), full);
        if constexpr (Cut) {
            const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ir + x));
            const __m256i weak = _mm256_cmpgt_epi16(low, _mm256_xor_si256(i, sign));
            const __m256i mid = _mm256_cmpgt_epi16(midWidth, _mm256_add_epi16(r, midShift));
            d = _mm256_or_si256(d, _mm256_and_si256(weak, mid));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(irOut + x), i);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), d);
    }
    return x;
}
#endif

#if defined(QVTOF_DEPTH_NEON)
// NEON compares unsigned lanes directly, so the thresholds are used as they are, without the flip
// the x86 code needs.
template <bool Cut>
unsigned lineNeon(const DepthConv::Lanes& c, const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out,
                  std::uint16_t* irOut, unsigned n) {
    const uint16x8_t scale = vdupq_n_u16(c.scale);
    const uint16x8_t keepAbove = vdupq_n_u16(c.keepAbove);
    const uint16x8_t fullAbove = vdupq_n_u16(c.fullFromLess1);
    const uint16x8_t midFrom = vdupq_n_u16(c.midFrom);
    const uint16x8_t midWidth = vdupq_n_u16(c.midWidth);
    const uint16x8_t low = vdupq_n_u16(c.low);
    unsigned x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint16x8_t r = vld1q_u16(raw + x);
        // The 32-bit products shifted and narrowed keep their low 16 bits.
        const uint32x4_t pl = vmull_u16(vget_low_u16(r), vget_low_u16(scale));
        const uint32x4_t ph = vmull_high_u16(r, scale);
        const uint16x8_t p = vshrn_high_n_u32(vshrn_n_u32(pl, 4), ph, 4);
        const uint16x8_t keep = vcgtq_u16(r, keepAbove);
        const uint16x8_t full = vcgtq_u16(r, fullAbove);
        uint16x8_t d = vorrq_u16(vandq_u16(p, keep), full);
        if constexpr (Cut) {
            const uint16x8_t i = vld1q_u16(ir + x);
            const uint16x8_t weak = vcltq_u16(i, low);
            // The subtraction wraps below midFrom to a large value, so one compare tests both ends
            // of the range.
            const uint16x8_t mid = vcltq_u16(vsubq_u16(r, midFrom), midWidth);
            d = vorrq_u16(d, vandq_u16(weak, mid));
            vst1q_u16(irOut + x, i);
        }
        vst1q_u16(out + x, d);
    }
    return x;
}
#endif

// An instruction set this build lacks converts 0 samples, which leaves the whole line to the
// scalar code.
template <bool Cut>
unsigned lineVector(DepthIsa isa, const DepthConv::Lanes& c, const std::uint16_t* raw, const std::uint16_t* ir,
                    std::uint16_t* out, std::uint16_t* irOut, unsigned n) {
    switch (isa) {
#if defined(QVTOF_DEPTH_X86)
    case DepthIsa::Sse2:
        return lineSse2<Cut>(c, raw, ir, out, irOut, n);
    case DepthIsa::Avx2:
        return lineAvx2<Cut>(c, raw, ir, out, irOut, n);
#elif defined(QVTOF_DEPTH_NEON)
    case DepthIsa::Neon:
        return lineNeon<Cut>(c, raw, ir, out, irOut, n);
#endif
    default:
        return 0;
    }
}

} // namespace

void DepthConv::convert(DepthIsa isa, const std::uint16_t* raw, std::uint16_t* out, unsigned n) const {
    // The vector routine must not be given a mode with vectorOk_ false, as its fullFromLess1 of 0
    // would leave raw 0 unconverted to 65535.
    const unsigned done = vectorOk_ ? lineVector<false>(isa, lanes_, raw, nullptr, out, nullptr, n) : 0;
    convertScalar(raw + done, out + done, n - done);
}

void DepthConv::convertCut(DepthIsa isa, const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out,
                           std::uint16_t* irOut, unsigned n) const {
    // All four pointers advance by the same count, which keeps depth and IR samples paired by
    // pixel in the remainder.
    const unsigned done = vectorOk_ ? lineVector<true>(isa, lanes_, raw, ir, out, irOut, n) : 0;
    convertCutScalar(raw + done, ir + done, out + done, irOut + done, n - done);
}

} // namespace vsk
