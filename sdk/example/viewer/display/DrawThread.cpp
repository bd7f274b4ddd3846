#include "DrawThread.h"

#include <utility>

#include "../ViewerLog.h"

namespace vsk {

DrawThread::DrawThread(Windows windows)
    : windows_(std::move(windows)), pcd_(dynamic_cast<DrawPcd*>(windows_[6].get())) {}

DrawThread::~DrawThread() {
    // The thread goes before the windows it draws into.
    EvtThread::shutdown();
}

Result DrawThread::wakeup() {
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (!windows_[i]) {
            VIEWER_ERR("Display window %zu is missing\n", i);
            return RES_INVALID_ARG;
        }
    }
    if (pcd_ == nullptr) {
        VIEWER_ERR("Display window 6 is not a point cloud view\n");
        return RES_INVALID_ARG;
    }
    return EvtThread::wakeup();
}

unsigned char DrawThread::getMaxQueuingFrames() {
    return 8;
}

bool DrawThread::enableFrameDrop() {
    return true;
}

Result DrawThread::recvChgProp(const CameraProperty& prop) {
    // From now on frames are dropped as soon as more than one waits; the event loop keeps the
    // resume threshold it computed from 8 when it started. The first delivery comes while the
    // controller wires the stages, before this stage's thread runs; later ones (a new mode or
    // recording) may come from the controller's thread while the stage thread reads the field,
    // so it is written only when it actually changes.
    if (maxQueSelf != 1)
        maxQueSelf = 1;
    // The controller delivers properties while it wires the stages, before wakeup() can refuse
    // an incomplete set of windows.
    for (std::size_t i = 0; i < 6; ++i) {
        if (windows_[i]) {
            windows_[i]->setAveCycle(prop.mode.fps);
        }
    }
    return RES_SUCCESS;
}

Result DrawThread::recvChgFmt(const std::array<ImageFormat, 6>& fmts) {
    for (std::size_t i = 0; i < 6; ++i) {
        windows_[i]->setFormat(fmts[i]);
    }
    pcd_->setFormat(fmts[IMG_DEPTH]);
    return RES_SUCCESS;
}

Result DrawThread::recvImage(FrameData& frame) {
    const Frame& f = frame.frame;
    if (!snapshot_) {
        for (std::size_t i = 0; i < 6; ++i) {
            windows_[i]->draw(f.images[i]);
        }
        pcd_->drawCloud(f.pcd);
        return RES_SUCCESS;
    }
    bool completed = false;
    for (std::size_t i = 0; i < 6; ++i) {
        completed |= windows_[i]->drawStats(f.images[i]);
    }
    completed |= pcd_->drawCloudStats(f.pcd);
    return completed ? RES_END : RES_SUCCESS;
}

void DrawThread::recvReset() {
    // The pictures stay: the application clears them when it wants them gone (a recording's
    // end keeps its last frame on screen).
}

Result DrawThread::recvUserEvent(unsigned char event, void* arg) {
    switch (event) {
    case EVENT_START_SNAPSHOT: {
        if (arg == nullptr) {
            VIEWER_ERR("Snapshot without a frame count\n");
            return RES_INVALID_ARG;
        }
        const unsigned char frames = *static_cast<const unsigned char*>(arg);
        // A snapshot of no frames would never complete.
        if (frames == 0) {
            VIEWER_ERR("Snapshot of 0 frames\n");
            return RES_INVALID_PARAM;
        }
        for (const auto& w : windows_) {
            w->startStats(frames);
        }
        snapshot_ = true;
        return RES_SUCCESS;
    }
    case EVENT_END_SNAPSHOT:
        for (const auto& w : windows_) {
            w->endStats();
        }
        snapshot_ = false;
        return RES_SUCCESS;
    default:
        VIEWER_ERR("Unknown event : %u\n", static_cast<unsigned>(event));
        return RES_INVALID_PARAM;
    }
}

} // namespace vsk
