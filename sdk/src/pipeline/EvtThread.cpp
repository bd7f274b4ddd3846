#include "qvtof/EvtThread.h"

#include "core/ErrLog.h"
#include "pipeline/FrameBuffer.h"

namespace vsk {

namespace {

// How long the wake-up and shut-down handshakes wait for the other side.
constexpr unsigned kHandshakeMs = 1000;
// The control request of both handshakes, and the reply mark of a shut-down.
constexpr std::uint32_t kCtrlRequest = makeMsgEvent(UserEvent);
constexpr std::uint32_t kShutdownReply = makeMsgEvent(UserEvent, 1);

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
    auto arg = std::make_shared<ThreadArg>(ThreadArg{&ctrlReq, &ctrlRsp, this});
    thread = std::make_shared<std::thread>([arg] { thrdMain(arg.get()); });

    MsgData req;
    req.event = kCtrlRequest;
    ctrlReq.send(req);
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
    if (!thread) {
        return RES_SUCCESS;
    }
    if (recvQue) {
        recvQue->cancel();
    }
    MsgData req;
    req.event = kCtrlRequest;
    ctrlReq.send(req);
    MsgData rsp;
    Result result = RES_SUCCESS;
    const Result r = ctrlRsp.recv(rsp, kHandshakeMs);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to receive shutdown event : %d\n", static_cast<int>(r));
        thread->detach();
        result = RES_FAILED;
    } else if (msgSub(rsp.event) != 1) {
        VSK_ERR("Failed to shutdown : %u\n", rsp.event);
        thread->detach();
        result = RES_FAILED;
    } else if (rsp.result != RES_SUCCESS) {
        VSK_ERR("Failed to shutdown : %d\n", static_cast<int>(rsp.result));
        // The thread has answered and is ending: wait for it, so that it is gone before the
        // stage may be destroyed (a detached thread could still be inside the reply's send).
        thread->join();
        result = rsp.result;
    } else {
        thread->join();
    }
    thread.reset();
    return result;
}

void EvtThread::thrdMain(void* arg) {
    const ThreadArg& a = *static_cast<ThreadArg*>(arg);
    EvtThread* const self = a.self;
    MsgData req;
    if (a.ctrlReq->recv(req, kHandshakeMs) != RES_SUCCESS) {
        VSK_ERR("[%d] Failed to wakeup\n", static_cast<int>(self->getKind()));
        return;
    }
    if (msgSub(req.event) != 0) {
        return;
    }
    const Result before = self->exeBefore();
    req.result = before;
    a.ctrlRsp->send(req);
    if (before != RES_SUCCESS) {
        return;
    }
    self->execute();
    const Result after = self->exeAfter();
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
    return recvChgProp(prop);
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
        const unsigned next = nextQue ? nextQue->getQueNum() : 0;
        drop = !(queued <= selfLow && next <= nextLow);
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
            const Result r = recvChgProp(*static_cast<const CameraProperty*>(msg.data));
            if (r != RES_SUCCESS) {
                msg.result = r;
            }
            notifyNextPl(msg, false);
            stopped = false;
            break;
        }
        case ChgFmt: {
            const Result r = recvChgFmt(*static_cast<const std::array<ImageFormat, 6>*>(msg.data));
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
            const Result r = recvImage(*f);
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
            recvReset();
            notifyNextPl(msg, false);
            stopped = true;
            break;
        case UserEvent: {
            const Result r = recvUserEvent(msgSub(msg.event), msg.data);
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
