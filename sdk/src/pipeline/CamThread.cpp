#include "pipeline/CamThread.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/CameraAccess.h"
#include "core/ErrLog.h"

namespace vsk {

namespace {

// Pause between two attempts on an empty pool: the pool refills when a stage or the application
// gives a frame back, and the loop must not spin on a core meanwhile.
constexpr auto kEmptyPoolPause = std::chrono::milliseconds(1);
// Pause after "no frame ready yet", and between stopping and restarting a device that timed out.
constexpr auto kNotReadyPause = std::chrono::microseconds(10);
constexpr auto kRestartPause = std::chrono::milliseconds(10);
// Measurement cycle when the mode cannot be told.
constexpr unsigned int kDefaultCycle = 15;

} // namespace

CamThread::CamThread(std::shared_ptr<Camera> cam, CameraType devType, std::shared_ptr<FrameBuffer> pool)
    : camera(std::move(cam)), type(devType), frameBuf(std::move(pool)) {}

CamThread::~CamThread() {
    // Our own shutdown, which cancels the device: the base destructor would only run its own.
    CamThread::shutdown();
}

unsigned short CamThread::getKind() {
    return STAGE_CAMERA;
}

Result CamThread::shutdown() {
    if (!thread) {
        return RES_SUCCESS;
    }
    stopRequested = true;
    // The cancel ends a capture in progress; it is sent again while the thread is late, since a
    // capture that began after the first one (the loop was between two captures) waits again.
    const Result r = stopThread([this] {
        camera->cancel();
        std::lock_guard<std::mutex> lock(pauseMutex);
        pauseCond.notify_all();
    });
    stopRequested = false;
    return r;
}

bool CamThread::pauseUnlessStopped(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pauseCond.wait_for(lock, pause, [this] { return stopRequested.load(); });
}

bool CamThread::retryCapture(unsigned char& count, bool restart) {
    if (++count > MAX_RETRY) {
        VSK_ERR("Give up retry(%u)\n", static_cast<unsigned>(MAX_RETRY));
        notifyStatus(restart ? RES_TIMEOUT : RES_NO_DATA);
        return true;
    }
    if (!restart) {
        return false;
    }
    Result r = camera->stopCapture();
    if (r != RES_SUCCESS) {
        VSK_ERR("Give up retry(failed stop) : %d\n", static_cast<int>(r));
        notifyStatus(RES_TIMEOUT);
        return true;
    }
    std::this_thread::sleep_for(kRestartPause);
    r = camera->startCapture();
    if (r != RES_SUCCESS) {
        VSK_ERR("Give up retry(failed restart) : %d\n", static_cast<int>(r));
        notifyStatus(RES_TIMEOUT);
        return true;
    }
    return false;
}

unsigned int CamThread::getFpsCalcCycle() {
    std::vector<ModeInfo> modes;
    Result r = camera->getProperty(CMD_MODE_LIST, &modes);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to get Mode list : %d\n", static_cast<int>(r));
        return kDefaultCycle;
    }
    unsigned char id = 0;
    r = camera->getProperty(CMD_MODE, &id);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to get Mode : %d\n", static_cast<int>(r));
        return kDefaultCycle;
    }
    for (const ModeInfo& m : modes) {
        if (m.id == id) {
            const unsigned int cycle = m.fps / 200u;
            return cycle != 0 ? cycle : 1;
        }
    }
    return kDefaultCycle;
}

void CamThread::calcFps(const timespec& prev, const timespec& now, unsigned int cycle, unsigned long& accumUs,
                        unsigned int& count, unsigned short& fps) {
    ++count;
    // Integer arithmetic throughout; a clock that went back gives a small or zero interval.
    long long seconds = static_cast<long long>(now.tv_sec) - static_cast<long long>(prev.tv_sec);
    if (seconds < 0) {
        seconds = 0;
    }
    long long micros = 0;
    if (now.tv_nsec >= prev.tv_nsec) {
        micros = (now.tv_nsec - prev.tv_nsec) / 1000;
    } else if (seconds > 0) {
        --seconds;
        micros = (now.tv_nsec - prev.tv_nsec + 1000000000ll) / 1000;
    }
    accumUs += static_cast<unsigned long>(seconds * 1000000ll + micros);
    if (count >= cycle) {
        if (accumUs >= cycle) {
            const unsigned long average = accumUs / cycle;
            fps = static_cast<unsigned short>(average != 0 ? 100000000ul / average : 0);
        }
        accumUs = 0;
        count = 0;
    }
}

void CamThread::getPlayTime(PlayBack::PlayTime& position, unsigned short& fps) {
    if (camera->getProperty(CMD_PLAY_TIME, &position) != RES_SUCCESS) {
        VSK_ERR("get PlayTime is failed\n");
        position = {};
    }
    PlayStatus status;
    if (camera->getProperty(CMD_PLAY_STATUS, &status) != RES_SUCCESS) {
        VSK_ERR("get PlayStatus is failed\n");
        status.state = PlayBack::PLAY_PAUSE;
    }
    if (status.state == PlayBack::PLAY_PAUSE) {
        fps = FPS_UNKNOWN;
        fpsRestart = true;
    }
}

FrameData* CamThread::takeRecord(unsigned char& retry) {
    // Reported once per episode: an application that holds every frame gets one notice, not one
    // every few milliseconds.
    bool starved = false;
    bool cameraStopped = false;
    for (;;) {
        FrameData* f = nullptr;
        const Result r = frameBuf->getUnusedBufToOverwrite(&f);
        if (r == RES_SUCCESS) {
            if (cameraStopped && deliver) {
                // The application gave frames back: the camera goes on, and the next frame says
                // that frames were lost in between. (A stopped camera would never deliver again.)
                const Result started = camera->startCapture();
                if (started != RES_SUCCESS) {
                    VSK_ERR("Failed to restart after an empty pool : %d\n", static_cast<int>(started));
                    notifyStatus(started);
                }
                dropping = true;
                fpsRestart = true;
            }
            return f;
        }
        // Without a record the loop never reaches the capture that the cancel would end.
        if (stopRequested) {
            return nullptr;
        }
        if (r != RES_NO_DATA) {
            VSK_ERR("Failed to get buffer : %d\n", static_cast<int>(r));
            return nullptr;
        }
        if (!starved && retryCapture(retry, false)) {
            // A camera is stopped so that it does not run on into frames nobody can take; a
            // recording just waits (a restart would play it from its beginning).
            if (type != CAMERA_PLAYBACK) {
                cameraStopped = camera->stopCapture() == RES_SUCCESS;
            }
            retry = 0;
            starved = true;
        }
        if (retry > 1 || starved) {
            std::this_thread::sleep_for(kEmptyPoolPause);
        }
    }
}

bool CamThread::backOffError(Result r, unsigned int& run) {
    ++run;
    if (run <= MAX_RETRY) {
        VSK_ERR("Other error : %d\n", static_cast<int>(r));
    } else if (run == MAX_RETRY + 1u) {
        // The same failure again and again: the device will not deliver. Tell the application
        // and stop the device instead of spinning on it; a stopped device waits for a start or
        // a cancel.
        VSK_ERR("Give up retry(%u) : error %d repeats\n", static_cast<unsigned>(MAX_RETRY), static_cast<int>(r));
        notifyStatus(r);
        camera->stopCapture();
    }
    // Back off: a device that keeps failing at once must not take a core. The pause doubles up
    // to a second and ends early at a shut-down.
    const unsigned int shift = std::min(run, 10u);
    return pauseUnlessStopped(std::chrono::milliseconds(1u << shift > 1000u ? 1000u : 1u << shift));
}

void CamThread::execute() {
    const unsigned int cycle = getFpsCalcCycle();
    fpsRestart = true;
    unsigned char retry = 0;
    unsigned int slaveWait = 0;
    unsigned int errorRun = 0;
    unsigned short fps = FPS_UNKNOWN;
    unsigned long accumUs = 0;
    unsigned int count = 0;
    timespec previous{};

    ExtTriggerType trigger = TRG_STANDALONE;
    const Result trg = camera->getProperty(CMD_EXT_TRG_TYPE, &trigger);
    if (trg != RES_SUCCESS) {
        // A device without trigger input (a recording) runs standalone; that is no failure.
        if (trg != RES_NOT_SUPPORTED) {
            VSK_ERR("get Extension Trigger Type is failed\n");
        }
        trigger = TRG_STANDALONE;
    }

    // The newest frame dropped because the next stage was behind, kept until a newer one comes:
    // when the data ends instead (the end of a recording), it is sent after all, so that the last
    // frame is not the one lost. Given back whenever the loop ends.
    struct Newest {
        CamThread& stage;
        FrameData* frame = nullptr;
        bool afterDrops = false; // frames before it were dropped too
        void drop() {
            if (frame != nullptr) {
                stage.releaseFrame(frame);
                frame = nullptr;
            }
        }
        ~Newest() {
            drop();
        }
    } newest{*this};
    // A record that met the end of the data, kept for the next capture.
    FrameData* kept = nullptr;

    for (;;) {
        if (newest.frame != nullptr && frameBuf->getFreeNum() == 0) {
            // The pool has nothing else: the capture needs the record more.
            newest.drop();
        }
        FrameData* f = kept != nullptr ? std::exchange(kept, nullptr) : takeRecord(retry);
        if (f == nullptr) {
            return;
        }
        // The samples of the frame the record held stay only where this capture writes them all
        // again. Asked right before the capture, after any restart of the camera: the formats
        // cannot change while it captures.
        auto* record = static_cast<FrameDataInternal*>(f);
        if (record->samplesDirty() && !CameraAccess::writesEverySample(*camera, f->frame)) {
            record->zeroSamples();
        }
        const Result r = camera->capture(f->frame, true);
        if (r == RES_SUCCESS && trigger == TRG_SLAVE) {
            slaveWait = 0;
        }
        switch (r) {
        case RES_SUCCESS:
            break;
        case RES_CANCELED:
            releaseFrame(f);
            if (!stopRequested) {
                // Left over from the previous run: its shut-down cancelled while the loop waited
                // for a record, not in a capture, so the device kept the cancel for this one.
                continue;
            }
            return;
        case RES_END: {
            retry = 0;
            if (newest.frame != nullptr && deliver) {
                if (newest.afterDrops) {
                    addDroppedFrame(newest.frame);
                }
                sendImage(newest.frame);
                newest.frame = nullptr;
                dropping = false;
            }
            noticeAfterFrames(RES_END);
            const Result stop = camera->stopCapture();
            if (stop != RES_SUCCESS) {
                notifyStatus(stop);
            }
            fpsRestart = true;
            // The next capture waits for a start or a cancel: the stage keeps the record for it
            // instead of giving it back and taking one again, so that from the end notice on it
            // holds one record throughout. Cleared as if it had been given back.
            static_cast<FrameDataInternal*>(f)->clearData();
            kept = f;
            continue;
        }
        case RES_NOT_FOUND:
            std::this_thread::sleep_for(kNotReadyPause);
            releaseFrame(f);
            continue;
        case RES_TIMEOUT:
            if (trigger == TRG_SLAVE) {
                if (++slaveWait >= MAX_SLAVE_WAIT) {
                    notifyStatus(RES_TIMEOUT);
                    VSK_ERR("Slave wait count exceeded fixed maximum (%u)\n", MAX_SLAVE_WAIT);
                    camera->stopCapture();
                    slaveWait = 0;
                }
            } else if (retryCapture(retry, true)) {
                camera->stopCapture();
            }
            releaseFrame(f);
            continue;
        default:
            releaseFrame(f);
            if (!backOffError(r, errorRun)) {
                return;
            }
            continue;
        }
        errorRun = 0;

        if (!deliver) {
            releaseFrame(f);
            continue;
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (fpsRestart) {
            fps = FPS_UNKNOWN;
            accumUs = 0;
            count = 0;
            fpsRestart = false;
        } else {
            calcFps(previous, now, cycle, accumUs, count, fps);
        }
        retry = 0;
        previous = now;
        f->fps = fps;

        if (type == CAMERA_PLAYBACK) {
            getPlayTime(f->playTime, f->fps);
        }
        if (nextQue && nextQue->getQueNum() > maxQueNext) {
            newest.afterDrops = newest.frame != nullptr || dropping;
            newest.drop();
            newest.frame = f;
            dropping = true;
            continue;
        }
        newest.drop(); // this one is newer
        if (dropping) {
            addDroppedFrame(f);
            dropping = false;
        }
        sendImage(f);
    }
}

void CamThread::noticeAfterFrames(Result r) {
    {
        std::lock_guard<std::mutex> lock(noticeMutex);
        if (deliver && !isLast && nextQue) {
            MsgData msg;
            msg.event = makeMsgEvent(Notify, kNoticeAfterFrames);
            msg.result = r;
            nextQue->send(msg);
            return;
        }
    }
    // No stage to pass (or a stop under way, which takes the frames back): told at once, outside
    // the lock, since a callback may stop capture.
    notifyStatus(r);
}

void CamThread::sendImage(FrameData* f) {
    MsgData msg;
    // The pool generation travels with the frame: the application's side tells by it a frame that
    // capture's stop took back while it was on its way.
    msg.event = withMsgTag(makeMsgEvent(Image), static_cast<FrameDataInternal*>(f)->generation());
    msg.data = f;
    notifyNextPl(msg, true);
}

} // namespace vsk
