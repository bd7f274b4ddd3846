/*
 * A pipeline stage that corrects the depth and IR images of a frame and adds points to it. The
 * camera's properties bring the lens and must come first, since a format is refused without one.
 * Each frame is worked on in the stage's own depth and IR images, and results go back into the
 * frame according to the switches that user events set. Images the camera has already corrected
 * are used as they are.
 */
#include "qvtof/LensConvThread.h"

#include <algorithm>
#include <utility>

#include "core/ErrLog.h"

namespace vsk {

LensConvThread::LensConvThread(bool withPointCloud, bool correctDistortion)
    : pointCloud(withPointCloud), correctDistortion_(correctDistortion) {}

LensConvThread::~LensConvThread() {
    // The thread must be gone before the work images it uses.
    EvtThread::shutdown();
}

unsigned short LensConvThread::getKind() {
    return STAGE_LENS;
}

unsigned char LensConvThread::getMaxQueuingFrames() {
    return 8;
}

bool LensConvThread::enableFrameDrop() {
    return true;
}

// A camera that corrects its own images switches the correction off, since a second pass would
// bend them again. A later camera does not switch it back on: that takes EVENT_CORRECT.
Result LensConvThread::recvChgProp(const CameraProperty& prop) {
    const Result r = lens_.setLensPrm(prop.lens, prop.fov);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to setLensPrm : %d\n", static_cast<int>(r));
        return r;
    }
    cameraCorrected_ = prop.lens.cam_dist;
    if (cameraCorrected_) {
        correctDistortion_ = false;
    }
    return RES_SUCCESS;
}

Result LensConvThread::recvChgFmt(const std::array<ImageFormat, 6>& fmts) {
    // One format serves both images, depth first. Since correctDist compares sample counts, IR
    // must have as many samples as depth to be corrected. With neither image the lens keeps its
    // last format.
    const ImageFormat* format = fmts[IMG_DEPTH].pixels != 0 ? &fmts[IMG_DEPTH]
                                : fmts[IMG_IR].pixels != 0  ? &fmts[IMG_IR]
                                                            : nullptr;
    if (format != nullptr) {
        const Result r = lens_.setFormat(*format);
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to setFormat : %d\n", static_cast<int>(r));
            return r;
        }
    }
    // Swapping with a new vector also frees the old capacity, which a plain resize would keep.
    std::vector<std::uint16_t>(fmts[IMG_DEPTH].pixels, 0).swap(depthWork_.data);
    std::vector<std::uint16_t>(fmts[IMG_IR].pixels, 0).swap(irWork_.data);
    return RES_SUCCESS;
}

Result LensConvThread::recvImage(FrameData& frame) {
    ImageData& depth = frame.frame.images[IMG_DEPTH];
    ImageData& ir = frame.frame.images[IMG_IR];
    PcdData& pcd = frame.frame.pcd;
    const bool hasDepth = !depth.data.empty();
    const bool hasIr = !ir.data.empty();
    if (!hasDepth && !hasIr) {
        return RES_SUCCESS;
    }
    Result r = RES_SUCCESS;
    // Corrected IR is needed in two cases: as output, or as the value the points will carry.
    if (hasIr && (correctDistortion_ || (pointCloud && hasDepth && attachIr_ == 1))) {
        if (cameraCorrected_) {
            irWork_.data = ir.data;
        } else if ((r = lens_.correctDist(ir, false, irWork_)) != RES_SUCCESS) {
            VSK_ERR("Failed to correctDist : %d\n", static_cast<int>(r));
            return r;
        }
    }
    const auto copyDepthBack = [&] {
        std::copy(depthWork_.data.begin(), depthWork_.data.end(), depth.data.begin());
        depth.info.conv_stat = static_cast<std::uint8_t>((depth.info.conv_stat & ~CONV_STAT_UNDISTORTED) |
                                                         (depthWork_.info.conv_stat & CONV_STAT_UNDISTORTED));
    };
    if (!pointCloud && hasDepth && correctDistortion_) {
        if ((r = lens_.correctDist(depth, true, depthWork_)) != RES_SUCCESS) {
            VSK_ERR("Failed to correctDist : %d\n", static_cast<int>(r));
            return r;
        }
        copyDepthBack();
    }
    // Points need corrected depth even when the correction is switched off; the frame's own depth
    // is then left as it came.
    if (pointCloud && hasDepth) {
        if (cameraCorrected_) {
            depthWork_.data = depth.data;
        } else if ((r = lens_.correctDist(depth, true, depthWork_)) != RES_SUCCESS) {
            VSK_ERR("Failed to correctDist : %d\n", static_cast<int>(r));
            return r;
        }
        if (correctDistortion_) {
            copyDepthBack();
        }
        // The points carry the frame's own information (number, time), not the work image's.
        depthWork_.info = depth.info;
        r = world_ ? lens_.convPcdWorld(depthWork_, pcd) : lens_.convPcdCamera(depthWork_, pcd);
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to convPcd(%d) : %d\n", world_ ? 1 : 0, static_cast<int>(r));
            return r;
        }
        // The mark doubles as the IR value of a valid point, and coord 2 tells readers so; points
        // without depth keep PCD_INVALID.
        if (attachIr_ == 1 && ir.data.size() == pcd.points.size()) {
            pcd.coord = 2;
            for (std::size_t i = 0; i < pcd.points.size(); ++i) {
                if (pcd.points[i].invalid != PCD_INVALID) {
                    pcd.points[i].invalid = irWork_.data[i];
                }
            }
        }
    }
    if (hasIr && correctDistortion_) {
        // Left to the end because the loop above reads irWork_. Swapping hands over the corrected
        // samples without a copy, and the old buffer, of the same size, serves the next frame.
        std::swap(ir.data, irWork_.data);
        ir.info.conv_stat = static_cast<std::uint8_t>((ir.info.conv_stat & ~CONV_STAT_UNDISTORTED) |
                                                      (irWork_.info.conv_stat & CONV_STAT_UNDISTORTED));
    }
    return RES_SUCCESS;
}

// The event decides what arg points to: EVENT_CAN_CORRECT writes a bool, EVENT_PLACEMENT reads a
// PosOrgRotation and the others read one byte. A wrong type cannot be noticed here.
Result LensConvThread::recvUserEvent(unsigned char event, void* arg) {
    if (arg == nullptr) {
        VSK_ERR("Invalid argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    switch (event) {
    case EVENT_CAN_CORRECT:
        *static_cast<bool*>(arg) = !cameraCorrected_;
        return RES_SUCCESS;
    case EVENT_CORRECT:
        if (cameraCorrected_) {
            return RES_NOT_SUPPORTED;
        }
        correctDistortion_ = *static_cast<const unsigned char*>(arg) != 0;
        return RES_SUCCESS;
    case EVENT_WORLD:
        world_ = *static_cast<const unsigned char*>(arg) != 0;
        return RES_SUCCESS;
    case EVENT_PLACEMENT:
        return lens_.setPosOrgRotation(*static_cast<const PosOrgRotation*>(arg));
    case EVENT_ATTACH_IR:
        attachIr_ = *static_cast<const std::uint8_t*>(arg);
        return RES_SUCCESS;
    default:
        VSK_ERR("Unknown Event : %u\n", static_cast<unsigned>(event));
        return RES_INVALID_PARAM;
    }
}

} // namespace vsk
