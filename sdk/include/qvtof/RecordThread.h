// The pipeline stage that records frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "qvtof/Camera.h"
#include "qvtof/EvtThread.h"
#include "qvtof/Export.h"
#include "qvtof/Record.h"

namespace vsk {

// Argument of user event 0 (start recording) of the record stage.
struct RecStartParam {
    std::filesystem::path target;     // existing directory to create the recording in
    std::uint32_t save_frames = 0;    // frames to record
    std::uint16_t packing_frames = 0; // frames per image file
    bool cam_med_filt = false;        // the median filter runs before this stage
    bool cam_bil_filt = false;        // the bilateral filter runs before this stage
    bool cam_fly_p_filt = false;      // the flying-pixel filter runs before this stage
    bool cam_dist = false;            // distortion correction runs before this stage
};

// Writes every frame that reaches it while a recording runs, then passes the frame on unchanged.
//
// User events: 0 starts a recording (argument RecStartParam*), 1 stops it. The stage reports the
// end of a recording (RES_END) and any write failure through the pipeline's status path, and
// closes the recording in both cases; the frames written so far stay playable. It may drop frames
// when the disk is slow: a dropped frame is missing from the recording and the next recorded
// frame carries the dropped-frame mark.
class QVTOF_EXPORT RecordThread : public EvtThread {
public:
    // User events.
    static constexpr unsigned char EVENT_START = 0;
    static constexpr unsigned char EVENT_STOP = 1;

    RecordThread();
    ~RecordThread() override;

    unsigned short getKind() override;
    unsigned char getMaxQueuingFrames() override;
    bool enableFrameDrop() override;
    Result recvImage(FrameData& frame) override;
    Result recvUserEvent(unsigned char event, void* arg) override;

    // The pipeline's camera, handed over by the controller; recordings take their descriptions
    // from it.
    void setCamera(std::shared_ptr<Camera> camera);

    // The recording started last and the frames written to it; safe from any thread.
    std::filesystem::path getRecDir() const;
    std::uint32_t getRecFrames() const;

private:
    std::shared_ptr<Camera> camera_;
    Record::Record recorder_;
    bool recording_ = false;
};

} // namespace vsk
