// The pipeline controller: a camera run as a chain of stage threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "qvtof/EvtThread.h"
#include "qvtof/Export.h"
#include "qvtof/FrameData.h"
#include "qvtof/Types.h"

namespace vsk {

// Runs one camera as a pipeline: the camera stage, then the stages the application adds, then the
// application itself, which takes finished frames and status notices with getEvent (queue mode)
// or receives notices through its own function (callback mode).
//
// Calling order: construct; addPlProc for each stage; wakeupPl; any number of startCapture /
// getEvent + releaseBuf / stopCapture cycles; shutdownPl; destroy. getEvent and releaseBuf may run
// on their own thread; the other operations are called from one thread.
//
// Notices from getEvent: (0, RES_CANCELED) the pipeline was shut down; (0, RES_END) the device's
// data ended; (0, RES_TIMEOUT) capture kept timing out; (0, RES_NO_DATA) the frame pool stayed
// empty; (k, code) stage k reported a failure or a notice of its own.
class QVTOF_EXPORT PlFw {
public:
    // A stage of the pipeline.
    struct PipeLineThreads {
        unsigned short id = 0;           // process id, the stage's index
        std::shared_ptr<EvtThread> proc; // the stage
        std::size_t userBufSize = 0;     // bytes of its per-frame user buffer, 0 for none
    };

    // Builds the camera of `type` with `arg` (as Camera does) and the camera stage.
    PlFw(CameraType type, const void* arg, Result& res);
    ~PlFw();
    PlFw(const PlFw&) = delete;
    PlFw& operator=(const PlFw&) = delete;

    Result getCamDeviceList(std::vector<ConnDevice>& list);
    // Appends a stage (before wakeupPl) and takes over the caller's pointer; `procId` is its id.
    Result addPlProc(std::shared_ptr<EvtThread>& proc, std::size_t userBufSize, unsigned short& procId);
    // Opens device `devIdx`, sizes the frame pool, wires the queues and starts the stage threads.
    Result wakeupPl(unsigned short devIdx, bool cbMode, std::function<void(unsigned short, Result)> cb);
    // Stops everything and closes the device.
    Result shutdownPl();
    Result getCamProperty(unsigned short id, void* data);
    Result setCamProperty(unsigned short id, const void* data);
    // Gives every stage the camera properties and image formats, then starts the device.
    Result startCapture();
    // Stops the device and the stages and takes every frame back, those the application still
    // holds included: an application thread must be done with its frames when the stop begins (a
    // frame held across it may be filled anew by the next start). Giving one back afterwards
    // with releaseBuf is harmless, and no frame of an earlier run is ever handed out by getEvent.
    Result stopCapture();
    // The next frame (procId 0, RES_SUCCESS) or status notice (the reporting stage and its result).
    // Without `wait`, RES_NOT_FOUND when nothing is there.
    Result getEvent(unsigned short& procId, FrameData** frame, bool wait);
    // As getEvent with `wait`, waiting at most `timeout`: RES_NOT_FOUND when nothing came within it
    // (an application that must also answer other things, a signal or a stop, waits in slices).
    Result getEvent(unsigned short& procId, FrameData** frame, std::chrono::milliseconds timeout);
    // Returns a frame obtained from getEvent; nulls the caller's pointer.
    Result releaseBuf(FrameData** frame);
    // Sends user event `event` with `arg` to stage `procId` and returns the stage's answer.
    Result notifyEvent(unsigned short procId, unsigned char event, void* arg);

    class PipeLine;

private:
    friend struct PlFwAccess; // inspection by the SDK's own tests
    std::unique_ptr<PipeLine> pl_;
};

} // namespace vsk
