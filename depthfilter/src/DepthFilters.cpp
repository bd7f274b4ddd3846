#include "DepthFilters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace vsk::depthfilter {

namespace {

// Sorts a handful of samples: the windows hold at most 25.
void insertionSort(std::uint16_t* v, int n) {
    for (int i = 1; i < n; ++i) {
        const std::uint16_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

// Runs `one(x, y)` on every pixel whose window the image's edge cuts, then `lanes()`, which does
// the interior (every window whole) in blocks of `laneWidth` pixels; an interior narrower than one
// block is done pixel by pixel too.
template <typename One, typename Lanes> void byRegion(int w, int h, int r, int laneWidth, One one, Lanes lanes) {
    if (w - 2 * r < laneWidth || h <= 2 * r) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                one(x, y);
            }
        }
        return;
    }
    for (int y = 0; y < h; ++y) {
        const bool borderRow = y < r || y >= h - r;
        for (int x = 0; x < w; ++x) {
            if (borderRow || x < r || x >= w - r) {
                one(x, y);
            } else {
                x = w - r - 1; // on to the row's right border
            }
        }
    }
    lanes();
}

// One compare-exchange of a sorting network: wire a gets the smaller sample, wire b the larger.
struct Comparator {
    std::uint8_t a;
    std::uint8_t b;
};

// A selection network of at most 256 comparators, built at compile time: after the exchanges,
// wire `target` holds the middle one of the inputs.
struct Network {
    Comparator c[256] = {};
    std::size_t size = 0;
    std::uint8_t target = 0;
};

// Parberry's pairwise sorting network of n (a power of two, at most 64) wires.
constexpr Network pairwiseSort(int n) {
    Network net;
    int a = 1;
    for (; a < n; a *= 2) {
        for (int b = a, c = 0; b < n;) {
            net.c[net.size++] = {static_cast<std::uint8_t>(b - a), static_cast<std::uint8_t>(b)};
            ++b;
            c = (c + 1) % a;
            if (c == 0) {
                b += a;
            }
        }
    }
    a /= 4;
    for (int e = 1; a > 0; a /= 2, e = e * 2 + 1) {
        for (int d = e; d > 0; d /= 2) {
            for (int b = (d + 1) * a, c = 0; b < n;) {
                net.c[net.size++] = {static_cast<std::uint8_t>(b - d * a), static_cast<std::uint8_t>(b)};
                ++b;
                c = (c + 1) % a;
                if (c == 0) {
                    b += a;
                }
            }
        }
    }
    return net;
}

// The median of `real` inputs from a sorting network of `wires`: the inputs sit on wires
// low .. low + real - 1, the wires below hold the smallest value and those above the largest.
// Exchanges whose outcome those known values decide are dropped (or become a renaming of wires),
// then every exchange the middle wire does not depend on. The result's wires are the inputs'
// (0 .. real - 1).
constexpr Network medianNetwork(int wires, int real, int low) {
    const Network full = pairwiseSort(wires);
    enum { MIN, ANY, MAX };
    int known[64] = {};
    int reg[64] = {}; // the input each wire's value sits in now
    for (int i = 0; i < wires; ++i) {
        known[i] = i < low ? MIN : (i < low + real ? ANY : MAX);
        reg[i] = i;
    }
    Network live;
    for (std::size_t n = 0; n < full.size; ++n) {
        const int a = full.c[n].a;
        const int b = full.c[n].b;
        if (known[a] == MIN || known[b] == MAX || (known[a] == known[b] && known[a] != ANY)) {
            continue; // nothing moves
        }
        if (known[a] == MAX || known[b] == MIN) {
            // The values trade wires without a comparison.
            const int r = reg[a];
            reg[a] = reg[b];
            reg[b] = r;
            const int k = known[a];
            known[a] = known[b];
            known[b] = k;
            continue;
        }
        live.c[live.size++] = {static_cast<std::uint8_t>(reg[a]), static_cast<std::uint8_t>(reg[b])};
    }
    const int target = reg[low + real / 2];
    bool needed[64] = {};
    needed[target] = true;
    Network kept;
    for (std::size_t n = live.size; n-- > 0;) {
        const Comparator& c = live.c[n];
        if (needed[c.a] || needed[c.b]) {
            needed[c.a] = true;
            needed[c.b] = true;
            kept.c[kept.size++] = {static_cast<std::uint8_t>(c.a - low), static_cast<std::uint8_t>(c.b - low)};
        }
    }
    for (std::size_t i = 0; i < kept.size / 2; ++i) {
        const Comparator t = kept.c[i];
        kept.c[i] = kept.c[kept.size - 1 - i];
        kept.c[kept.size - 1 - i] = t;
    }
    kept.target = static_cast<std::uint8_t>(target - low);
    return kept;
}

// The networks of the two window sizes: the middle of 9 and of 25 samples (one padding wire
// below the inputs gives the smallest networks).
constexpr Network kMedian3 = medianNetwork(16, 9, 1);
constexpr Network kMedian5 = medianNetwork(32, 25, 1);
static_assert(kMedian3.size == 21 && kMedian5.size == 103, "pruned networks");
static_assert(kMedian3.target < 9 && kMedian5.target < 25, "the middle is one of the inputs");

// The median of the valid samples of the window around (x, y), one pixel at a time.
std::uint16_t medianAt(const std::uint16_t* in, int w, int h, int x, int y, int r) {
    std::uint16_t window[25];
    int n = 0;
    for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
        const std::uint16_t* line = in + static_cast<std::size_t>(yy) * w;
        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
            if (validDepth(line[xx])) {
                window[n++] = line[xx];
            }
        }
    }
    insertionSort(window, n);
    return window[(n - 1) / 2];
}

// Lanes of 16-bit samples, one per pixel: 8 fill one SSE2 or NEON register, 16 one AVX2 register.
// A vector the machine has no register for is split by the compiler; its arithmetic splits
// well, but its comparisons and masks would be done one lane at a time: every lane type is as
// wide as the machine's registers (the 16-lane code runs only where AVX2 or AVX-512 is).
typedef std::uint16_t U16x8 __attribute__((vector_size(16)));
typedef std::uint16_t U16x16 __attribute__((vector_size(32)));
template <typename V> constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(std::uint16_t));
// The interior is done in lanes only when it is at least this wide (the widest lane type's width).
constexpr int kLanes = 16;

// Sanitized builds keep one plain version: their runtimes start after ifunc resolvers run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVTOF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVTOF_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(QVTOF_SANITIZED)
// x86-64 machines with AVX2 (and AVX-512) run 16 lanes, the others the baseline (SSE2) 8.
#define QVTOF_WIDE_LANES 1
#define QVTOF_AVX512 __attribute__((target("arch=x86-64-v4")))
#define QVTOF_AVX2 __attribute__((target("avx2,fma")))
enum class Wide { NONE, AVX2, AVX512 };
std::atomic<bool> narrowLanes{false};
Wide wideLanes() {
    if (narrowLanes.load(std::memory_order_relaxed)) {
        return Wide::NONE;
    }
    static const Wide wide = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512cd")) {
            return Wide::AVX512;
        }
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Wide::AVX2 : Wide::NONE;
    }();
    return wide;
}
#endif

// One compare-exchange per comparator of the network, all with constant wires, so that the
// samples stay in registers.
template <const Network& N, typename V, std::size_t... I>
inline __attribute__((always_inline)) void runNetwork(V* v, std::index_sequence<I...>) {
    (([&] {
         const V a = v[N.c[I].a];
         const V b = v[N.c[I].b];
         v[N.c[I].a] = a < b ? a : b;
         v[N.c[I].b] = a < b ? b : a;
     }()),
     ...);
}

template <int K, const Network& N, typename V>
inline __attribute__((always_inline)) void medianLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h) {
    constexpr int r = K / 2;
    constexpr int n = K * K;
    constexpr int lanes = kLanesOf<V>;
    const int end = w - r; // past the last interior pixel of a row
    V v[n];
    for (int y = r; y < h - r; ++y) {
        // Blocks of lanes along the row; the last one ends flush with the row's interior and may
        // overlap the one before (those pixels get the same value twice).
        for (int x = r;; x = std::min(x + lanes, end - lanes)) {
            // The window's samples, wire by wire. Invalid ones take 0 and 65535 in turn (the first
            // 0): with the m invalid samples split so, ceil(m / 2) below and floor(m / 2) above
            // every valid one, the middle of all n is the lower middle of the valid ones.
            V turn = {};
            V centre = {};
            for (int dy = -r; dy <= r; ++dy) {
                const std::uint16_t* line = in + static_cast<std::size_t>(y + dy) * w + x;
                for (int dx = -r; dx <= r; ++dx) {
                    V s;
                    std::memcpy(&s, line + dx, sizeof(s));
                    const auto invalid = s - 1 >= 65534;
                    if (dx == 0 && dy == 0) {
                        centre = s;
                    }
                    v[(dy + r) * K + dx + r] = invalid ? turn : s;
                    turn ^= reinterpret_cast<V>(invalid);
                }
            }
            runNetwork<N>(v, std::make_index_sequence<N.size>());
            // An invalid centre stays as it is.
            const V keep = reinterpret_cast<V>(centre - 1 >= 65534);
            const V result = (v[N.target] & ~keep) | (centre & keep);
            std::memcpy(out + static_cast<std::size_t>(y) * w + x, &result, sizeof(V));
            if (x + lanes >= end) {
                break;
            }
        }
    }
}

template <typename V>
inline __attribute__((always_inline)) void medianInterior(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                                          int k) {
    if (k == 3) {
        medianLanes<3, kMedian3, V>(in, out, w, h);
    } else {
        medianLanes<5, kMedian5, V>(in, out, w, h);
    }
}

#ifdef QVTOF_WIDE_LANES
QVTOF_AVX512 void medianInteriorAvx512(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k) {
    medianInterior<U16x16>(in, out, w, h, k);
}
QVTOF_AVX2 void medianInteriorAvx2(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k) {
    medianInterior<U16x16>(in, out, w, h, k);
}
#endif

void medianInterior(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k) {
#ifdef QVTOF_WIDE_LANES
    switch (wideLanes()) {
    case Wide::AVX512:
        return medianInteriorAvx512(in, out, w, h, k);
    case Wide::AVX2:
        return medianInteriorAvx2(in, out, w, h, k);
    case Wide::NONE:
        break;
    }
#endif
    medianInterior<U16x8>(in, out, w, h, k);
}

} // namespace

void median(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k) {
    const int r = k / 2;
    byRegion(
        w, h, r, kLanes,
        [&](int x, int y) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            out[p] = validDepth(in[p]) ? medianAt(in, w, h, x, y, r) : in[p];
        },
        [&] { medianInterior(in, out, w, h, k); });
}

namespace {

constexpr float kLog2e = 1.44269504f;

// 2^t for -126 < t <= 0 (to 8e-5 relative), 0 below: t = i + f with i the nearest whole number
// and |f| <= 1/2; i goes into the exponent bits, 2^f comes from a polynomial. The scalar form and
// the lanes compute alike.
// 1.5 x 2^23 + 127: adding it rounds away the fraction of t and leaves round(t) + 127 (the
// exponent bias) in the low bits.
constexpr float kRoundMagic = 12583039.0f;
constexpr std::int32_t kRoundMagicBits = 0x4B400000; // the bits of 1.5 x 2^23

// A weight exponent below this gives the weight 0.
constexpr float kLowestExponent = -126.0f;

inline float exp2Pair(float t) {
    if (!(t > kLowestExponent)) {
        return 0.0f;
    }
    const float rounded = t + kRoundMagic;
    std::int32_t biased;
    std::memcpy(&biased, &rounded, sizeof(biased));
    biased -= kRoundMagicBits;
    const float f = t - (rounded - kRoundMagic);
    const float p = 0.99992892f + f * (0.69327626f + f * (0.24260435f + f * 0.05508873f));
    const std::int32_t bits = biased << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return p * scale;
}

template <typename F, typename I> inline __attribute__((always_inline)) void exp2Pair(F& t) {
    const auto inRange = t > kLowestExponent;
    const F rounded = t + kRoundMagic;
    const I biased = reinterpret_cast<I>(rounded) - kRoundMagicBits;
    const F f = t - (rounded - kRoundMagic);
    const F p = 0.99992892f + f * (0.69327626f + f * (0.24260435f + f * 0.05508873f));
    t = inRange ? p * reinterpret_cast<F>(biased << 23) : F{};
}

// Float lanes for the bilateral filter: 16 (one AVX-512 register, two AVX2 ones) beside 16
// lanes of samples, or 4 (one SSE2 or NEON register) beside 4.
typedef float F16 __attribute__((vector_size(64)));
typedef std::int32_t I16 __attribute__((vector_size(64)));
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::uint16_t U16x4 __attribute__((vector_size(8)));
template <typename F> constexpr int kFloatLanesOf = static_cast<int>(sizeof(F) / sizeof(float));

template <typename V> inline __attribute__((always_inline)) void loadV(const float* p, V& out) {
    std::memcpy(&out, p, sizeof(out));
}
template <typename V> inline __attribute__((always_inline)) void storeV(float* p, const V& v) {
    std::memcpy(p, &v, sizeof(v));
}

// The bilateral filter works row by row on float copies of the rows and keeps per pixel the
// running sums of weights and weighted depths. A weight depends on the pair of samples alone
// (distance, depth and IR differences are symmetric), so each pair between a row and the rows
// below it is weighed once and added to both of its pixels; pairs within the row are weighed from
// each side. When row y is done, every pair of its pixels has been added: rows above added theirs
// earlier, and the rows below are not needed any more. The working rows form a ring of r + 1 rows.
//
// Depth and IR are also kept scaled by the square roots of their factors in base 2, so that a
// pair's exponent is -(dd'^2 + di'^2) without further products. An invalid sample's scaled depth
// is kFarAway: its exponent with any valid sample is -infinity, so the pair weighs exactly 0. (Two
// invalid samples weigh something, but only into each other's sums, which are not used.)
constexpr float kFarAway = 1e30f;
// Scales beyond this (depth sigmas below a thousandth of a millimetre) change no weight any more.
constexpr float kLargestScale = 1e6f;

struct BilateralRows {
    enum Array { DEPTH, DEPTH_SCALED, IR_SCALED, WEIGHTS, SUMS, ARRAYS };
    int w = 0;
    int slots = 0;
    float* base = nullptr;
    // Array `a` of image row y.
    float* row(int y, Array a) const {
        return base + (static_cast<std::size_t>(y % slots) * ARRAYS + a) * static_cast<std::size_t>(w);
    }
    // Weights of the pairs (x, x + dx) of the current row, dx 1 to r.
    float* across(int dx) const {
        return base + (static_cast<std::size_t>(slots) * ARRAYS + static_cast<std::size_t>(dx - 1)) *
                          static_cast<std::size_t>(w);
    }
    // Floats the rows of a window of radius r take for images w wide.
    static std::size_t size(int w, int r) {
        return static_cast<std::size_t>((r + 1) * ARRAYS + r) * static_cast<std::size_t>(w);
    }
};

// Brings image row y into the ring: its samples as floats, and its sums started with the centre
// term (the sample itself, weight space[centre]).
void enterRow(const BilateralRows& rows, const std::uint16_t* in, const std::uint16_t* ir, int y, float centre,
              float depthScale, float irScale) {
    const std::uint16_t* d = in + static_cast<std::size_t>(y) * rows.w;
    float* depth = rows.row(y, BilateralRows::DEPTH);
    float* depthScaled = rows.row(y, BilateralRows::DEPTH_SCALED);
    float* irScaled = rows.row(y, BilateralRows::IR_SCALED);
    float* weights = rows.row(y, BilateralRows::WEIGHTS);
    float* sums = rows.row(y, BilateralRows::SUMS);
    for (int x = 0; x < rows.w; ++x) {
        const bool valid = validDepth(d[x]);
        depth[x] = d[x];
        depthScaled[x] = valid ? depth[x] * depthScale : kFarAway;
        irScaled[x] = ir != nullptr ? static_cast<float>(ir[static_cast<std::size_t>(y) * rows.w + x]) * irScale : 0.0f;
        weights[x] = valid ? centre : 0.0f;
        sums[x] = valid ? centre * depth[x] : 0.0f;
    }
}

// Pixel x of row y the plain way: its pairs within the row from both sides, and with the rows
// below once, added to both pixels. Returns the finished value.
std::uint16_t bilateralPixel(const BilateralRows& rows, const std::uint16_t* in, int h, int x, int y,
                             const BilateralPrm& prm) {
    using R = BilateralRows;
    const int r = prm.k / 2;
    const int w = rows.w;
    const float dp = rows.row(y, R::DEPTH)[x];
    const float dsp = rows.row(y, R::DEPTH_SCALED)[x];
    const float isp = rows.row(y, R::IR_SCALED)[x];
    float wp = rows.row(y, R::WEIGHTS)[x];
    float sp = rows.row(y, R::SUMS)[x];
    const float* depthRow = rows.row(y, R::DEPTH);
    for (int dx = 1; dx <= r; ++dx) {
        if (x + dx < w) {
            wp += rows.across(dx)[x];
            sp += rows.across(dx)[x] * depthRow[x + dx];
        }
        if (x - dx >= 0) {
            wp += rows.across(dx)[x - dx];
            sp += rows.across(dx)[x - dx] * depthRow[x - dx];
        }
    }
    for (int dy = 1; dy <= r && y + dy < h; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            const int xq = x + dx;
            if (xq < 0 || xq >= w) {
                continue;
            }
            const float dq = rows.row(y + dy, R::DEPTH)[xq];
            const float dd = rows.row(y + dy, R::DEPTH_SCALED)[xq] - dsp;
            const float di = rows.row(y + dy, R::IR_SCALED)[xq] - isp;
            const float weight = exp2Pair(-(dd * dd) - di * di) * prm.space[(dy + r) * prm.k + dx + r];
            wp += weight;
            sp += weight * dq;
            rows.row(y + dy, R::WEIGHTS)[xq] += weight;
            rows.row(y + dy, R::SUMS)[xq] += weight * dp;
        }
    }
    const std::uint16_t c = in[static_cast<std::size_t>(y) * w + x];
    // The centre always weighs something, and an average of valid samples stays among them.
    return validDepth(c) ? static_cast<std::uint16_t>(std::clamp(static_cast<long>(sp / wp + 0.5f), 1L, 65534L)) : c;
}

// The weights of the pairs within row y, (x, x + dx) for dx 1 to r, each weighed once.
template <typename FV, typename IV>
inline __attribute__((always_inline)) void bilateralAcross(const BilateralRows& rows, int y, const BilateralPrm& prm) {
    constexpr int kFloatLanes = kFloatLanesOf<FV>;
    using R = BilateralRows;
    const int r = prm.k / 2;
    const int w = rows.w;
    const float* ds = rows.row(y, R::DEPTH_SCALED);
    const float* is = rows.row(y, R::IR_SCALED);
    for (int dx = 1; dx <= r; ++dx) {
        const float space = prm.space[r * prm.k + r + dx];
        float* across = rows.across(dx);
        int x = 0;
        for (; x + dx + kFloatLanes <= w; x += kFloatLanes) {
            FV dsp, dsq, isp, isq;
            loadV(ds + x, dsp);
            loadV(ds + x + dx, dsq);
            loadV(is + x, isp);
            loadV(is + x + dx, isq);
            const FV dd = dsq - dsp;
            const FV di = isq - isp;
            FV weight = -(dd * dd) - di * di;
            exp2Pair<FV, IV>(weight);
            storeV(across + x, weight * space);
        }
        for (; x + dx < w; ++x) {
            const float dd = ds[x + dx] - ds[x];
            const float di = is[x + dx] - is[x];
            across[x] = exp2Pair(-(dd * dd) - di * di) * space;
        }
    }
}

// Row y's interior pixels x0 .. x0 + L n - 1, L at a time (the lanes of FV), the same way as
// bilateralPixel.
template <int K, typename FV, typename IV, typename UV>
inline __attribute__((always_inline)) void bilateralRowLanes(const BilateralRows& rows, const std::uint16_t* in,
                                                             std::uint16_t* out, int h, int y, int x0, int blocks,
                                                             const BilateralPrm& prm) {
    using R = BilateralRows;
    constexpr int r = K / 2;
    constexpr int kFloatLanes = kFloatLanesOf<FV>;
    const int rowsBelow = std::min(r, h - 1 - y);
    const IV one = IV{} + 1;
    const IV top = IV{} + 65534;
    const float* depthRow = rows.row(y, R::DEPTH);
    for (int blk = 0; blk < blocks; ++blk) {
        const int x = x0 + blk * kFloatLanes;
        FV dp, dsp, isp, wp, sp;
        loadV(depthRow + x, dp);
        loadV(rows.row(y, R::DEPTH_SCALED) + x, dsp);
        loadV(rows.row(y, R::IR_SCALED) + x, isp);
        loadV(rows.row(y, R::WEIGHTS) + x, wp);
        loadV(rows.row(y, R::SUMS) + x, sp);
        for (int dx = 1; dx <= r; ++dx) {
            FV right, left, dRight, dLeft;
            loadV(rows.across(dx) + x, right);
            loadV(rows.across(dx) + x - dx, left);
            loadV(depthRow + x + dx, dRight);
            loadV(depthRow + x - dx, dLeft);
            wp += right + left;
            sp += right * dRight + left * dLeft;
        }
        for (int dy = 1; dy <= rowsBelow; ++dy) {
            const float* dRow = rows.row(y + dy, R::DEPTH);
            const float* dsRow = rows.row(y + dy, R::DEPTH_SCALED);
            const float* isRow = rows.row(y + dy, R::IR_SCALED);
            float* wRow = rows.row(y + dy, R::WEIGHTS);
            float* sRow = rows.row(y + dy, R::SUMS);
#pragma GCC unroll 5
            for (int dx = -r; dx <= r; ++dx) {
                FV dq, dsq, isq;
                loadV(dRow + x + dx, dq);
                loadV(dsRow + x + dx, dsq);
                loadV(isRow + x + dx, isq);
                const FV dd = dsq - dsp;
                const FV di = isq - isp;
                FV weight = -(dd * dd) - di * di;
                exp2Pair<FV, IV>(weight);
                weight *= prm.space[(dy + r) * K + dx + r];
                wp += weight;
                sp += weight * dq;
                FV wq, sq;
                loadV(wRow + x + dx, wq);
                loadV(sRow + x + dx, sq);
                storeV(wRow + x + dx, wq + weight);
                storeV(sRow + x + dx, sq + weight * dp);
            }
        }
        const std::size_t at = static_cast<std::size_t>(y) * rows.w + x;
        UV centre16;
        std::memcpy(&centre16, in + at, sizeof(centre16));
        const IV centre = __builtin_convertvector(centre16, IV);
        const IV centreValid = (centre >= one) & (centre <= top);
        // Lanes with an invalid centre keep it; their (empty) average is not used.
        wp = reinterpret_cast<FV>((reinterpret_cast<IV>(wp) & centreValid) |
                                  (reinterpret_cast<IV>(FV{} + 1.0f) & ~centreValid));
        IV v = __builtin_convertvector(sp / wp + 0.5f, IV);
        v = v < one ? one : v;
        v = v > top ? top : v;
        v = (v & centreValid) | (centre & ~centreValid);
        const UV result = __builtin_convertvector(v, UV);
        std::memcpy(out + at, &result, sizeof(result));
    }
}

// A row in lanes: the weights of the pairs within it (`blocks` 0), or its interior pixels.
template <typename F, typename I, typename U>
inline __attribute__((always_inline)) void bilateralRow(const BilateralRows& rows, const std::uint16_t* in,
                                                        std::uint16_t* out, int h, int y, int x0, int blocks,
                                                        const BilateralPrm& prm) {
    if (blocks == 0) {
        bilateralAcross<F, I>(rows, y, prm);
    } else if (prm.k == 3) {
        bilateralRowLanes<3, F, I, U>(rows, in, out, h, y, x0, blocks, prm);
    } else {
        bilateralRowLanes<5, F, I, U>(rows, in, out, h, y, x0, blocks, prm);
    }
}

#ifdef QVTOF_WIDE_LANES
QVTOF_AVX512 void bilateralRowAvx512(const BilateralRows& rows, const std::uint16_t* in, std::uint16_t* out, int h,
                                     int y, int x0, int blocks, const BilateralPrm& prm) {
    bilateralRow<F16, I16, U16x16>(rows, in, out, h, y, x0, blocks, prm);
}
QVTOF_AVX2 void bilateralRowAvx2(const BilateralRows& rows, const std::uint16_t* in, std::uint16_t* out, int h, int y,
                                 int x0, int blocks, const BilateralPrm& prm) {
    bilateralRow<F16, I16, U16x16>(rows, in, out, h, y, x0, blocks, prm);
}
#endif

// Row y in the machine's lanes: with `blocks` 0 the weights of the pairs within the row, else its
// `blocks` blocks of floatLanes() pixels from x0.
void bilateralRow(const BilateralRows& rows, const std::uint16_t* in, std::uint16_t* out, int h, int y, int x0,
                  int blocks, const BilateralPrm& prm) {
#ifdef QVTOF_WIDE_LANES
    switch (wideLanes()) {
    case Wide::AVX512:
        return bilateralRowAvx512(rows, in, out, h, y, x0, blocks, prm);
    case Wide::AVX2:
        return bilateralRowAvx2(rows, in, out, h, y, x0, blocks, prm);
    case Wide::NONE:
        break;
    }
#endif
    bilateralRow<F4, I4, U16x4>(rows, in, out, h, y, x0, blocks, prm);
}

int floatLanes() {
#ifdef QVTOF_WIDE_LANES
    if (wideLanes() != Wide::NONE) {
        return kFloatLanesOf<F16>;
    }
#endif
    return kFloatLanesOf<F4>;
}

} // namespace

std::size_t bilateralRowsSize(int w) {
    return BilateralRows::size(w, 2);
}

void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h, BilateralPrm& prm) {
    const int r = prm.k / 2;
    const float centre = prm.space[r * prm.k + r];
    // exp(-x) = 2^(-x log2 e): the factors in base 2, as square roots to scale the samples by.
    const float depthScale = std::min(std::sqrt(prm.depthFactor * kLog2e), kLargestScale);
    const float irScale = ir != nullptr ? std::min(std::sqrt(prm.irFactor * kLog2e), kLargestScale) : 0.0f;
    BilateralRows rows;
    rows.w = w;
    rows.slots = r + 1;
    prm.rows.resize(BilateralRows::size(w, r));
    rows.base = prm.rows.data();
    for (int y = 0; y < std::min(r, h); ++y) {
        enterRow(rows, in, ir, y, centre, depthScale, irScale);
    }
    // Pixels whose pairs all lie inside the row go in lanes; the columns near the edges and what
    // is left over one at a time.
    const int lanes = floatLanes();
    const int blocks = std::max(0, (w - 2 * r) / lanes);
    const int laneEnd = r + blocks * lanes;
    for (int y = 0; y < h; ++y) {
        if (y + r < h) {
            enterRow(rows, in, ir, y + r, centre, depthScale, irScale);
        }
        std::uint16_t* o = out + static_cast<std::size_t>(y) * w;
        // The pairs within the row first. Then the left edge, the lanes and the rest: in every
        // order each pair is added once.
        bilateralRow(rows, in, out, h, y, r, 0, prm);
        for (int x = 0; x < std::min(r, w); ++x) {
            o[x] = bilateralPixel(rows, in, h, x, y, prm);
        }
        if (blocks > 0) {
            bilateralRow(rows, in, out, h, y, r, blocks, prm);
        }
        for (int x = std::max(laneEnd, std::min(r, w)); x < w; ++x) {
            o[x] = bilateralPixel(rows, in, h, x, y, prm);
        }
    }
}

namespace {

// The neighbourhood and the rule of the flying-pixel filter, shared by both paths.
struct FlyingRule {
    int r = 1;
    int offsets[24][2] = {}; // neighbours counted for support
    int count = 0;
    int needed = 2; // supporting neighbours a sample must have
    bool relative = true;
    std::int32_t threshold = 130;
    std::int32_t scaled = 1130; // 1000 + threshold: the ratio 1 + threshold / 1000 in thousandths
};

// The lines through a sample along which it may lie between two surfaces: four pairs of
// neighbours, cheap enough for the fast form too.
constexpr int kLines[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

FlyingRule flyingRule(int k, std::uint16_t threshold, bool logEval, bool cross) {
    FlyingRule rule;
    rule.r = k / 2;
    for (int dy = -rule.r; dy <= rule.r; ++dy) {
        for (int dx = -rule.r; dx <= rule.r; ++dx) {
            if ((dx == 0 && dy == 0) || (cross && dx != 0 && dy != 0)) {
                continue;
            }
            rule.offsets[rule.count][0] = dx;
            rule.offsets[rule.count][1] = dy;
            ++rule.count;
        }
    }
    rule.needed = cross ? (k == 3 ? 1 : 2) : (k == 3 ? 2 : 3);
    rule.relative = logEval;
    rule.threshold = threshold;
    rule.scaled = 1000 + threshold;
    return rule;
}

// Whether neighbour d lies beyond the sample c's surface, farther or nearer: by more than the
// threshold, or with the relative rule by more than the ratio 1 + threshold / 1000 either way
// (compared in integers, exactly).
inline bool farther(std::int32_t d, std::int32_t c, const FlyingRule& rule) {
    return rule.relative ? 1000 * d > rule.scaled * c : d > c + rule.threshold;
}
inline bool nearer(std::int32_t d, std::int32_t c, const FlyingRule& rule) {
    return rule.relative ? rule.scaled * d < 1000 * c : d < c - rule.threshold;
}

// One sample, the border's way.
bool flyingAt(const std::uint16_t* in, int w, int h, int x, int y, const FlyingRule& rule) {
    const std::int32_t c = in[static_cast<std::size_t>(y) * w + x];
    const auto sample = [&](int xx, int yy) -> std::int32_t {
        return xx < 0 || xx >= w || yy < 0 || yy >= h ? 0 : in[static_cast<std::size_t>(yy) * w + xx];
    };
    const auto valid = [](std::int32_t d) { return d >= 1 && d <= 65534; };
    for (const auto& line : kLines) {
        for (int step = 1; step <= rule.r; ++step) {
            const std::int32_t a = sample(x - step * line[0], y - step * line[1]);
            const std::int32_t b = sample(x + step * line[0], y + step * line[1]);
            if (valid(a) && valid(b) &&
                ((nearer(a, c, rule) && farther(b, c, rule)) || (farther(a, c, rule) && nearer(b, c, rule)))) {
                return true;
            }
        }
    }
    int validCount = 0;
    int support = 0;
    for (int i = 0; i < rule.count; ++i) {
        const std::int32_t d = sample(x + rule.offsets[i][0], y + rule.offsets[i][1]);
        if (valid(d)) {
            ++validCount;
            support += !nearer(d, c, rule) && !farther(d, c, rule) ? 1 : 0;
        }
    }
    return validCount >= rule.needed && support < rule.needed;
}

// The bounds of the sample's surface per lane, for 16-bit comparisons: a neighbour d is farther
// when d > far, nearer when d < near, exactly the rule's integer comparisons. The absolute rule's
// bounds are c + threshold and c - threshold, saturated; the relative rule's come from the table,
// looked up for the whole row beforehand (farRow, nearRow at the block's first pixel).
template <typename V>
inline __attribute__((always_inline)) void surfaceBounds(const V& c, const FlyingRule& rule,
                                                         const std::uint16_t* farRow, const std::uint16_t* nearRow,
                                                         V& far, V& near) {
    if (farRow == nullptr) {
        const std::uint16_t t = static_cast<std::uint16_t>(std::min<std::int32_t>(rule.threshold, 65535));
        const V sum = c + t;
        far = sum < c ? V{} - 1 : sum;
        near = c > t ? c - t : V{};
        return;
    }
    std::memcpy(&far, farRow, sizeof(far));
    std::memcpy(&near, nearRow, sizeof(near));
}

// A lane type's width of samples at a time, every neighbour's comparison a constant position of the window.
template <int K, bool Cross, typename V>
inline __attribute__((always_inline)) void flyingLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                                       const FlyingRule& rule, const std::uint32_t* table,
                                                       std::uint16_t* rowBounds) {
    constexpr int r = K / 2;
    constexpr int lanes = kLanesOf<V>;
    const int end = w - r;
    const V needed = V{} + static_cast<std::uint16_t>(rule.needed);
    std::uint16_t* farRow = table != nullptr ? rowBounds : nullptr;
    std::uint16_t* nearRow = table != nullptr ? rowBounds + w : nullptr;
    for (int y = r; y < h - r; ++y) {
        if (table != nullptr) {
            const std::uint16_t* centres = in + static_cast<std::size_t>(y) * w;
            for (int x = 0; x < w; ++x) {
                const std::uint32_t both = table[centres[x]];
                farRow[x] = static_cast<std::uint16_t>(both);
                nearRow[x] = static_cast<std::uint16_t>(both >> 16);
            }
        }
        for (int x = r;; x = std::min(x + lanes, end - lanes)) {
            const std::size_t row = static_cast<std::size_t>(y) * w + x;
            V c;
            std::memcpy(&c, in + row, sizeof(c));
            const V centreValid = reinterpret_cast<V>(c - 1 < 65534);
            V far, near;
            surfaceBounds(c, rule, farRow != nullptr ? farRow + x : nullptr, nearRow != nullptr ? nearRow + x : nullptr,
                          far, near);
            V isNearer[K * K];
            V isFarther[K * K];
            V validCount = {};
            V beyond = {}; // valid neighbours off the surface, nearer or farther
#pragma GCC unroll 25
            for (int i = 0; i < K * K; ++i) {
                const int dx = i % K - r;
                const int dy = i / K - r;
                if (dx == 0 && dy == 0) {
                    continue;
                }
                V d;
                std::memcpy(&d, in + row + static_cast<std::ptrdiff_t>(dy) * w + dx, sizeof(d));
                const V valid = reinterpret_cast<V>(d - 1 < 65534);
                isFarther[i] = valid & reinterpret_cast<V>(d > far);
                isNearer[i] = valid & reinterpret_cast<V>(d < near);
                if (!Cross || dx == 0 || dy == 0) {
                    validCount -= valid;
                    beyond -= isFarther[i] | isNearer[i];
                }
            }
            V between = {};
#pragma GCC unroll 8
            for (int l = 0; l < 4; ++l) {
#pragma GCC unroll 2
                for (int step = 1; step <= r; ++step) {
                    const int before = (r - step * kLines[l][1]) * K + r - step * kLines[l][0];
                    const int after = (r + step * kLines[l][1]) * K + r + step * kLines[l][0];
                    between |= (isNearer[before] & isFarther[after]) | (isFarther[before] & isNearer[after]);
                }
            }
            const V support = validCount - beyond;
            const V flying =
                centreValid &
                (between | (reinterpret_cast<V>(validCount >= needed) & reinterpret_cast<V>(support < needed)));
            const V v = c | flying; // a flying sample becomes 0xFFFF
            std::memcpy(out + row, &v, sizeof(v));
            if (x + lanes >= end) {
                break;
            }
        }
    }
}

template <typename V>
inline __attribute__((always_inline)) void flyingInterior(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                                          const std::uint32_t* table, std::uint16_t* rowBounds,
                                                          const FlyingRule& rule, int k, bool cross) {
    if (k == 3) {
        cross ? flyingLanes<3, true, V>(in, out, w, h, rule, table, rowBounds)
              : flyingLanes<3, false, V>(in, out, w, h, rule, table, rowBounds);
    } else {
        cross ? flyingLanes<5, true, V>(in, out, w, h, rule, table, rowBounds)
              : flyingLanes<5, false, V>(in, out, w, h, rule, table, rowBounds);
    }
}

#ifdef QVTOF_WIDE_LANES
QVTOF_AVX512 void flyingInteriorAvx512(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                       const std::uint32_t* table, std::uint16_t* rowBounds, const FlyingRule& rule,
                                       int k, bool cross) {
    flyingInterior<U16x16>(in, out, w, h, table, rowBounds, rule, k, cross);
}
QVTOF_AVX2 void flyingInteriorAvx2(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                   const std::uint32_t* table, std::uint16_t* rowBounds, const FlyingRule& rule, int k,
                                   bool cross) {
    flyingInterior<U16x16>(in, out, w, h, table, rowBounds, rule, k, cross);
}
#endif

void flyingInterior(const std::uint16_t* in, std::uint16_t* out, int w, int h, const std::uint32_t* table,
                    std::uint16_t* rowBounds, const FlyingRule& rule, int k, bool cross) {
#ifdef QVTOF_WIDE_LANES
    switch (wideLanes()) {
    case Wide::AVX512:
        return flyingInteriorAvx512(in, out, w, h, table, rowBounds, rule, k, cross);
    case Wide::AVX2:
        return flyingInteriorAvx2(in, out, w, h, table, rowBounds, rule, k, cross);
    case Wide::NONE:
        break;
    }
#endif
    flyingInterior<U16x8>(in, out, w, h, table, rowBounds, rule, k, cross);
}

} // namespace

void useNarrowLanes(bool narrow) {
#ifdef QVTOF_WIDE_LANES
    narrowLanes.store(narrow, std::memory_order_relaxed);
#else
    (void)narrow;
#endif
}

void prepareFlyingBounds(FlyingBounds& bounds, std::uint16_t threshold) {
    if (bounds.threshold == threshold && bounds.table.size() == 65536) {
        return;
    }
    // far = floor(c x scaled / 1000), near = ceil(1000 c / scaled), limited to 16 bits.
    const std::int64_t scaled = 1000 + threshold;
    bounds.table.resize(65536);
    for (std::int64_t c = 0; c < 65536; ++c) {
        const std::int64_t far = std::min<std::int64_t>(c * scaled / 1000, 65535);
        const std::int64_t near = (1000 * c + scaled - 1) / scaled;
        bounds.table[static_cast<std::size_t>(c)] = static_cast<std::uint32_t>(far) | static_cast<std::uint32_t>(near)
                                                                                          << 16;
    }
    bounds.threshold = threshold;
}

void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool logEval, bool cross, FlyingBounds& bounds) {
    const FlyingRule rule = flyingRule(k, threshold, logEval, cross);
    const std::uint32_t* table = nullptr;
    if (logEval) {
        prepareFlyingBounds(bounds, threshold);
        table = bounds.table.data();
        bounds.row.resize(2 * static_cast<std::size_t>(w));
    }
    byRegion(
        w, h, rule.r, kLanes,
        [&](int x, int y) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            out[p] = validDepth(in[p]) && flyingAt(in, w, h, x, y, rule) ? 0xFFFF : in[p];
        },
        [&] { flyingInterior(in, out, w, h, table, bounds.row.data(), rule, k, cross); });
}

} // namespace vsk::depthfilter
