/*
 * Runs a camera stage and the stages added behind it as one chain, joined by queues that carry
 * frames as well as configuration messages. Stages are added first; the wake-up then opens the
 * device, sizes the frame pool, wires the queues and starts the added stages, while the camera
 * stage starts with the capture. In queue mode the last stage feeds the application's queue, from
 * which getEvent hands out frames that releaseBuf gives back to the pool. In callback mode that
 * queue is left out and notices go to the callback. The PlFw methods at the end forward to
 * PipeLine and turn exceptions into a Result.
 */
#include "qvtof/PlFw.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include "core/ApiGuard.h"
#include "core/ErrLog.h"
#include "pipeline/CamThread.h"
#include "pipeline/FrameBuffer.h"
#include "pipeline/PipeLine.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/RecordThread.h"

namespace vsk {

namespace {

// How many replies a configuration exchange looks at (each waited for at most ackWaitMs_).
constexpr int kAckAttempts = 5;
// Frames beyond the stages' allowances: the camera stage's and one more, plus what the
// application's queue and the application itself hold in queue mode.
constexpr std::size_t kBaseFrames = 2;
constexpr std::size_t kApplicationFrames = 4;

// The camera property that stages get while the device cannot describe itself (a playback device
// without a recording).
CameraProperty defaultProperty() {
    CameraProperty p;
    p.mode.id = 0;
    p.mode.range = {0, 65535};
    p.mode.fps = 0;
    p.mode.thin_w = 1;
    p.mode.thin_h = 1;
    p.lens.sens_w = 1;
    p.lens.sens_h = 1;
    p.lens.focal_len = 1;
    p.lens.thin_w = 1;
    p.lens.thin_h = 1;
    return p;
}

} // namespace

// A camera that cannot be built leaves camera_ and threads_ empty, the state that the other
// operations test for. Otherwise the camera stage becomes entry 0, so that a stage's id is also
// its index in threads_.
PlFw::PipeLine::PipeLine(CameraType type, const void* arg, Result& res)
    : ackQue_(std::make_shared<MsgQue>()), userQue_(std::make_shared<MsgQue>()), type_(type),
      frameBuf_(std::make_shared<FrameBuffer>()) {
    auto camera = std::make_shared<Camera>(type, arg, res);
    if (res != RES_SUCCESS) {
        return;
    }
    camera_ = std::move(camera);
    camThread_ = std::make_shared<CamThread>(camera_, type, frameBuf_);
    threads_.push_back({0, camThread_, 0});
}

PlFw::PipeLine::~PipeLine() {
    // Without a camera shutdownPl fails too, but then woken_ is false, and releaseAll, which uses
    // camera_ unchecked, is not reached.
    if (shutdownPl() != RES_SUCCESS && woken_) {
        // A stage failed its shut-down and the others still run: they all go before anything
        // they use does.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        releaseAll();
    }
    // Stages first: their threads are gone, but they hold the camera and queues.
    threads_.clear();
    camThread_.reset();
    camera_.reset();
    frameBuf_.reset();
    ackQue_.reset();
    queues_.clear();
}

// Takes the stage over: on success the caller's pointer is empty, on a refusal it is left as it
// was. It holds no lock while it changes threads_, so it must not overlap another operation on the
// pipeline.
Result PlFw::PipeLine::addPlProc(std::shared_ptr<EvtThread>& proc, std::size_t userBufSize, unsigned short& procId) {
    if (!proc) {
        VSK_ERR("proc is nullptr\n");
        return RES_INVALID_ARG;
    }
    if (woken_) {
        VSK_ERR("Pipeline is already wakeup\n");
        return RES_INVALID_STATE;
    }
    // Ids and the stage count travel as unsigned short. The limit allows 65535 entries with the
    // ids 0 to 65534, so the count still fits when wakeupPl narrows it.
    if (threads_.size() >= 65535) {
        VSK_ERR("Pipeline is full\n");
        return RES_FULL;
    }
    procId = static_cast<unsigned short>(threads_.size());
    // One lens stage that wants point clouds is enough, and later stages do not clear the flag.
    // The stage is asked now, so its pointCloud setting must be made before it is added.
    if (proc->getKind() == STAGE_LENS && !withPcd_) {
        withPcd_ = lensStageWantsPcd(*proc);
    }
    threads_.push_back({procId, std::move(proc), userBufSize});
    proc.reset();
    return RES_SUCCESS;
}

Result PlFw::PipeLine::wakeupPl(unsigned short devIdx, bool cbMode, NotifyFunc cb) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (threads_.empty() || !camera_) {
        return RES_INVALID_STATE;
    }
    // A second wake-up succeeds without looking at its arguments: the device, the mode and the
    // callback of the first one stay in force.
    if (woken_) {
        return RES_SUCCESS;
    }
    Result r = camera_->openDevice(devIdx);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to openDevice(%u) : %d\n", static_cast<unsigned>(devIdx), static_cast<int>(r));
        return r;
    }
    devIdx_ = devIdx;
    // Set before the calls below, because the pool size, the wiring and releaseAll depend on the
    // mode.
    cbMode_ = cbMode;
    try {
        const auto count = static_cast<unsigned short>(threads_.size());
        r = createFrameBuffer(count);
        if (r != RES_SUCCESS) {
            // No stage has been woken yet, so closing the device and dropping the pool undoes
            // everything; releaseAll would also post a shut-down notice.
            camera_->closeDevice();
            frameBuf_->destroy();
            return r;
        }
        createPlParam(count, std::move(cb));
        // Drops what the previous run left behind, such as its RES_CANCELED notice. It has to come
        // before the first stage wakes, or a notice from that stage would be lost with the old
        // ones.
        cleanUserQue(true);
        // Entry 0 is left out: the camera stage is woken by startCapture, once the pool has the
        // image formats.
        for (std::size_t i = 1; i < threads_.size(); ++i) {
            r = threads_[i].proc->wakeup();
            if (r != RES_SUCCESS) {
                VSK_ERR("Failed to wakeup\n");
                releaseAll();
                return r;
            }
        }
    } catch (...) {
        // Half woken (a pool too large for the memory, a stage that threw): undone like a stage
        // that failed to wake, so that the next wake-up finds the device closed.
        releaseAll();
        throw;
    }
    // Set last, so that getEvent, releaseBuf and notifyEvent, which test it without mutex_, refuse
    // to work on a half-woken pipeline.
    woken_ = true;
    return RES_SUCCESS;
}

// Adds up the frames that can be under way at once: each added stage counts with its queue
// allowance plus one. Two stages that queue 3 frames each need 2 + 4 + (3 + 1) + (3 + 1) = 14
// buffers in queue mode and 10 in callback mode. The buffers get their image sizes later, in
// notifyImgFmt.
Result PlFw::PipeLine::createFrameBuffer(unsigned short count) {
    std::size_t buffers = kBaseFrames + (cbMode_ ? 0 : kApplicationFrames);
    for (unsigned short i = 1; i < count; ++i) {
        buffers += threads_[i].proc->getMaxQueuingFrames() + 1u;
    }
    frameBuf_->create(buffers);
    for (const PipeLineThreads& t : threads_) {
        if (t.userBufSize == 0) {
            continue;
        }
        const Result r = frameBuf_->addUserBuf(t.id, t.userBufSize);
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to add User buffer(proc:%u, size:%zu) : %d\n", static_cast<unsigned>(t.id), t.userBufSize,
                    static_cast<int>(r));
            return RES_FAILED;
        }
    }
    return RES_SUCCESS;
}

// Gives each stage its place in the chain. With a count of 3 there are two queues: stage 0 sends
// into queues_[0], stage 1 reads that one and sends into queues_[1], and stage 2 reads queues_[1]
// and sends to the application's queue, or has no next queue in callback mode.
void PlFw::PipeLine::createPlParam(unsigned short count, NotifyFunc cb) {
    NotifyFunc notify =
        cbMode_ ? std::move(cb) : NotifyFunc([this](unsigned short id, Result r) { notifyError(id, r); });
    // Queues of an earlier wake-up are kept and reused; resizing adds empty pointers for new
    // stages, which the loop fills.
    queues_.resize(count > 0 ? count - 1u : 0u);
    for (auto& q : queues_) {
        if (!q) {
            q = std::make_shared<MsgQue>();
        }
    }
    // Stays null when the camera stage is alone. The property, format and reset exchanges test for
    // that and leave out the message that nobody would answer.
    firstQue_ = count > 1 ? queues_[0].get() : nullptr;
    const std::shared_ptr<MsgQue> appQue = cbMode_ ? nullptr : userQue_;
    for (unsigned short k = 0; k < count; ++k) {
        PipeLinePrm prm;
        prm.procId = k;
        prm.notifyCb = notify;
        const bool last = k + 1 == count;
        prm.isLast = last;
        if (k > 0) {
            prm.recvQue = queues_[k - 1u];
            prm.ackQue = ackQue_;
        }
        if (last) {
            prm.nextQue = appQue;
            // Three frames in the application's queue and one in its hands make up the 4 of
            // kApplicationFrames, so the two numbers have to change together.
            prm.maxQueNext = 3;
        } else {
            prm.nextQue = queues_[k];
            // The same allowance that createFrameBuffer counted for the next stage. A larger limit
            // here would let queued frames use up the pool.
            prm.maxQueNext = threads_[k + 1u].proc->getMaxQueuingFrames();
        }
        EvtThread& stage = *threads_[k].proc;
        stage.setPipelinePrm(prm);
        if (stage.getKind() == STAGE_RECORD) {
            // The cast checks that the stage really is a RecordThread and not merely one that
            // reports this kind; another type is left without the camera.
            if (auto* recorder = dynamic_cast<RecordThread*>(&stage)) {
                recorder->setCamera(camera_);
            }
        }
    }
    // The added stages' threads do not run yet, so the properties are set by direct calls instead
    // of a queued message.
    notifyProperty(false);
}

// Sends one tagged message and waits on ackQue_ for the reply with the same event word. With the
// defaults, 5 attempts of 5000 ms each, silence ends the waiting after about 25 seconds. ackMutex_
// is held throughout, so other exchanges queue up behind this one.
Result PlFw::PipeLine::notifyMsg(MsgQue* que, unsigned int event, void* data, std::shared_ptr<void> owner) {
    std::lock_guard<std::mutex> exchange(ackMutex_);
    // A tag still waiting for a late echo is skipped, so that after the tags wrap around that echo
    // is never taken for the answer of a new exchange.
    const auto inUse = [this](std::uint16_t tag) {
        return std::any_of(pending_.begin(), pending_.end(), [tag](const auto& p) { return msgTag(p.first) == tag; });
    };
    // Counts on from the last tag and passes over 0: after 65535 comes 1.
    std::uint16_t tag = exchangeTag_;
    do {
        if (++tag == 0) {
            tag = 1;
        }
    } while (inUse(tag));
    exchangeTag_ = tag;
    const std::uint32_t tagged = withMsgTag(event, tag);
    MsgData msg;
    msg.event = tagged;
    msg.data = data;
    que->send(msg);
    Result outcome = RES_TIMEOUT;
    bool answered = false;
    // The header has no increment because a late echo of an earlier exchange must not use up an
    // attempt; only a failed receive or a foreign reply counts.
    for (int attempt = 0; attempt < kAckAttempts && !answered;) {
        MsgData reply;
        const Result r = ackQue_->recv(reply, ackWaitMs_);
        if (r != RES_SUCCESS) {
            outcome = r;
            ++attempt;
        } else if (reply.event == tagged) {
            // The answer is the stage's own result, so an exchange that was answered can still
            // fail.
            outcome = reply.result;
            answered = true;
        } else if (!settleLateEcho(reply)) {
            // A reply to something else: the echo did not come back, which is not a success.
            outcome = RES_FAILED;
            ++attempt;
        }
    }
    // A message that can be withdrawn has reached no stage, so its payload may go as soon as this
    // returns. The withdrawal is not tried after an answer.
    if (!answered && !que->withdraw(tagged)) {
        // A stage holds the message. A payload of ours stays alive until its echo or the drain at
        // shut-down; the application's argument cannot, so the exchange waits for the stage.
        if (owner || data == nullptr) {
            // A message without a payload, such as Reset, is entered too, with an empty pointer.
            // That keeps its tag reserved and lets settleLateEcho recognise its echo.
            pending_[tagged] = std::move(owner);
        } else {
            VSK_ERR("Event[%#x] is in the hands of a stage : waiting for it to finish\n", event & 0xFFu);
            // This wait has no time limit, since returning would let the caller free an argument
            // that the stage still uses. The stage's answer then replaces the timeout as the
            // outcome.
            for (;;) {
                MsgData reply;
                if (ackQue_->recv(reply) != RES_SUCCESS) {
                    continue; // the acknowledgement queue is never cancelled
                }
                if (reply.event == tagged) {
                    outcome = reply.result;
                    break;
                }
                settleLateEcho(reply);
            }
        }
    }
    if (outcome != RES_SUCCESS) {
        VSK_ERR("Failed to notify event[%#x] : %d\n", event & 0xFFu, static_cast<int>(outcome));
    }
    return outcome;
}

// The key is the whole event word, kind and tag together. Erasing the entry lets go of the
// payload. The caller must hold ackMutex_.
bool PlFw::PipeLine::settleLateEcho(const MsgData& reply) {
    return pending_.erase(reply.event) != 0;
}

// Has to run before the pool is destroyed, because queued frames go back to it here. Configuration
// messages are simply dropped: their payloads belong to pending_, which is cleared at the end.
void PlFw::PipeLine::drainStageQueues() {
    for (const auto& q : queues_) {
        MsgData msg;
        while (q && q->poll(msg) == RES_SUCCESS) {
            if (msgKind(msg.event) == Image) {
                auto* f = static_cast<FrameData*>(msg.data);
                frameBuf_->releaseUsedBuf(&f, true);
            }
        }
    }
    std::lock_guard<std::mutex> exchange(ackMutex_);
    MsgData msg;
    while (ackQue_->poll(msg) == RES_SUCCESS) {
    }
    pending_.clear();
}

// Collects what the stages need to know from several camera properties. The camera names its mode
// by id alone, so the full description is looked up in the mode list. A failure can leave the
// result half filled, for instance with the mode but no field of view.
Result PlFw::PipeLine::gatherProperty(CameraProperty& property) {
    unsigned char modeId = 0;
    Result r = camera_->getProperty(CMD_MODE, &modeId);
    if (r != RES_SUCCESS) {
        return r;
    }
    std::vector<ModeInfo> modes;
    r = camera_->getProperty(CMD_MODE_LIST, &modes);
    if (r != RES_SUCCESS) {
        return r;
    }
    // A player without a recording is an ordinary state, so it gets an answer of its own and no
    // log entry for an invalid mode.
    if (type_ == CAMERA_PLAYBACK && modes.empty()) {
        return RES_NO_DATA;
    }
    const auto mode = std::find_if(modes.begin(), modes.end(), [&](const ModeInfo& m) { return m.id == modeId; });
    if (mode == modes.end()) {
        VSK_ERR("Mode ID[%u] is invalid\n", static_cast<unsigned>(modeId));
        return RES_NOT_FOUND;
    }
    property.mode = *mode;
    if ((r = camera_->getProperty(CMD_LENS_INFO, &property.lens)) != RES_SUCCESS ||
        (r = camera_->getProperty(CMD_FOV, &property.fov)) != RES_SUCCESS ||
        (r = camera_->getProperty(CMD_POST_FILT, &property.post_filt)) != RES_SUCCESS) {
        return r;
    }
    return RES_SUCCESS;
}

// Works in two ways. With toStages the properties travel as a message through the queues, and a
// failure to read them is reported. Without it each stage, the camera stage included, is reset by
// a direct call, and defaults replace properties that cannot be read.
Result PlFw::PipeLine::notifyProperty(bool toStages) {
    if (firstQue_ == nullptr) {
        return RES_SUCCESS;
    }
    // Held by a shared pointer so that notifyMsg can keep it alive after this function has
    // returned.
    auto owned = std::make_shared<CameraProperty>();
    CameraProperty& property = *owned;
    Result r = gatherProperty(property);
    if (toStages) {
        if (r == RES_SUCCESS) {
            r = notifyMsg(firstQue_, makeMsgEvent(ChgProp), &property, owned);
        }
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to notify property : %d\n", static_cast<int>(r));
        }
        return r;
    }
    if (r != RES_SUCCESS) {
        // Replaces the whole structure, so nothing remains of a partly successful read.
        property = defaultProperty();
    }
    for (const PipeLineThreads& t : threads_) {
        r = t.proc->resetProp(property);
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to reset property\n");
            VSK_ERR("Failed to notify property : %d\n", static_cast<int>(r));
            return r;
        }
    }
    return RES_SUCCESS;
}

Result PlFw::PipeLine::notifyImgFmt() {
    auto owned = std::make_shared<ImageFormats>();
    ImageFormats& formats = *owned;
    Result r = camera_->getProperty(CMD_IMG_FORMAT, &formats);
    if (r == RES_SUCCESS) {
        // Frames must be back in the pool before resize changes their buffers, and the pool must
        // have its new sizes before the stages hear of the formats.
        frameBuf_->releaseForce();
        r = frameBuf_->resize(formats, withPcd_);
    }
    if (r == RES_SUCCESS && firstQue_ != nullptr) {
        r = notifyMsg(firstQue_, makeMsgEvent(ChgFmt), &formats, owned);
    }
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to notify Image Formats : %d\n", static_cast<int>(r));
    }
    return r;
}

// The order matters: stages learn the properties, then the pool and the stages take the formats,
// then the camera stage wakes, and the camera itself starts last, when its frames have somewhere
// to go.
Result PlFw::PipeLine::startCapture() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!camera_) {
        return RES_INVALID_STATE;
    }
    if (!woken_) {
        VSK_ERR("Pipeline is not woken up\n");
        return RES_INVALID_STATE;
    }
    if (capturing_) {
        // The format exchange would resize pool records that stages and the application hold.
        VSK_ERR("Capture is already started\n");
        return RES_INVALID_STATE;
    }
    Result r = notifyProperty(true);
    if (r == RES_SUCCESS) {
        r = notifyImgFmt();
    }
    if (r == RES_SUCCESS) {
        r = camThread_->wakeup();
    }
    if (r != RES_SUCCESS) {
        return r;
    }
    capturing_ = true;
    camThread_->setDeliver(true);
    r = camera_->startCapture();
    if (r != RES_SUCCESS) {
        // A camera that does not start is undone step by step, so that a later startCapture is not
        // refused as already started.
        capturing_ = false;
        camThread_->setDeliver(false);
        camThread_->shutdown();
    }
    return r;
}

Result PlFw::PipeLine::stopCapture() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!camera_) {
        return RES_INVALID_STATE;
    }
    // Cleared before anything can fail: even after an early return below, getEvent gives queued
    // frames back to the pool instead of to the application.
    capturing_ = false;
    camThread_->setDeliver(false);
    Result r = camera_->stopCapture();
    if (r != RES_SUCCESS) {
        return r;
    }
    if (firstQue_ != nullptr && (r = notifyMsg(firstQue_, makeMsgEvent(Reset), nullptr)) != RES_SUCCESS) {
        return r;
    }
    if ((r = camThread_->shutdown()) != RES_SUCCESS) {
        return r;
    }
    // The camera stage may have started the camera again after an empty pool just before it
    // heard of the stop; it is idle now.
    camera_->stopCapture();
    // Queued frames are returned one by one while notices survive; releaseForce then takes back
    // the frames that are still out, the application's included. Frame pointers obtained before
    // the stop must not be used after it.
    cleanUserQue(false);
    frameBuf_->releaseForce();
    return RES_SUCCESS;
}

bool PlFw::PipeLine::lensStageWantsPcd(EvtThread& stage) {
    const auto* lens = dynamic_cast<LensConvThread*>(&stage);
    return lens != nullptr && lens->pointCloud;
}

// Unlike shutdownPl it does not stop at a stage that fails, which makes it fit for a half-finished
// wake-up and for the destructor.
void PlFw::PipeLine::releaseAll() {
    capturing_ = false;
    if (camThread_) {
        camThread_->setDeliver(false);
    }
    // Each shut-down waits for its thread whatever the stage answers, so the queues and the pool
    // are nobody's once the loop is done.
    for (const PipeLineThreads& t : threads_) {
        t.proc->shutdown();
    }
    drainStageQueues();
    camera_->closeDevice();
    frameBuf_->destroy();
    woken_ = false;
    // The notice wakes an application blocked in getEvent. woken_ is already false by then, so its
    // next call is refused instead of blocking again.
    if (!cbMode_) {
        notifyError(0, RES_CANCELED);
    }
}

// Stops at the first stage that fails and leaves woken_ set, with queues, device and pool
// untouched because other stages may still use them. The call can then be repeated.
Result PlFw::PipeLine::shutdownPl() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!camera_) {
        return RES_INVALID_STATE;
    }
    if (!woken_) {
        return RES_SUCCESS;
    }
    if (capturing_) {
        // Takes mutex_ a second time on this thread, which is why that mutex is recursive.
        stopCapture();
    }
    for (const PipeLineThreads& t : threads_) {
        const Result r = t.proc->shutdown();
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to shutdown(%u) : %d\n", static_cast<unsigned>(t.id), static_cast<int>(r));
            return r;
        }
    }
    drainStageQueues();
    // The result is kept until the end: a device that fails to close is reported, but the pool is
    // dropped and the pipeline counts as shut down all the same.
    const Result r = camera_->closeDevice();
    frameBuf_->destroy();
    woken_ = false;
    if (!cbMode_) {
        notifyError(0, RES_CANCELED);
    }
    return r;
}

// The notice is stored before its message is sent, so that a receiver woken by the message finds
// it. cbMutex_ is released first, so the queue's lock is not taken under it.
void PlFw::PipeLine::notifyError(unsigned short procId, Result r) {
    {
        std::lock_guard<std::mutex> lock(cbMutex_);
        cbEvents_.push_back({procId, r});
    }
    MsgData msg;
    msg.event = makeMsgEvent(Notify);
    userQue_->send(msg);
}

Result PlFw::PipeLine::getEvent(unsigned short& procId, FrameData** frame, bool wait) {
    return getEvent(procId, frame, wait ? Wait::Forever : Wait::Not, {});
}

Result PlFw::PipeLine::getEvent(unsigned short& procId, FrameData** frame, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so discarded messages do not extend the wait. A negative timeout
    // counts as 0 and comes down to polling.
    return getEvent(procId, frame, Wait::Until, std::chrono::steady_clock::now() + std::max(timeout, {}));
}

Result PlFw::PipeLine::getEvent(unsigned short& procId, FrameData** frame, Wait how,
                                std::chrono::steady_clock::time_point deadline) {
    if (!woken_ || cbMode_) {
        return RES_INVALID_STATE;
    }
    if (frame == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    for (;;) {
        MsgData msg;
        Result r = RES_SUCCESS;
        if (how == Wait::Forever) {
            r = userQue_->recv(msg);
        } else if (how == Wait::Not) {
            r = userQue_->poll(msg);
        } else {
            // Rounded up, so that 0.3 ms left still waits 1 ms instead of giving up early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            r = left.count() > 0
                    ? userQue_->recvSlice(msg, static_cast<unsigned int>(std::min<long long>(
                                                   left.count(), std::numeric_limits<unsigned int>::max())))
                    : userQue_->poll(msg);
        }
        if (r != RES_SUCCESS) {
            // Finding nothing in time is RES_NOT_FOUND; a receive that ends otherwise, or a failed
            // endless wait, is RES_FAILED.
            return how != Wait::Forever && (r == RES_NO_DATA || r == RES_TIMEOUT) ? RES_NOT_FOUND : RES_FAILED;
        }
        switch (msgKind(msg.event)) {
        case Image: {
            auto* f = static_cast<FrameData*>(msg.data);
            const std::uint16_t generation = msgTag(msg.event);
            // The message was taken without a lock: a stop (and a start) may have come between.
            // A stop takes every frame back and starts a new pool generation, so a frame of an
            // older generation is no longer this message's, and may be another holder's by now.
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            procId = 0;
            if (capturing_) {
                if (frameBuf_->handToApplication(f, generation) == RES_SUCCESS) {
                    *frame = f;
                    return RES_SUCCESS;
                }
            } else if (generation == 0 || generation == frameBuf_->generation()) {
                // With the capture stopped, the frame goes back to the pool if it is untagged or
                // of the current generation. An older one is left alone.
                frameBuf_->releaseUsedBuf(&f, true);
            }
            // Leaves the switch and not the loop: a discarded frame leads to the next message,
            // within the time that is left.
            break;
        }
        case Notify: {
            std::lock_guard<std::mutex> lock(cbMutex_);
            if (!cbEvents_.empty()) {
                const CbEvent e = cbEvents_.front();
                cbEvents_.pop_front();
                procId = e.procId;
                // The return value is the stage's notice and not a failure of this call; *frame
                // stays as it was.
                return e.result;
            }
            // A message can outlive its notice, since cleanUserQue may clear the notices between
            // the two steps of notifyError. A polling caller is told there is nothing, the others
            // go on waiting.
            if (how == Wait::Not) {
                return RES_NOT_FOUND;
            }
            break;
        }
        default:
            break;
        }
    }
}

Result PlFw::PipeLine::releaseBuf(FrameData** frame) {
    if (frame == nullptr || *frame == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    if (!woken_ || cbMode_) {
        return RES_INVALID_STATE;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return frameBuf_->releaseFromApplication(frame);
}

void PlFw::PipeLine::cleanUserQue(bool all) {
    unsigned notices = 0;
    MsgData msg;
    while (userQue_->poll(msg) == RES_SUCCESS) {
        if (msgKind(msg.event) == Image) {
            auto* f = static_cast<FrameData*>(msg.data);
            frameBuf_->releaseUsedBuf(&f, true);
        } else if (msgKind(msg.event) == Notify) {
            ++notices;
        }
    }
    if (all) {
        std::lock_guard<std::mutex> lock(cbMutex_);
        cbEvents_.clear();
        return;
    }
    // Posted again after the loop, because inside it the next poll would fetch them once more
    // without end. From frame, notice, frame, notice two frames return to the pool and two notices
    // are queued again, matching the two entries still in cbEvents_.
    for (unsigned i = 0; i < notices; ++i) {
        MsgData notice;
        notice.event = makeMsgEvent(Notify);
        userQue_->send(notice);
    }
}

Result PlFw::PipeLine::setCamProperty(unsigned short id, const void* data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!camera_) {
        return RES_INVALID_STATE;
    }
    if (type_ == CAMERA_PLAYBACK && id == CMD_PLAY_PAUSE) {
        resetFpsCount();
    }
    const Result r = camera_->setProperty(id, data);
    // Another recording brings its own mode and lens, so the stages are given the new properties
    // at once.
    if (r == RES_SUCCESS && type_ == CAMERA_PLAYBACK && id == CMD_PLAY_TARGET) {
        notifyProperty(false);
    }
    return r;
}

Result PlFw::PipeLine::getCamProperty(unsigned short id, void* data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return camera_ ? camera_->getProperty(id, data) : RES_INVALID_STATE;
}

Result PlFw::PipeLine::getCamDeviceList(std::vector<ConnDevice>& list) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return camera_ ? camera_->getDeviceList(list) : RES_INVALID_STATE;
}

// Sends the event straight into the input queue of the stage named; id 0, the camera stage, has no
// such queue. The call blocks until the exchange is over, and arg must stay valid until then.
Result PlFw::PipeLine::notifyEvent(unsigned short procId, unsigned char event, void* arg) {
    if (procId == 0 || procId >= threads_.size()) {
        VSK_ERR("Invalid process id : %u\n", static_cast<unsigned>(procId));
        return RES_INVALID_PARAM;
    }
    if (!woken_) {
        VSK_ERR("Pipeline is not woken up\n");
        return RES_INVALID_STATE;
    }
    return notifyMsg(queues_[procId - 1u].get(), makeMsgEvent(UserEvent, event), arg);
}

void PlFw::PipeLine::resetFpsCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (camThread_) {
        camThread_->resetFpsCount();
    }
}

// ---------------------------------------------------------------------------------------------
// PlFw

PlFw::PlFw(CameraType type, const void* arg, Result& res) {
    res = RES_SUCCESS;
    try {
        // Built in a local pointer: if the camera fails, the half-built pipeline is destroyed and
        // pl_ stays null, so the calls below answer RES_INVALID_STATE.
        auto pl = std::make_unique<PipeLine>(type, arg, res);
        if (res == RES_SUCCESS) {
            pl_ = std::move(pl);
        }
    } catch (...) {
        res = apiFailed(__func__, __LINE__);
    }
}

// Defined where PipeLine is a complete type; destroying it also shuts down a pipeline that is
// still awake.
PlFw::~PlFw() = default;

Result PlFw::getCamDeviceList(std::vector<ConnDevice>& list) try {
    return pl_ ? pl_->getCamDeviceList(list) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::addPlProc(std::shared_ptr<EvtThread>& proc, std::size_t userBufSize, unsigned short& procId) try {
    return pl_ ? pl_->addPlProc(proc, userBufSize, procId) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::wakeupPl(unsigned short devIdx, bool cbMode, std::function<void(unsigned short, Result)> cb) try {
    return pl_ ? pl_->wakeupPl(devIdx, cbMode, std::move(cb)) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::shutdownPl() try { return pl_ ? pl_->shutdownPl() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::getCamProperty(unsigned short id, void* data) try {
    return pl_ ? pl_->getCamProperty(id, data) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::setCamProperty(unsigned short id, const void* data) try {
    return pl_ ? pl_->setCamProperty(id, data) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::startCapture() try { return pl_ ? pl_->startCapture() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::stopCapture() try { return pl_ ? pl_->stopCapture() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::getEvent(unsigned short& procId, FrameData** frame, bool wait) try {
    return pl_ ? pl_->getEvent(procId, frame, wait) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::getEvent(unsigned short& procId, FrameData** frame, std::chrono::milliseconds timeout) try {
    return pl_ ? pl_->getEvent(procId, frame, timeout) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::releaseBuf(FrameData** frame) try {
    return pl_ ? pl_->releaseBuf(frame) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result PlFw::notifyEvent(unsigned short procId, unsigned char event, void* arg) try {
    return pl_ ? pl_->notifyEvent(procId, event, arg) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

} // namespace vsk
