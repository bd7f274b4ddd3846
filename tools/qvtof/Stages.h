// Pieces of the pipelines qvtof runs: stages of its own and the wording of pipeline results.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "qvtof/EvtThread.h"
#include "qvtof/FrameData.h"
#include "qvtof/PlFw.h"
#include "qvtof/RecordThread.h"
#include "qvtof/Types.h"

namespace qvtof {

// A stage that only takes its time.
class DelayStage final : public vsk::EvtThread {
public:
    explicit DelayStage(long ms) : delay_(ms) {}
    ~DelayStage() override {
        EvtThread::shutdown();
    }
    vsk::Result recvImage(vsk::FrameData&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
        return vsk::RES_SUCCESS;
    }

private:
    const long delay_;
};

// The last stage: counts every frame that came through the pipeline. It never drops and queues up
// to 64 frames, so the stages before it do not drop frames on its account, and the counts do not
// depend on how promptly this program takes frames from the pipeline.
class TallyStage final : public vsk::EvtThread {
public:
    ~TallyStage() override {
        EvtThread::shutdown();
    }
    unsigned char getMaxQueuingFrames() override {
        return 64;
    }
    bool enableFrameDrop() override {
        return false;
    }
    vsk::Result recvImage(vsk::FrameData& f) override {
        ++frames;
        for (const vsk::ImageData& image : f.frame.images) {
            if (!image.data.empty()) {
                marked += (image.info.frm_err & vsk::FRM_ERR_DISCONTINUITY) != 0 ? 1 : 0;
                break;
            }
        }
        if (f.fps != vsk::FPS_UNKNOWN) {
            rateSum += f.fps;
            ++rated;
        }
        return vsk::RES_SUCCESS;
    }

    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> marked{0};
    std::atomic<std::uint64_t> rateSum{0}; // hundredths of a frame per second
    std::atomic<std::uint64_t> rated{0};
};

// Appends `stage` to the pipeline and returns its id.
template <class Stage> unsigned short addStage(vsk::PlFw& fw, const std::shared_ptr<Stage>& stage) {
    std::shared_ptr<vsk::EvtThread> proc = stage;
    unsigned short id = 0;
    fw.addPlProc(proc, 0, id);
    return id;
}

// The start of a recording of `frames` frames (at least 1) into `target`, which is created when
// missing, declaring the processing the camera and the pipeline (`undistort`) apply.
vsk::RecStartParam recordStart(vsk::PlFw& fw, const std::filesystem::path& target, double frames, bool undistort);

// The frame rate of a camera's current mode, frames per second (0 when unknown).
double currentFps(vsk::PlFw& fw);

// Why a recording could not be started.
const char* startRecordingError(vsk::Result r);
// What a notice of the camera stage means.
const char* cameraNotice(vsk::Result r);

} // namespace qvtof
