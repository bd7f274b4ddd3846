#include "qvtof/EvtThread.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/ErrLog.h"
#include "pipeline/FrameBuffer.h"

namespace vsk {

namespace {

// How long the wake-up and shut-down handshakes wait for the other side.
constexpr unsigned kHandshakeMs = 1000;
// The control request of both handshakes, and the reply mark of a shut-down.
constexpr std::uint32_t kCtrlRequest = makeMsgEvent(UserEvent);
constexpr std::uint32_t kShutdownReply = makeMsgEvent(UserEvent, 1);

// Runs a hook of a stage so that an exception it throws (an allocation that failed, a stage of
// the application's) is logged and ends in a failure result instead of terminating the program
// from a stage thread. True when the hook returned normally.
template <typename Hook> bool guardHook(EvtThread* self, const char* what, Hook hook) {
    try {
        hook();
        return true;
    } catch (const std::exception& e) {
        VSK_ERR("[proc:%u] %s threw : %s\n", static_cast<unsigned>(self->getProcId()), what, e.what());
    } catch (...) {
        VSK_ERR("[proc:%u] %s threw\n", static_cast<unsigned>(self->getProcId()), what);
    }
    return false;
}

} // namespace

EvtThread::EvtThread() = default;

EvtThread::~EvtThread() {
    EvtThread::shutdown();
}

unsigned short EvtThread::getKind() {
    return STAGE_OTHER;
}

unsigned char EvtThread::getMaxQueuingFrames() {
    return 3;
}

bool EvtThread::enableFrameDrop() {
    return true;
}

Result EvtThread::exeBefore() {
    return RES_SUCCESS;
}

Result EvtThread::exeAfter() {
    return RES_SUCCESS;
}

Result EvtThread::recvChgProp(const CameraProperty&) {
    return RES_SUCCESS;
}

Result EvtThread::recvChgFmt(const std::array<ImageFormat, 6>&) {
    return RES_SUCCESS;
}

Result EvtThread::recvImage(FrameData&) {
    return RES_SUCCESS;
}

void EvtThread::recvReset() {}

Result EvtThread::recvUserEvent(unsigned char, void*) {
    return RES_SUCCESS;
}

Result EvtThread::wakeup() {
    if (thread) {
        return RES_SUCCESS;
    }
    dropping = false;
    // Leftovers of a thread that ended without finishing its handshakes mean nothing to this one.
    MsgData stale;
    while (ctrlReq.poll(stale) == RES_SUCCESS) {
    }
    while (ctrlRsp.poll(stale) == RES_SUCCESS) {
    }
    threadEnded = false;
    // The request goes first: the new thread finds it however late it is scheduled.
    MsgData req;
    req.event = kCtrlRequest;
    ctrlReq.send(req);
    try {
        auto arg = std::make_shared<ThreadArg>(ThreadArg{&ctrlReq, &ctrlRsp, this});
        thread = std::make_shared<std::thread>([arg] { thrdMain(arg.get()); });
    } catch (const std::exception& e) {
        VSK_ERR("%s : cannot start its thread : %s\n", stageName().c_str(), e.what());
        ctrlReq.poll(stale);
        return RES_FAILED;
    }

    MsgData rsp;
    const Result r = ctrlRsp.recv(rsp, kHandshakeMs);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to Recv : %d\n", static_cast<int>(r));
        // The thread holds the request and is still inside exeBefore(). Its reply comes when the
        // hook returns; joining at once would wait forever if the hook then succeeds, since the
        // event loop only ends on a shut-down. So take the late reply and, if the thread went on
        // into its loop, shut it down like any running stage before dropping it.
        MsgData late;
        if (ctrlRsp.recv(late) == RES_SUCCESS && late.result == RES_SUCCESS) {
            shutdown();
        } else if (thread) {
            thread->join();
            thread.reset();
        }
        return r;
    }
    if (rsp.result != RES_SUCCESS) {
        VSK_ERR("Failed to wakeup : %d\n", static_cast<int>(rsp.result));
        thread->join();
        thread.reset();
        return rsp.result;
    }
    return RES_SUCCESS;
}

Result EvtThread::shutdown() {
    return stopThread({});
}

Result EvtThread::stopThread(const std::function<void()>& interrupt) {
    if (!thread) {
        return RES_SUCCESS;
    }
    // The request goes before the cancel: a loop that ends at once finds it waiting.
    MsgData req;
    req.event = kCtrlRequest;
    ctrlReq.send(req);
    // A thread whose loop has ended already would leave the cancel to the next run's first receive.
    if (recvQue && !threadEnded) {
        recvQue->cancel();
    }
    if (interrupt) {
        interrupt();
    }
    Result result = RES_SUCCESS;
    for (unsigned seconds = 1;; ++seconds) {
        MsgData rsp;
        Result r = ctrlRsp.recvSlice(rsp, kHandshakeMs);
        if (r == RES_TIMEOUT && threadEnded) {
            // It ended without answering; an answer sent just before the end is queued by now.
            r = ctrlRsp.poll(rsp) == RES_SUCCESS ? RES_SUCCESS : RES_TIMEOUT;
            if (r != RES_SUCCESS) {
                VSK_ERR("Failed to receive shutdown event : %d\n", static_cast<int>(r));
                result = RES_FAILED;
                break;
            }
        }
        if (r == RES_TIMEOUT) {
            // A slow hook on a busy machine: wait, since the thread still uses the stage, its
            // queues and the frame it holds.
            VSK_ERR("%s is late to shut down : waiting for %u s\n", stageName().c_str(), seconds);
            if (interrupt) {
                interrupt();
            }
            continue;
        }
        if (r != RES_SUCCESS || msgSub(rsp.event) != 1) {
            // Not the answer to this request (nothing else travels on these queues).
            VSK_ERR("Failed to shutdown : %u\n", rsp.event);
            result = RES_FAILED;
            continue;
        }
        if (rsp.result != RES_SUCCESS) {
            VSK_ERR("Failed to shutdown : %d\n", static_cast<int>(rsp.result));
            result = rsp.result;
        }
        break;
    }
    thread->join();
    thread.reset();
    return result;
}

std::string EvtThread::stageName() {
    const char* raw = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : raw;
    std::free(demangled);
    return "Stage " + name + "(proc " + std::to_string(procId) + ")";
}

void EvtThread::thrdMain(void* arg) {
    const ThreadArg& a = *static_cast<ThreadArg*>(arg);
    EvtThread* const self = a.self;
    // The last thing the thread does, whichever way it ends.
    struct Ended {
        EvtThread* self;
        ~Ended() {
            self->threadEnded = true;
        }
    } ended{self};
    MsgData req;
    if (a.ctrlReq->recv(req, kHandshakeMs) != RES_SUCCESS) {
        VSK_ERR("[%d] Failed to wakeup\n", static_cast<int>(self->getKind()));
        return;
    }
    if (msgSub(req.event) != 0) {
        return;
    }
    Result before = RES_FAILED;
    guardHook(self, "exeBefore", [&] { before = self->exeBefore(); });
    req.result = before;
    a.ctrlRsp->send(req);
    if (before != RES_SUCCESS) {
        return;
    }
    if (!guardHook(self, "execute", [&] { self->execute(); })) {
        // The loop is gone: frames sent to this stage now wait until the shut-down drains them.
        self->notifyStatus(RES_FAILED);
    }
    Result after = RES_FAILED;
    guardHook(self, "exeAfter", [&] { after = self->exeAfter(); });
    if (a.ctrlReq->recv(req, kHandshakeMs) != RES_SUCCESS) {
        VSK_ERR("[%d] Failed to shutdown\n", static_cast<int>(self->getKind()));
        return;
    }
    MsgData reply;
    reply.event = kShutdownReply;
    reply.result = after;
    a.ctrlRsp->send(reply);
}

void EvtThread::setPipelinePrm(const PipeLinePrm& prm) {
    procId = prm.procId;
    recvQue = prm.recvQue;
    ackQue = prm.ackQue;
    nextQue = prm.nextQue;
    notifyCb = prm.notifyCb;
    isLast = prm.isLast;
    maxQueNext = prm.maxQueNext;
    const unsigned char own = getMaxQueuingFrames();
    maxQueSelf = own != 0 ? own : 3;
}

Result EvtThread::resetProp(const CameraProperty& prop) {
    Result r = RES_FAILED;
    guardHook(this, "recvChgProp", [&] { r = recvChgProp(prop); });
    return r;
}

void EvtThread::notifyStatus(Result r) {
    if (notifyCb) {
        notifyCb(procId, r);
    }
}

void EvtThread::sendQue(std::shared_ptr<MsgQue>& que, MsgData& msg) {
    if (que) {
        que->send(msg);
    }
}

void EvtThread::addDroppedFrame(FrameData* frame) {
    for (ImageData& image : frame->frame.images) {
        image.info.frm_err |= FRM_ERR_DISCONTINUITY;
    }
    frame->frame.pcd.info.frm_err |= FRM_ERR_DISCONTINUITY;
}

void EvtThread::releaseFrame(FrameData* frame) {
    if (auto* pooled = dynamic_cast<FrameDataInternal*>(frame)) {
        pooled->release();
    }
}

void EvtThread::notifyNextPl(MsgData& msg, bool image) {
    if (image) {
        if (nextQue) {
            nextQue->send(msg);
        } else {
            releaseFrame(static_cast<FrameData*>(msg.data));
        }
        return;
    }
    sendQue(isLast ? ackQue : nextQue, msg);
}

bool EvtThread::checkDelaySelf(void* frame, unsigned char selfLow, unsigned char nextLow) {
    const unsigned queued = recvQue ? recvQue->getQueNum() : 0;
    bool drop = false;
    if (!dropping) {
        drop = queued > maxQueSelf;
    } else {
        // The newest frame (nothing waits behind it) is worked on even while the next stage is
        // behind: a later one may never come (the end of a recording, a camera that stopped), and
        // dropping it would leave what this stage makes (the picture on the screen) on an older
        // frame. The output side still drops it if the next queue is over its limit.
        const unsigned next = nextQue ? nextQue->getQueNum() : 0;
        drop = queued != 0 && !(queued <= selfLow && next <= nextLow);
    }
    if (drop) {
        releaseFrame(static_cast<FrameData*>(frame));
        dropping = true;
    }
    return drop;
}

bool EvtThread::checkDelayNext(void* frame) {
    if (!nextQue || nextQue->getQueNum() <= maxQueNext) {
        return false;
    }
    releaseFrame(static_cast<FrameData*>(frame));
    dropping = true;
    return true;
}

void EvtThread::execute() {
    const bool drop = enableFrameDrop();
    const unsigned char selfLow = maxQueSelf < 9 ? 3 : static_cast<unsigned char>(maxQueSelf / 3);
    const unsigned char nextLow = maxQueNext <= 8 ? 3 : static_cast<unsigned char>(maxQueNext / 3);
    if (!recvQue) {
        return;
    }
    for (;;) {
        MsgData msg;
        const Result received = recvQue->recv(msg);
        if (received == RES_CANCELED) {
            return;
        }
        if (received != RES_SUCCESS) {
            VSK_ERR("Failed to receive : %d\n", static_cast<int>(received));
            return;
        }
        switch (msgKind(msg.event)) {
        case ChgProp: {
            Result r = RES_FAILED;
            guardHook(this, "recvChgProp", [&] { r = recvChgProp(*static_cast<const CameraProperty*>(msg.data)); });
            if (r != RES_SUCCESS) {
                msg.result = r;
            }
            notifyNextPl(msg, false);
            stopped = false;
            break;
        }
        case ChgFmt: {
            Result r = RES_FAILED;
            guardHook(this, "recvChgFmt",
                      [&] { r = recvChgFmt(*static_cast<const std::array<ImageFormat, 6>*>(msg.data)); });
            if (r != RES_SUCCESS) {
                msg.result = r;
            }
            notifyNextPl(msg, false);
            break;
        }
        case Image: {
            auto* f = static_cast<FrameData*>(msg.data);
            if (stopped) {
                releaseFrame(f);
                break;
            }
            if (drop && checkDelaySelf(f, selfLow, nextLow)) {
                break;
            }
            if (dropping) {
                addDroppedFrame(f);
                dropping = false;
            }
            Result r = RES_FAILED;
            guardHook(this, "recvImage", [&] { r = recvImage(*f); });
            if (r != RES_SUCCESS) {
                notifyStatus(r);
            }
            if (drop && checkDelayNext(f)) {
                break;
            }
            notifyNextPl(msg, true);
            break;
        }
        case Reset:
            guardHook(this, "recvReset", [&] { recvReset(); });
            notifyNextPl(msg, false);
            stopped = true;
            break;
        case Notify:
            if (msgSub(msg.event) == kNoticeAfterFrames) {
                if (isLast) {
                    if (notifyCb) {
                        notifyCb(0, msg.result);
                    }
                } else {
                    sendQue(nextQue, msg);
                }
                break;
            }
            VSK_ERR("[proc:%u] Unknown Event : %u\n", static_cast<unsigned>(procId), msg.event);
            break;
        case UserEvent: {
            Result r = RES_FAILED;
            guardHook(this, "recvUserEvent", [&] { r = recvUserEvent(msgSub(msg.event), msg.data); });
            if (r != RES_SUCCESS) {
                msg.result = r;
            }
            sendQue(ackQue, msg);
            break;
        }
        default:
            VSK_ERR("[proc:%u] Unknown Event : %u\n", static_cast<unsigned>(procId), msg.event);
            break;
        }
    }
}

} // namespace vsk
