/*
 * Gathers what a pipeline needs around its stages: the start parameters of a recording, the
 * current camera rate and the wording for results. The parameters and the rate are read from the
 * pipeline through getCamProperty, so it has to be awake by then. The two wording functions map a
 * few known results to a cause and give the others a general sentence.
 */
#include "Stages.h"

#include <algorithm>
#include <system_error>

#include "qvtof/Camera.h"

namespace qvtof {

vsk::RecStartParam recordStart(vsk::PlFw& fw, const std::filesystem::path& target, double frames, bool undistort) {
    vsk::RecStartParam start;
    start.target = target;
    std::error_code ec;
    std::filesystem::create_directories(start.target, ec);
    // Clamped while still a double, since converting an out-of-range double to an integer is
    // undefined: 0 becomes 1 and 5e9 becomes 4294967295.
    start.save_frames = static_cast<std::uint32_t>(std::max(1.0, std::min<double>(frames, 0xFFFFFFFFu)));
    start.packing_frames = 100;
    vsk::LensInfo lens;
    vsk::CamPostFilt filt;
    fw.getCamProperty(vsk::CMD_LENS_INFO, &lens);
    fw.getCamProperty(vsk::CMD_POST_FILT, &filt);
    // True if either the camera or the lens stage has corrected the distortion.
    start.cam_dist = lens.cam_dist || undistort;
    start.cam_med_filt = filt.cam_med_filt;
    start.cam_bil_filt = filt.cam_bil_filt;
    start.cam_fly_p_filt = filt.cam_fly_p_filt;
    return start;
}

double currentFps(vsk::PlFw& fw) {
    std::vector<vsk::ModeInfo> modes;
    unsigned char mode = 0;
    if (fw.getCamProperty(vsk::CMD_MODE_LIST, &modes) != vsk::RES_SUCCESS ||
        fw.getCamProperty(vsk::CMD_MODE, &mode) != vsk::RES_SUCCESS) {
        return 0.0;
    }
    for (const vsk::ModeInfo& m : modes) {
        // Modes are matched by id, not by their position in the list.
        if (m.id == mode) {
            return m.fps / 100.0;
        }
    }
    return 0.0;
}

const char* startRecordingError(vsk::Result r) {
    switch (r) {
    case vsk::RES_INVALID_PARAM:
        return "a recording directory of this second exists already (retry later)";
    case vsk::RES_NOT_FOUND:
        return "the record directory does not exist";
    case vsk::RES_FULL:
        return "the record directory's disk is full (1 GB must stay free)";
    default:
        return "the recording could not be started";
    }
}

const char* cameraNotice(vsk::Result r) {
    switch (r) {
    case vsk::RES_TIMEOUT:
        return "capture kept timing out";
    case vsk::RES_NO_DATA:
        return "the frame pool ran dry";
    case vsk::RES_CANCELED:
        return "the pipeline was shut down";
    default:
        return "the camera stage failed";
    }
}

} // namespace qvtof
