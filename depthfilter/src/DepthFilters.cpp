#include "DepthFilters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Batcher's odd-even merge sort of `wires` (a power of two) inputs, pruned to the comparators
// that decide wire `wanted` when the inputs from `real` on are known to hold the largest value.
std::vector<Comparator> selectionNetwork(int wires, int real, int wanted) {
    std::vector<Comparator> sort;
    for (int p = 1; p < wires; p <<= 1) {
        for (int k = p; k >= 1; k >>= 1) {
            for (int j = k % p; j + k < wires; j += 2 * k) {
                for (int i = 0; i < k && i + j + k < wires; ++i) {
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                        sort.push_back({static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k)});
                    }
                }
            }
        }
    }
    // Backwards from the wanted wire: a comparator counts when one of its outputs is needed.
    std::vector<bool> needed(static_cast<std::size_t>(wires), false);
    needed[static_cast<std::size_t>(wanted)] = true;
    std::vector<Comparator> kept;
    for (auto it = sort.rbegin(); it != sort.rend(); ++it) {
        if (it->b >= real) {
            continue; // a padding wire holds the maximum: the exchange never moves anything
        }
        if (needed[it->a] || needed[it->b]) {
            needed[it->a] = true;
            needed[it->b] = true;
            kept.push_back(*it);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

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

// Sixteen 16-bit samples, one per pixel: the network runs on these, which the compiler maps onto
// the machine's vector registers (two SSE2 or NEON registers, one AVX2 register).
typedef std::uint16_t U16x16 __attribute__((vector_size(32)));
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
// x86-64 machines without AVX2 run the baseline (SSE2) build of the loop.
#define QVTOF_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QVTOF_VECTOR_CLONES
#endif

template <int K>
inline __attribute__((always_inline)) void medianLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                                       const Comparator* network, std::size_t comparators) {
    constexpr int r = K / 2;
    constexpr int n = K * K;
    const int end = w - r; // past the last interior pixel of a row
    U16x16 v[n];
    for (int y = r; y < h - r; ++y) {
        // Blocks of lanes along the row; the last one ends flush with the row's interior and may
        // overlap the one before (those pixels get the same value twice).
        for (int x = r;; x = std::min(x + kLanes, end - kLanes)) {
            // The window's samples, wire by wire. Invalid ones take 0 and 65535 in turn (the first
            // 0): with the m invalid samples split so, ceil(m / 2) below and floor(m / 2) above
            // every valid one, the middle of all n is the lower middle of the valid ones.
            U16x16 turn = {};
            U16x16 centre = {};
            for (int dy = -r; dy <= r; ++dy) {
                const std::uint16_t* line = in + static_cast<std::size_t>(y + dy) * w + x;
                for (int dx = -r; dx <= r; ++dx) {
                    U16x16 s;
                    std::memcpy(&s, line + dx, sizeof(s));
                    const U16x16 invalid = reinterpret_cast<U16x16>(s - 1 >= 65534);
                    if (dx == 0 && dy == 0) {
                        centre = s;
                    }
                    v[(dy + r) * K + dx + r] = (s & ~invalid) | (turn & invalid);
                    turn ^= invalid;
                }
            }
            for (std::size_t i = 0; i < comparators; ++i) {
                const U16x16 a = v[network[i].a];
                const U16x16 b = v[network[i].b];
                v[network[i].a] = a < b ? a : b;
                v[network[i].b] = a < b ? b : a;
            }
            // An invalid centre stays as it is.
            const U16x16 keep = reinterpret_cast<U16x16>(centre - 1 >= 65534);
            const U16x16 result = (v[n / 2] & ~keep) | (centre & keep);
            std::memcpy(out + static_cast<std::size_t>(y) * w + x, &result, sizeof(U16x16));
            if (x + kLanes >= end) {
                break;
            }
        }
    }
}

// One function per window size: multiversioned functions cannot be templates.
QVTOF_VECTOR_CLONES void medianLanes3(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                      const Comparator* network, std::size_t comparators) {
    medianLanes<3>(in, out, w, h, network, comparators);
}

QVTOF_VECTOR_CLONES void medianLanes5(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                      const Comparator* network, std::size_t comparators) {
    medianLanes<5>(in, out, w, h, network, comparators);
}

void medianInterior(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k) {
    static const std::vector<Comparator> network3 = selectionNetwork(16, 9, 4);
    static const std::vector<Comparator> network5 = selectionNetwork(32, 25, 12);
    if (k == 3) {
        medianLanes3(in, out, w, h, network3.data(), network3.size());
    } else {
        medianLanes5(in, out, w, h, network5.data(), network5.size());
    }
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

typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef std::uint16_t U16x8 __attribute__((vector_size(16)));
// Pixels per block of the filters that compute in 32-bit lanes.
constexpr int kWordLanes = 8;

// Vectors of this width are passed by reference: their ABI depends on the ISA.
inline __attribute__((always_inline)) void load8(const std::uint16_t* p, I8& out) {
    U16x8 v;
    std::memcpy(&v, p, sizeof(v));
    out = __builtin_convertvector(v, I8);
}

// 2^t for -126 <= t <= 0 (about 1e-4 relative): t = i + f with i the nearest whole number (found
// by adding 1.5 x 2^23, which rounds away the fraction) and |f| <= 1/2; i goes into the exponent
// bits, 2^f comes from a polynomial. The scalar form and the lanes compute alike.
constexpr float kRoundMagic = 12582912.0f; // 1.5 x 2^23
constexpr std::int32_t kRoundMagicBits = 0x4B400000;

inline float exp2Pair(float t) {
    t = std::max(t, -126.0f);
    const float rounded = t + kRoundMagic;
    std::int32_t i;
    std::memcpy(&i, &rounded, sizeof(i));
    i -= kRoundMagicBits;
    const float f = t - (rounded - kRoundMagic);
    const float p = 1.0f + f * (0.69314575f + f * (0.24022652f + f * (0.05550343f + f * 0.00961804f)));
    const std::int32_t bits = (i + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return p * scale;
}

inline __attribute__((always_inline)) void exp2Pair(F8& t) {
    const F8 lowest = {-126.0f, -126.0f, -126.0f, -126.0f, -126.0f, -126.0f, -126.0f, -126.0f};
    t = t < lowest ? lowest : t;
    const F8 rounded = t + kRoundMagic;
    const I8 i = reinterpret_cast<I8>(rounded) - kRoundMagicBits;
    const F8 f = t - (rounded - kRoundMagic);
    const F8 p = 1.0f + f * (0.69314575f + f * (0.24022652f + f * (0.05550343f + f * 0.00961804f)));
    t = p * reinterpret_cast<F8>((i + 127) << 23);
}

inline __attribute__((always_inline)) void loadF8(const float* p, F8& out) {
    std::memcpy(&out, p, sizeof(out));
}
inline __attribute__((always_inline)) void storeF8(float* p, const F8& v) {
    std::memcpy(p, &v, sizeof(v));
}

// The bilateral filter works row by row on float copies of the rows (depth, IR, validity 1 or 0)
// and keeps per pixel the running sums of weights and weighted depths. A weight depends on the
// pair of samples alone (distance, depth and IR differences are symmetric), so each pair between
// a row and the rows below it is weighed once and added to both of its pixels; pairs within the
// row are weighed from each side. When row y is done, every pair of its pixels has been added:
// rows above added theirs earlier, and the rows below are not needed any more. The working rows
// form a ring of r + 1 rows.
struct BilateralRows {
    int w = 0;
    int slots = 0;
    float* base = nullptr;
    // Depth, IR, validity, weight sum and weighted depth sum of image row y.
    float* depth(int y) const {
        return base + (static_cast<std::size_t>(y % slots) * 5 + 0) * w;
    }
    float* ir(int y) const {
        return base + (static_cast<std::size_t>(y % slots) * 5 + 1) * w;
    }
    float* valid(int y) const {
        return base + (static_cast<std::size_t>(y % slots) * 5 + 2) * w;
    }
    float* weights(int y) const {
        return base + (static_cast<std::size_t>(y % slots) * 5 + 3) * w;
    }
    float* sums(int y) const {
        return base + (static_cast<std::size_t>(y % slots) * 5 + 4) * w;
    }
};

// Brings image row y into the ring: its samples as floats, and its sums started with the centre
// term (the sample itself, weight space[centre]).
void enterRow(const BilateralRows& rows, const std::uint16_t* in, const std::uint16_t* ir, int y, float centre) {
    const std::uint16_t* d = in + static_cast<std::size_t>(y) * rows.w;
    float* depth = rows.depth(y);
    float* irRow = rows.ir(y);
    float* valid = rows.valid(y);
    float* weights = rows.weights(y);
    float* sums = rows.sums(y);
    for (int x = 0; x < rows.w; ++x) {
        const float v = validDepth(d[x]) ? 1.0f : 0.0f;
        depth[x] = d[x];
        irRow[x] = ir != nullptr ? ir[static_cast<std::size_t>(y) * rows.w + x] : 0.0f;
        valid[x] = v;
        weights[x] = centre * v;
        sums[x] = centre * v * depth[x];
    }
}

// Pixel x of row y the plain way: its pairs within the row from both sides, and with the rows
// below once, added to both pixels. Returns the finished value.
std::uint16_t bilateralPixel(const BilateralRows& rows, const std::uint16_t* in, int h, int x, int y,
                             const BilateralPrm& prm, float a, float b) {
    const int r = prm.k / 2;
    const int w = rows.w;
    const float dp = rows.depth(y)[x];
    const float ip = rows.ir(y)[x];
    const float mp = rows.valid(y)[x];
    float wp = rows.weights(y)[x];
    float sp = rows.sums(y)[x];
    for (int dy = 0; dy <= r && y + dy < h; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            const int xq = x + dx;
            if ((dy == 0 && dx == 0) || xq < 0 || xq >= w) {
                continue;
            }
            const float dq = rows.depth(y + dy)[xq];
            const float dd = dq - dp;
            const float di = rows.ir(y + dy)[xq] - ip;
            const float weight = exp2Pair(dd * dd * a + di * di * b) * prm.space[(dy + r) * prm.k + dx + r] * mp *
                                 rows.valid(y + dy)[xq];
            wp += weight;
            sp += weight * dq;
            if (dy > 0) {
                rows.weights(y + dy)[xq] += weight;
                rows.sums(y + dy)[xq] += weight * dp;
            }
        }
    }
    const std::uint16_t c = in[static_cast<std::size_t>(y) * w + x];
    // The centre always weighs something, and an average of valid samples stays among them.
    return validDepth(c) ? static_cast<std::uint16_t>(std::clamp(static_cast<long>(sp / wp + 0.5f), 1L, 65534L)) : c;
}

// Row y's interior pixels x0 .. x0 + 8 n - 1, eight at a time, the same way.
QVTOF_VECTOR_CLONES void bilateralRowLanes(const BilateralRows& rows, const std::uint16_t* in, std::uint16_t* out,
                                           int h, int y, int x0, int blocks, const BilateralPrm& prm, float a,
                                           float b) {
    const int r = prm.k / 2;
    const int k = prm.k;
    const int rowsBelow = std::min(r, h - 1 - y);
    const I8 one = {1, 1, 1, 1, 1, 1, 1, 1};
    const I8 top = {65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534};
    for (int blk = 0; blk < blocks; ++blk) {
        const int x = x0 + blk * kWordLanes;
        F8 dp, ip, mp, wp, sp;
        loadF8(rows.depth(y) + x, dp);
        loadF8(rows.ir(y) + x, ip);
        loadF8(rows.valid(y) + x, mp);
        loadF8(rows.weights(y) + x, wp);
        loadF8(rows.sums(y) + x, sp);
        for (int dy = 0; dy <= rowsBelow; ++dy) {
            const float* dRow = rows.depth(y + dy);
            const float* iRow = rows.ir(y + dy);
            const float* mRow = rows.valid(y + dy);
            float* wRow = rows.weights(y + dy);
            float* sRow = rows.sums(y + dy);
            for (int dx = -r; dx <= r; ++dx) {
                if (dy == 0 && dx == 0) {
                    continue;
                }
                F8 dq, iq, mq;
                loadF8(dRow + x + dx, dq);
                loadF8(iRow + x + dx, iq);
                loadF8(mRow + x + dx, mq);
                const F8 dd = dq - dp;
                const F8 di = iq - ip;
                F8 weight = dd * dd * a + di * di * b;
                exp2Pair(weight);
                weight *= mp * mq * prm.space[(dy + r) * k + dx + r];
                wp += weight;
                sp += weight * dq;
                if (dy > 0) {
                    F8 wq, sq;
                    loadF8(wRow + x + dx, wq);
                    loadF8(sRow + x + dx, sq);
                    storeF8(wRow + x + dx, wq + weight);
                    storeF8(sRow + x + dx, sq + weight * dp);
                }
            }
        }
        const std::size_t at = static_cast<std::size_t>(y) * rows.w + x;
        I8 centre;
        load8(in + at, centre);
        const I8 centreValid = (centre >= one) & (centre <= top);
        // Lanes with an invalid centre keep it; their (empty) average is not used.
        wp = reinterpret_cast<F8>((reinterpret_cast<I8>(wp) & centreValid) |
                                  (reinterpret_cast<I8>(F8{1, 1, 1, 1, 1, 1, 1, 1}) & ~centreValid));
        I8 v = __builtin_convertvector(sp / wp + 0.5f, I8);
        v = v < one ? one : v;
        v = v > top ? top : v;
        v = (v & centreValid) | (centre & ~centreValid);
        const U16x8 result = __builtin_convertvector(v, U16x8);
        std::memcpy(out + at, &result, sizeof(result));
    }
}

} // namespace

void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h, BilateralPrm& prm) {
    const int r = prm.k / 2;
    const float centre = prm.space[r * prm.k + r];
    // Exponents in base 2, negated once here.
    const float a = -prm.depthFactor * kLog2e;
    const float b = ir != nullptr ? -prm.irFactor * kLog2e : 0.0f;
    BilateralRows rows;
    rows.w = w;
    rows.slots = r + 1;
    prm.rows.resize(static_cast<std::size_t>(rows.slots) * 5 * static_cast<std::size_t>(w));
    rows.base = prm.rows.data();
    for (int y = 0; y < std::min(r, h); ++y) {
        enterRow(rows, in, ir, y, centre);
    }
    // Pixels whose pairs all lie inside the row go in lanes; the columns near the edges and what
    // is left over one at a time.
    const int blocks = std::max(0, (w - 2 * r) / kWordLanes);
    const int laneEnd = r + blocks * kWordLanes;
    for (int y = 0; y < h; ++y) {
        if (y + r < h) {
            enterRow(rows, in, ir, y + r, centre);
        }
        std::uint16_t* o = out + static_cast<std::size_t>(y) * w;
        // Left edge first, then lanes, then the rest: in every order each pair is added once.
        for (int x = 0; x < std::min(r, w); ++x) {
            o[x] = bilateralPixel(rows, in, h, x, y, prm, a, b);
        }
        if (blocks > 0) {
            bilateralRowLanes(rows, in, out, h, y, r, blocks, prm, a, b);
        }
        for (int x = std::max(laneEnd, std::min(r, w)); x < w; ++x) {
            o[x] = bilateralPixel(rows, in, h, x, y, prm, a, b);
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

QVTOF_VECTOR_CLONES void flyingLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h,
                                     const FlyingRule& rule) {
    const int r = rule.r;
    const int end = w - r;
    const I8 one = {1, 1, 1, 1, 1, 1, 1, 1};
    const I8 top = {65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534};
    const I8 needed = one * rule.needed;
    for (int y = r; y < h - r; ++y) {
        for (int x = r;; x = std::min(x + kWordLanes, end - kWordLanes)) {
            const std::size_t row = static_cast<std::size_t>(y) * w + x;
            I8 c;
            load8(in + row, c);
            const I8 centreValid = (c >= one) & (c <= top);
            // Every neighbour of the window classified once, as lane masks (-1 where true): beyond
            // the sample's surface on the near or the far side, and valid at all.
            const I8 farBound = rule.relative ? c * rule.scaled : c + rule.threshold;
            const I8 nearBound = rule.relative ? c * 1000 : c - rule.threshold;
            const int k = 2 * r + 1;
            I8 isNearer[25];
            I8 isFarther[25];
            I8 isValid[25];
            for (int dy = -r; dy <= r; ++dy) {
                const std::uint16_t* line = in + static_cast<std::size_t>(y + dy) * w + x;
                for (int dx = -r; dx <= r; ++dx) {
                    const int i = (dy + r) * k + dx + r;
                    I8 d;
                    load8(line + dx, d);
                    const I8 valid = (d >= one) & (d <= top);
                    isValid[i] = valid;
                    if (rule.relative) {
                        isFarther[i] = valid & (d * 1000 > farBound);
                        isNearer[i] = valid & (d * rule.scaled < nearBound);
                    } else {
                        isFarther[i] = valid & (d > farBound);
                        isNearer[i] = valid & (d < nearBound);
                    }
                }
            }
            I8 between = {};
            for (const auto& line : kLines) {
                for (int step = 1; step <= r; ++step) {
                    const int before = (r - step * line[1]) * k + r - step * line[0];
                    const int after = (r + step * line[1]) * k + r + step * line[0];
                    between |= (isNearer[before] & isFarther[after]) | (isFarther[before] & isNearer[after]);
                }
            }
            I8 validCount = {};
            I8 support = {};
            for (int i = 0; i < rule.count; ++i) {
                const int at = (rule.offsets[i][1] + r) * k + rule.offsets[i][0] + r;
                validCount -= isValid[at];
                support -= isValid[at] & ~isNearer[at] & ~isFarther[at];
            }
            const I8 flying = centreValid & (between | ((validCount >= needed) & (support < needed)));
            const I8 v = (c & ~flying) | ((top + 1) & flying);
            const U16x8 result = __builtin_convertvector(v, U16x8);
            std::memcpy(out + row, &result, sizeof(result));
            if (x + kWordLanes >= end) {
                break;
            }
        }
    }
}

} // namespace

void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool logEval, bool cross) {
    const FlyingRule rule = flyingRule(k, threshold, logEval, cross);
    byRegion(
        w, h, rule.r, kWordLanes,
        [&](int x, int y) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            out[p] = validDepth(in[p]) && flyingAt(in, w, h, x, y, rule) ? 0xFFFF : in[p];
        },
        [&] { flyingLanes(in, out, w, h, rule); });
}

} // namespace vsk::depthfilter
