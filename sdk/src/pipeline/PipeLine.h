// The implementation of PlFw.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/CamThread.h"
#include "pipeline/FrameBuffer.h"
#include "qvtof/Camera.h"
#include "qvtof/PlFw.h"

namespace vsk {

// Owns the camera, the camera stage, the frame pool, every queue and the stages, and wires them.
//
// Threading: every public operation but addPlProc, notifyEvent, getEvent and releaseBuf's wait
// holds mutex_ for its whole run, configuration exchanges included; getEvent waits holding no lock
// and takes mutex_ only to hand a frame over and cbMutex_ only to take a notice. notifyError runs
// on stage threads and takes only cbMutex_. Configuration exchanges, notifyEvent's included, run
// one at a time under ackMutex_. Lock order: mutex_, then ackMutex_, then the Camera's locks, then
// the queues' and the pool's own.
//
// Configuration exchanges: each message carries a tag of its own in bits 16-31 of its event word,
// so that an echo is only ever taken as the answer of its own exchange. A payload the controller
// owns (properties, formats) lives until its echo comes back, also after its exchange gave up
// waiting, because a slow stage may still read it; a message still queued when its exchange
// gives up is taken back instead. The application's argument of a user event cannot be kept
// alive: once a stage holds it, the exchange waits for the stage to finish with it.
class PlFw::PipeLine {
public:
    // One status notice waiting for the application.
    struct CbEvent {
        unsigned short procId;
        Result result;
    };

    PipeLine(CameraType type, const void* arg, Result& res);
    ~PipeLine();

    Result addPlProc(std::shared_ptr<EvtThread>& proc, std::size_t userBufSize, unsigned short& procId);
    Result wakeupPl(unsigned short devIdx, bool cbMode, NotifyFunc cb);
    Result startCapture();
    Result stopCapture();
    Result shutdownPl();
    Result getEvent(unsigned short& procId, FrameData** frame, bool wait);
    Result getEvent(unsigned short& procId, FrameData** frame, std::chrono::milliseconds timeout);
    Result releaseBuf(FrameData** frame);
    Result setCamProperty(unsigned short id, const void* data);
    Result getCamProperty(unsigned short id, void* data);
    Result getCamDeviceList(std::vector<ConnDevice>& list);
    Result notifyEvent(unsigned short procId, unsigned char event, void* arg);
    void resetFpsCount();
    void notifyError(unsigned short procId, Result r);

    // How long one receive of a configuration exchange waits for its echo (tests shorten it).
    void setAckWaitMs(unsigned ms) {
        ackWaitMs_ = ms;
    }
    // The tag the last configuration exchange used (tests start near the wrap-around).
    void setExchangeTag(std::uint16_t tag) {
        exchangeTag_ = tag;
    }
    // Read without ackMutex_, which an exchange holds while it waits.
    std::uint16_t exchangeTag() const {
        return exchangeTag_;
    }
    // Payloads of exchanges that gave up while a stage held their message.
    std::size_t pendingExchanges() {
        std::lock_guard<std::mutex> lock(ackMutex_);
        return pending_.size();
    }

    // Inspection for tests and diagnostics.
    const std::shared_ptr<FrameBuffer>& frameBuffer() const {
        return frameBuf_;
    }
    const std::vector<PipeLineThreads>& threads() const {
        return threads_;
    }
    const std::shared_ptr<MsgQue>& userQueue() const {
        return userQue_;
    }

private:
    enum class Wait { Not, Forever, Until };
    Result getEvent(unsigned short& procId, FrameData** frame, Wait how,
                    std::chrono::steady_clock::time_point deadline);

    // One configuration exchange; `owner` keeps a payload of the controller's alive (empty for the
    // application's argument of a user event).
    Result notifyMsg(MsgQue* que, unsigned int event, void* data, std::shared_ptr<void> owner = {});
    // An echo of an exchange that gave up: its payload is released. False for any other reply.
    bool settleLateEcho(const MsgData& reply);
    // With every stage thread stopped: returns frames still queued between stages to the pool and
    // drops configuration messages and late echoes with their payloads.
    void drainStageQueues();
    Result gatherProperty(CameraProperty& property);
    Result notifyProperty(bool toStages);
    Result notifyImgFmt();
    Result createFrameBuffer(unsigned short count);
    void createPlParam(unsigned short count, NotifyFunc cb);
    void cleanUserQue(bool all);
    // Undoes a wake-up: shuts every stage down, closes the device, drops the pool, and in queue
    // mode posts the shut-down notice.
    void releaseAll();
    // Whether a lens conversion stage fills point clouds, so that the pool must carry them.
    static bool lensStageWantsPcd(EvtThread& stage);

    std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<MsgQue>> queues_; // queues_[k-1] is the input of stage k
    std::shared_ptr<MsgQue> ackQue_;
    std::shared_ptr<MsgQue> userQue_;
    MsgQue* firstQue_ = nullptr;
    std::vector<PipeLineThreads> threads_;
    std::shared_ptr<Camera> camera_;
    std::shared_ptr<CamThread> camThread_;
    CameraType type_;
    unsigned short devIdx_ = 0;
    std::shared_ptr<FrameBuffer> frameBuf_;
    std::atomic<bool> capturing_{false};
    std::mutex cbMutex_; // guards cbEvents_; a leaf lock
    std::deque<CbEvent> cbEvents_;
    // Serialises configuration exchanges (the users of ackQue_) and guards exchangeTag_ and
    // pending_. Taken after mutex_ when both are held.
    std::mutex ackMutex_;
    // Written under ackMutex_; atomic so that it can be read while an exchange waits.
    std::atomic<std::uint16_t> exchangeTag_{0};
    std::map<std::uint32_t, std::shared_ptr<void>> pending_; // by tagged event word
    std::atomic<unsigned> ackWaitMs_{5000};
    // Written by wakeupPl under mutex_; read without it by getEvent and releaseBuf.
    std::atomic<bool> cbMode_{false};
    std::atomic<bool> woken_{false};
    bool withPcd_ = false;
};

} // namespace vsk
