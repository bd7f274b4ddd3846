/*
 * Writes the frames delivered to a worker thread into a recording that runs between a start and a
 * stop event. On EVENT_START recvUserEvent opens the recorder from a RecStartParam, on EVENT_STOP
 * it closes it, and recvImage passes frames on while recording_ is set. setCamera takes effect
 * only at the next start event, which copies the camera pointer into the open parameters.
 */
#include "qvtof/RecordThread.h"

#include "core/ErrLog.h"

namespace vsk {

RecordThread::RecordThread() = default;

RecordThread::~RecordThread() {
    // The thread must be gone before the recorder it writes with.
    EvtThread::shutdown();
}

unsigned short RecordThread::getKind() {
    return STAGE_RECORD;
}

unsigned char RecordThread::getMaxQueuingFrames() {
    return 8;
}

bool RecordThread::enableFrameDrop() {
    return true;
}

void RecordThread::setCamera(std::shared_ptr<Camera> camera) {
    camera_ = std::move(camera);
}

std::filesystem::path RecordThread::getRecDir() const {
    return recorder_.getRecDir();
}

std::uint32_t RecordThread::getRecFrames() const {
    return recorder_.getRecFrames();
}

Result RecordThread::recvImage(FrameData& frame) {
    // Frames that arrive while nothing is being recorded are dropped with RES_SUCCESS, so an idle
    // recorder is no error to the caller.
    if (!recording_) {
        return RES_SUCCESS;
    }
    const Result r = recorder_.recFrame(frame.frame);
    if (r != RES_SUCCESS) {
        // The end of the recording or a write failure: either way it is closed and playable.
        recording_ = false;
        recorder_.closeRec();
    }
    // This is the result of recFrame, not of closeRec, so the caller sees why the recording ended.
    return r;
}

Result RecordThread::recvUserEvent(unsigned char event, void* arg) {
    switch (event) {
    case EVENT_START: {
        if (arg == nullptr) {
            VSK_ERR("Invalid argument\n");
            return RES_INVALID_PARAM;
        }
        const auto* start = static_cast<const RecStartParam*>(arg);
        Record::ConfigParam param;
        param.target = start->target;
        param.save_frames = start->save_frames;
        param.packing_frames = start->packing_frames;
        param.camera = camera_.get();
        param.cam_dist = start->cam_dist;
        param.cam_med_filt = start->cam_med_filt;
        param.cam_bil_filt = start->cam_bil_filt;
        param.cam_fly_p_filt = start->cam_fly_p_filt;
        const Result r = recorder_.openRec(param);
        if (r == RES_SUCCESS) {
            recording_ = true;
        }
        return r;
    }
    case EVENT_STOP: {
        const Result r = recorder_.closeRec();
        recording_ = false;
        return r;
    }
    default:
        VSK_ERR("Unknown event : %u\n", static_cast<unsigned>(event));
        return RES_INVALID_PARAM;
    }
}

} // namespace vsk
