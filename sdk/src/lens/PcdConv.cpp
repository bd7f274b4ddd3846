/*
 * Turns depth images into 3D points, in camera axes or rotated and shifted into world axes. The
 * lens gives one factor per sensor column and one per row, so x and y each cost one multiplication
 * by the depth; the format decides where a cropped image looks the factors up. The public calls
 * check their buffers and choose a variant of convert, which takes camera points eight at a time
 * where it can and world points singly. Lens and format must be set before converting.
 */
#include "lens/PcdConv.h"

#include <cmath>
#include <cstring>

#include "core/ErrLog.h"
#include "lens/DistCrct.h"

namespace vsk {

// The top 12 bits are the whole part and the low 20 the fraction, without a sign: 0x380000 is 3
// plus bit 19, which gives 3.5.
float PcdConv::convFixed32Float(std::uint32_t value) {
    float sum = static_cast<float>(value >> 20);
    for (int bit = 0; bit < 20; ++bit) {
        if ((value >> bit) & 1u) {
            sum += std::ldexp(1.0f, bit - 20);
        }
    }
    return sum;
}

// The members come first because createCoef and judgeRoi read them. The focal length must not be
// zero, as the factors are divided by it; LensConv refuses such a lens.
void PcdConv::setLensPrm(const LensInfo& lens) {
    f_ = convFixed32Float(lens.focal_len);
    cx_ = DistCrct::convFixed64Float(lens.dist[2]);
    cy_ = DistCrct::convFixed64Float(lens.dist[3]);
    cropX_ = lens.crop_x;
    cropY_ = lens.crop_y;
    sensW_ = lens.sens_w;
    sensH_ = lens.sens_h;
    createCoef();
    judgeRoi();
}

void PcdConv::createCoef() {
    // x's coefficient depends on the column alone and y's on the row alone: one line of each.
    coefX_.resize(sensW_);
    coefY_.resize(sensH_);
    for (std::uint16_t u = 0; u < sensW_; ++u) {
        // With f_ = 500 and cx_ = 320, column 420 gets 0.2, so a depth of 1000 gives x = 200.
        coefX_[u] = (static_cast<float>(u) - cx_) / f_;
    }
    for (std::uint16_t v = 0; v < sensH_; ++v) {
        // Subtracted the other way round than x: rows count downwards while y grows upwards, so
        // rows above the centre get positive factors.
        coefY_[v] = (cy_ - static_cast<float>(v)) / f_;
    }
}

void PcdConv::judgeRoi() {
    cropped_ = format_.width != sensW_ || format_.height != sensH_;
}

void PcdConv::setFormat(const ImageFormat& format) {
    if (format.width == format_.width && format.height == format_.height) {
        return;
    }
    format_ = format;
    judgeRoi();
}

// Angles come in degrees and are turned into sines and cosines once, not per point; LensConv lets
// only finite angles through.
void PcdConv::setPosOrgRotation(const PosOrgRotation& pos) {
    offset_[0] = pos.offset.x;
    offset_[1] = pos.offset.y;
    offset_[2] = pos.offset.z;
    constexpr double kRad = 0.017453292519943295;
    sinX_ = std::sin(pos.rotation.x * kRad);
    cosX_ = std::cos(pos.rotation.x * kRad);
    sinY_ = std::sin(pos.rotation.y * kRad);
    cosY_ = std::cos(pos.rotation.y * kRad);
    sinZ_ = std::sin(pos.rotation.z * kRad);
    cosZ_ = std::cos(pos.rotation.z * kRad);
}

namespace {

// GCC and Clang vector types; the helpers load and store them with memcpy because rows and points
// need not be aligned to 16 bytes.
typedef float F32x4 __attribute__((vector_size(16)));
typedef std::int32_t I32x4 __attribute__((vector_size(16)));
typedef std::uint16_t U16x8 __attribute__((vector_size(16)));
typedef std::int16_t I16x8 __attribute__((vector_size(16)));
typedef std::uint64_t U64x2 __attribute__((vector_size(16)));
typedef std::int8_t I8x8 __attribute__((vector_size(8)));

// Camera points of four pixels (depth `z`, -1 in `bad` for a pixel without depth), written whole.
// Clear: the points without depth get the invalid mark and coordinates 0; otherwise every pixel
// has depth.
template <bool Clear> inline void cameraQuad(I32x4 z, I32x4 bad, const float* kx, float ky, Point3d* p) {
    F32x4 cx;
    std::memcpy(&cx, kx, sizeof cx);
    const F32x4 fz = __builtin_convertvector(z, F32x4);
    // The floats are viewed as integers so that marks can mask them: a lane with -1 in bad is
    // cleared to all zero bits, which is 0.0f.
    I32x4 x = reinterpret_cast<I32x4>(cx * fz);
    I32x4 y = reinterpret_cast<I32x4>(fz * ky);
    I32x4 zf = reinterpret_cast<I32x4>(fz);
    if constexpr (Clear) {
        x &= ~bad;
        y &= ~bad;
        zf &= ~bad;
    }
    // Four lanes of (mark, x, y, z) transposed into four points.
    const I32x4 t0 = __builtin_shufflevector(bad, x, 0, 4, 1, 5);
    const I32x4 t1 = __builtin_shufflevector(bad, x, 2, 6, 3, 7);
    const I32x4 t2 = __builtin_shufflevector(y, zf, 0, 4, 1, 5);
    const I32x4 t3 = __builtin_shufflevector(y, zf, 2, 6, 3, 7);
    // t0 holds mark0 x0 mark1 x1 and t2 holds y0 z0 y1 z1, so p0 becomes mark0 x0 y0 z0. This ties
    // the code to Point3d's member order, and the -1 is stored as the mark unchanged, so it has to
    // agree with PCD_INVALID.
    const I32x4 p0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    const I32x4 p1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    const I32x4 p2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    const I32x4 p3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    static_assert(sizeof(Point3d) == sizeof(I32x4), "a point is four 32-bit words");
    std::memcpy(static_cast<void*>(p + 0), &p0, sizeof p0);
    std::memcpy(static_cast<void*>(p + 1), &p1, sizeof p1);
    std::memcpy(static_cast<void*>(p + 2), &p2, sizeof p2);
    std::memcpy(static_cast<void*>(p + 3), &p3, sizeof p3);
}

// As cameraQuad<true>, into three packed floats a point.
inline void cameraQuadPacked(I32x4 z, I32x4 bad, const float* kx, float ky, float* q) {
    F32x4 cx;
    std::memcpy(&cx, kx, sizeof cx);
    const F32x4 fz = __builtin_convertvector(z, F32x4);
    const I32x4 x = reinterpret_cast<I32x4>(cx * fz) & ~bad;
    const I32x4 y = reinterpret_cast<I32x4>(fz * ky) & ~bad;
    const I32x4 zf = reinterpret_cast<I32x4>(fz) & ~bad;
    // (x0 y0 z0 x1) (y1 z1 x2 y2) (z2 x3 y3 z3) in six shuffles of two from each source.
    const I32x4 xy = __builtin_shufflevector(x, y, 0, 2, 4, 6);  // x0 x2 y0 y2
    const I32x4 yz = __builtin_shufflevector(y, zf, 1, 3, 5, 7); // y1 y3 z1 z3
    const I32x4 zx = __builtin_shufflevector(zf, x, 0, 2, 5, 7); // z0 z2 x1 x3
    // Indexes 0 to 3 pick from the first vector and 4 to 7 from the second: 0, 2, 4, 6 takes x0 y0
    // from xy and z0 x1 from zx.
    const I32x4 q0 = __builtin_shufflevector(xy, zx, 0, 2, 4, 6);
    const I32x4 q1 = __builtin_shufflevector(yz, xy, 0, 2, 5, 7);
    const I32x4 q2 = __builtin_shufflevector(zx, yz, 1, 3, 5, 7);
    std::memcpy(q + 0, &q0, sizeof q0);
    std::memcpy(q + 4, &q1, sizeof q1);
    std::memcpy(q + 8, &q2, sizeof q2);
}

// Camera points of eight pixels of a row. Clear: as cameraQuad, also writing `valid`. Otherwise
// returns false, writing nothing, when some pixel lacks depth (the caller then keeps the
// coordinates those points already have).
template <bool Clear, bool Packed>
inline bool cameraOctet(const std::uint16_t* d, const float* kx, float ky, Point3d* p, float* q, bool* v) {
    U16x8 z;
    std::memcpy(&z, d, sizeof z);
    // -1 in the lanes without depth: 0 (no signal) or 65535 (saturated).
    const I16x8 bad = (z == 0) | (z == 0xFFFF);
    if constexpr (!Clear) {
        const U64x2 any = reinterpret_cast<U64x2>(bad);
        if ((any[0] | any[1]) != 0) {
            return false;
        }
    } else {
        // One byte per mark: -1 + 1 = false, 0 + 1 = true.
        const I8x8 one = {1, 1, 1, 1, 1, 1, 1, 1};
        const I8x8 ok = __builtin_convertvector(bad, I8x8) + one;
        static_assert(sizeof(bool) == 1, "a mark is one byte");
        std::memcpy(v, &ok, sizeof ok);
    }
    // Samples and marks widened to 32 bits (the lanes are little-endian on every target).
    const U16x8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const I32x4 lo = reinterpret_cast<I32x4>(__builtin_shufflevector(z, zero, 0, 8, 1, 9, 2, 10, 3, 11));
    const I32x4 hi = reinterpret_cast<I32x4>(__builtin_shufflevector(z, zero, 4, 12, 5, 13, 6, 14, 7, 15));
    // Each mark is doubled, not padded with zeros: 0xFFFF twice is -1 in 32 bits and masks a whole
    // float, while a padded one would cover its low half only.
    const I32x4 badLo = reinterpret_cast<I32x4>(__builtin_shufflevector(bad, bad, 0, 0, 1, 1, 2, 2, 3, 3));
    const I32x4 badHi = reinterpret_cast<I32x4>(__builtin_shufflevector(bad, bad, 4, 4, 5, 5, 6, 6, 7, 7));
    if constexpr (Packed) {
        cameraQuadPacked(lo, badLo, kx, ky, q);
        cameraQuadPacked(hi, badHi, kx + 4, ky, q + 12);
    } else {
        cameraQuad<Clear>(lo, badLo, kx, ky, p);
        cameraQuad<Clear>(hi, badHi, kx + 4, ky, p + 4);
    }
    return true;
}

} // namespace

// Without Mask a pixel lacking depth gets its mark only and keeps whatever coordinates the buffer
// held; with Mask its coordinates become 0 and its valid entry false. Packed points have no mark
// of their own, which is why they need the mask. The input and the outputs must not overlap, as
// the pointers are declared __restrict.
template <bool World, bool Mask, bool Packed>
void PcdConv::convert(const std::uint16_t* depth, Point3d* out, float* xyz, bool* valid) const {
    static_assert(Mask || !Packed, "packed points come with their mask");
    const std::uint16_t w = format_.width;
    const std::uint16_t h = format_.height;
    // A cropped image looks through the sensor pixels at its crop offset.
    const bool fits = !cropped_ || (cropX_ + w <= sensW_ && cropY_ + h <= sensH_);
    const std::uint16_t x0 = cropped_ ? cropX_ : 0;
    const std::uint16_t y0 = cropped_ ? cropY_ : 0;
    for (std::uint16_t row = 0; row < h; ++row) {
        const float* __restrict kx = fits ? coefX_.data() + x0 : nullptr;
        const float ky = fits ? coefY_[static_cast<std::size_t>(y0) + row] : 0.0f;
        const std::uint16_t* __restrict d = depth + static_cast<std::size_t>(row) * w;
        Point3d* __restrict p = Packed ? nullptr : out + static_cast<std::size_t>(row) * w;
        float* __restrict q = Packed ? xyz + static_cast<std::size_t>(row) * w * 3 : nullptr;
        bool* __restrict v = Mask ? valid + static_cast<std::size_t>(row) * w : nullptr;
        const auto put = [&](std::uint16_t col, float x, float y, float z) {
            if constexpr (Packed) {
                q[col * 3 + 0] = x;
                q[col * 3 + 1] = y;
                q[col * 3 + 2] = z;
            } else {
                p[col].x = x;
                p[col].y = y;
                p[col].z = z;
            }
        };
        const auto invalid = [&](std::uint16_t col) {
            if constexpr (!Packed) {
                p[col].invalid = PCD_INVALID;
            }
            if constexpr (Mask) {
                put(col, 0.0f, 0.0f, 0.0f);
                v[col] = false;
            }
        };
        if (!fits) {
            for (std::uint16_t col = 0; col < w; ++col) {
                invalid(col);
            }
            continue;
        }
        const auto point = [&](std::uint16_t col) {
            const std::uint16_t z = d[col];
            // 0 (no signal) and 65535 (saturated) in one comparison.
            if (static_cast<std::uint16_t>(z - 1u) >= 65534u) {
                invalid(col);
                return;
            }
            if constexpr (Mask) {
                v[col] = true;
            }
            const float fz = static_cast<float>(z);
            const float x = kx[col] * fz;
            const float y = ky * fz;
            if constexpr (!Packed) {
                p[col].invalid = 0;
            }
            if (!World) {
                put(col, x, y, fz);
                return;
            }
            // Turns about x, then y, then z, then shifts; the order matters, as rotations do not
            // commute. x2 and z2 both need the old x and z1, hence the separate names. With 90
            // degrees about x, (0, 0, 1000) becomes (0, -1000, 0) before the shift, up to
            // rounding.
            const float y1 = static_cast<float>(y * cosX_ - fz * sinX_);
            const float z1 = static_cast<float>(y * sinX_ + fz * cosX_);
            const float x2 = static_cast<float>(x * cosY_ + z1 * sinY_);
            const float z2 = static_cast<float>(z1 * cosY_ - x * sinY_);
            const float x3 = static_cast<float>(x2 * cosZ_ - y1 * sinZ_);
            const float y3 = static_cast<float>(y1 * cosZ_ + x2 * sinZ_);
            put(col, static_cast<float>(offset_[0]) + x3, static_cast<float>(offset_[1]) + y3,
                static_cast<float>(offset_[2]) + z2);
        };
        std::uint16_t col = 0;
        if constexpr (!World) {
            // Eight points at a time; eight with a pixel that lacks depth go point by point unless
            // the invalid points are cleared anyway.
            for (; col + 8 <= w; col += 8) {
                // The octet returns false only without Mask, having written nothing, so all eight
                // pixels are redone singly. A row of 322 is 40 octets and 2 pixels for the loop
                // below; world points take that loop for the entire row.
                if (!cameraOctet<Mask, Packed>(d + col, kx + col, ky, Packed ? nullptr : p + col,
                                               Packed ? q + col * 3 : nullptr, Mask ? v + col : nullptr)) {
                    for (int k = 0; k < 8; ++k) {
                        point(static_cast<std::uint16_t>(col + k));
                    }
                }
            }
        }
        for (; col < w; ++col) {
            point(col);
        }
    }
}

template <bool World> Result PcdConv::convertImage(const ImageData& depth, PcdData& out) {
    // The points must already be sized by the caller, as nothing is allocated here.
    if (depth.data.size() != format_.pixels || out.points.size() != format_.pixels) {
        VSK_ERR("Data buffer is not enough\n");
        return RES_INVALID_PARAM;
    }
    if (format_.pixels == 0) {
        return RES_SUCCESS;
    }
    out.info = depth.info;
    // Camera and world points both get 0 here; LensConvThread changes it to 2 when it attaches IR.
    out.coord = 0;
    convert<World, false>(depth.data.data(), out.points.data(), nullptr, nullptr);
    return RES_SUCCESS;
}

template <bool World> Result PcdConv::convertRaw(const std::uint16_t* depth, Point3d* out, bool* valid) {
    if (depth == nullptr || out == nullptr) {
        VSK_ERR("Data buffer is not enough\n");
        return RES_INVALID_PARAM;
    }
    // Raw pointers carry no size: each buffer must hold the format's pixel count.
    if (valid != nullptr) {
        convert<World, true>(depth, out, nullptr, valid);
    } else {
        convert<World, false>(depth, out, nullptr, nullptr);
    }
    return RES_SUCCESS;
}

template <bool World> Result PcdConv::convertPacked(const std::uint16_t* depth, float* xyz, bool* valid) {
    if (depth == nullptr || xyz == nullptr || valid == nullptr) {
        VSK_ERR("Data buffer is not enough\n");
        return RES_INVALID_PARAM;
    }
    convert<World, true, true>(depth, nullptr, xyz, valid);
    return RES_SUCCESS;
}

Result PcdConv::exeCamCord(const std::uint16_t* depth, float* xyz, bool* valid) {
    return convertPacked<false>(depth, xyz, valid);
}

Result PcdConv::exeWldCord(const std::uint16_t* depth, float* xyz, bool* valid) {
    return convertPacked<true>(depth, xyz, valid);
}

Result PcdConv::exeCamCord(const ImageData& depth, PcdData& out) {
    return convertImage<false>(depth, out);
}

Result PcdConv::exeCamCord(const std::uint16_t* depth, Point3d* out) {
    return convertRaw<false>(depth, out, nullptr);
}

Result PcdConv::exeCamCord(const std::uint16_t* depth, Point3d* out, bool* valid) {
    // Null must be refused here, since convertRaw would take it as a request without a mask.
    return valid != nullptr ? convertRaw<false>(depth, out, valid) : RES_INVALID_PARAM;
}

Result PcdConv::exeWldCord(const ImageData& depth, PcdData& out) {
    return convertImage<true>(depth, out);
}

Result PcdConv::exeWldCord(const std::uint16_t* depth, Point3d* out) {
    return convertRaw<true>(depth, out, nullptr);
}

Result PcdConv::exeWldCord(const std::uint16_t* depth, Point3d* out, bool* valid) {
    // As for camera points, a null mask must not reach convertRaw.
    return valid != nullptr ? convertRaw<true>(depth, out, valid) : RES_INVALID_PARAM;
}

} // namespace vsk
