#include "emulator/SyntheticScene.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/ImageLayout.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// x / 65535.0 for every 16-bit x, the uniforms of gauss(): the same quotients as dividing, without
// four divisions per noise sample.
const double* unitTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(0x10000);
        for (std::size_t x = 0; x < t.size(); ++x) {
            t[x] = static_cast<double>(x) / 65535.0;
        }
        return t;
    }();
    return table.data();
}

// Roughly normal noise of unit deviation from one hash: the sum of four 16-bit uniforms
// (`unit` is unitTable()).
double gauss(std::uint64_t h, const double* unit) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        sum += unit[(h >> (16 * i)) & 0xFFFFu];
    }
    return (sum - 2.0) * 1.7320508075688772;
}

double uniform(std::uint64_t h) {
    return static_cast<double>(h >> 11) / static_cast<double>(1ull << 53);
}

std::uint16_t clampSample(double v, double max) {
    // Rounds half away from zero, as lround does, without a library call per sample: the
    // truncation of c + 0.5 is floor(c + 0.5) for every c from 0.5 to 65535. Both terms are
    // multiples of c's ulp, so the sum is exact unless it reaches the next power of two; it then
    // lies less than 0.5 above that power of two (an integer), and rounding moves it by at most
    // c's ulp, never to the next integer. Below 0.5 the sum may round up to 1, hence the test.
    const double c = std::clamp(v, 0.0, max);
    return static_cast<std::uint16_t>(c < 0.5 ? 0u : static_cast<std::uint32_t>(c + 0.5));
}

// One frame's noise: the noise-free picture, where the samples go, and the frame's hash key.
struct Noise {
    const float* depth = nullptr;     // noise-free depth per pixel, millimetres along the axis
    const float* amplitude = nullptr; // noise-free amplitude per pixel
    const std::array<float, 2>* rays = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    double ambiguityMm = 0.0;
    std::uint64_t frameKey = 0;
    const double* unit = nullptr; // unitTable()
    std::uint16_t* depthOut = nullptr;
    std::uint16_t* irOut = nullptr;
    std::array<std::uint16_t*, IMG_RAW_G4 - IMG_RAW_G1 + 1> rawOut{};
    int rawGroups = 0;
};

// The samples of pixel p, in column `col` of its row, as the camera reports them.
__attribute__((always_inline)) inline void noisyPixel(const Noise& n, std::size_t p, std::size_t col, bool lastRow) {
    const std::uint64_t key = splitmix(n.frameKey ^ (p * 0xD1B54A32D192ED03ull));
    const double amp = n.amplitude[p];
    double z = n.depth[p];

    // Flying pixels: at a depth edge (to the right, else below) half of the pixels see both
    // surfaces and report a mix. The edge is tested first: it is rare, where the hash's bit is a
    // coin toss for the branch predictor. Only the depth and the raw samples carry the distance.
    if (n.depthOut != nullptr || n.rawGroups > 0) {
        const std::size_t right = p + 1;
        const std::size_t below = p + n.width;
        std::size_t other = p;
        if (col + 1 < n.width && std::fabs(n.depth[right] - z) > kEdgeMm && n.amplitude[right] >= kWeakSignal) {
            other = right;
        } else if (!lastRow && std::fabs(n.depth[below] - z) > kEdgeMm && n.amplitude[below] >= kWeakSignal) {
            other = below;
        }
        if (other != p && (key & 1u) != 0) {
            const double otherZ = n.depth[other];
            z += (otherZ - z) * (0.2 + 0.6 * uniform(splitmix(key)));
        }
    }

    if (n.depthOut != nullptr) {
        std::uint16_t depth;
        if (amp < kWeakSignal) {
            depth = DEPTH_WEAK;
        } else if (amp > IR_MAX) {
            depth = DEPTH_SATURATED;
        } else {
            const double depthNoise = (2.0 + 1500.0 / std::max(amp, 1.0)) * gauss(splitmix(key + 1), n.unit);
            depth = clampSample(z + depthNoise, 65534.0);
        }
        n.depthOut[p] = depth;
    }
    if (n.irOut != nullptr) {
        const double irNoise = (1.5 + 0.01 * amp) * gauss(splitmix(key + 2), n.unit);
        n.irOut[p] = clampSample(amp + irNoise, IR_MAX);
    }
    if (n.rawGroups > 0) {
        // Four (or three) samples of the returning wave at evenly spaced phase offsets.
        const double radial = z * std::sqrt(n.rays[p][0] * n.rays[p][0] + n.rays[p][1] * n.rays[p][1] + 1.0);
        const double phase = 2.0 * kPi * radial / n.ambiguityMm;
        const double offset = 600.0 + amp / 4.0;
        for (int g = 0; g < n.rawGroups; ++g) {
            const double wave = offset + amp / 2.0 * std::cos(phase + 2.0 * kPi * g / n.rawGroups);
            n.rawOut[static_cast<std::size_t>(g)][p] =
                clampSample(wave + 3.0 * gauss(splitmix(key + 3 + static_cast<std::uint64_t>(g)), n.unit), IR_MAX);
        }
    }
}

// noisyPixel of `count` pixels from pixel p in column `col` on; never built into the wide version.
__attribute__((noinline)) void noisyPixels(const Noise& n, std::size_t p, std::size_t col, std::size_t count,
                                           bool lastRow) {
    for (std::size_t i = 0; i < count; ++i) {
        noisyPixel(n, p + i, col + i, lastRow);
    }
}

void noisyRow(const Noise& n, std::size_t row) {
    noisyPixels(n, row * n.width, 0, n.width, row + 1 == n.height);
}

// Sanitized builds keep the plain version: their runtimes start after the CPU is probed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVTOF_SCENE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVTOF_SCENE_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(QVTOF_SCENE_SANITIZED)
// x86-64 machines with AVX-512 make the depth and IR noise of eight pixels at a time.
#define QVTOF_WIDE_NOISE 1

std::atomic<bool> plainNoise{false};

bool wideNoise() {
    if (plainNoise.load(std::memory_order_relaxed)) {
        return false;
    }
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512cd");
    }();
    return avx512;
}

typedef double F64x8 __attribute__((vector_size(64)));
typedef float F32x8 __attribute__((vector_size(32)));
typedef std::uint64_t U64x8 __attribute__((vector_size(64)));
typedef std::int64_t I64x8 __attribute__((vector_size(64)));
typedef std::int32_t I32x8 __attribute__((vector_size(32)));
typedef std::uint16_t U16x8 __attribute__((vector_size(16)));

#define QVTOF_SCENE_AVX512 __attribute__((target("arch=x86-64-v4")))
#define QVTOF_SCENE_AVX512_INLINE __attribute__((target("arch=x86-64-v4"), always_inline)) inline

// The lanes compute what noisyPixel computes, operation for operation: the basic operations,
// compares and conversions give every lane the value the scalar code gives its pixel. The one
// difference the target would allow, a product added without being rounded first (a fused
// multiply-add), is kept out by passing every product that is then added through `rounded`, and
// the pixels done one at a time are left to noisyPixels, built for the plain target.
QVTOF_SCENE_AVX512_INLINE F64x8 rounded(F64x8 v) {
    asm("" : "+v"(v));
    return v;
}

QVTOF_SCENE_AVX512_INLINE F64x8 load8(const float* at) {
    F32x8 v;
    std::memcpy(&v, at, sizeof(v));
    return __builtin_convertvector(v, F64x8);
}

QVTOF_SCENE_AVX512_INLINE U64x8 splitmix8(U64x8 x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// unit[x] of each lane's x.
QVTOF_SCENE_AVX512_INLINE F64x8 lookUp8(const double* unit, U64x8 x) {
    return reinterpret_cast<F64x8>(
        _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, reinterpret_cast<__m512i>(x), unit, sizeof(double)));
}

QVTOF_SCENE_AVX512_INLINE F64x8 gauss8(U64x8 h, const double* unit) {
    F64x8 sum = lookUp8(unit, h & 0xFFFFu);
    for (int i = 1; i < 4; ++i) {
        sum += lookUp8(unit, (h >> (16 * i)) & 0xFFFFu);
    }
    return (sum - 2.0) * 1.7320508075688772;
}

// clampSample of each lane.
QVTOF_SCENE_AVX512_INLINE I32x8 clampSample8(F64x8 v, double max) {
    const F64x8 zero = {};
    const F64x8 top = zero + max;
    const F64x8 c = v < zero ? zero : (top < v ? top : v);
    const I32x8 whole = __builtin_convertvector(c + 0.5, I32x8);
    const I32x8 low = __builtin_convertvector(c < 0.5, I32x8);
    return low ? I32x8{} : whole;
}

QVTOF_SCENE_AVX512_INLINE bool anyLane(I64x8 mask) {
    I64x8 folded = mask;
    for (int i = 1; i < 8; ++i) {
        folded[0] |= mask[i];
    }
    return folded[0] != 0;
}

QVTOF_SCENE_AVX512_INLINE void store8(std::uint16_t* at, I32x8 v) {
    const U16x8 narrow = __builtin_convertvector(v, U16x8);
    std::memcpy(at, &narrow, sizeof(narrow));
}

// noisyRow eight pixels at a time, without raw samples. A block with a pixel at a depth edge
// whose hash lets it fly goes one pixel at a time, as does the end of the row.
QVTOF_SCENE_AVX512 void noisyRowWide(const Noise& n, std::size_t row) {
    const std::size_t w = n.width;
    const bool lastRow = row + 1 == n.height;
    const std::size_t first = row * w;
    std::size_t col = 0;
    // Blocks whose every pixel has a right neighbour.
    for (; col + 8 < w; col += 8) {
        const std::size_t p = first + col;
        const U64x8 pixels = U64x8{0, 1, 2, 3, 4, 5, 6, 7} + p;
        const U64x8 key = splitmix8(n.frameKey ^ (pixels * 0xD1B54A32D192ED03ull));
        const F64x8 z = load8(n.depth + p);
        const F64x8 amp = load8(n.amplitude + p);
        if (n.depthOut != nullptr) {
            const F64x8 right = load8(n.depth + p + 1) - z;
            I64x8 edge = ((right > kEdgeMm) | (right < -kEdgeMm)) & (load8(n.amplitude + p + 1) >= kWeakSignal);
            if (!lastRow) {
                const F64x8 below = load8(n.depth + p + w) - z;
                edge |= ((below > kEdgeMm) | (below < -kEdgeMm)) & (load8(n.amplitude + p + w) >= kWeakSignal);
            }
            if (anyLane(edge & ((key & 1u) != 0))) {
                noisyPixels(n, p, col, 8, lastRow);
                continue;
            }
            const F64x8 one = F64x8{} + 1.0;
            const F64x8 depthNoise =
                rounded((2.0 + 1500.0 / (amp < one ? one : amp)) * gauss8(splitmix8(key + 1), n.unit));
            const I32x8 noisy = clampSample8(z + depthNoise, 65534.0);
            const I32x8 weak = __builtin_convertvector(amp < kWeakSignal, I32x8);
            const I32x8 saturated = __builtin_convertvector(amp > static_cast<double>(IR_MAX), I32x8);
            store8(n.depthOut + p, weak ? I32x8{} + DEPTH_WEAK : (saturated ? I32x8{} + DEPTH_SATURATED : noisy));
        }
        if (n.irOut != nullptr) {
            const F64x8 irNoise = rounded((1.5 + rounded(0.01 * amp)) * gauss8(splitmix8(key + 2), n.unit));
            store8(n.irOut + p, clampSample8(amp + irNoise, IR_MAX));
        }
    }
    noisyPixels(n, first + col, col, w - col, lastRow);
}
#endif

} // namespace

void usePlainNoise(bool plain) {
#ifdef QVTOF_WIDE_NOISE
    plainNoise.store(plain, std::memory_order_relaxed);
#else
    (void)plain;
#endif
}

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
    roomDepth_.resize(pixels);
    roomAmplitude_.resize(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        room_[p] = castRoom(p);
        // What castRay gives where the ball is not in the way.
        Hit still = room_[p];
        if (!std::isfinite(still.z)) {
            still = Hit{};
        }
        shade(p, still, roomDepth_[p], roomAmplitude_[p]);
    }
    depth_ = roomDepth_;
    amplitude_ = roomAmplitude_;
    constexpr float kHuge = std::numeric_limits<float>::max();
    columnX_.assign(config_.width, {kHuge, -kHuge});
    rowY_.assign(config_.height, {kHuge, -kHuge});
    for (std::size_t p = 0; p < pixels; ++p) {
        auto& x = columnX_[p % config_.width];
        auto& y = rowY_[p / config_.width];
        x = {std::min(x[0], rays_[p][0]), std::max(x[1], rays_[p][0])};
        y = {std::min(y[0], rays_[p][1]), std::max(y[1], rays_[p][1])};
    }
    unitTable(); // made here, so that render() allocates nothing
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

void SyntheticScene::shade(std::size_t pixel, const Hit& hit, float& depth, float& amplitude) const {
    const double dx = rays_[pixel][0];
    const double dy = rays_[pixel][1];
    const double radialM = hit.z * std::sqrt(dx * dx + dy * dy + 1.0) / 1000.0;
    depth = static_cast<float>(hit.z);
    amplitude =
        radialM > 0.0 ? static_cast<float>(kAmplitudeAt1m * hit.reflect * hit.incidence / (radialM * radialM)) : 0.0f;
}

void SyntheticScene::castBall(double ball) {
    // Back to the still room where the last frame had the ball.
    const std::size_t w = config_.width;
    for (std::size_t row = ballRect_.row0; row < ballRect_.row1; ++row) {
        const std::size_t p0 = row * w + ballRect_.col0;
        const std::size_t p1 = row * w + ballRect_.col1;
        std::copy(roomDepth_.begin() + p0, roomDepth_.begin() + p1, depth_.begin() + p0);
        std::copy(roomAmplitude_.begin() + p0, roomAmplitude_.begin() + p1, amplitude_.begin() + p0);
    }

    // A ray (x, y, 1) that meets the ball meets it at a distance t from kBallZ - R to kBallZ + R
    // along the axis, at a point within R of the centre: its x and y lie between the ball's
    // extremes divided by those distances. A millimetre more than the radius covers the rays that
    // only rounding brings to the ball. Only the rows and columns with such rays are cast.
    const double r = kBallR + 1.0;
    const double zNear = kBallZ - r;
    const double zFar = kBallZ + r;
    const double xLo = std::min((ball - r) / zNear, (ball - r) / zFar);
    const double xHi = std::max((ball + r) / zNear, (ball + r) / zFar);
    const double yLo = std::min((kBallY - r) / zNear, (kBallY - r) / zFar);
    const double yHi = std::max((kBallY + r) / zNear, (kBallY + r) / zFar);
    Rect rect;
    rect.col0 = w;
    for (std::size_t col = 0; col < w; ++col) {
        if (columnX_[col][1] >= xLo && columnX_[col][0] <= xHi) {
            rect.col0 = std::min(rect.col0, col);
            rect.col1 = col + 1;
        }
    }
    rect.row0 = config_.height;
    for (std::size_t row = 0; row < config_.height; ++row) {
        if (rowY_[row][1] >= yLo && rowY_[row][0] <= yHi) {
            rect.row0 = std::min(rect.row0, row);
            rect.row1 = row + 1;
        }
    }
    if (rect.col0 >= rect.col1 || rect.row0 >= rect.row1) {
        ballRect_ = Rect{};
        return;
    }
    ballRect_ = rect;

    // The ball's quadratic as castRay sets it up. Where its discriminant is clearly negative the
    // ray misses the ball and sees the still room; near and inside the ball's outline castRay
    // decides, so that rounding never picks another surface than castRay would.
    const double c[3] = {ball, kBallY, kBallZ};
    const double cq = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - kBallR * kBallR;
    for (std::size_t row = rect.row0; row < rect.row1; ++row) {
        for (std::size_t p = row * w + rect.col0; p < row * w + rect.col1; ++p) {
            const double dx = rays_[p][0];
            const double dy = rays_[p][1];
            const double a = dx * dx + dy * dy + 1.0;
            const double bq = -2.0 * (dx * c[0] + dy * c[1] + c[2]);
            if (bq * bq - 4.0 * a * cq >= -1e-6 * (bq * bq)) {
                shade(p, castRay(p, ball), depth_[p], amplitude_[p]);
            }
        }
    }
}

void SyntheticScene::render(std::uint32_t index, const ImageFormats& formats, Frame& frame) {
    const std::size_t pixels = rays_.size();
    const std::uint64_t frameKey = splitmix(config_.seed * 0x100000001B3ull + index);
    castBall(ballX(index));

    const auto used = [&](std::size_t k) {
        return formats[k].size != 0 && frame.images[k].data.size() >= pixels && formats[k].pixels == pixels;
    };
    Noise noise;
    noise.depth = depth_.data();
    noise.amplitude = amplitude_.data();
    noise.rays = rays_.data();
    noise.width = config_.width;
    noise.height = config_.height;
    noise.ambiguityMm = config_.ambiguityMm;
    noise.frameKey = frameKey;
    noise.unit = unitTable();
    noise.depthOut = used(IMG_DEPTH) ? frame.images[IMG_DEPTH].data.data() : nullptr;
    noise.irOut = used(IMG_IR) ? frame.images[IMG_IR].data.data() : nullptr;
    for (std::size_t k = IMG_RAW_G1; k <= IMG_RAW_G4; ++k) {
        if (used(k)) {
            noise.rawOut[static_cast<std::size_t>(noise.rawGroups++)] = frame.images[k].data.data();
        }
    }
#ifdef QVTOF_WIDE_NOISE
    if (noise.rawGroups == 0 && wideNoise()) {
        for (std::size_t row = 0; row < noise.height; ++row) {
            noisyRowWide(noise, row);
        }
    } else
#endif
    {
        for (std::size_t row = 0; row < noise.height; ++row) {
            noisyRow(noise, row);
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
