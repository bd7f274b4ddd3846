/*
 * Plays a recording back as if it were a camera, one frame per capture call. The control side
 * (start, stop, pause, seek, cancel) puts requests in a queue under reqMutex_, and capture() takes
 * at most one of them before each attempt at a frame and applies it to the reader. Speed steps
 * bypass the queue: they change the frame interval, which the pacing clock picks up at its next
 * check. The reader and the clock's reference time are shared under readerMutex_. A recording has
 * to be loaded, by openDevice() or by setting the target, before startCapture() can deliver frames
 * from it.
 */
#include "record/PlayBack.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/ApiGuard.h"
#include "core/ErrLog.h"
#include "qvtof/Camera.h"

namespace vsk::PlayBack {

namespace {

// Directory check of a target: it must exist and be a directory.
Result isExistTarget(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form does not throw. A path whose status cannot be read, for lack of
    // permission for instance, yields a status that counts as not existing, so it is answered like
    // a missing one.
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) {
        VSK_ERR("%s is not exist\n", path.c_str());
        return RES_NOT_FOUND;
    }
    if (!std::filesystem::is_directory(status)) {
        VSK_ERR("%s is not directory\n", path.c_str());
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

bool isDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

} // namespace

PlayBack::PlayBack(const ConfigParam* param) {
    if (param != nullptr) {
        target_ = param->target;
    }
}

PlayBack::~PlayBack() = default;

// Replaces whatever the list held with a single entry. Its id 0 is the one openDevice() accepts.
Result PlayBack::getDeviceList(std::vector<ConnDevice>& list) try {
    list.assign(1, ConnDevice{0, "PlayBack"});
    return RES_SUCCESS;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlayBack::openDevice(unsigned short id) try {
    if (id != 0) {
        VSK_ERR("Invalid Device : %u\n", static_cast<unsigned>(id));
        return RES_NOT_FOUND;
    }
    state_ = PLAY_STOP;
    statusFps_ = 0;
    playTime_ = {};
    // A recording that fails to load does not fail the open: the target is emptied instead, so
    // startCapture() answers RES_NOT_FOUND until a usable target is set through CMD_PLAY_TARGET.
    if (isDirectory(target_) && loadRecording(target_) != RES_SUCCESS) {
        target_.clear();
    }
    return RES_SUCCESS;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlayBack::closeDevice() try {
    // A capture may be inside the reader on another thread; the lock lets that read finish before
    // the file is closed.
    std::lock_guard<std::mutex> lock(readerMutex_);
    reader_.closeImgFile();
    return RES_SUCCESS;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlayBack::startCapture() try {
    if (!isDirectory(target_)) {
        VSK_ERR("Target is Not exist\n");
        return RES_NOT_FOUND;
    }
    state_ = PLAY_NORMAL;
    resetPlaySpeed();
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        reader_.rewind();
        position_ = 0;
        // Pacing counts from here, so time that passed before the start does not make the first
        // frames look overdue.
        reference_ = now_();
        const Result r = reader_.openImgFile();
        if (r != RES_SUCCESS) {
            return r;
        }
    }
    // Requests of the previous run mean nothing to this one; a cancel that no capture consumed
    // would otherwise end the first capture of the new run.
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        reqQueue_.clear();
    }
    // Has to come after the queue was cleared, or the start request itself would be dropped.
    requestState(PLAY_NORMAL, REQ_START);
    return RES_SUCCESS;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

// The state becomes PLAY_STOP at once, but the rewind is left to the capture side when it takes
// REQ_STOP. A blocking capture then stays in recvRequest() until a start, a seek or a cancel
// arrives, and the latter ends it.
Result PlayBack::stopCapture() try {
    resetPlaySpeed();
    requestState(PLAY_STOP, REQ_STOP);
    return RES_SUCCESS;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

// Wakes a capture blocked on an empty queue. A blocking capture that takes the request returns
// RES_CANCELED; a non-blocking one consumes it without effect.
Result PlayBack::cancel() try {
    sendRequest(REQ_CANCEL);
    return RES_SUCCESS;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

// ---------------------------------------------------------------------------------------------
// Loading

Result PlayBack::loadRecording(const std::filesystem::path& dir) {
    // Not recursive: callers must not hold readerMutex_ when they come here.
    std::lock_guard<std::mutex> lock(readerMutex_);
    // All or nothing: a recording that fails to load leaves the descriptions of the one before.
    const Result r = reader_.load(dir);
    if (r != RES_SUCCESS) {
        return r;
    }
    const rec::RecInfo& info = reader_.layout().info;
    devInfo_ = info.device;
    postFilt_ = info.postFilt;
    lens_ = info.lens;
    fov_ = info.fov;
    imgFormats_ = info.formats;
    outKind_ = info.outKind;
    modeList_.assign(1, info.mode);
    mode_ = info.mode.id;
    baseFps_ = info.mode.fps;
    statusFps_ = baseFps_;
    // Rates are in hundredths of a frame per second and intervals in microseconds: a rate of 3000
    // (30 frames per second) gives 100000000 / 3000 = 33333 us.
    baseIntervalUs_ = 100000000 / baseFps_;
    intervalUs_ = baseIntervalUs_;
    playTime_ = {reader_.layout().total, 0};
    position_ = 0;
    return RES_SUCCESS;
}

Result PlayBack::setTargetDirectory(const std::filesystem::path& path) {
    if (isExistTarget(path) != RES_SUCCESS) {
        VSK_ERR("Failed to set Target path\n");
        return RES_NOT_FOUND;
    }
    // target_ changes only once the load has succeeded, so after a failure it still names the
    // recording whose descriptions are in use.
    const Result r = loadRecording(path);
    if (r == RES_SUCCESS) {
        target_ = path;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Properties

std::uint32_t PlayBack::currentPosition() const {
    // Capped so that the application is never told a position beyond the total.
    return std::min(position_.load(), playTime_.total);
}

// `data` must point to the type that belongs to `id`: a path, a PlayTime or a PlayStatus. The
// casts cannot check it.
Result PlayBack::getExtProperty(unsigned short id, void* data) try {
    if (data == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    switch (id) {
    case CMD_PLAY_TARGET:
        *static_cast<std::filesystem::path*>(data) = target_;
        return RES_SUCCESS;
    case CMD_PLAY_TIME:
        playTime_.current = currentPosition();
        *static_cast<PlayTime*>(data) = playTime_;
        return RES_SUCCESS;
    case CMD_PLAY_STATUS: {
        PlayStatus st{state_.load(), statusFps_.load()};
        // Read once, so that both flags below are judged from the same step even if the speed
        // changes meanwhile. They tell whether setSlow() and setFast() would find a permitted
        // rate.
        const std::uint8_t index = speedIndex_;
        st.slower = isPlaying(st.state) && index > 0 && stepRate(index - 1) != 0;
        st.faster = isPlaying(st.state) && index < 6 && stepRate(index + 1) != 0;
        *static_cast<PlayStatus*>(data) = st;
        return RES_SUCCESS;
    }
    default:
        VSK_ERR("Unknown Property : %u\n", static_cast<unsigned>(id));
        return RES_NOT_SUPPORTED;
    }
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlayBack::setExtProperty(unsigned short id, const CamState& state, const void* data) try {
    // Pause, fast and slow take no argument, so a null pointer is accepted for them.
    const bool needsData =
        id == CMD_PLAY_TARGET || id == CMD_PLAY_TIME || id == CMD_PLAY_JUMP_FWD || id == CMD_PLAY_JUMP_BWD;
    if (id == CMD_PLAY_TARGET && state == CAM_CAPTURING) {
        VSK_ERR("Target cannot change while capturing\n");
        return RES_INVALID_STATE;
    }
    if (needsData && data == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    switch (id) {
    case CMD_PLAY_TARGET:
        return setTargetDirectory(*static_cast<const std::filesystem::path*>(data));
    case CMD_PLAY_TIME:
        return setPlayTime({playTime_.total, static_cast<const PlayTime*>(data)->current});
    case CMD_PLAY_PAUSE:
        return setPause();
    case CMD_PLAY_FAST:
        return setFast();
    case CMD_PLAY_SLOW:
        return setSlow();
    case CMD_PLAY_JUMP_FWD: {
        // Relative to where playback is now, not to the position last read by the application.
        const std::uint64_t to =
            static_cast<std::uint64_t>(currentPosition()) + *static_cast<const std::uint32_t*>(data);
        // A jump past the end lands on the last frame: with a total of 100 and a position of 90, a
        // jump of 20 aims at 110 and becomes 99. The sum is 64 bits wide so that a huge jump
        // cannot wrap round to a small position. With a total of 0 the target is 0, which
        // setPlayTime() refuses.
        const std::uint32_t last = playTime_.total > 0 ? playTime_.total - 1 : 0;
        return setPlayTime({playTime_.total, static_cast<std::uint32_t>(std::min<std::uint64_t>(to, last))});
    }
    case CMD_PLAY_JUMP_BWD: {
        const std::uint32_t current = currentPosition();
        const std::uint32_t back = *static_cast<const std::uint32_t*>(data);
        // Compared before subtracting because the values are unsigned: going back 8 from position
        // 5 gives 0, not a wrapped number.
        return setPlayTime({playTime_.total, back > current ? 0 : current - back});
    }
    default:
        VSK_ERR("Unknown Property : %u\n", static_cast<unsigned>(id));
        return RES_NOT_SUPPORTED;
    }
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

// Uses only `time.current`; the total is checked against the loaded recording. Success means that
// the seek is queued, not done: a reader failure shows up as the result of the capture that takes
// the request.
Result PlayBack::setPlayTime(const PlayTime& time) {
    if (target_.empty()) {
        VSK_ERR("Target directory is not exist\n");
        return RES_NOT_FOUND;
    }
    if (time.current >= playTime_.total) {
        VSK_ERR("Target time is over total time(set:%u, total:%u)\n", time.current, playTime_.total);
        return RES_OUT_OF_RANGE;
    }
    if (state_ == PLAY_STOP) {
        VSK_ERR("Playback is stopped\n");
        return RES_INVALID_STATE;
    }
    // Stored before the request is queued, so the capture side finds it when it takes REQ_SEEK.
    // There is one target for all queued seeks: of two in quick succession, both may go to the
    // later position.
    seekTarget_ = time.current;
    sendRequest(REQ_SEEK);
    return RES_SUCCESS;
}

// A toggle. Either way the speed goes back to normal, so playback paused while fast resumes at the
// recording's own rate.
Result PlayBack::setPause() {
    const PlayState state = state_;
    if (state == PLAY_PAUSE) {
        resetPlaySpeed();
        requestState(PLAY_NORMAL, REQ_RESUME);
        return RES_SUCCESS;
    }
    if (isPlaying(state)) {
        resetPlaySpeed();
        requestState(PLAY_PAUSE, REQ_PAUSE);
        return RES_SUCCESS;
    }
    VSK_ERR("Playback is stopped\n");
    return RES_INVALID_STATE;
}

Result PlayBack::setFast() {
    if (!isPlaying(state_)) {
        VSK_ERR("Playback is not playing\n");
        return RES_INVALID_STATE;
    }
    if (speedIndex_ >= 6) {
        VSK_ERR("Play speed is at its fastest\n");
        return RES_OUT_OF_RANGE;
    }
    return changePlaySpeed(true);
}

Result PlayBack::setSlow() {
    if (!isPlaying(state_)) {
        VSK_ERR("Playback is not playing\n");
        return RES_INVALID_STATE;
    }
    if (speedIndex_ == 0) {
        VSK_ERR("Play speed is at its slowest\n");
        return RES_OUT_OF_RANGE;
    }
    return changePlaySpeed(false);
}

// The rate at a speed step, or 0 if the step does not exist or its rate is outside the permitted
// range. Steps below SPEED_NORMAL divide and the others multiply: from a base of 3000, a factor of
// 2 gives 1500 on the slow side and 6000 on the fast side.
std::uint32_t PlayBack::stepRate(unsigned index) const {
    if (index > 6) {
        return 0;
    }
    const std::uint32_t factor = PLAY_SPEED[index];
    const std::uint32_t rate = index < SPEED_NORMAL ? baseFps_ / factor : baseFps_ * factor;
    return rate < MIN_PLAY_FPS || rate > MAX_PLAY_FPS ? 0 : rate;
}

Result PlayBack::changePlaySpeed(bool faster) {
    // One step below 0 becomes 255 through the cast; stepRate() answers 0 for it, as it does for
    // 7, so neither reaches the table.
    const std::uint8_t index = static_cast<std::uint8_t>(faster ? speedIndex_ + 1 : speedIndex_ - 1);
    const std::uint32_t rate = stepRate(index);
    if (rate == 0) {
        const std::uint32_t factor = index <= 6 ? PLAY_SPEED[index] : 1u;
        VSK_ERR("Play speed is over the range(%u-%u) : %u\n", MIN_PLAY_FPS, MAX_PLAY_FPS,
                index < SPEED_NORMAL ? baseFps_ / factor : baseFps_ * factor);
        return RES_OUT_OF_RANGE;
    }
    const std::uint32_t factor = PLAY_SPEED[std::min<unsigned>(index, 6)];
    std::int64_t interval = baseIntervalUs_;
    PlayState state = PLAY_NORMAL;
    // The interval moves opposite to the rate: from 33333 us, a factor of 2 gives 66666 us when
    // slower and 16666 us when faster.
    if (index < SPEED_NORMAL) {
        interval = baseIntervalUs_ * factor;
        state = PLAY_SLOW;
    } else if (index > SPEED_NORMAL) {
        interval = baseIntervalUs_ / factor;
        state = PLAY_FAST;
    }
    speedIndex_ = index;
    intervalUs_ = interval;
    statusFps_ = static_cast<std::uint16_t>(rate);
    state_ = state;
    return RES_SUCCESS;
}

void PlayBack::resetPlaySpeed() {
    intervalUs_ = baseIntervalUs_;
    statusFps_ = baseFps_;
    speedIndex_ = SPEED_NORMAL;
}

// ---------------------------------------------------------------------------------------------
// Request queue

void PlayBack::requestState(PlayState state, ReqMsg req) {
    {
        // State and request change under one lock. changeCaptureState() relies on this: when it
        // finds the queue empty, no request is outstanding whose state it could overwrite.
        std::lock_guard<std::mutex> lock(reqMutex_);
        state_ = state;
        reqQueue_.push_back(req);
    }
    reqCond_.notify_one();
}

void PlayBack::sendRequest(ReqMsg req) {
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        reqQueue_.push_back(req);
    }
    reqCond_.notify_one();
}

PlayBack::ReqMsg PlayBack::recvRequest() {
    std::unique_lock<std::mutex> lock(reqMutex_);
    // The predicate covers a request queued before the wait began, as well as spurious wake-ups.
    reqCond_.wait(lock, [this] { return !reqQueue_.empty(); });
    const ReqMsg req = reqQueue_.front();
    reqQueue_.pop_front();
    return req;
}

PlayBack::ReqMsg PlayBack::pollRequest() {
    std::lock_guard<std::mutex> lock(reqMutex_);
    if (reqQueue_.empty()) {
        return REQ_NONE;
    }
    const ReqMsg req = reqQueue_.front();
    reqQueue_.pop_front();
    return req;
}

// ---------------------------------------------------------------------------------------------
// Capture side

Result PlayBack::changeCaptureState(bool blocking, ReqMsg req, PlayState& state, bool& seeked) {
    switch (req) {
    case REQ_START:
        state = PLAY_NORMAL;
        break;
    case REQ_STOP: {
        state = PLAY_STOP;
        // Released by the break, before reqMutex_ is taken below, so the two locks are not nested
        // here.
        std::lock_guard<std::mutex> lock(readerMutex_);
        reader_.rewind();
        position_ = 0;
        break;
    }
    case REQ_PAUSE:
        state = PLAY_PAUSE;
        break;
    case REQ_RESUME: {
        state = PLAY_NORMAL;
        std::lock_guard<std::mutex> lock(readerMutex_);
        // Restarts the pacing clock; otherwise the length of the pause would count as delay and a
        // burst of frames would follow.
        reference_ = now_();
        break;
    }
    case REQ_SEEK: {
        std::lock_guard<std::mutex> lock(readerMutex_);
        const Result r = reader_.seekImgFile(seekTarget_);
        // Updated even when the seek failed, so that the reported position follows the reader.
        position_ = reader_.position();
        if (r != RES_SUCCESS) {
            return r;
        }
        seeked = true;
        return RES_SUCCESS;
    }
    case REQ_CANCEL:
        return blocking ? RES_CANCELED : RES_SUCCESS;
    case REQ_NONE:
    default:
        return RES_SUCCESS;
    }
    // The control side set the state already; a speed step taken since then keeps its state, and
    // so does a request still queued behind this one (a pause right after the start): its state
    // was set with it.
    std::lock_guard<std::mutex> lock(reqMutex_);
    if (reqQueue_.empty() && !(isPlaying(state) && isPlaying(state_))) {
        state_ = state;
    }
    return RES_SUCCESS;
}

// Tells whether the next frame is due and, if so, moves the clock on by one interval. With `wait`
// it sleeps until then instead of answering false. Unpaced playback is always due and leaves the
// clock alone.
bool PlayBack::isReachedNextFrame(bool wait) {
    std::unique_lock<std::mutex> lock(readerMutex_);
    if (!unpaced_) {
        const std::int64_t interval = intervalUs_;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now_() - reference_).count();
        const std::int64_t remaining = interval - elapsed;
        // A frame due within a millisecond counts as due now: at an interval of 33333 us, 32500 us
        // elapsed leaves 833 us and passes, while 10000 us leaves 23333 us and waits.
        if (remaining > 1000) {
            if (!wait) {
                return false;
            }
            // No lock while sleeping: the control side may restart the clock meanwhile.
            lock.unlock();
            sleep_(std::chrono::microseconds(remaining));
            lock.lock();
        }
        // One interval on, not to now: a consumer that fell behind gets the next frames at once
        // until the clock catches up.
        reference_ += std::chrono::microseconds(interval);
    }
    return true;
}

Result PlayBack::readFrame(Frame& frame) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    const Result r = reader_.readFrame(frame);
    position_ = reader_.position();
    return r;
}

bool PlayBack::writesEverySample(const Frame& frame) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    return reader_.readsWhole(frame);
}

Result PlayBack::capture(Frame& frame, std::recursive_mutex& lock, bool wait) try {
    PlayState state;
    {
        std::lock_guard<std::recursive_mutex> capLock(lock);
        state = state_;
    }
    const auto markSeek = [&frame] {
        for (ImageData& image : frame.images) {
            image.info.frm_err |= FRM_ERR_DISCONTINUITY;
        }
    };

    if (wait) {
        for (;;) {
            // While playing, an empty queue must not hold up the frames, so it is only polled.
            // Paused or stopped, there is nothing to do until a request comes, and the thread
            // sleeps without holding `lock`.
            const ReqMsg req = isPlaying(state) ? pollRequest() : recvRequest();
            std::unique_lock<std::recursive_mutex> capLock(lock);
            bool seeked = false;
            Result r = changeCaptureState(true, req, state, seeked);
            if (r != RES_SUCCESS) {
                return r;
            }
            // A seek while paused delivers one frame, so the application sees the new position;
            // the next call waits again.
            if (isPlaying(state) || (state == PLAY_PAUSE && seeked)) {
                r = readFrame(frame);
                // Given up before the pacing sleep, which can last a whole frame interval. The
                // frame is already read by then and is returned when its time has come.
                capLock.unlock();
                if (r == RES_SUCCESS) {
                    if (seeked) {
                        markSeek();
                    }
                    if (state != PLAY_PAUSE) {
                        isReachedNextFrame(true);
                    }
                }
                return r;
            }
        }
    }

    // The non-blocking form handles one request per call, so several queued requests take as many
    // calls.
    const ReqMsg req = pollRequest();
    std::lock_guard<std::recursive_mutex> capLock(lock);
    bool seeked = false;
    Result r = changeCaptureState(false, req, state, seeked);
    if (r != RES_SUCCESS) {
        return r;
    }
    // A frame after a seek comes at once and carries the mark, playing or paused.
    if (seeked && (isPlaying(state) || state == PLAY_PAUSE)) {
        r = readFrame(frame);
        if (r == RES_SUCCESS) {
            markSeek();
        }
        return r;
    }
    if (isPlaying(state)) {
        // The clock is asked before reading, so a frame that is not yet due stays unread for a
        // later call. RES_NOT_FOUND here means no frame yet.
        return isReachedNextFrame(false) ? readFrame(frame) : RES_NOT_FOUND;
    }
    // Paused without a seek, or stopped: nothing new to deliver.
    return RES_NOT_FOUND;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

} // namespace vsk::PlayBack
