#include "lens/PcdConv.h"

#include <cmath>

#include "core/ErrLog.h"
#include "lens/DistCrct.h"

namespace vsk {

float PcdConv::convFixed32Float(std::uint32_t value) {
    float sum = static_cast<float>(value >> 20);
    for (int bit = 0; bit < 20; ++bit) {
        if ((value >> bit) & 1u) {
            sum += std::ldexp(1.0f, bit - 20);
        }
    }
    return sum;
}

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
    const std::size_t n = static_cast<std::size_t>(sensW_) * sensH_;
    coefX_.resize(n);
    coefY_.resize(n);
    for (std::uint16_t v = 0; v < sensH_; ++v) {
        for (std::uint16_t u = 0; u < sensW_; ++u) {
            const std::size_t i = static_cast<std::size_t>(v) * sensW_ + u;
            coefX_[i] = (static_cast<float>(u) - cx_) / f_;
            coefY_[i] = (cy_ - static_cast<float>(v)) / f_;
        }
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

template <bool World, bool Mask> void PcdConv::convert(const std::uint16_t* depth, Point3d* out, bool* valid) const {
    const std::uint16_t w = format_.width;
    const std::uint16_t h = format_.height;
    // A cropped image looks through the sensor pixels at its crop offset.
    const bool fits = !cropped_ || (cropX_ + w <= sensW_ && cropY_ + h <= sensH_);
    for (std::uint16_t row = 0; row < h; ++row) {
        const std::size_t coefRow =
            cropped_ ? static_cast<std::size_t>(cropY_ + row) * sensW_ + cropX_ : static_cast<std::size_t>(row) * w;
        const float* __restrict kx = coefX_.data() + coefRow;
        const float* __restrict ky = coefY_.data() + coefRow;
        const std::uint16_t* __restrict d = depth + static_cast<std::size_t>(row) * w;
        Point3d* __restrict p = out + static_cast<std::size_t>(row) * w;
        bool* __restrict v = Mask ? valid + static_cast<std::size_t>(row) * w : nullptr;
        const auto invalid = [&](std::uint16_t col) {
            p[col].invalid = PCD_INVALID;
            if constexpr (Mask) {
                p[col].x = p[col].y = p[col].z = 0.0f;
                v[col] = false;
            }
        };
        if (!fits) {
            for (std::uint16_t col = 0; col < w; ++col) {
                invalid(col);
            }
            continue;
        }
        for (std::uint16_t col = 0; col < w; ++col) {
            const std::uint16_t z = d[col];
            // 0 (no signal) and 65535 (saturated) in one comparison.
            if (static_cast<std::uint16_t>(z - 1u) >= 65534u) {
                invalid(col);
                continue;
            }
            if constexpr (Mask) {
                v[col] = true;
            }
            const float fz = static_cast<float>(z);
            const float x = kx[col] * fz;
            const float y = ky[col] * fz;
            p[col].invalid = 0;
            if (!World) {
                p[col].x = x;
                p[col].y = y;
                p[col].z = fz;
                continue;
            }
            const float y1 = static_cast<float>(y * cosX_ - fz * sinX_);
            const float z1 = static_cast<float>(y * sinX_ + fz * cosX_);
            const float x2 = static_cast<float>(x * cosY_ + z1 * sinY_);
            const float z2 = static_cast<float>(z1 * cosY_ - x * sinY_);
            const float x3 = static_cast<float>(x2 * cosZ_ - y1 * sinZ_);
            const float y3 = static_cast<float>(y1 * cosZ_ + x2 * sinZ_);
            p[col].x = static_cast<float>(offset_[0]) + x3;
            p[col].y = static_cast<float>(offset_[1]) + y3;
            p[col].z = static_cast<float>(offset_[2]) + z2;
        }
    }
}

template <bool World> Result PcdConv::convertImage(const ImageData& depth, PcdData& out) {
    if (depth.data.size() != format_.pixels || out.points.size() != format_.pixels) {
        VSK_ERR("Data buffer is not enough\n");
        return RES_INVALID_PARAM;
    }
    if (format_.pixels == 0) {
        return RES_SUCCESS;
    }
    out.info = depth.info;
    out.coord = 0;
    convert<World, false>(depth.data.data(), out.points.data(), nullptr);
    return RES_SUCCESS;
}

template <bool World> Result PcdConv::convertRaw(const std::uint16_t* depth, Point3d* out, bool* valid) {
    if (depth == nullptr || out == nullptr) {
        VSK_ERR("Data buffer is not enough\n");
        return RES_INVALID_PARAM;
    }
    if (valid != nullptr) {
        convert<World, true>(depth, out, valid);
    } else {
        convert<World, false>(depth, out, nullptr);
    }
    return RES_SUCCESS;
}

Result PcdConv::exeCamCord(const ImageData& depth, PcdData& out) {
    return convertImage<false>(depth, out);
}

Result PcdConv::exeCamCord(const std::uint16_t* depth, Point3d* out) {
    return convertRaw<false>(depth, out, nullptr);
}

Result PcdConv::exeCamCord(const std::uint16_t* depth, Point3d* out, bool* valid) {
    return valid != nullptr ? convertRaw<false>(depth, out, valid) : RES_INVALID_PARAM;
}

Result PcdConv::exeWldCord(const ImageData& depth, PcdData& out) {
    return convertImage<true>(depth, out);
}

Result PcdConv::exeWldCord(const std::uint16_t* depth, Point3d* out) {
    return convertRaw<true>(depth, out, nullptr);
}

Result PcdConv::exeWldCord(const std::uint16_t* depth, Point3d* out, bool* valid) {
    return valid != nullptr ? convertRaw<true>(depth, out, valid) : RES_INVALID_PARAM;
}

} // namespace vsk
