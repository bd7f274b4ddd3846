#include "DepthFilters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

void median(const std::uint16_t* in, std::uint16_t* out, int w, int h, int k) {
    const int r = k / 2;
    std::uint16_t window[25];
    for (int y = 0; y < h; ++y) {
        const int y0 = std::max(0, y - r);
        const int y1 = std::min(h - 1, y + r);
        for (int x = 0; x < w; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            if (!validDepth(in[p])) {
                out[p] = in[p];
                continue;
            }
            const int x0 = std::max(0, x - r);
            const int x1 = std::min(w - 1, x + r);
            int n = 0;
            for (int yy = y0; yy <= y1; ++yy) {
                const std::uint16_t* line = in + static_cast<std::size_t>(yy) * w;
                for (int xx = x0; xx <= x1; ++xx) {
                    const std::uint16_t d = line[xx];
                    if (validDepth(d)) {
                        window[n++] = d;
                    }
                }
            }
            insertionSort(window, n);
            out[p] = window[(n - 1) / 2];
        }
    }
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
