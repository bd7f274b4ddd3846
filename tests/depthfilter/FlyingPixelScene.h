// Depth images with known truth for the flying-pixel filter, shared by its tests and its benchmark.
//
// A wall with objects in front of it: boxes, discs and slanted bands, each surface at one depth
// with noise of its own (a fraction of the depth, 0.16 % to 0.8 %). A pixel whose footprint
// straddles an edge sees the surfaces it covers in proportion (4 x 4 points per pixel), as a
// time-of-flight pixel mixes their returns. Its sample is a flying pixel when the mix lies in the
// middle three fifths between the nearest and the farthest surface it sees; a mix nearer either
// end is neither flying nor surface (a filter may keep or remove it). Every other sample is a
// surface sample. The images are the same on every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vsk::test {

struct FlyingPixelScene {
    enum Kind : std::uint8_t { SURFACE, FLYING, MIXED };
    int w = 0;
    int h = 0;
    std::vector<std::uint16_t> depth;
    std::vector<Kind> kind;
};

namespace flyingscene {

// A surface in front of the wall: a box (x0, y0) to (x1, y1), a disc of centre (x0, y0) and
// radius x1, or a band from x0 to x1 at row 0 that moves by `slope` pixels per row, from row y0
// down.
struct Surface {
    enum Shape { BOX, DISC, BAND } shape;
    double x0, y0, x1, y1, slope;
    double depth;
    double noise; // standard deviation, as a fraction of the depth
    bool covers(double x, double y) const {
        switch (shape) {
        case BOX:
            return x >= x0 && x < x1 && y >= y0 && y < y1;
        case DISC:
            return (x - x0) * (x - x0) + (y - y0) * (y - y0) < x1 * x1;
        case BAND:
            return y >= y0 && x - slope * y >= x0 && x - slope * y < x1;
        }
        return false;
    }
};

inline FlyingPixelScene build(std::uint32_t seed, double wall, double wallNoise, const std::vector<Surface>& surfaces) {
    FlyingPixelScene s;
    s.w = 200;
    s.h = 150;
    s.depth.resize(static_cast<std::size_t>(s.w) * s.h);
    s.kind.resize(s.depth.size());
    std::mt19937 rng(seed);
    const auto uniform = [&] { return static_cast<double>(rng() >> 8) / 16777216.0; };
    // Roughly normal, of unit deviation: the sum of four uniforms.
    const auto gauss = [&] { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772; };
    constexpr int points = 4;
    for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x) {
            double sum = 0.0, nearest = 1e9, farthest = 0.0, noise = 0.0;
            for (int py = 0; py < points; ++py) {
                for (int px = 0; px < points; ++px) {
                    const double sx = x + (px + 0.5) / points;
                    const double sy = y + (py + 0.5) / points;
                    double z = wall, n = wallNoise;
                    for (const Surface& f : surfaces) {
                        if (f.depth < z && f.covers(sx, sy)) {
                            z = f.depth;
                            n = f.noise;
                        }
                    }
                    sum += z;
                    nearest = std::min(nearest, z);
                    farthest = std::max(farthest, z);
                    noise += n;
                }
            }
            const double mix = sum / (points * points);
            const std::size_t p = static_cast<std::size_t>(y) * s.w + x;
            s.kind[p] = FlyingPixelScene::SURFACE;
            if (farthest > nearest) {
                const double at = (mix - nearest) / (farthest - nearest);
                s.kind[p] = at >= 0.2 && at <= 0.8 ? FlyingPixelScene::FLYING : FlyingPixelScene::MIXED;
            }
            const double d = mix * (1.0 + noise / (points * points) * gauss());
            s.depth[p] = static_cast<std::uint16_t>(std::lround(d));
        }
    }
    return s;
}

} // namespace flyingscene

// Three scenes: depths from 0.7 m to 4.5 m, jumps from a quarter of the depth to four times it.
inline std::vector<FlyingPixelScene> flyingPixelScenes() {
    using flyingscene::Surface;
    return {
        flyingscene::build(1, 3000.0, 0.004,
                           {{Surface::BOX, 10.3, 12.6, 70.2, 80.4, 0.0, 1000.0, 0.0024},
                            {Surface::DISC, 115.2, 50.7, 30.0, 0.0, 0.0, 1800.0, 0.0032},
                            {Surface::BAND, 160.4, 6.5, 172.1, 0.0, 0.25, 2200.0, 0.004},
                            {Surface::BOX, 20.6, 95.3, 130.5, 140.8, 0.0, 2400.0, 0.004}}),
        flyingscene::build(2, 4500.0, 0.008,
                           {{Surface::BOX, 10.3, 10.6, 70.2, 80.4, 0.0, 2500.0, 0.0064},
                            {Surface::DISC, 120.4, 60.1, 30.0, 0.0, 0.0, 1500.0, 0.004},
                            {Surface::BOX, 20.5, 100.2, 190.7, 140.5, 0.0, 3500.0, 0.008},
                            {Surface::BAND, 165.0, 5.0, 180.0, 0.0, -0.3, 3000.0, 0.0064}}),
        flyingscene::build(3, 2000.0, 0.0032,
                           {{Surface::BOX, 30.3, 20.6, 110.2, 70.4, 0.0, 700.0, 0.0016},
                            {Surface::DISC, 155.5, 45.5, 30.0, 0.0, 0.0, 1300.0, 0.0024},
                            {Surface::BOX, 5.5, 90.2, 100.7, 145.5, 0.0, 1600.0, 0.0032},
                            {Surface::DISC, 145.1, 113.3, 25.0, 0.0, 0.0, 1100.0, 0.0024}}),
    };
}

// What a filter did to a scene: its flying samples and those it removed (made 0xFFFF), its surface
// samples and those it removed.
struct FlyingPixelScore {
    std::size_t flying = 0;
    std::size_t removed = 0;
    std::size_t surface = 0;
    std::size_t lost = 0;
    FlyingPixelScore& operator+=(const FlyingPixelScore& o) {
        flying += o.flying;
        removed += o.removed;
        surface += o.surface;
        lost += o.lost;
        return *this;
    }
};

inline FlyingPixelScore score(const FlyingPixelScene& scene, const std::vector<std::uint16_t>& filtered) {
    FlyingPixelScore s;
    for (std::size_t p = 0; p < scene.depth.size(); ++p) {
        const bool gone = filtered[p] == 0xFFFF;
        if (scene.kind[p] == FlyingPixelScene::FLYING) {
            ++s.flying;
            s.removed += gone ? 1 : 0;
        } else if (scene.kind[p] == FlyingPixelScene::SURFACE) {
            ++s.surface;
            s.lost += gone ? 1 : 0;
        }
    }
    return s;
}

} // namespace vsk::test
