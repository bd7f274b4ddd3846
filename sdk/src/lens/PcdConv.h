// Depth images to point clouds.
#pragma once

#include <cstdint>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

// Turns each depth pixel into a point by the pinhole model, in camera coordinates (x right, y up,
// z along the optical axis, millimetres) or rotated and shifted into a world frame. The division
// by the focal length and the centre are folded into coefficients once per lens (x's per sensor
// column, y's per sensor row), so a conversion is two multiplications per pixel, four pixels at a
// time. Not thread-safe.
class PcdConv {
public:
    void setLensPrm(const LensInfo& lens);
    void setFormat(const ImageFormat& format);
    void setPosOrgRotation(const PosOrgRotation& pos);

    Result exeCamCord(const ImageData& depth, PcdData& out);
    Result exeCamCord(const std::uint16_t* depth, Point3d* out);
    Result exeWldCord(const ImageData& depth, PcdData& out);
    Result exeWldCord(const std::uint16_t* depth, Point3d* out);
    // As the raw forms, also saying in `valid` which points have depth; the others get
    // coordinates 0.
    Result exeCamCord(const std::uint16_t* depth, Point3d* out, bool* valid);
    Result exeWldCord(const std::uint16_t* depth, Point3d* out, bool* valid);
    // As above into three packed floats (x, y, z) per pixel.
    Result exeCamCord(const std::uint16_t* depth, float* xyz, bool* valid);
    Result exeWldCord(const std::uint16_t* depth, float* xyz, bool* valid);

    // 12.20 unsigned fixed point to float, summed in single precision.
    static float convFixed32Float(std::uint32_t value);

    float focal() const {
        return f_;
    }
    bool cropped() const {
        return cropped_;
    }

private:
    // Points into `out`, or into `xyz` (three packed floats a point) when Packed. `valid` is
    // written (and invalid points cleared) when Mask, which Packed implies.
    template <bool World, bool Mask, bool Packed = false>
    void convert(const std::uint16_t* depth, Point3d* out, float* xyz, bool* valid) const;
    // The checks and bookkeeping of both forms of a conversion around convert().
    template <bool World> Result convertImage(const ImageData& depth, PcdData& out);
    template <bool World> Result convertRaw(const std::uint16_t* depth, Point3d* out, bool* valid);
    template <bool World> Result convertPacked(const std::uint16_t* depth, float* xyz, bool* valid);
    void createCoef();
    void judgeRoi();

    ImageFormat format_;
    float f_ = 0.0f;
    float cx_ = 0.0f;
    float cy_ = 0.0f;
    std::vector<float> coefX_; // per sensor column
    std::vector<float> coefY_; // per sensor row
    std::int16_t offset_[3] = {0, 0, 0};
    // sin and cos of the rotations about x, y and z; the identity until a placement is set.
    double sinX_ = 0.0, cosX_ = 1.0, sinY_ = 0.0, cosY_ = 1.0, sinZ_ = 0.0, cosZ_ = 1.0;
    bool cropped_ = false;
    std::uint16_t cropX_ = 0, cropY_ = 0, sensW_ = 0, sensH_ = 0;
};

} // namespace vsk
