#include "DepthFilters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace vsk::depthfilter {

namespace {

// The lane helpers pass vectors by value; all of them are inlined, so no call passes a vector
// wider than the baseline's registers (what -Wpsabi warns of).
#define QVTOF_INLINE inline __attribute__((always_inline))
#pragma GCC diagnostic ignored "-Wpsabi"

// ---- lanes ----

// Lanes of 16-bit samples, one per pixel, and of 32-bit numbers. A vector the machine has no
// register for is split by the compiler; its arithmetic splits well, but its comparisons and masks
// would be done one lane at a time: every lane type a path uses is as wide as its machine's
// registers (16 bytes for SSE2 and NEON, 32 for AVX2, 64 for AVX-512).
typedef std::uint16_t U16x4 __attribute__((vector_size(8)));
typedef std::uint16_t U16x8 __attribute__((vector_size(16)));
typedef std::uint16_t U16x16 __attribute__((vector_size(32)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef std::int32_t I16 __attribute__((vector_size(64)));
typedef std::uint32_t U32x4 __attribute__((vector_size(16)));
typedef std::uint32_t U32x8 __attribute__((vector_size(32)));
typedef std::uint32_t U32x16 __attribute__((vector_size(64)));
typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));

template <typename V> constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(std::uint16_t));
template <typename F> constexpr int kFloatLanesOf = static_cast<int>(sizeof(F) / sizeof(float));

// The halves of a block of samples as 32-bit lanes of the same register width, for arithmetic the
// 16-bit lanes cannot hold.
template <typename V> struct HalfLanes;
template <> struct HalfLanes<U16x8> {
    using U = U16x4;
    using I = I4;
    using F = F4;
};
template <> struct HalfLanes<U16x16> {
    using U = U16x8;
    using I = I8;
    using F = F8;
};

// The samples beside each float lane type: `U` 16-bit, `I` and `UI` 32-bit.
template <typename F> struct FloatLanes;
template <> struct FloatLanes<F4> {
    using U = U16x4;
    using I = I4;
    using UI = U32x4;
};
template <> struct FloatLanes<F8> {
    using U = U16x8;
    using I = I8;
    using UI = U32x8;
};
template <> struct FloatLanes<F16> {
    using U = U16x16;
    using I = I16;
    using UI = U32x16;
};

template <typename V, typename T> QVTOF_INLINE V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
template <typename V, typename T> QVTOF_INLINE void store(T* p, const V& v) {
    std::memcpy(p, &v, sizeof(v));
}

// The low and high halves of a block, and a block from its halves.
template <typename V> QVTOF_INLINE typename HalfLanes<V>::U lowHalf(const V& v) {
    if constexpr (kLanesOf<V> == 8) {
        return __builtin_shufflevector(v, v, 0, 1, 2, 3);
    } else {
        return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    }
}
template <typename V> QVTOF_INLINE typename HalfLanes<V>::U highHalf(const V& v) {
    if constexpr (kLanesOf<V> == 8) {
        return __builtin_shufflevector(v, v, 4, 5, 6, 7);
    } else {
        return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    }
}
template <typename V, typename H> QVTOF_INLINE V joinHalves(const H& lo, const H& hi) {
    if constexpr (kLanesOf<V> == 8) {
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    } else {
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    }
}

// Whether any lane of a mask is set.
template <typename V> QVTOF_INLINE bool anyLane(const V& m) {
    std::uint64_t words[sizeof(V) / sizeof(std::uint64_t)];
    std::memcpy(words, &m, sizeof(words));
    std::uint64_t any = 0;
    for (const std::uint64_t word : words) {
        any |= word;
    }
    return any != 0;
}

// Sanitized builds keep one plain version: their runtimes start after ifunc resolvers run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVTOF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVTOF_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(QVTOF_SANITIZED)
// x86-64 machines with AVX2 run 16 sample lanes and 8 float lanes, those with AVX-512 16 of both,
// the others the baseline's (SSE2) 8 and 4.
#define QVTOF_WIDE_LANES 1
#define QVTOF_AVX512 __attribute__((target("arch=x86-64-v4")))
#define QVTOF_AVX2 __attribute__((target("avx2,fma")))
enum class Wide { NONE, AVX2, AVX512 };
std::atomic<int> laneLimit{0};
Wide wideLanes() {
    const int limit = laneLimit.load(std::memory_order_relaxed);
    if (limit == 16) {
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
    return limit == 32 && wide == Wide::AVX512 ? Wide::AVX2 : wide;
}
#endif

// ---- working rows ----

// Working rows hold a whole number of the widest blocks, with room on either side for a 5 x 5
// window; everything outside the image is an invalid sample.
constexpr int kBlock = 32;
constexpr int kPad = 16;
constexpr int kRadius = 2; // of the largest window

int spanOf(int w) {
    return (w + kBlock - 1) / kBlock * kBlock;
}
std::size_t strideOf(int w) {
    return static_cast<std::size_t>(spanOf(w)) + 2 * kPad;
}

// Sample rows: a ring of the 5 image rows a window covers, then one row of invalid samples, then
// the 5 x 5 median's columns of the row it filters: the five samples of every column sorted with
// their count of invalid ones, and every two neighbouring columns merged into ten.
constexpr int kRing = 2 * kRadius + 1;
constexpr int kSampleRows = kRing + 1;
constexpr int kColumnRows = kSampleRows;
constexpr int kPairRows = kColumnRows + kRing + 1;
constexpr int kAllSampleRows = kPairRows + 2 * kRing;

void layoutSamples(Workspace& ws, int w) {
    if (ws.samplesWidth != w) {
        ws.samples.assign(kAllSampleRows * strideOf(w), 0);
        ws.samplesWidth = w;
    }
}

// The rows a window of radius r around image row y covers, from a ring of copies: each row is
// copied once (only the samples of the image: the border around it stays invalid).
class SampleRing {
public:
    SampleRing(Workspace& ws, const std::uint16_t* in, int w, int h) : in_(in), w_(w), h_(h) {
        layoutSamples(ws, w);
        const std::size_t stride = strideOf(w);
        for (int i = 0; i < kRing; ++i) {
            slot_[i] = ws.samples.data() + i * stride + kPad;
        }
        none_ = ws.samples.data() + kRing * stride + kPad;
    }
    // Makes rows y - r .. y + r available and points `rows` (2r + 1 of them) at their x = 0.
    void window(int y, int r, const std::uint16_t** rows) {
        for (; next_ < h_ && next_ <= y + r; ++next_) {
            std::memcpy(slot_[next_ % kRing], in_ + static_cast<std::size_t>(next_) * w_,
                        static_cast<std::size_t>(w_) * sizeof(std::uint16_t));
        }
        for (int i = 0; i <= 2 * r; ++i) {
            const int yy = y - r + i;
            rows[i] = yy < 0 || yy >= h_ ? none_ : slot_[yy % kRing];
        }
    }

private:
    const std::uint16_t* in_;
    int w_;
    int h_;
    int next_ = 0;
    std::uint16_t* slot_[kRing];
    const std::uint16_t* none_;
};

// Runs `block(rows, x, dst)` for every block of `lanes` pixels of every row: blocks within the
// image write the output directly, the last partial one of a row writes a spare block that is
// then copied.
template <int K, int Lanes, typename Block>
QVTOF_INLINE void blocksOfRows(const std::uint16_t* in, std::uint16_t* out, int w, int h, Workspace& ws, Block block) {
    SampleRing ring(ws, in, w, h);
    const std::uint16_t* rows[K];
    const int whole = w / Lanes * Lanes;
    for (int y = 0; y < h; ++y) {
        ring.window(y, K / 2, rows);
        std::uint16_t* o = out + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < whole; x += Lanes) {
            block(rows, x, o + x);
        }
        if (whole < w) {
            std::uint16_t spare[Lanes];
            block(rows, whole, spare);
            std::memcpy(o + whole, spare, static_cast<std::size_t>(w - whole) * sizeof(std::uint16_t));
        }
    }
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

// What is known of a wire's value before a network runs.
enum Known { kSmallest, kAny, kLargest };

// A network reduced to what some of its outputs need, and the wires those outputs end on.
struct Pruned {
    Network net;
    std::uint8_t out[64] = {};
};

// `full` on wires whose values are known in part, reduced to the exchanges that its outputs
// first .. last (the values the full network leaves on those wires) depend on: exchanges whose
// outcome the known values decide are dropped (or become a renaming of wires), then every exchange
// none of those outputs depends on. Every exchange left is between two of the wires known as kAny.
constexpr Pruned prune(const Network& full, const Known* known0, int wires, int first, int last) {
    Known known[64] = {};
    int reg[64] = {}; // the input each wire's value sits in now
    for (int i = 0; i < wires; ++i) {
        known[i] = known0[i];
        reg[i] = i;
    }
    Network live;
    for (std::size_t n = 0; n < full.size; ++n) {
        const int a = full.c[n].a;
        const int b = full.c[n].b;
        if (known[a] == kSmallest || known[b] == kLargest || (known[a] == known[b] && known[a] != kAny)) {
            continue; // nothing moves
        }
        if (known[a] == kLargest || known[b] == kSmallest) {
            // The values trade wires without a comparison.
            const int r = reg[a];
            reg[a] = reg[b];
            reg[b] = r;
            const Known k = known[a];
            known[a] = known[b];
            known[b] = k;
            continue;
        }
        live.c[live.size++] = {static_cast<std::uint8_t>(reg[a]), static_cast<std::uint8_t>(reg[b])};
    }
    Pruned pruned;
    bool needed[64] = {};
    for (int i = first; i <= last; ++i) {
        pruned.out[i - first] = static_cast<std::uint8_t>(reg[i]);
        needed[reg[i]] = true;
    }
    Network& kept = pruned.net;
    for (std::size_t n = live.size; n-- > 0;) {
        const Comparator& c = live.c[n];
        if (needed[c.a] || needed[c.b]) {
            needed[c.a] = true;
            needed[c.b] = true;
            kept.c[kept.size++] = c;
        }
    }
    for (std::size_t i = 0; i < kept.size / 2; ++i) {
        const Comparator t = kept.c[i];
        kept.c[i] = kept.c[kept.size - 1 - i];
        kept.c[kept.size - 1 - i] = t;
    }
    return pruned;
}

// The median of `real` inputs from a sorting network of `wires`: the inputs sit on wires
// low .. low + real - 1, the wires below hold the smallest value and those above the largest.
// The result's wires are the inputs' (0 .. real - 1).
constexpr Network medianNetwork(int wires, int real, int low) {
    Known known[64] = {};
    for (int i = 0; i < wires; ++i) {
        known[i] = i < low ? kSmallest : (i < low + real ? kAny : kLargest);
    }
    const int middle = low + real / 2;
    const Pruned pruned = prune(pairwiseSort(wires), known, wires, middle, middle);
    Network net = pruned.net;
    for (std::size_t n = 0; n < net.size; ++n) {
        net.c[n].a = static_cast<std::uint8_t>(net.c[n].a - low);
        net.c[n].b = static_cast<std::uint8_t>(net.c[n].b - low);
    }
    net.target = static_cast<std::uint8_t>(pruned.out[0] - low);
    return net;
}

// Batcher's odd-even merge of two sorted halves of n wires (n a power of two, at most 64).
constexpr Network oddEvenMerge(int n) {
    Network net;
    const int p = n / 2;
    for (int k = p; k >= 1; k /= 2) {
        for (int j = k % p; j <= n - 1 - k; j += 2 * k) {
            for (int i = 0; i <= std::min(k - 1, n - j - k - 1); ++i) {
                if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                    net.c[net.size++] = {static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k)};
                }
            }
        }
    }
    return net;
}

// Ranks first .. last of two sorted lists of `real` samples each, merged by the odd-even merge of
// n wires: the lists sit at the starts of the two halves, the rest of each half holds the largest
// value.
constexpr Pruned mergeRanks(int n, int real, int first, int last) {
    Known known[64] = {};
    for (int i = 0; i < n; ++i) {
        known[i] = i % (n / 2) < real ? kAny : kLargest;
    }
    return prune(oddEvenMerge(n), known, n, first, last);
}

// Whether wires `out[0 .. count - 1]` of `net` hold ranks first .. first + count - 1 of its
// inputs for every input of 0s and 1s whose two lists of `real` samples (at wires 0 and half) are
// sorted, the rest of each half 1: by the 0-1 principle, then, for every input so laid out. With
// `half` 0, every input of `real` samples on wires 0 .. real - 1 is tried, and all of them sorted.
constexpr bool selects(const Network& net, const std::uint8_t* out, int real, int half, int first, int count) {
    const int lists = half == 0 ? 1 : 2;
    const int inputs = half == 0 ? 1 << real : (real + 1) * (real + 1);
    for (int input = 0; input < inputs; ++input) {
        int v[64] = {};
        int ones = 0;
        for (int l = 0; l < lists; ++l) {
            for (int i = 0; i < half; ++i) {
                v[l * half + i] = 1;
            }
            // A sorted list of 0s and 1s is its count of 0s; any list is its bits.
            const int zeros = half == 0 ? 0 : (l == 0 ? input % (real + 1) : input / (real + 1));
            for (int i = 0; i < real; ++i) {
                v[l * half + i] = half == 0 ? (input >> i) & 1 : (i < zeros ? 0 : 1);
                ones += v[l * half + i];
            }
        }
        for (std::size_t n = 0; n < net.size; ++n) {
            const int a = v[net.c[n].a];
            const int b = v[net.c[n].b];
            v[net.c[n].a] = a < b ? a : b;
            v[net.c[n].b] = a < b ? b : a;
        }
        const int zeros = lists * real - ones;
        for (int i = 0; i < count; ++i) {
            if (v[out[i]] != (first + i < zeros ? 0 : 1)) {
                return false;
            }
        }
    }
    return true;
}

// The median from sorted columns: each column of three or five sorted (kSortThree, kSortFive); at
// 5 x 5 each two neighbouring ones merged into ten (kPairMerge), two such pairs merged into ranks
// 7 .. 12 of their twenty (kQuadMerge); those and the fifth column give the window's rank 12.
constexpr Network kSortThree = {{{0, 1}, {1, 2}, {0, 1}}, 3, 0};
constexpr Network kSortFive = {{{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}}, 9, 0};
constexpr std::uint8_t kWiresInOrder[5] = {0, 1, 2, 3, 4};
constexpr Pruned kPairMerge = mergeRanks(16, 5, 0, 9);
constexpr Pruned kQuadMerge = mergeRanks(32, 10, 7, 12);
constexpr int kQuadFirst = 7;
constexpr Network kPairMergeNet = kPairMerge.net; // as template arguments
constexpr Network kQuadMergeNet = kQuadMerge.net;
static_assert(selects(kSortThree, kWiresInOrder, 3, 0, 0, 3) && selects(kSortFive, kWiresInOrder, 5, 0, 0, 5),
              "sorted");
static_assert(kPairMerge.net.size == 13 && selects(kPairMerge.net, kPairMerge.out, 5, 8, 0, 10), "two columns merged");
static_assert(kQuadMerge.net.size == 25 && selects(kQuadMerge.net, kQuadMerge.out, 10, 16, 7, 6), "ranks 7 .. 12");

// The networks of the two window sizes: the middle of 9 and of 25 samples (one padding wire
// below the inputs gives the smallest networks).
constexpr Network kMedian3 = medianNetwork(16, 9, 1);
constexpr Network kMedian5 = medianNetwork(32, 25, 1);
static_assert(kMedian3.size == 21 && kMedian5.size == 103, "pruned networks");
static_assert(kMedian3.target < 9 && kMedian5.target < 25, "the middle is one of the inputs");

// ---- median ----

// One compare-exchange per comparator of the network, all with constant wires, so that the
// samples stay in registers.
template <const Network& N, typename V, std::size_t... I>
QVTOF_INLINE void runNetwork(V* v, std::index_sequence<I...>) {
    (([&] {
         const V a = v[N.c[I].a];
         const V b = v[N.c[I].b];
         v[N.c[I].a] = a < b ? a : b;
         v[N.c[I].b] = a < b ? b : a;
     }()),
     ...);
}

// A block's middles, where its centre samples are valid: an invalid one stays as it is.
template <typename V> QVTOF_INLINE void storeMiddle(const V& centre, const V& middle, std::uint16_t* dst) {
    const V keep = reinterpret_cast<V>(centre - 1 >= 65534);
    store(dst, (middle & ~keep) | (centre & keep));
}

// The medians of one block of pixels from x on.
template <int K, const Network& N, typename V>
QVTOF_INLINE void medianBlock(const std::uint16_t* const* rows, int x, std::uint16_t* dst) {
    constexpr int r = K / 2;
    const V centre = load<V>(rows[r] + x);
    if (!anyLane(reinterpret_cast<V>(centre - 1 < 65534))) {
        store(dst, centre); // invalid samples stay as they are
        return;
    }
    // The window's samples, wire by wire. Invalid ones take 0 and 65535 in turn (the first 0):
    // with the m invalid samples split so, ceil(m / 2) below and floor(m / 2) above every valid
    // one, the middle of all K x K is the lower middle of the valid ones.
    V v[K * K];
    V turn = {};
#pragma GCC unroll 25
    for (int i = 0; i < K * K; ++i) {
        const V s = load<V>(rows[i / K] + x + i % K - r);
        const auto invalid = s - 1 >= 65534;
        v[i] = invalid ? turn : s;
        turn ^= reinterpret_cast<V>(invalid);
    }
    runNetwork<N>(v, std::make_index_sequence<N.size>());
    storeMiddle(centre, v[N.target], dst);
}

// The median shares its work between neighbouring windows: the columns of a row's windows are
// sorted once (invalid samples as 0, their count beside them), and each window takes its middle
// from its sorted columns (at 5 x 5, through neighbouring columns merged once in pairs). With at
// most one invalid sample in a window, the middle of all its samples is then the lower middle of
// the valid ones (an invalid one is the lowest of all); a block with a window holding more takes
// the whole window's network, which splits them.
template <int K, typename V>
QVTOF_INLINE void sortColumns(const std::uint16_t* const* rows, int x, std::uint16_t* const* columns) {
    V v[K];
    V invalid = {};
#pragma GCC unroll 5
    for (int i = 0; i < K; ++i) {
        const V s = load<V>(rows[i] + x);
        const V m = reinterpret_cast<V>(s - 1 >= 65534);
        v[i] = s & ~m;
        invalid -= m;
    }
    if constexpr (K == 3) {
        runNetwork<kSortThree>(v, std::make_index_sequence<kSortThree.size>());
    } else {
        runNetwork<kSortFive>(v, std::make_index_sequence<kSortFive.size>());
    }
#pragma GCC unroll 5
    for (int i = 0; i < K; ++i) {
        store(columns[i] + x, v[i]);
    }
    store(columns[K] + x, invalid);
}

template <typename V> QVTOF_INLINE V smaller(const V& a, const V& b) {
    return a < b ? a : b;
}
template <typename V> QVTOF_INLINE V larger(const V& a, const V& b) {
    return a < b ? b : a;
}
template <typename V> QVTOF_INLINE V middleOf3(const V& a, const V& b, const V& c) {
    return larger(smaller(a, b), smaller(larger(a, b), c));
}

// Whether a window of the block from x on holds more than one invalid sample.
template <int K, typename V> QVTOF_INLINE bool severalInvalid(const std::uint16_t* const* columns, int x) {
    const std::uint16_t* invalid = columns[K] + x;
    V count = load<V>(invalid - K / 2);
#pragma GCC unroll 4
    for (int d = 1 - K / 2; d <= K / 2; ++d) {
        count += load<V>(invalid + d);
    }
    return anyLane(reinterpret_cast<V>(count > 1));
}

// 3 x 3: the middle of the largest of the columns' lowest, the middle of their middles and the
// smallest of their highest.
template <typename V>
QVTOF_INLINE void median3OfColumns(const std::uint16_t* const* rows, const std::uint16_t* const* columns, int x,
                                   std::uint16_t* dst) {
    if (severalInvalid<3, V>(columns, x)) {
        medianBlock<3, kMedian3, V>(rows, x, dst);
        return;
    }
    const std::uint16_t* const* c = columns;
    const V low = larger(larger(load<V>(c[0] + x - 1), load<V>(c[0] + x)), load<V>(c[0] + x + 1));
    const V mid = middleOf3(load<V>(c[1] + x - 1), load<V>(c[1] + x), load<V>(c[1] + x + 1));
    const V high = smaller(smaller(load<V>(c[2] + x - 1), load<V>(c[2] + x)), load<V>(c[2] + x + 1));
    storeMiddle(load<V>(rows[1] + x), middleOf3(low, mid, high), dst);
}

template <typename V>
QVTOF_INLINE void mergeColumns(const std::uint16_t* const* columns, int x, std::uint16_t* const* pairs) {
    V v[16] = {};
#pragma GCC unroll 5
    for (int i = 0; i < kRing; ++i) {
        v[i] = load<V>(columns[i] + x);
        v[8 + i] = load<V>(columns[i] + x + 1);
    }
    runNetwork<kPairMergeNet>(v, std::make_index_sequence<kPairMergeNet.size>());
#pragma GCC unroll 10
    for (int i = 0; i < 2 * kRing; ++i) {
        store(pairs[i] + x, v[kPairMerge.out[i]]);
    }
}

// 5 x 5: ranks 7 .. 12 of the columns x - 2 .. x + 1 (S) from their two pairs, then rank 12 of
// those and column x + 2 (C): the smallest of S12 and max(S[12 - i], C[i - 1]) for i = 1 .. 5.
template <typename V>
QVTOF_INLINE void median5OfColumns(const std::uint16_t* const* rows, const std::uint16_t* const* columns,
                                   const std::uint16_t* const* pairs, int x, std::uint16_t* dst) {
    if (severalInvalid<5, V>(columns, x)) {
        medianBlock<5, kMedian5, V>(rows, x, dst);
        return;
    }
    V v[32] = {};
#pragma GCC unroll 10
    for (int i = 0; i < 2 * kRing; ++i) {
        v[i] = load<V>(pairs[i] + x - 2);
        v[16 + i] = load<V>(pairs[i] + x);
    }
    runNetwork<kQuadMergeNet>(v, std::make_index_sequence<kQuadMergeNet.size>());
    constexpr int top = 12 - kQuadFirst;
    V middle = v[kQuadMerge.out[top]];
#pragma GCC unroll 5
    for (int i = 1; i <= kRing; ++i) {
        middle = smaller(middle, larger(v[kQuadMerge.out[top - i]], load<V>(columns[i - 1] + x + 2)));
    }
    storeMiddle(load<V>(rows[kRadius] + x), middle, dst);
}

template <int K, typename V>
QVTOF_INLINE void medianLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h, Workspace& ws) {
    constexpr int lanes = kLanesOf<V>;
    constexpr int r = K / 2;
    static_assert(lanes <= kPad, "a block of columns reaches no further than the rows' border");
    SampleRing ring(ws, in, w, h);
    const std::size_t stride = strideOf(w);
    std::uint16_t* columns[K + 1];
    std::uint16_t* pairs[2 * kRing];
    for (int i = 0; i <= K; ++i) {
        columns[i] = ws.samples.data() + (kColumnRows + i) * stride + kPad;
    }
    for (int i = 0; i < 2 * kRing; ++i) {
        pairs[i] = ws.samples.data() + (kPairRows + i) * stride + kPad;
    }
    const int span = spanOf(w);
    const int whole = w / lanes * lanes;
    const std::uint16_t* rows[K];
    for (int y = 0; y < h; ++y) {
        ring.window(y, r, rows);
        std::uint16_t* o = out + static_cast<std::size_t>(y) * w;
        // The windows of the first and last rows reach outside the image: each takes its own network.
        const bool shared = y >= r && y + r < h;
        if (shared) {
            for (int x = -lanes; x < span + lanes; x += lanes) {
                sortColumns<K, V>(rows, x, columns);
            }
            if constexpr (K == 5) {
                for (int x = -lanes; x < span; x += lanes) {
                    mergeColumns<V>(columns, x, pairs);
                }
            }
        }
        // (No lambda here: it would not take the instruction set of the function it is in.)
        for (int x = 0; x < w; x += lanes) {
            std::uint16_t spare[lanes];
            std::uint16_t* dst = x < whole ? o + x : spare;
            if (!shared) {
                medianBlock<K, K == 3 ? kMedian3 : kMedian5, V>(rows, x, dst);
            } else if constexpr (K == 3) {
                median3OfColumns<V>(rows, columns, x, dst);
            } else {
                median5OfColumns<V>(rows, columns, pairs, x, dst);
            }
            if (dst == spare) {
                std::memcpy(o + x, spare, static_cast<std::size_t>(w - x) * sizeof(std::uint16_t));
            }
        }
    }
}

template <typename V>
QVTOF_INLINE void medianLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, Workspace& ws) {
    if (k == 3) {
        medianLanes<3, V>(in, out, w, h, ws);
    } else {
        medianLanes<5, V>(in, out, w, h, ws);
    }
}

#ifdef QVTOF_WIDE_LANES
QVTOF_AVX512 void medianLanesAvx512(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, Workspace& ws) {
    medianLanes<U16x16>(in, out, w, h, k, ws);
}
QVTOF_AVX2 void medianLanesAvx2(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, Workspace& ws) {
    medianLanes<U16x16>(in, out, w, h, k, ws);
}
#endif

} // namespace

void median(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, Workspace& ws) {
    if (w <= 0 || h <= 0) {
        return;
    }
#ifdef QVTOF_WIDE_LANES
    switch (wideLanes()) {
    case Wide::AVX512:
        return medianLanesAvx512(in, out, w, h, k, ws);
    case Wide::AVX2:
        return medianLanesAvx2(in, out, w, h, k, ws);
    case Wide::NONE:
        break;
    }
#endif
    medianLanes<U16x8>(in, out, w, h, k, ws);
}

namespace {

// ---- flying pixels ----

// Sums and differences of 16-bit lanes held at the ends of their range.
template <typename V> QVTOF_INLINE V addHeld(const V& a, const V& b) {
    const V room = ~a;
    return a + (b < room ? b : room);
}
template <typename V> QVTOF_INLINE V subtractHeld(const V& a, const V& b) {
    return a > b ? a - b : V{};
}

// The bounds of the rule for a block of samples c with thresholds j (see flyingJump) and margins m
// (3/8 j with the relative rule, j with the absolute one): a neighbour supports a sample when it lies from supLo to
// supLo + supSpan; on a line at s pixels, the ends lo <= hi are two surfaces when hi - lo > gap[s], and the sample lies
// between them when lo - 1 < below[s] (lo valid and lo < c - s m) and hi + 1 > above[s] (hi valid and hi > c + s m),
// all compared in 16 bits.
template <int R, typename V> struct FlyingBounds { V supLo, supSpan, gap[R], below[R], above[R]; };

template <int R, typename V> QVTOF_INLINE FlyingBounds<R, V> flyingBounds(const V& c, const V& j, const V& m) {
    FlyingBounds<R, V> b;
    b.supLo = subtractHeld(c, j);
    b.supLo = b.supLo > 1 ? b.supLo : V{} + 1;
    V supHi = addHeld(c, j);
    supHi = supHi < 65534 ? supHi : V{} + 65534;
    b.supSpan = supHi - b.supLo;
    b.gap[0] = addHeld(j, j >> 1);
    if constexpr (R > 1) {
        b.gap[1] = addHeld(b.gap[0], b.gap[0]);
    }
    V margin = m;
    for (int s = 0; s < R; ++s) {
        b.below[s] = subtractHeld(c, margin + 1);
        b.above[s] = addHeld(c, margin + 1);
        margin += m;
    }
    return b;
}

// The thresholds of samples c16 (flyingJump in lanes) and their 3/8, in 32-bit lanes I (and
// floats F) beside the samples.
template <typename I, typename F, typename U> QVTOF_INLINE void relativeJumps(const U& c16, float tau, U& j, U& m) {
    F jf = __builtin_convertvector(__builtin_convertvector(c16, I), F) * tau;
    jf = jf < 65535.0f ? jf : F{} + 65535.0f;
    const I ji = __builtin_convertvector(jf, I);
    j = __builtin_convertvector(ji, U);
    m = __builtin_convertvector((ji * 3) >> 3, U);
}

// The thresholds and margins of a block, with 32-bit lanes for the whole block (`Whole`, where a
// register holds them) or for half of it at a time.
template <bool Whole, typename V> QVTOF_INLINE void relativeJumps(const V& c, float tau, V& j, V& m) {
    if constexpr (Whole) {
        relativeJumps<I16, F16>(c, tau, j, m);
    } else {
        using H = HalfLanes<V>;
        typename H::U jLow, mLow, jHigh, mHigh;
        relativeJumps<typename H::I, typename H::F>(lowHalf(c), tau, jLow, mLow);
        relativeJumps<typename H::I, typename H::F>(highHalf(c), tau, jHigh, mHigh);
        j = joinHalves<V>(jLow, jHigh);
        m = joinHalves<V>(mLow, mHigh);
    }
}

// Flying pixels of one block of pixels from x on.
template <int K, bool Cross, bool Relative, bool Whole, typename V>
QVTOF_INLINE void flyingBlock(const std::uint16_t* const* rows, int x, std::uint16_t* dst, float tau,
                              std::int32_t threshold, std::uint16_t needed) {
    constexpr int r = K / 2;
    const V c = load<V>(rows[r] + x);
    V j, m;
    if constexpr (Relative) {
        relativeJumps<Whole>(c, tau, j, m);
    } else {
        j = V{} + static_cast<std::uint16_t>(threshold);
        m = j;
    }
    const FlyingBounds<r, V> bounds = flyingBounds<r>(c, j, m);
    const V supLo = bounds.supLo;
    const V supSpan = bounds.supSpan;

    // Support: the neighbours within a threshold, and the valid ones. Most samples find the
    // support they need among their nearest neighbours: the rest of a 5 x 5 window is looked at
    // only for a block where some sample does not.
    V n[K * K];
    V support = {};
#pragma GCC unroll 25
    for (int i = 0; i < K * K; ++i) {
        const int dx = i % K - r;
        const int dy = i / K - r;
        if ((dx == 0 && dy == 0) || (Cross && dx != 0 && dy != 0)) {
            continue;
        }
        if (dx * dx <= 1 && dy * dy <= 1) {
            n[i] = load<V>(rows[i / K] + x + dx);
            support -= reinterpret_cast<V>(n[i] - supLo <= supSpan);
        } else if (dx == 0 || dy == 0) {
            n[i] = load<V>(rows[i / K] + x + dx); // the lines' ends
        }
    }
    const V centreValid = reinterpret_cast<V>(c - 1 < 65534);
    V flying = {};
    if (K == 3 || anyLane(reinterpret_cast<V>(support < needed) & centreValid)) {
        V validCount = {};
#pragma GCC unroll 25
        for (int i = 0; i < K * K; ++i) {
            const int dx = i % K - r;
            const int dy = i / K - r;
            if ((dx == 0 && dy == 0) || (Cross && dx != 0 && dy != 0)) {
                continue;
            }
            if (dx * dx > 1 || dy * dy > 1) {
                n[i] = load<V>(rows[i / K] + x + dx);
                support -= reinterpret_cast<V>(n[i] - supLo <= supSpan);
            }
            validCount -= reinterpret_cast<V>(n[i] - 1 < 65534);
        }
        flying = reinterpret_cast<V>(validCount >= needed) & reinterpret_cast<V>(support < needed);
    }

    // Between two surfaces on the row or the column.
#pragma GCC unroll 2
    for (int s = 1; s <= r; ++s) {
        const V gap = bounds.gap[s - 1];
        const V below = bounds.below[s - 1];
        const V above = bounds.above[s - 1];
        const int ends[2][2] = {{r * K + r - s, r * K + r + s}, {(r - s) * K + r, (r + s) * K + r}};
#pragma GCC unroll 2
        for (const auto& e : ends) {
            const V a = n[e[0]];
            const V b = n[e[1]];
            const V low = a < b ? a : b;
            const V high = a < b ? b : a;
            flying |= reinterpret_cast<V>(low - 1 < below) & reinterpret_cast<V>(high + 1 > above) &
                      reinterpret_cast<V>(high - low > gap);
        }
    }
    store(dst, c | (flying & centreValid)); // a flying sample becomes 0xFFFF
}

template <int K, bool Cross, bool Relative, bool Whole, typename V> struct FlyingBlock {
    float tau;
    std::int32_t threshold;
    std::uint16_t needed;
    QVTOF_INLINE void operator()(const std::uint16_t* const* rows, int x, std::uint16_t* dst) const {
        flyingBlock<K, Cross, Relative, Whole, V>(rows, x, dst, tau, threshold, needed);
    }
};

template <int K, bool Cross, bool Whole, typename V>
QVTOF_INLINE void flyingLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h, std::uint16_t threshold,
                              bool relative, Workspace& ws) {
    // Valid neighbours a sample needs within a threshold.
    const std::uint16_t needed = Cross ? (K == 3 ? 1 : 2) : (K == 3 ? 2 : 3);
    const float tau = static_cast<float>(threshold) / 1000.0f;
    if (relative) {
        blocksOfRows<K, kLanesOf<V>>(in, out, w, h, ws, FlyingBlock<K, Cross, true, Whole, V>{tau, threshold, needed});
    } else {
        blocksOfRows<K, kLanesOf<V>>(in, out, w, h, ws, FlyingBlock<K, Cross, false, Whole, V>{tau, threshold, needed});
    }
}

template <bool Whole, typename V>
QVTOF_INLINE void flyingLanes(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                              bool relative, bool cross, Workspace& ws) {
    if (k == 3) {
        cross ? flyingLanes<3, true, Whole, V>(in, out, w, h, threshold, relative, ws)
              : flyingLanes<3, false, Whole, V>(in, out, w, h, threshold, relative, ws);
    } else {
        cross ? flyingLanes<5, true, Whole, V>(in, out, w, h, threshold, relative, ws)
              : flyingLanes<5, false, Whole, V>(in, out, w, h, threshold, relative, ws);
    }
}

#ifdef QVTOF_WIDE_LANES
QVTOF_AVX512 void flyingLanesAvx512(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k,
                                    std::uint16_t threshold, bool relative, bool cross, Workspace& ws) {
    flyingLanes<true, U16x16>(in, out, w, h, k, threshold, relative, cross, ws);
}
QVTOF_AVX2 void flyingLanesAvx2(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k,
                                std::uint16_t threshold, bool relative, bool cross, Workspace& ws) {
    flyingLanes<false, U16x16>(in, out, w, h, k, threshold, relative, cross, ws);
}
#endif

} // namespace

void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool relative, bool cross, Workspace& ws) {
    if (w <= 0 || h <= 0) {
        return;
    }
#ifdef QVTOF_WIDE_LANES
    switch (wideLanes()) {
    case Wide::AVX512:
        return flyingLanesAvx512(in, out, w, h, k, threshold, relative, cross, ws);
    case Wide::AVX2:
        return flyingLanesAvx2(in, out, w, h, k, threshold, relative, cross, ws);
    case Wide::NONE:
        break;
    }
#endif
    flyingLanes<false, U16x8>(in, out, w, h, k, threshold, relative, cross, ws);
}

namespace {

// ---- bilateral ----

constexpr float kLog2e = 1.44269504f;

// 2^t for finite t <= 0: to 8e-5 relative for -126.5 < t, 0 below. t = i + f with i the
// nearest whole number and |f| <= 1/2; i goes into the exponent bits, 2^f comes from a
// polynomial. 1.5 x 2^23 + 127: adding it rounds away the fraction of t and leaves round(t) + 127
// (the exponent bias) in the low bits, which shifted by 23 are the bits of 2^round(t) (those of
// 1.5 x 2^23 leave the word). Below -127 the power is 0: the sum's bits, as a signed number, are
// then below those of the sum for -127 (a smaller positive float, or a negative one), and are held
// there with one integer maximum, off the float units that do the rest; f stays finite (0 for a
// huge t), so p x 0 is 0. Where the integer maximum of 32-bit lanes takes several instructions
// (SSE2), t itself is held at -127 instead, with the same result.
constexpr float kRoundMagic = 12583039.0f;
constexpr float kLowestExponent = -127.0f;
constexpr std::int32_t kLowestRoundedBits = 0x4B400000; // the bits of kRoundMagic - 127
#if defined(__x86_64__) && !defined(__SSE4_1__)
template <typename F> constexpr bool kIntegerMaximum = kFloatLanesOf<F> > 4;
#else
template <typename F> constexpr bool kIntegerMaximum = true;
#endif

template <typename F> QVTOF_INLINE F exp2Lanes(const F& exponent) {
    using I = typename FloatLanes<F>::I;
    using UI = typename FloatLanes<F>::UI;
    F t = exponent;
    if constexpr (!kIntegerMaximum<F>) {
        t = exponent > kLowestExponent ? exponent : F{} + kLowestExponent;
    }
    const F rounded = t + kRoundMagic;
    const F f = t - (rounded - kRoundMagic);
    const F p = 0.99992892f + f * (0.69327626f + f * (0.24260435f + f * 0.05508873f));
    I bits = reinterpret_cast<I>(rounded);
    if constexpr (kIntegerMaximum<F>) {
        bits = bits > kLowestRoundedBits ? bits : I{} + kLowestRoundedBits;
    }
    return p * reinterpret_cast<F>(reinterpret_cast<UI>(bits) << 23);
}

// The bilateral filter weighs each pair of samples once: a weight depends on the pair alone
// (distance, depth and IR differences are symmetric). The pairs of a pixel p with the pixels after
// it (to its right in its row, and in the rows below) are weighed when p's row is reached, into
// one weight row per offset; a pixel's sums then take its pairs with the pixels after it from its
// own weight rows, and those with the pixels before it from the weight rows of those pixels, which
// were weighed earlier. Every pixel adds its terms in the same order whatever the lanes' width.
//
// Depth and IR are kept scaled by the square roots of their factors in base 2, so that a pair's
// exponent is log2(space) - dd'^2 - di'^2. An invalid sample's scaled depth is kFarAway: its
// exponent with any valid sample is about -1e36 (finite: scaled samples stay below 7e10), so the
// pair weighs exactly 0. (Two invalid samples weigh something, but only into each other's sums,
// which are not used.) A spatial weight of 0 (or less) gives log2 -1000: also a weight of 0.
constexpr float kFarAway = 1e18f;
constexpr float kLowestLogSpace = -1000.0f;
// Scales beyond this (depth sigmas below a thousandth of a millimetre) change no weight any more.
constexpr float kLargestScale = 1e6f;

// The offsets (dx, dy) of the pixels after a pixel in a k x k window: the rest of its row, then
// the rows below, each left to right.
template <int K> struct Pairs {
    static constexpr int r = K / 2;
    static constexpr int count = (K * K - 1) / 2;
    int dx[count] = {};
    int dy[count] = {};
    constexpr Pairs() {
        int n = 0;
        for (int y = 0; y <= r; ++y) {
            for (int x = -r; x <= r; ++x) {
                if (y > 0 || x > 0) {
                    dx[n] = x;
                    dy[n] = y;
                    ++n;
                }
            }
        }
    }
};
template <int K> constexpr Pairs<K> kPairs{};
constexpr int kMaxPairs = Pairs<5>::count;

// Float rows: a ring of the 5 image rows a window covers (depth, scaled depth, scaled IR), the same
// three of an invalid row (its depth row, all 0, also stands for the weight rows of the pairs of
// pixels above the image), then three rows of weights per offset (a ring of the rows the pairs
// start in).
constexpr int kWeightRing = kRadius + 1;
constexpr int kInvalidRows = kRing * 3;
constexpr int kWeightRows = kInvalidRows + 3;
constexpr int kFloatRows = kWeightRows + kMaxPairs * kWeightRing;

void layoutFloats(Workspace& ws, int w) {
    if (ws.floatsWidth == w) {
        return;
    }
    const std::size_t stride = strideOf(w);
    ws.floats.assign(kFloatRows * stride, 0.0f);
    for (int i = 0; i <= kRing; ++i) {
        std::fill_n(ws.floats.begin() + static_cast<std::ptrdiff_t>((3 * i + 1) * stride), stride, kFarAway);
    }
    ws.floatsWidth = w;
}

// One image's filtering, and where its rows are.
struct BilateralJob {
    const std::uint16_t* in;
    const std::uint16_t* ir;
    std::uint16_t* out;
    int w;
    int h;
    float depthScale;
    float irScale;
    float centre;
    float logSpace[kMaxPairs];
    float* base;
    std::size_t stride;

    float* row(int index) const {
        return base + static_cast<std::size_t>(index) * stride + kPad;
    }
    // Array a (0 depth, 1 scaled depth, 2 scaled IR) of image row y.
    float* image(int y, int a) const {
        return row(y < 0 || y >= h ? kInvalidRows + a : (y % kRing) * 3 + a);
    }
    // Weights of pair j starting in image row y (0 above the image).
    float* weights(int j, int y) const {
        return y < 0 ? row(kInvalidRows) : row(kWeightRows + j * kWeightRing + y % kWeightRing);
    }
};

// Brings image row y into the ring.
template <typename F> QVTOF_INLINE void enterRow(const BilateralJob& job, int y) {
    using U = typename FloatLanes<F>::U;
    using UI = typename FloatLanes<F>::UI;
    constexpr int lanes = kFloatLanesOf<F>;
    const std::size_t at = static_cast<std::size_t>(y) * job.w;
    const std::uint16_t* d = job.in + at;
    float* depth = job.image(y, 0);
    float* depthScaled = job.image(y, 1);
    float* irScaled = job.image(y, 2);
    int x = 0;
    for (; x + lanes <= job.w; x += lanes) {
        const U d16 = load<U>(d + x);
        const F df = __builtin_convertvector(d16, F);
        // Valid in one comparison: compilers combine two into a mask they build lane by lane.
        const auto valid = __builtin_convertvector(d16, UI) - 1 < 65534;
        store(depth + x, df);
        store(depthScaled + x, valid ? df * job.depthScale : F{} + kFarAway);
        if (job.ir != nullptr) {
            store(irScaled + x, __builtin_convertvector(load<U>(job.ir + at + x), F) * job.irScale);
        }
    }
    for (; x < job.w; ++x) {
        depth[x] = d[x];
        depthScaled[x] = validDepth(d[x]) ? depth[x] * job.depthScale : kFarAway;
        irScaled[x] = job.ir != nullptr ? static_cast<float>(job.ir[at + x]) * job.irScale : 0.0f;
    }
}

// The weights of the pairs starting at the block of pixels from x on: ds and is are the scaled
// depth and IR of the pixels' row and the rows below, `weights` the weight rows of the pairs.
template <int K, bool Ir, typename F>
QVTOF_INLINE void weighBlock(const BilateralJob& job, const float* const* ds, const float* const* is,
                             float* const* weights, int x) {
    constexpr Pairs<K> pairs = kPairs<K>;
    const F dsp = load<F>(ds[0] + x);
    F isp = {};
    if constexpr (Ir) {
        isp = load<F>(is[0] + x);
    }
#pragma GCC unroll 12
    for (int j = 0; j < pairs.count; ++j) {
        const F dd = load<F>(ds[pairs.dy[j]] + x + pairs.dx[j]) - dsp;
        F e = job.logSpace[j] - dd * dd;
        if constexpr (Ir) {
            const F di = load<F>(is[pairs.dy[j]] + x + pairs.dx[j]) - isp;
            e -= di * di;
        }
        store(weights[j] + x, exp2Lanes(e));
    }
}

// The filtered samples of one block of row y from x on.
template <int K, typename F>
QVTOF_INLINE void averageBlock(const BilateralJob& job, const float* const* depth, const float* const* after,
                               const float* const* before, const float* depthScaled, int x, std::uint16_t* dst) {
    using U = typename FloatLanes<F>::U;
    using I = typename FloatLanes<F>::I;
    constexpr Pairs<K> pairs = kPairs<K>;
    constexpr int r = K / 2;
    const F dp = load<F>(depth[r] + x);
    // Four partial sums each (pairs with the pixels after p and before it, every other pair), so
    // that the additions form short chains that overlap.
    F sum[4] = {dp * job.centre, F{}, F{}, F{}};
    F weight[4] = {F{} + job.centre, F{}, F{}, F{}};
#pragma GCC unroll 12
    for (int j = 0; j < pairs.count; ++j) {
        const F w = load<F>(after[j] + x);
        sum[j % 2] += w * load<F>(depth[r + pairs.dy[j]] + x + pairs.dx[j]);
        weight[j % 2] += w;
    }
#pragma GCC unroll 12
    for (int j = 0; j < pairs.count; ++j) {
        const F w = load<F>(before[j] + x - pairs.dx[j]);
        sum[2 + j % 2] += w * load<F>(depth[r - pairs.dy[j]] + x - pairs.dx[j]);
        weight[2 + j % 2] += w;
    }
    const F average = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / ((weight[0] + weight[1]) + (weight[2] + weight[3]));
    // The centre always weighs something, and an average of valid samples stays among them; an
    // invalid sample stays as it is.
    const I valid = load<F>(depthScaled + x) < kFarAway / 2;
    I v = __builtin_convertvector(average + 0.5f, I);
    v = v < 1 ? I{} + 1 : v;
    v = v > 65534 ? I{} + 65534 : v;
    v = valid ? v : __builtin_convertvector(dp, I);
    store(dst, __builtin_convertvector(v, U));
}

// Row y of the image: the pairs starting in it weighed, across the whole working row, and its
// samples filtered. A block is filtered two blocks after its pairs are weighed: its weights are
// then still at hand, and in the cache rather than on their way there.
template <int K, bool Ir, typename F> QVTOF_INLINE void filterRow(const BilateralJob& job, int y) {
    constexpr Pairs<K> pairs = kPairs<K>;
    constexpr int r = K / 2;
    constexpr int lanes = kFloatLanesOf<F>;
    const float* ds[r + 1];
    const float* is[r + 1];
    for (int dy = 0; dy <= r; ++dy) {
        ds[dy] = job.image(y + dy, 1);
        is[dy] = job.image(y + dy, 2);
    }
    const float* depth[K];
    for (int i = 0; i < K; ++i) {
        depth[i] = job.image(y - r + i, 0);
    }
    float* after[pairs.count];
    const float* before[pairs.count];
    for (int j = 0; j < pairs.count; ++j) {
        after[j] = job.weights(j, y);
        before[j] = job.weights(j, y - pairs.dy[j]);
    }
    std::uint16_t* o = job.out + static_cast<std::size_t>(y) * job.w;
    const int span = spanOf(job.w);
    const int whole = job.w / lanes * lanes;
    constexpr int lag = 2 * lanes;
    for (int x = 0; x < span; x += lanes) {
        weighBlock<K, Ir, F>(job, ds, is, after, x);
        if (x >= lag && x - lag < whole) {
            averageBlock<K, F>(job, depth, after, before, ds[0], x - lag, o + x - lag);
        }
    }
    for (int x = std::max(0, span - lag); x < whole; x += lanes) {
        averageBlock<K, F>(job, depth, after, before, ds[0], x, o + x);
    }
    if (whole < job.w) {
        std::uint16_t spare[lanes];
        averageBlock<K, F>(job, depth, after, before, ds[0], whole, spare);
        std::memcpy(o + whole, spare, static_cast<std::size_t>(job.w - whole) * sizeof(std::uint16_t));
    }
}

// Row y in lanes: the row the window reaches next brought in, the pairs weighed, the row filtered.
template <typename F> QVTOF_INLINE void bilateralLanes(const BilateralJob& job, int k, int y) {
    const int r = k / 2;
    if (y + r < job.h) {
        enterRow<F>(job, y + r);
    }
    if (k == 3) {
        job.ir != nullptr ? filterRow<3, true, F>(job, y) : filterRow<3, false, F>(job, y);
    } else {
        job.ir != nullptr ? filterRow<5, true, F>(job, y) : filterRow<5, false, F>(job, y);
    }
}

#ifdef QVTOF_WIDE_LANES
QVTOF_AVX512 void bilateralLanesAvx512(const BilateralJob& job, int k, int y) {
    bilateralLanes<F16>(job, k, y);
}
QVTOF_AVX2 void bilateralLanesAvx2(const BilateralJob& job, int k, int y) {
    bilateralLanes<F8>(job, k, y);
}
#endif

// The first rows of the window, before row 0 is filtered.
template <typename F> QVTOF_INLINE void enterRows(const BilateralJob& job, int count) {
    for (int y = 0; y < count; ++y) {
        enterRow<F>(job, y);
    }
}

void bilateralRow(const BilateralJob& job, int k, int y) {
#ifdef QVTOF_WIDE_LANES
    switch (wideLanes()) {
    case Wide::AVX512:
        return bilateralLanesAvx512(job, k, y);
    case Wide::AVX2:
        return bilateralLanesAvx2(job, k, y);
    case Wide::NONE:
        break;
    }
#endif
    bilateralLanes<F4>(job, k, y);
}

} // namespace

void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h,
               const BilateralPrm& prm, Workspace& ws) {
    if (w <= 0 || h <= 0) {
        return;
    }
    layoutFloats(ws, w);
    const int k = prm.k == 3 ? 3 : 5;
    const int r = k / 2;
    BilateralJob job{};
    job.in = in;
    job.ir = ir;
    job.out = out;
    job.w = w;
    job.h = h;
    // exp(-x) = 2^(-x log2 e): the factors in base 2, as square roots to scale the samples by.
    job.depthScale = std::min(std::sqrt(prm.depthFactor * kLog2e), kLargestScale);
    job.irScale = ir != nullptr ? std::min(std::sqrt(prm.irFactor * kLog2e), kLargestScale) : 0.0f;
    job.centre = prm.space[r * k + r];
    for (int j = 0; j < (k * k - 1) / 2; ++j) {
        const int dx = k == 3 ? kPairs<3>.dx[j] : kPairs<5>.dx[j];
        const int dy = k == 3 ? kPairs<3>.dy[j] : kPairs<5>.dy[j];
        const float logSpace = std::log2(prm.space[(dy + r) * k + dx + r]);
        job.logSpace[j] = logSpace > kLowestLogSpace ? logSpace : kLowestLogSpace; // NaN too
    }
    job.base = ws.floats.data();
    job.stride = strideOf(w);
    // The rows below row 0 that its window reaches, in the lanes every machine has: a row or two.
    enterRows<F4>(job, std::min(r, h));
    for (int y = 0; y < h; ++y) {
        bilateralRow(job, k, y);
    }
}

void reserveWorkspace(Workspace& ws, int w) {
    layoutSamples(ws, w);
    layoutFloats(ws, w);
}

void limitLanes(int bytes) {
#ifdef QVTOF_WIDE_LANES
    laneLimit.store(bytes, std::memory_order_relaxed);
#else
    (void)bytes;
#endif
}

} // namespace vsk::depthfilter
