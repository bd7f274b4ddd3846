// The playback device: a recording replayed as if it were a camera.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/CameraBase.h"
#include "record/RecReader.h"

namespace vsk::PlayBack {

// Replays a recording directory at its recorded rate, or faster or slower in fixed steps, with
// pause, seek and jumps; opening it loads the recording's descriptions so that the description
// properties answer as the recorded camera did. Playback is steered through properties 25 to 32.
//
// Threading: the camera stage thread sits in capture() while the application thread calls the
// other operations (under the Camera's API lock). Requests travel from the control side to the
// capture side through a queue with its own lock, on which a blocking capture waits without any
// other lock, so requests and cancel() always get through. The play status, speed and intervals
// are atomics written by the control side and read by the capture side.
class PlayBack : public CameraBase {
public:
    // Requests from the control side to the capture side.
    enum ReqMsg : std::uint8_t {
        REQ_NONE = 0,   // an empty queue
        REQ_START = 1,  // playing
        REQ_STOP = 2,   // stopped, back to the first frame
        REQ_CANCEL = 3, // wake a blocking capture
        REQ_PAUSE = 4,
        REQ_RESUME = 5,
        REQ_SEEK = 6, // go to the seek target; its frame comes at once, marked
    };

    // Rate factors by speed index: 0 to 2 divide the rate by 4, 3, 2; 3 is normal; 4 to 6
    // multiply it by 2, 3, 4.
    static constexpr std::uint16_t PLAY_SPEED[7] = {4, 3, 2, 1, 2, 3, 4};
    static constexpr std::uint8_t SPEED_NORMAL = 3;
    // Playing rates allowed by the speed steps, hundredths of a frame per second.
    static constexpr std::uint32_t MIN_PLAY_FPS = 1000;
    static constexpr std::uint32_t MAX_PLAY_FPS = 12000;

    explicit PlayBack(const ConfigParam* param);
    // The playing rate at speed step `index` for this recording, 0 when the player's range has no
    // room for it.
    std::uint32_t stepRate(unsigned index) const;
    ~PlayBack() override;

    Result getDeviceList(std::vector<ConnDevice>& list) override;
    Result openDevice(unsigned short id) override;
    Result closeDevice() override;
    Result startCapture() override;
    Result stopCapture() override;
    Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) override;
    Result cancel() override;
    bool writesEverySample(const Frame& frame) override;
    Result getExtProperty(unsigned short id, void* data) override;
    Result setExtProperty(unsigned short id, const CamState& state, const void* data) override;

    // Delivers frames as fast as they are asked for, ignoring the recorded rate. For benchmarks
    // and tests that read whole recordings.
    void setUnpaced(bool unpaced) {
        unpaced_ = unpaced;
    }

    using Clock = std::chrono::steady_clock;
    using NowFunc = std::function<Clock::time_point()>;
    using SleepFunc = std::function<void(std::chrono::microseconds)>;
    // The clock frames are paced by and the wait until the next one is due; set before the first
    // start. Tests pass their own, so that the pacing is measured without waiting for it.
    void setPacingClock(NowFunc now, SleepFunc sleep) {
        now_ = std::move(now);
        sleep_ = std::move(sleep);
    }

private:
    static bool isPlaying(PlayState state) {
        return state == PLAY_NORMAL || state == PLAY_FAST || state == PLAY_SLOW;
    }

    Result setTargetDirectory(const std::filesystem::path& path);
    Result loadRecording(const std::filesystem::path& dir);
    // Sets the state the control side answers with and queues its request, as one step against
    // the capture side's own update of the state.
    void requestState(PlayState state, ReqMsg req);
    void sendRequest(ReqMsg req);
    ReqMsg recvRequest();
    ReqMsg pollRequest();
    Result changeCaptureState(bool blocking, ReqMsg req, PlayState& state, bool& seeked);
    bool isReachedNextFrame(bool wait);
    Result readFrame(Frame& frame);
    Result setPlayTime(const PlayTime& time);
    Result setPause();
    Result setFast();
    Result setSlow();
    Result changePlaySpeed(bool faster);
    void resetPlaySpeed();
    std::uint32_t currentPosition() const;

    // Request queue: first in, first out, never cleared. Guarded by reqMutex_, a leaf lock.
    std::mutex reqMutex_;
    std::condition_variable reqCond_;
    std::deque<ReqMsg> reqQueue_;

    // Control side, under the Camera's API lock.
    std::filesystem::path target_;
    PlayTime playTime_;

    // Written by the control side, read by both.
    std::atomic<PlayState> state_{PLAY_STOP};
    std::atomic<std::uint16_t> statusFps_{0};
    std::atomic<std::uint8_t> speedIndex_{SPEED_NORMAL};
    std::atomic<std::int64_t> intervalUs_{0};
    std::atomic<std::uint32_t> seekTarget_{0};
    std::int64_t baseIntervalUs_ = 0;
    std::uint16_t baseFps_ = 0;

    // The recording and its read cursor. Guarded by readerMutex_, taken after the Camera's
    // capture lock or API lock and alone otherwise.
    std::mutex readerMutex_;
    rec::RecReader reader_;
    Clock::time_point reference_; // when the next frame is due
    // Position of the next frame, published by whoever moves the cursor.
    std::atomic<std::uint32_t> position_{0};
    std::atomic<bool> unpaced_{false};
    NowFunc now_ = [] { return Clock::now(); };
    SleepFunc sleep_ = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
};

} // namespace vsk::PlayBack
