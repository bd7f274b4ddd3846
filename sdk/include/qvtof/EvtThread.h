// The base class of every pipeline stage.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qvtof/Export.h"
#include "qvtof/FrameData.h"
#include "qvtof/MsgQue.h"
#include "qvtof/Types.h"

namespace vsk {

// Status function of a pipeline: called with the reporting stage's process id and its result.
using NotifyFunc = std::function<void(unsigned short procId, Result result)>;

// How the controller configures a stage before its thread starts.
struct PipeLinePrm {
    unsigned short procId = 0;       // position in the pipeline; 0 is the camera stage
    std::shared_ptr<MsgQue> recvQue; // input queue (none for the camera stage)
    std::shared_ptr<MsgQue> ackQue;  // the controller's acknowledgement queue
    std::shared_ptr<MsgQue> nextQue; // next stage's input, the application's queue, or none
    unsigned char maxQueNext = 3;    // drop threshold of the next queue
    NotifyFunc notifyCb;             // status function
    bool isLast = false;             // last stage of the pipeline
};

// Stage kinds the controller treats specially; application stages report STAGE_OTHER.
enum StageKind : unsigned short {
    STAGE_CAMERA = 0,
    STAGE_RECORD = 1,
    STAGE_LENS = 2,
    STAGE_OTHER = 4,
};

// A pipeline stage: one thread that takes messages from its input queue, hands them to the
// virtual hooks and passes them on, dropping frames when it or the next stage falls behind.
//
// An application stage derives from this class and overrides the hooks (recvImage and friends)
// and, if it needs to, the two tuning queries. The order of the virtual operations is part of the
// interface. A derived stage with state of its own should call EvtThread::shutdown() in its
// destructor, so that its thread is gone before that state is.
//
// Threading: every hook runs on the stage thread, except recvChgProp, which resetProp also runs
// on the controller's thread. The fields of the first block are written by setPipelinePrm before
// the thread starts; dropping and stopped belong to the stage thread.
class QVTOF_EXPORT EvtThread {
public:
    // Handed to the thread entry point.
    struct ThreadArg {
        MsgQue* ctrlReq;
        MsgQue* ctrlRsp;
        EvtThread* self;
    };

    EvtThread();
    // Shuts the thread down, then releases the queues and the thread object.
    virtual ~EvtThread();

    EvtThread(const EvtThread&) = delete;
    EvtThread& operator=(const EvtThread&) = delete;

    virtual unsigned short getKind();
    // Starts the stage thread and waits (at most a second) until it runs.
    virtual Result wakeup();
    // Ends the event loop and waits for the thread to finish. A thread that has not answered
    // after a second is waited for all the same, and logged as late once a second: it may still
    // use the stage, its queues and its frames, so it is never left running behind the caller.
    virtual Result shutdown();
    // Messages that may wait in the input queue before frames are dropped.
    virtual unsigned char getMaxQueuingFrames();
    virtual bool enableFrameDrop();
    virtual Result exeBefore();
    virtual void execute();
    virtual Result exeAfter();
    virtual Result recvChgProp(const CameraProperty& prop);
    virtual Result recvChgFmt(const std::array<ImageFormat, 6>& fmts);
    virtual Result recvImage(FrameData& frame);
    virtual void recvReset();
    virtual Result recvUserEvent(unsigned char event, void* arg);

    void setPipelinePrm(const PipeLinePrm& prm);
    Result resetProp(const CameraProperty& prop);
    void notifyStatus(Result r);
    void sendQue(std::shared_ptr<MsgQue>& que, MsgData& msg);
    // Sets the dropped-frame mark in the six images and the point cloud of `frame`.
    void addDroppedFrame(FrameData* frame);
    // Gives `frame` back to its pool.
    void releaseFrame(FrameData* frame);
    // Passes a message on: an image to the next queue (or back to the pool when there is none),
    // anything else to the next queue, or to the acknowledgement queue from the last stage.
    void notifyNextPl(MsgData& msg, bool image);
    // Drop decisions; true when the frame was dropped (and returned to the pool).
    bool checkDelaySelf(void* frame, unsigned char selfLow, unsigned char nextLow);
    bool checkDelayNext(void* frame);
    static void thrdMain(void* arg);

    unsigned short getProcId() const {
        return procId;
    }

protected:
    // The shut-down handshake. `interrupt`, if set, is called once after the request is sent and
    // again every second while the thread is late: it ends whatever the thread waits on outside
    // its input queue (the camera stage's capture).
    Result stopThread(const std::function<void()>& interrupt);

    unsigned short procId = 0;
    std::shared_ptr<MsgQue> recvQue;
    std::shared_ptr<MsgQue> ackQue;
    std::shared_ptr<MsgQue> nextQue;
    NotifyFunc notifyCb;
    bool isLast = false;
    unsigned char maxQueSelf = 3;
    unsigned char maxQueNext = 3;
    bool dropping = false;
    MsgQue ctrlReq;
    MsgQue ctrlRsp;
    std::shared_ptr<std::thread> thread;
    bool stopped = true;

private:
    // The stage's type and process id, for log lines about its thread.
    std::string stageName();

    // Set by the thread as its last step: a thread that ended without answering a shut-down (its
    // loop ended by itself and nobody asked in time) is joined instead of waited for.
    std::atomic<bool> threadEnded{false};
};

} // namespace vsk
