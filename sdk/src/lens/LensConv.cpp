/*
 * Guards the lens correction and the point conversion behind one class and decides when they may
 * run. Calls pass through LensConv to LensPriv, whose stage rises as a lens and then a format are
 * accepted; images are refused until both are set. The two workers get the same lens and format,
 * the correction first, because it is the one that can refuse them. Correcting and converting are
 * separate calls, so a caller who wants points free of distortion corrects the depth first.
 */
#include "qvtof/LensConv.h"

#include <cinttypes>
#include <cmath>

#include "core/ErrLog.h"
#include "lens/DistCrct.h"
#include "lens/PcdConv.h"

namespace vsk {

// The lens processing behind LensConv: the correction, the conversion, and how far they are set.
class LensConv::LensPriv {
public:
    // A lens leads to LENS_SET and a format to READY. A new lens in READY stays there, because the
    // correction rebuilds its table for the format it already has. Losing the lens leads back to
    // the start.
    enum Stage { NOT_INITIALISED = 0, LENS_SET = 1, READY = 2 };

    Result setLensPrm(const LensInfo& lens, const CamFov& fov) {
        if (stage_ != NOT_INITIALISED && stage_ != LENS_SET && stage_ != READY) {
            return RES_INVALID_STATE;
        }
        const std::uint64_t cx = lens.dist[2];
        const std::uint64_t cy = lens.dist[3];
        // The centre is compared in its own 16.47 form, so the limit for 640 columns is 640 << 47.
        // A negative centre has bit 63 set, exceeds every such limit and is refused as well. A
        // zero focal length must stop here, since PcdConv divides by it.
        if (lens.sens_w == 0 || lens.sens_h == 0 || lens.focal_len == 0 || lens.thin_w == 0 || lens.thin_h == 0 ||
            lens.crop_x > lens.sens_w || lens.crop_y > lens.sens_h ||
            cx > (static_cast<std::uint64_t>(lens.sens_w) << 47) ||
            cy > (static_cast<std::uint64_t>(lens.sens_h) << 47)) {
            VSK_ERR("Bad argument : focal_len={%x} sens={%u,%u}, crop={%u,%u}, thin={%u,%u}, ctr={%" PRIx64 ",%" PRIx64
                    "}\n",
                    lens.focal_len, static_cast<unsigned>(lens.sens_w), static_cast<unsigned>(lens.sens_h),
                    static_cast<unsigned>(lens.crop_x), static_cast<unsigned>(lens.crop_y),
                    static_cast<unsigned>(lens.thin_w), static_cast<unsigned>(lens.thin_h), cx, cy);
            return RES_INVALID_PARAM;
        }
        const Result r = dist_.setLensPrm(lens, fov);
        // An unsupported size leaves the previous lens in place, while a failure inside OpenCV
        // drops it; the stage falls back in the second case alone.
        if (r != RES_SUCCESS) {
            forgetLensIfLost();
            return r;
        }
        pcd_.setLensPrm(lens);
        if (stage_ == NOT_INITIALISED) {
            stage_ = LENS_SET;
        }
        return RES_SUCCESS;
    }

    Result setFormat(const ImageFormat& format) {
        if (stage_ == NOT_INITIALISED) {
            VSK_ERR("Not initialized\n");
            return RES_INVALID_STATE;
        }
        // An empty format is refused as the first one but accepted in READY, where the calls then
        // have no samples to work on.
        if (stage_ == LENS_SET && format.pixels == 0) {
            VSK_ERR("pixels = 0\n");
            return RES_INVALID_PARAM;
        }
        // The tables and point lists are sized by the pixel count and walked by width and height.
        if (format.pixels != static_cast<std::uint32_t>(format.width) * format.height) {
            VSK_ERR("Bad format : %ux%u with %u pixels\n", static_cast<unsigned>(format.width),
                    static_cast<unsigned>(format.height), static_cast<unsigned>(format.pixels));
            return RES_INVALID_PARAM;
        }
        const Result r = dist_.setFormat(format);
        if (r != RES_SUCCESS) {
            forgetLensIfLost();
            return r;
        }
        stage_ = READY;
        pcd_.setFormat(format);
        return RES_SUCCESS;
    }

    // A correction whose tables could not be built has no lens any more: start over.
    void forgetLensIfLost() {
        if (!dist_.lensSet()) {
            stage_ = NOT_INITIALISED;
        }
    }

    // Takes the caller's name and line so that the log points to the public method that was called
    // too early.
    bool ready(const char* func, int line) const {
        if (stage_ != READY) {
            errLog(func, line, "Not Ready\n");
            return false;
        }
        return true;
    }

    DistCrct dist_;
    PcdConv pcd_;
    Stage stage_ = NOT_INITIALISED;
};

LensConv::LensConv() : priv_(std::make_unique<LensPriv>()) {}

// Defined here because unique_ptr needs the complete LensPriv to delete it.
LensConv::~LensConv() = default;

Result LensConv::setLensPrm(const LensInfo& lens, const CamFov& fov) {
    return priv_ ? priv_->setLensPrm(lens, fov) : RES_INVALID_STATE;
}

Result LensConv::setFormat(const ImageFormat& format) {
    return priv_ ? priv_->setFormat(format) : RES_INVALID_STATE;
}

Result LensConv::setPosOrgRotation(const PosOrgRotation& pos) {
    if (!priv_) {
        return RES_INVALID_STATE;
    }
    // A rotation that is not a number would give every point NaN coordinates, still marked valid.
    if (!std::isfinite(pos.rotation.x) || !std::isfinite(pos.rotation.y) || !std::isfinite(pos.rotation.z)) {
        VSK_ERR("Bad argument : rotation={%f,%f,%f}\n", static_cast<double>(pos.rotation.x),
                static_cast<double>(pos.rotation.y), static_cast<double>(pos.rotation.z));
        return RES_INVALID_PARAM;
    }
    // Needs no stage: the placement is kept apart from the lens and may be set before or after it.
    priv_->pcd_.setPosOrgRotation(pos);
    return RES_SUCCESS;
}

Result LensConv::correctDist(const ImageData& in, bool invalidFill, ImageData& out) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->dist_.execute(in, invalidFill, out);
}

Result LensConv::correctDist(const std::uint16_t* in, bool invalidFill, std::uint16_t* out) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->dist_.execute(in, invalidFill, out);
}

Result LensConv::convPcdCamera(const ImageData& depth, PcdData& out) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    // The depth is taken as it comes: PcdConv applies the pinhole model and removes no distortion.
    return priv_->pcd_.exeCamCord(depth, out);
}

Result LensConv::convPcdCamera(const std::uint16_t* depth, Point3d* out) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->pcd_.exeCamCord(depth, out);
}

Result LensConv::convPcdWorld(const ImageData& depth, PcdData& out) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->pcd_.exeWldCord(depth, out);
}

Result LensConv::convPcdWorld(const std::uint16_t* depth, Point3d* out) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->pcd_.exeWldCord(depth, out);
}

Result LensConv::convPcdCamera(const std::uint16_t* depth, Point3d* out, bool* valid) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    // A null mask is refused by PcdConv; the overload without one is the way to convert without a
    // mask.
    return priv_->pcd_.exeCamCord(depth, out, valid);
}

Result LensConv::convPcdWorld(const std::uint16_t* depth, Point3d* out, bool* valid) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->pcd_.exeWldCord(depth, out, valid);
}

Result LensConv::convPcdCamera(const std::uint16_t* depth, float* xyz, bool* valid) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    // The output needs room for three floats per pixel of the format.
    return priv_->pcd_.exeCamCord(depth, xyz, valid);
}

Result LensConv::convPcdWorld(const std::uint16_t* depth, float* xyz, bool* valid) {
    if (!priv_ || !priv_->ready(__func__, __LINE__)) {
        return RES_INVALID_STATE;
    }
    return priv_->pcd_.exeWldCord(depth, xyz, valid);
}

} // namespace vsk
