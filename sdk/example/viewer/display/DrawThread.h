// The display stage: the last stage of the viewer's pipelines, which turns every frame into the
// pictures, averages and point colours of the seven windows.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "DrawImage.h"
#include "DrawPcd.h"
#include "qvtof/EvtThread.h"

namespace vsk {

// Windows 0 to 5 draw the six image slots of a frame (window i draws frame.images[i]); window 6
// is the point cloud view and must be a DrawPcd. A stage built otherwise refuses to wake up.
//
// User events: 0 starts a snapshot of as many frames as the first byte of its argument says
// (1 to 255); 1 ends it. While a snapshot runs, the frame that completes it makes recvImage
// answer RES_END, which the pipeline reports as a notice from this stage.
//
// The stage keeps at most one frame waiting in its queue (the screen shows the newest frame, not
// a backlog); a frame after dropped ones carries the dropped-frame mark.
class DrawThread : public EvtThread {
public:
    using Windows = std::array<std::shared_ptr<DrawImage>, 7>;
    enum UserEvent : unsigned char { EVENT_START_SNAPSHOT = 0, EVENT_END_SNAPSHOT = 1 };

    explicit DrawThread(Windows windows);
    ~DrawThread() override;

    Result wakeup() override;
    unsigned char getMaxQueuingFrames() override;
    bool enableFrameDrop() override;
    Result recvChgProp(const CameraProperty& prop) override;
    Result recvChgFmt(const std::array<ImageFormat, 6>& fmts) override;
    Result recvImage(FrameData& frame) override;
    void recvReset() override;
    Result recvUserEvent(unsigned char event, void* arg) override;

    bool snapshotRunning() const {
        return snapshot_;
    }

private:
    const Windows windows_;
    DrawPcd* const pcd_;
    std::atomic<bool> snapshot_{false};
};

} // namespace vsk
