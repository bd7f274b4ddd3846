// The pipeline stage that corrects lens distortion and builds point clouds.
#pragma once

#include <cstdint>

#include "qvtof/EvtThread.h"
#include "qvtof/Export.h"
#include "qvtof/LensConv.h"

namespace vsk {

// Corrects the depth and IR images of every frame in place (when asked) and fills the frame's
// point cloud from distortion-free depth (when asked), in camera or world coordinates, optionally
// with each point's IR intensity. The point cloud is always built from corrected depth, corrected
// here or by the camera, whether or not the frame's own depth is replaced.
//
// User events: 0 (bool*) reads whether the SDK can correct (the camera does not already);
// 1 (const bool*) switches correction (RES_NOT_SUPPORTED when the camera corrects);
// 2 (const bool*) world coordinates; 3 (const PosOrgRotation*) the world placement;
// 4 (const std::uint8_t*) 1 attaches IR intensities to the points.
class QVTOF_EXPORT LensConvThread : public EvtThread {
public:
    static constexpr unsigned char EVENT_CAN_CORRECT = 0;
    static constexpr unsigned char EVENT_CORRECT = 1;
    static constexpr unsigned char EVENT_WORLD = 2;
    static constexpr unsigned char EVENT_PLACEMENT = 3;
    static constexpr unsigned char EVENT_ATTACH_IR = 4;

    LensConvThread(bool pointCloud, bool correctDistortion);
    ~LensConvThread() override;

    unsigned short getKind() override;
    unsigned char getMaxQueuingFrames() override;
    bool enableFrameDrop() override;
    Result recvChgProp(const CameraProperty& prop) override;
    Result recvChgFmt(const std::array<ImageFormat, 6>& fmts) override;
    Result recvImage(FrameData& frame) override;
    Result recvUserEvent(unsigned char event, void* arg) override;

    // Whether the stage fills point clouds; the pipeline sizes its frames for them.
    const bool pointCloud;

private:
    LensConv lens_;
    bool cameraCorrected_ = false;
    bool correctDistortion_;
    bool world_ = false;
    std::uint32_t attachIr_ = 0;
    ImageData depthWork_;
    ImageData irWork_;
};

} // namespace vsk
