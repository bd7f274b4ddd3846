#include "DepthFilters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

} // namespace

namespace {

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
        if (end - r < kLanes) {
            for (int x = r; x < end; ++x) {
                const std::size_t p = static_cast<std::size_t>(y) * w + x;
                out[p] = validDepth(in[p]) ? medianAt(in, w, h, x, y, r) : in[p];
            }
            continue;
        }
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
    const auto one = [&](int x, int y) {
        const std::size_t p = static_cast<std::size_t>(y) * w + x;
        out[p] = validDepth(in[p]) ? medianAt(in, w, h, x, y, r) : in[p];
    };
    if (w <= 2 * r || h <= 2 * r) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                one(x, y);
            }
        }
        return;
    }
    // The border, where windows are cut, one pixel at a time; the interior in lanes.
    for (int y = 0; y < h; ++y) {
        const bool borderRow = y < r || y >= h - r;
        for (int x = 0; x < w; ++x) {
            if (borderRow || x < r || x >= w - r) {
                one(x, y);
            } else {
                x = w - r - 1; // the interior is the lanes' work
            }
        }
    }
    medianInterior(in, out, w, h, k);
}

void bilateral(const std::uint16_t* in, const std::uint16_t* ir, std::uint16_t* out, int w, int h, int k,
               const float* space, const float* depth, std::size_t depthCount, const float* irWeights,
               std::size_t irCount) {
    const int r = k / 2;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            const std::uint16_t c = in[p];
            if (!validDepth(c)) {
                out[p] = c;
                continue;
            }
            const int irCentre = ir != nullptr ? ir[p] : 0;
            float weights = 0.0f;
            float sum = 0.0f;
            for (int dy = -r; dy <= r; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= h) {
                    continue;
                }
                const std::size_t line = static_cast<std::size_t>(yy) * w;
                const float* spaceRow = space + (dy + r) * k + r;
                for (int dx = -r; dx <= r; ++dx) {
                    const int xx = x + dx;
                    if (xx < 0 || xx >= w) {
                        continue;
                    }
                    const std::uint16_t d = in[line + xx];
                    if (!validDepth(d)) {
                        continue;
                    }
                    const std::size_t dd = static_cast<std::size_t>(std::abs(static_cast<int>(d) - c));
                    if (dd >= depthCount) {
                        continue;
                    }
                    float weight = spaceRow[dx] * depth[dd];
                    if (ir != nullptr) {
                        const std::size_t di =
                            static_cast<std::size_t>(std::abs(static_cast<int>(ir[line + xx]) - irCentre));
                        if (di >= irCount) {
                            continue;
                        }
                        weight *= irWeights[di];
                    }
                    weights += weight;
                    sum += weight * static_cast<float>(d);
                }
            }
            // The centre always weighs 1, and an average of valid samples stays among them.
            const long v = std::lround(sum / weights);
            out[p] = static_cast<std::uint16_t>(std::clamp(v, 1L, 65534L));
        }
    }
}

void flyingPixels(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k, std::uint16_t threshold,
                  bool logEval, bool cross) {
    const int r = k / 2;
    // The neighbours looked at, and how many of them must support a sample.
    int offsets[24][2];
    int count = 0;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            if ((dx == 0 && dy == 0) || (cross && dx != 0 && dy != 0)) {
                continue;
            }
            offsets[count][0] = dx;
            offsets[count][1] = dy;
            ++count;
        }
    }
    const int needed = cross ? (k == 3 ? 1 : 2) : (k == 3 ? 2 : 3);
    // The lines through the sample along which it may lie between two surfaces: four pairs of
    // neighbours, cheap enough for the fast form too.
    static constexpr int kLines[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    const int lines = 4;
    const double ratio = 1.0 + threshold / 1000.0;
    const auto sample = [&](int x, int y) -> std::uint16_t {
        return x < 0 || x >= w || y < 0 || y >= h ? 0 : in[static_cast<std::size_t>(y) * w + x];
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            const std::uint16_t c = in[p];
            out[p] = c;
            if (!validDepth(c)) {
                continue;
            }
            // Within [lo, hi] a neighbour is on the sample's surface: a band of +-threshold
            // millimetres, or with logEval of the ratio 1 + threshold / 1000 either way.
            const double lo = logEval ? c / ratio : static_cast<double>(c) - threshold;
            const double hi = logEval ? c * ratio : static_cast<double>(c) + threshold;
            const auto below = [&](std::uint16_t d) { return validDepth(d) && d < lo; };
            const auto above = [&](std::uint16_t d) { return validDepth(d) && d > hi; };
            // Between a nearer and a farther surface on the two sides of some line through it.
            bool between = false;
            for (int l = 0; l < lines && !between; ++l) {
                for (int step = 1; step <= r && !between; ++step) {
                    const std::uint16_t a = sample(x - step * kLines[l][0], y - step * kLines[l][1]);
                    const std::uint16_t b = sample(x + step * kLines[l][0], y + step * kLines[l][1]);
                    between = (below(a) && above(b)) || (above(a) && below(b));
                }
            }
            // Or standing alone, too few neighbours on its surface.
            int valid = 0;
            int support = 0;
            for (int i = 0; i < count && !between; ++i) {
                const std::uint16_t d = sample(x + offsets[i][0], y + offsets[i][1]);
                if (validDepth(d)) {
                    ++valid;
                    support += d >= lo && d <= hi ? 1 : 0;
                }
            }
            if (between || (valid >= needed && support < needed)) {
                out[p] = 0xFFFF;
            }
        }
    }
}

} // namespace vsk::depthfilter
