// The camera stage: the thread that pulls frames out of the device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "pipeline/FrameBuffer.h"
#include "qvtof/Camera.h"
#include "qvtof/EvtThread.h"

namespace vsk {

// Stage 0 of every pipeline. Its loop takes a free record from the pool, lets the camera fill it,
// stamps the measured frame rate (and, for a recording, the playback position) and sends it on.
// It retries when the device stops delivering: five restarts after time-outs, five attempts on an
// empty pool, and up to 86400 time-outs in a row for a camera that waits for an external trigger.
//
// Threading: the loop runs on the stage thread, which exists between the controller's start and
// stop of capture. `deliver` and `fpsRestart` are set from the controller's thread.
class CamThread : public EvtThread {
public:
    // Consecutive failures before the stage gives up and reports.
    static constexpr unsigned char MAX_RETRY = 5;
    // Consecutive capture time-outs tolerated while waiting for an external trigger.
    static constexpr unsigned int MAX_SLAVE_WAIT = 86400;

    CamThread(std::shared_ptr<Camera> camera, CameraType type, std::shared_ptr<FrameBuffer> frameBuf);
    ~CamThread() override;

    unsigned short getKind() override;
    Result shutdown() override;
    void execute() override;

    // Frames captured while delivery is off go back to the pool. Once it is turned off, no notice
    // sets out down the stages any more: what the controller sends after (the stop's reset) comes
    // behind every notice on its way, and finds it told when its echo returns.
    void setDeliver(bool on) {
        std::lock_guard<std::mutex> lock(noticeMutex);
        deliver = on;
    }
    // The next delivered frame starts a new frame-rate measurement.
    void resetFpsCount() {
        fpsRestart = true;
    }

    // One step of the retry policy; true when the stage gives up (and has reported).
    bool retryCapture(unsigned char& count, bool restart);
    // Frames per frame-rate measurement: the current mode's fps / 200, at least 1; 15 when the
    // mode is unknown.
    unsigned int getFpsCalcCycle();
    // One step of the frame-rate measurement between two delivered frames.
    static void calcFps(const timespec& prev, const timespec& now, unsigned int cycle, unsigned long& accumUs,
                        unsigned int& count, unsigned short& fps);
    // The playback position; a paused recording delivers its frames without a rate.
    void getPlayTime(PlayBack::PlayTime& position, unsigned short& fps);

private:
    // Takes a free record, waiting while the pool is empty; null when the loop must end.
    FrameData* takeRecord(unsigned char& retry);
    // After a capture failed with `r` (not a time-out, cancel or end of data): logs it, gives up
    // after MAX_RETRY in a row (reports `r` and stops the device) and waits before the next
    // attempt, longer the longer the run. False when a shut-down ended the wait.
    bool backOffError(Result r, unsigned int& run);
    // Sends a frame to the next stage (or the application).
    void sendImage(FrameData* f);
    // Tells `r` to the application behind the frames already sent down the stages.
    void noticeAfterFrames(Result r);
    // Waits `pause` unless a shut-down comes first; false then.
    bool pauseUnlessStopped(std::chrono::milliseconds pause);

    std::shared_ptr<Camera> camera;
    CameraType type;
    std::shared_ptr<FrameBuffer> frameBuf;
    std::atomic<bool> deliver{false};
    std::mutex noticeMutex; // a notice setting out and a change of `deliver` exclude each other
    std::atomic<bool> fpsRestart{true};
    // Set by shutdown() before it cancels the device: ends the loop also where it does not wait on
    // the camera (an empty pool), and tells the loop's own cancel from one a previous run left
    // unconsumed in the device, which is ignored.
    std::atomic<bool> stopRequested{false};
    // Wakes a back-off pause at a shut-down; guards nothing else. A leaf lock.
    std::mutex pauseMutex;
    std::condition_variable pauseCond;
};

} // namespace vsk
