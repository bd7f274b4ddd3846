#include "emulator/SyntheticScene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/ImageLayout.h"

namespace vsk::emu {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Time stamp of frame 0 of every synthetic stream: 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kEpochSec = 1767225600;

// Amplitude of a white wall face-on at one metre, and the signal below which the camera reports
// no distance.
constexpr double kAmplitudeAt1m = 3000.0;
constexpr double kWeakSignal = 25.0;
// Neighbours further apart than this along the axis make an edge that grows flying pixels.
constexpr double kEdgeMm = 150.0;

// Room geometry, millimetres, camera frame: x right, y down, z along the optical axis.
constexpr double kFloorY = 900.0;
constexpr double kWallZ = 4000.0;
struct Box {
    double x0, x1, y0, y1, z0, z1;
    double reflect;
};
constexpr Box kBoxes[] = {
    {-1100.0, -500.0, 400.0, kFloorY, 2000.0, 2600.0, 0.35},
    {500.0, 1000.0, 0.0, kFloorY, 2600.0, 3100.0, 0.85},
};
// A retro-reflective patch on the front of the second box: it saturates the sensor.
constexpr double kPatchX0 = 650.0, kPatchX1 = 850.0, kPatchY0 = 200.0, kPatchY1 = 400.0, kPatchReflect = 12.0;
// A dark window in the wall: too little signal comes back.
constexpr double kWindowX0 = -1700.0, kWindowX1 = -700.0, kWindowY0 = -900.0, kWindowY1 = 0.0;
// The ball: radius, height of its centre, distance, swing amplitude and period.
constexpr double kBallR = 250.0, kBallY = 500.0, kBallZ = 1600.0, kBallSwing = 900.0, kBallPeriodSec = 4.0;

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Roughly normal noise of unit deviation from one hash: the sum of four 16-bit uniforms.
double gauss(std::uint64_t h) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        sum += static_cast<double>((h >> (16 * i)) & 0xFFFFu) / 65535.0;
    }
    return (sum - 2.0) * 1.7320508075688772;
}

double uniform(std::uint64_t h) {
    return static_cast<double>(h >> 11) / static_cast<double>(1ull << 53);
}

std::uint16_t clampSample(double v, double max) {
    // Rounds half away from zero, as lround does, without a library call per sample: for a value
    // in 0..65535 the truncation is the floor and the remainder is exact.
    const double c = std::clamp(v, 0.0, max);
    const auto whole = static_cast<std::uint32_t>(c);
    return static_cast<std::uint16_t>(whole + (c - static_cast<double>(whole) >= 0.5 ? 1u : 0u));
}

} // namespace

std::uint64_t toFixed64(double value) {
    const bool negative = value < 0.0;
    double mag = std::fabs(value);
    mag = std::min(mag, 65535.0 + (1.0 - std::ldexp(1.0, -47)));
    std::uint64_t integer = static_cast<std::uint64_t>(mag);
    std::uint64_t fraction =
        static_cast<std::uint64_t>(std::llround(std::ldexp(mag - static_cast<double>(integer), 47)));
    if (fraction >> 47) { // rounded up to the next integer
        fraction = 0;
        ++integer;
    }
    return (negative ? (1ull << 63) : 0ull) | (integer << 47) | fraction;
}

std::uint32_t toFixed32(double value) {
    const double scaled = std::ldexp(std::max(0.0, value), 20);
    return scaled >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::llround(scaled));
}

SyntheticScene::SyntheticScene(const SceneConfig& config) : config_(config) {
    const std::size_t pixels = static_cast<std::size_t>(config_.width) * config_.height;
    rays_.resize(pixels);
    depth_.resize(pixels);
    amplitude_.resize(pixels);
    const double cx = config_.sensW / 2.0;
    const double cy = config_.sensH / 2.0;
    const auto& [k1, k2, p1, p2, k3] = config_.distortion;
    for (std::uint16_t row = 0; row < config_.height; ++row) {
        for (std::uint16_t col = 0; col < config_.width; ++col) {
            // Centre of the sensor pixels this delivered pixel was thinned from.
            const double u = config_.cropX + col * config_.thinW + (config_.thinW - 1) / 2.0;
            const double v = config_.cropY + row * config_.thinH + (config_.thinH - 1) / 2.0;
            const double xd = (u - cx) / config_.focal;
            const double yd = (v - cy) / config_.focal;
            // The lens bends the ray from (x, y) to (xd, yd); find (x, y) by fixed-point iteration.
            double x = xd;
            double y = yd;
            for (int i = 0; i < 20; ++i) {
                const double r2 = x * x + y * y;
                const double radial = 1.0 + ((k3 * r2 + k2) * r2 + k1) * r2;
                const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
                const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
                x = (xd - dx) / radial;
                y = (yd - dy) / radial;
            }
            rays_[static_cast<std::size_t>(row) * config_.width + col] = {static_cast<float>(x), static_cast<float>(y)};
        }
    }
    room_.resize(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        room_[p] = castRoom(p);
    }
}

LensInfo SyntheticScene::lensInfo() const {
    LensInfo lens;
    lens.sens_w = config_.sensW;
    lens.sens_h = config_.sensH;
    lens.focal_len = toFixed32(config_.focal);
    lens.thin_w = config_.thinW;
    lens.thin_h = config_.thinH;
    lens.crop_x = config_.cropX;
    lens.crop_y = config_.cropY;
    lens.cam_dist = false;
    const double values[LENS_DIST_NUM] = {config_.focal,         config_.focal,         config_.sensW / 2.0,
                                          config_.sensH / 2.0,   config_.distortion[0], config_.distortion[1],
                                          config_.distortion[2], config_.distortion[3], config_.distortion[4]};
    for (std::size_t i = 0; i < LENS_DIST_NUM; ++i) {
        lens.dist[i] = toFixed64(values[i]);
    }
    lens.lens_calib = 1;
    return lens;
}

CamFov SyntheticScene::fov() const {
    const auto angle = [this](double half) {
        return static_cast<std::uint16_t>(std::lround(2.0 * std::atan(half / config_.focal) * 180.0 / kPi * 100.0));
    };
    return {angle(config_.sensW / 2.0), angle(config_.sensH / 2.0)};
}

DeviceInfo SyntheticScene::deviceInfo() const {
    DeviceInfo d;
    d.hw_kind = 0x0101;
    d.serial_no = 0x00100000u | static_cast<std::uint32_t>(config_.seed & 0xFFFFFu);
    d.map_ver = {1, 0, 0};
    d.firm_ver = {3, 1, 0};
    d.adjust_no = 1;
    d.ld_wave = 940;
    d.ld_enable = 0x0F;
    d.correct_calib = 1;
    return d;
}

ModeInfo SyntheticScene::modeInfo(std::uint8_t id, ImgOutKind kind) const {
    ModeInfo m;
    m.id = id;
    char text[96];
    std::snprintf(text, sizeof(text), "Synthetic %ux%u %u.%02ufps", static_cast<unsigned>(config_.width),
                  static_cast<unsigned>(config_.height), config_.fps / 100u, config_.fps % 100u);
    m.description = text;
    m.out_kinds = {kind};
    m.range = {100, static_cast<std::uint16_t>(std::min(config_.ambiguityMm, 65535.0))};
    m.fps = config_.fps;
    m.thin_w = config_.thinW;
    m.thin_h = config_.thinH;
    m.crop_x = config_.cropX;
    m.crop_y = config_.cropY;
    m.lt_adjustable = true;
    m.range_calib = 1;
    return m;
}

ImageFormats SyntheticScene::formats(ImgOutKind kind) const {
    return formatsFor(kind, config_.width, config_.height, config_.rawGroups);
}

double SyntheticScene::ballX(std::uint32_t index) const {
    const double seconds = static_cast<double>(index) * 100.0 / std::max<std::uint16_t>(config_.fps, 1);
    return kBallSwing * std::sin(2.0 * kPi * seconds / kBallPeriodSec);
}

SyntheticScene::Hit SyntheticScene::castRoom(std::size_t pixel) const {
    const double dx = rays_[pixel][0];
    const double dy = rays_[pixel][1];
    const double len = std::sqrt(dx * dx + dy * dy + 1.0);
    // Points on the ray are t * (dx, dy, 1): t is the distance along the optical axis.
    Hit best;
    best.z = std::numeric_limits<double>::infinity();
    const auto consider = [&](double t, double reflect, double normalDot) {
        if (t > 1.0 && t < best.z) {
            best = {t, reflect, std::fabs(normalDot) / len};
        }
    };

    // Back wall, with its window.
    {
        const double x = kWallZ * dx;
        const double y = kWallZ * dy;
        const bool window = x > kWindowX0 && x < kWindowX1 && y > kWindowY0 && y < kWindowY1;
        consider(kWallZ, window ? 0.004 : 0.75, 1.0);
    }
    if (dy > 0.0) {
        consider(kFloorY / dy, 0.45, dy);
    }
    for (const Box& b : kBoxes) {
        // Slab test; the face entered last is the one hit.
        double tNear = 0.0;
        double tFar = std::numeric_limits<double>::infinity();
        int axis = 2;
        const double origin[3] = {0.0, 0.0, 0.0};
        const double dir[3] = {dx, dy, 1.0};
        const double lo[3] = {b.x0, b.y0, b.z0};
        const double hi[3] = {b.x1, b.y1, b.z1};
        bool miss = false;
        for (int a = 0; a < 3 && !miss; ++a) {
            if (std::fabs(dir[a]) < 1e-12) {
                miss = origin[a] < lo[a] || origin[a] > hi[a];
                continue;
            }
            double t0 = (lo[a] - origin[a]) / dir[a];
            double t1 = (hi[a] - origin[a]) / dir[a];
            if (t0 > t1) {
                std::swap(t0, t1);
            }
            if (t0 > tNear) {
                tNear = t0;
                axis = a;
            }
            tFar = std::min(tFar, t1);
            miss = tNear > tFar;
        }
        if (miss) {
            continue;
        }
        double reflect = b.reflect;
        if (&b == &kBoxes[1] && axis == 2) {
            const double x = tNear * dx;
            const double y = tNear * dy;
            if (x > kPatchX0 && x < kPatchX1 && y > kPatchY0 && y < kPatchY1) {
                reflect = kPatchReflect;
            }
        }
        consider(tNear, reflect, dir[axis]);
    }
    return best;
}

SyntheticScene::Hit SyntheticScene::castRay(std::size_t pixel, double ball) const {
    const double dx = rays_[pixel][0];
    const double dy = rays_[pixel][1];
    const double len = std::sqrt(dx * dx + dy * dy + 1.0);
    Hit best = room_[pixel];
    const auto consider = [&](double t, double reflect, double normalDot) {
        if (t > 1.0 && t < best.z) {
            best = {t, reflect, std::fabs(normalDot) / len};
        }
    };
    // The ball, the one thing that moves.
    {
        const double c[3] = {ball, kBallY, kBallZ};
        const double a = dx * dx + dy * dy + 1.0;
        const double bq = -2.0 * (dx * c[0] + dy * c[1] + c[2]);
        const double cq = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - kBallR * kBallR;
        const double disc = bq * bq - 4.0 * a * cq;
        if (disc >= 0.0) {
            const double t = (-bq - std::sqrt(disc)) / (2.0 * a);
            const double n[3] = {t * dx - c[0], t * dy - c[1], t - c[2]};
            const double dot = (n[0] * dx + n[1] * dy + n[2]) / kBallR;
            consider(t, 0.6, dot);
        }
    }
    if (!std::isfinite(best.z)) {
        best = Hit{};
    }
    return best;
}

double SyntheticScene::trueDepth(std::uint32_t index, std::uint16_t col, std::uint16_t row) const {
    if (col >= config_.width || row >= config_.height) {
        return 0.0;
    }
    return castRay(static_cast<std::size_t>(row) * config_.width + col, ballX(index)).z;
}

void SyntheticScene::render(std::uint32_t index, const ImageFormats& formats, Frame& frame) {
    const std::size_t pixels = rays_.size();
    const double ball = ballX(index);
    const std::uint64_t frameKey = splitmix(config_.seed * 0x100000001B3ull + index);

    for (std::size_t p = 0; p < pixels; ++p) {
        const Hit hit = castRay(p, ball);
        const double dx = rays_[p][0];
        const double dy = rays_[p][1];
        const double radialM = hit.z * std::sqrt(dx * dx + dy * dy + 1.0) / 1000.0;
        depth_[p] = static_cast<float>(hit.z);
        amplitude_[p] = radialM > 0.0
                            ? static_cast<float>(kAmplitudeAt1m * hit.reflect * hit.incidence / (radialM * radialM))
                            : 0.0f;
    }

    const auto used = [&](std::size_t k) {
        return formats[k].size != 0 && frame.images[k].data.size() >= pixels && formats[k].pixels == pixels;
    };
    int rawGroups = 0;
    for (std::size_t k = IMG_RAW_G1; k <= IMG_RAW_G4; ++k) {
        rawGroups += used(k) ? 1 : 0;
    }
    std::uint16_t* depthOut = used(IMG_DEPTH) ? frame.images[IMG_DEPTH].data.data() : nullptr;
    std::uint16_t* irOut = used(IMG_IR) ? frame.images[IMG_IR].data.data() : nullptr;

    const std::size_t w = config_.width;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint64_t h = splitmix(frameKey ^ (p * 0xD1B54A32D192ED03ull));
        const double amp = amplitude_[p];
        double z = depth_[p];

        // Flying pixels: at a depth edge the pixel sees both surfaces and reports a mix.
        const std::size_t col = p % w;
        const std::size_t right = col + 1 < w ? p + 1 : p;
        const std::size_t below = p + w < pixels ? p + w : p;
        for (std::size_t n : {right, below}) {
            const double other = depth_[n];
            if (n != p && std::fabs(other - z) > kEdgeMm && amplitude_[n] >= kWeakSignal && (h & 1u) != 0) {
                z += (other - z) * (0.2 + 0.6 * uniform(splitmix(h)));
                break;
            }
        }

        const double depthNoise = (2.0 + 1500.0 / std::max(amp, 1.0)) * gauss(splitmix(h + 1));
        const double irNoise = (1.5 + 0.01 * amp) * gauss(splitmix(h + 2));
        std::uint16_t depth;
        if (amp < kWeakSignal) {
            depth = DEPTH_WEAK;
        } else if (amp > IR_MAX) {
            depth = DEPTH_SATURATED;
        } else {
            depth = clampSample(z + depthNoise, 65534.0);
        }
        if (depthOut != nullptr) {
            depthOut[p] = depth;
        }
        if (irOut != nullptr) {
            irOut[p] = clampSample(amp + irNoise, IR_MAX);
        }
        if (rawGroups > 0) {
            // Four (or three) samples of the returning wave at evenly spaced phase offsets.
            const double radial = z * std::sqrt(rays_[p][0] * rays_[p][0] + rays_[p][1] * rays_[p][1] + 1.0);
            const double phase = 2.0 * kPi * radial / config_.ambiguityMm;
            const double offset = 600.0 + amp / 4.0;
            int g = 0;
            for (std::size_t k = IMG_RAW_G1; k <= IMG_RAW_G4; ++k) {
                if (!used(k)) {
                    continue;
                }
                const double wave = offset + amp / 2.0 * std::cos(phase + 2.0 * kPi * g / rawGroups);
                frame.images[k].data[p] = clampSample(wave + 3.0 * gauss(splitmix(h + 3 + g)), IR_MAX);
                ++g;
            }
        }
    }

    FrameInfo info;
    info.number = index;
    const std::int64_t ns =
        static_cast<std::int64_t>(index) * 100 * 1000000000ll / std::max<std::uint16_t>(config_.fps, 1);
    info.time.tv_sec = static_cast<time_t>(kEpochSec + ns / 1000000000ll);
    info.time.tv_nsec = static_cast<long>(ns % 1000000000ll);
    info.temperature = static_cast<std::uint16_t>(0x0300 + (index / 64) % 16);
    info.light_cnt = config_.lightTimes;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (used(k)) {
            frame.images[k].info = info;
        }
    }
}

} // namespace vsk::emu
