// Lens processing for applications: distortion correction and point clouds.
#pragma once

#include <cstdint>
#include <memory>

#include "qvtof/Export.h"
#include "qvtof/Types.h"

namespace vsk {

// Corrects the lens distortion of depth and IR images and converts depth into point clouds in
// camera or world coordinates. Order of use: setLensPrm (the camera's lens and field of view),
// setFormat (the image format), then any number of corrections and conversions; until both have
// run, they answer RES_INVALID_STATE. Not thread-safe.
class QVTOF_EXPORT LensConv {
public:
    LensConv();
    ~LensConv();
    LensConv(const LensConv&) = delete;
    LensConv& operator=(const LensConv&) = delete;

    // RES_INVALID_PARAM for parameters no lens can have (zero sizes, focal length or thinning, a
    // crop or centre beyond the sensor); nothing changes then.
    Result setLensPrm(const LensInfo& lens, const CamFov& fov);
    Result setFormat(const ImageFormat& format);
    // World placement of point clouds; the identity until it is set.
    Result setPosOrgRotation(const PosOrgRotation& pos);

    // `invalidFill` fills pixels without a source with 65535 (depth) rather than 0 (IR).
    Result correctDist(const ImageData& in, bool invalidFill, ImageData& out);
    Result correctDist(const std::uint16_t* in, bool invalidFill, std::uint16_t* out);
    // `out.points` must hold one point per depth pixel; pixels of depth 0 or 65535 are marked
    // invalid (PCD_INVALID) and keep their coordinates.
    Result convPcdCamera(const ImageData& depth, PcdData& out);
    Result convPcdCamera(const std::uint16_t* depth, Point3d* out);
    Result convPcdWorld(const ImageData& depth, PcdData& out);
    Result convPcdWorld(const std::uint16_t* depth, Point3d* out);
    // As above, in one pass also saying in `valid` (one per pixel) which points have depth; the
    // coordinates of the others are 0 here.
    Result convPcdCamera(const std::uint16_t* depth, Point3d* out, bool* valid);
    Result convPcdWorld(const std::uint16_t* depth, Point3d* out, bool* valid);
    // As above into `xyz`, three packed floats (x, y, z) per pixel: 12 bytes a point instead of
    // 16, as NumPy's (N, 3) arrays and most point libraries lay points out.
    Result convPcdCamera(const std::uint16_t* depth, float* xyz, bool* valid);
    Result convPcdWorld(const std::uint16_t* depth, float* xyz, bool* valid);

    class LensPriv;

private:
    std::unique_ptr<LensPriv> priv_;
};

} // namespace vsk
