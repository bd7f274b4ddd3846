// Writing recordings: a directory with "RecInfo.json" and numbered image files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "qvtof/Export.h"
#include "qvtof/Types.h"

namespace vsk {

class Camera;

namespace Record {

// Recording from a live camera: the recorder asks the camera for its descriptions.
struct ConfigParam {
    std::filesystem::path target;     // existing directory to create the recording in
    std::uint32_t save_frames = 0;    // frames to record, at least 1
    std::uint16_t packing_frames = 0; // frames per image file, at least 1
    Camera* camera = nullptr;         // open camera; not owned
    bool cam_dist = false;            // frames are already distortion-corrected
    bool cam_med_filt = false;        // median filter already applied
    bool cam_bil_filt = false;        // bilateral filter already applied
    bool cam_fly_p_filt = false;      // flying-pixel filter already applied
};

// Recording with descriptions supplied by the caller.
struct RecInfoParam {
    std::filesystem::path target;
    std::uint32_t save_frames = 0;
    std::uint16_t packing_frames = 0;
    DeviceInfo dev_info;
    LensInfo lens_info;
    CamFov fov;
    ModeInfo mode_info; // the current mode
    ImageFormats img_formats{};
    bool cam_dist = false;
    bool cam_med_filt = false;
    bool cam_bil_filt = false;
    bool cam_fly_p_filt = false;
};

// Writes one recording at a time.
//
// openRec checks the target and the free disk space (a recording must leave more than
// 999999999 bytes free), creates target/"Rec_%Y%m%d_%H%M%S" and writes the metadata; recFrame
// appends one frame record, switching image files every packing_frames frames and answering
// RES_END once save_frames frames are written; closeRec closes. Frames written so far always form
// a playable recording.
//
// Threading: the three operations are serialised, so a closeRec from another thread waits until
// the frame being written is complete.
class QVTOF_EXPORT Record {
public:
    Record();
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    Result openRec(const ConfigParam& param);
    Result openRec(const RecInfoParam& param);
    // Appends one frame. Every used slot of the frame must hold at least its format's samples.
    Result recFrame(const Frame& frame);
    // Closes the recording; RES_SUCCESS also when nothing is open.
    Result closeRec();

    // Directory of the recording opened last (empty before the first successful open).
    std::filesystem::path getRecDir() const;
    // Frames written to the recording opened last.
    std::uint32_t getRecFrames() const;

    class RecordPriv;

private:
    std::unique_ptr<RecordPriv> priv_;
};

} // namespace Record
} // namespace vsk
