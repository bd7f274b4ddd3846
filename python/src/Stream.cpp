/*
 * Runs an SDK pipeline on a camera or a recording, with optional filter, lens and record stages,
 * and hands its frames out as HeldFrame objects. A frame from next() first borrows its pool
 * record; it gives the record back when destroyed, or has its contents moved into its own storage
 * when too many are lent or the stream stops or closes. Capture must be started before next() is
 * called. opMutex_ serialises the operations on the pipeline, while heldMutex_ guards the list of
 * lent frames; where both are needed, opMutex_ is taken first.
 */
#include "Stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "SdkError.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"

namespace qvtofpy {

// ---------------------------------------------------------------------------------------------
// HeldFrame

HeldFrame::~HeldFrame() {
    // The weak pointer is empty for frames made by owned() and for a stream already gone; neither
    // has a record to return.
    if (std::shared_ptr<Stream> stream = stream_.lock()) {
        stream->giveBack(this);
    }
}

// Makes a frame that borrows nothing from a pool. Kinds with size 0 get an empty buffer, and the
// caller fills in the rest and then calls bind().
std::shared_ptr<HeldFrame> HeldFrame::owned(const vsk::ImageFormats& formats, bool withPoints) {
    auto frame = std::make_shared<HeldFrame>();
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        frame->own_.images[k].data.assign(formats[k].size != 0 ? formats[k].pixels : 0u, 0);
    }
    if (withPoints) {
        frame->own_.pcd.points.assign(formats[vsk::IMG_DEPTH].pixels, vsk::Point3d{});
    }
    return frame;
}

// Points the slots at the buffers of the current frame() without copying samples, so those buffers
// must stay alive and unresized. A kind that is absent, or whose buffer is shorter than its pixel
// count, gets its info but no data pointer.
void HeldFrame::bind(const vsk::ImageFormats& formats) {
    vsk::Frame& f = frame();
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        const vsk::ImageFormat& fmt = formats[k];
        Slot& slot = slots[k];
        slot.info = f.images[k].info;
        if (fmt.size != 0 && fmt.pixels != 0 && f.images[k].data.size() >= fmt.pixels) {
            slot.data = f.images[k].data.data();
            slot.width = fmt.width;
            slot.height = fmt.height;
        }
    }
    // Points are exposed only when there is exactly one per depth pixel, so that both can be
    // indexed alike.
    if (!f.pcd.points.empty() && f.pcd.points.size() == formats[vsk::IMG_DEPTH].pixels) {
        points = f.pcd.points.data();
        pointCount = f.pcd.points.size();
    }
}

// ---------------------------------------------------------------------------------------------
// Stream

Stream::Stream(unsigned short id, const std::filesystem::path& path, const StreamOptions& options) : options_(options) {
    vsk::Result r = vsk::RES_SUCCESS;
    playback_ = !path.empty();
    vsk::PlayBack::ConfigParam param;
    param.target = path;
    fw_ = std::make_unique<vsk::PlFw>(playback_ ? vsk::CAMERA_PLAYBACK : vsk::CAMERA_USB,
                                      playback_ ? static_cast<const void*>(&param) : nullptr, r);
    check(r, playback_ ? "opening the playback device" : "opening the USB camera");
    // Stays 0 when the stage is not added; the parameter events below test for that.
    unsigned short filterId = 0;
    unsigned short lensId = 0;
    if (options.median || options.bilateral || options.flying) {
        std::shared_ptr<vsk::EvtThread> stage =
            std::make_shared<vsk::PostFilterThread>(options.median, options.bilateral, options.flying);
        check(fw_->addPlProc(stage, 0, filterId), "adding the depth filter stage");
    }
    if (options.lens || options.undistort) {
        std::shared_ptr<vsk::EvtThread> stage = std::make_shared<vsk::LensConvThread>(options.lens, options.undistort);
        check(fw_->addPlProc(stage, 0, lensId), "adding the lens stage");
    }
    if (options.record) {
        // Kept as its own type besides the stage pointer, since recordDir() and recordedFrames()
        // ask it directly.
        recorder_ = std::make_shared<vsk::RecordThread>();
        std::shared_ptr<vsk::EvtThread> stage = recorder_;
        check(fw_->addPlProc(stage, 0, recordId_), "adding the record stage");
    }
    r = fw_->wakeupPl(playback_ ? 0 : id, false, nullptr);
    if (r != vsk::RES_SUCCESS) {
        throw SdkError(r,
                       (playback_ ? "opening the recording " + path.string() : "opening camera " + std::to_string(id)) +
                           " failed: " + vsk::resultName(r));
    }
    open_ = true;
    // A throwing constructor never reaches ~Stream(), so the pipeline woken above has to be shut
    // down here.
    try {
        // Parameters given without any of the three filters enabled are ignored, as there is no
        // stage to send them to.
        if (filterId != 0 && options.filterParams) {
            vsk::PostFilterPrm prm = options.filter;
            check(fw_->notifyEvent(filterId, vsk::PostFilterThread::EVENT_PARAMS, &prm),
                  "setting the filter parameters");
        }
        if (lensId != 0 && options.world) {
            bool world = true;
            vsk::PosOrgRotation placement = options.placement;
            // Sent before the switch to world coordinates, so that the placement precedes the mode
            // that uses it.
            check(fw_->notifyEvent(lensId, vsk::LensConvThread::EVENT_PLACEMENT, &placement),
                  "setting the world placement");
            check(fw_->notifyEvent(lensId, vsk::LensConvThread::EVENT_WORLD, &world), "switching to world coordinates");
        }
    } catch (...) {
        fw_->shutdownPl();
        throw;
    }
}

Stream::~Stream() {
    try {
        close();
    } catch (...) {
        // A destructor has nobody to tell; close() logs through the SDK.
    }
}

// The caller must hold opMutex_, or open_ could change right after the test.
void Stream::requireOpen(const char* what) {
    if (!open_) {
        throw SdkError(vsk::RES_INVALID_STATE, std::string(what) + " failed: the device is closed");
    }
}

void Stream::start() {
    std::lock_guard<std::mutex> lock(opMutex_);
    requireOpen("start");
    if (capturing_) {
        return;
    }
    ended_ = false;
    // Kept for the whole capture: next() binds each frame by these formats.
    check(fw_->getCamProperty(vsk::CMD_IMG_FORMAT, &formats_), "reading the image formats");
    if (recorder_) {
        vsk::RecStartParam start;
        start.target = options_.recordDir;
        std::error_code ec;
        std::filesystem::create_directories(start.target, ec);
        start.save_frames = options_.recordFrames != 0 ? options_.recordFrames : openEndedFrames();
        start.packing_frames = 100;
        vsk::LensInfo lens;
        vsk::CamPostFilt filt;
        fw_->getCamProperty(vsk::CMD_LENS_INFO, &lens);
        fw_->getCamProperty(vsk::CMD_POST_FILT, &filt);
        // Each flag is set if the device reports the correction or this pipeline applies it, so
        // either source is enough.
        start.cam_dist = lens.cam_dist || options_.undistort;
        start.cam_med_filt = filt.cam_med_filt || options_.median;
        start.cam_bil_filt = filt.cam_bil_filt || options_.bilateral;
        start.cam_fly_p_filt = filt.cam_fly_p_filt || options_.flying;
        recordDone_ = false;
        // The recording starts before capture does, so the stage is already told to record when
        // the first frame comes.
        check(fw_->notifyEvent(recordId_, vsk::RecordThread::EVENT_START, &start), "starting the recording");
    }
    check(fw_->startCapture(), "starting capture");
    capturing_ = true;
}

// The frames to make room for when the recording has no count of its own (the record stage checks
// the disk for them): a recording played is recorded whole; a camera, which runs until it is
// stopped, gets the seconds asked for (with a tenth more for a rate above the mode's), else an
// hour, at its mode's rate.
std::uint32_t Stream::openEndedFrames() {
    if (playback_) {
        vsk::PlayBack::PlayTime time;
        if (fw_->getCamProperty(vsk::CMD_PLAY_TIME, &time) == vsk::RES_SUCCESS && time.total > 0) {
            return time.total;
        }
    }
    double fps = 30.0;
    unsigned char mode = 0;
    std::vector<vsk::ModeInfo> modes;
    if (fw_->getCamProperty(vsk::CMD_MODE, &mode) == vsk::RES_SUCCESS &&
        fw_->getCamProperty(vsk::CMD_MODE_LIST, &modes) == vsk::RES_SUCCESS) {
        for (const vsk::ModeInfo& m : modes) {
            if (m.id == mode && m.fps > 0) {
                // Rates are in hundredths of a frame per second: 2997 means 29.97. An unknown mode
                // or a rate of 0 leaves the 30.0 above.
                fps = m.fps / 100.0;
            }
        }
    }
    // Ten seconds at 30 fps become 11 seconds, 330 frames, and 331 with the extra one below.
    // Without a duration the hour gives 108001.
    const double seconds = options_.recordSeconds > 0.0 ? std::min(options_.recordSeconds * 1.1, 3600.0) : 3600.0;
    return static_cast<std::uint32_t>(std::ceil(seconds * fps)) + 1u;
}

void Stream::stop() {
    std::lock_guard<std::mutex> lock(opMutex_);
    if (!open_ || !capturing_) {
        return;
    }
    {
        // Frames still held by callers get their own storage before capture stops. The lock ends
        // with this block, so frames can be destroyed on other threads during the SDK calls below.
        std::lock_guard<std::mutex> held(heldMutex_);
        moveAllOut(true);
    }
    if (recorder_) {
        fw_->notifyEvent(recordId_, vsk::RecordThread::EVENT_STOP, nullptr);
    }
    // Cleared before the check, so a failing stopCapture() still leaves the stream marked as
    // stopped.
    capturing_ = false;
    ended_ = false;
    check(fw_->stopCapture(), "stopping capture");
}

void Stream::close() {
    std::lock_guard<std::mutex> lock(opMutex_);
    if (!open_) {
        return;
    }
    {
        std::lock_guard<std::mutex> held(heldMutex_);
        // No refill: the pool is about to be shut down, so its records need no new buffers.
        moveAllOut(false);
    }
    if (recorder_ && capturing_) {
        fw_->notifyEvent(recordId_, vsk::RecordThread::EVENT_STOP, nullptr);
    }
    // Set before the shutdown can throw, so a second close(), including the destructor's, does
    // nothing.
    open_ = false;
    capturing_ = false;
    check(fw_->shutdownPl(), "closing the device");
}

bool Stream::isOpen() {
    std::lock_guard<std::mutex> lock(opMutex_);
    return open_;
}

bool Stream::isCapturing() {
    std::lock_guard<std::mutex> lock(opMutex_);
    return capturing_;
}

// Returns the next frame, or nullptr when the slice passes without one; ends and stage failures
// are thrown. opMutex_ stays locked during the wait, so stop(), close() and the property calls on
// other threads may wait for a slice. Returning frames needs only heldMutex_ and can go on
// meanwhile.
std::shared_ptr<HeldFrame> Stream::next(unsigned sliceMs) {
    std::lock_guard<std::mutex> lock(opMutex_);
    requireOpen("read");
    if (!capturing_) {
        throw SdkError(vsk::RES_INVALID_STATE, "read failed: capture is not started (call start())");
    }
    // The end is remembered, so further reads fail at once instead of waiting; start(), stop() and
    // setProperty() clear it.
    if (ended_) {
        throw SdkError(vsk::RES_END, "read: the recording has ended");
    }
    // A wait of one slice at most: the caller answers Ctrl+C and its own deadline between slices.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
    for (;;) {
        unsigned short procId = 0;
        vsk::FrameData* record = nullptr;
        // Rounded up, so that 0.4 ms left is a wait of 1 ms and not a busy loop of zero waits.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const vsk::Result r = fw_->getEvent(procId, &record, left);
        if (r == vsk::RES_SUCCESS && procId == 0 && record != nullptr) {
            auto frame = std::make_shared<HeldFrame>();
            frame->record_ = record;
            frame->lent_ = true;
            // Needs the Stream to be owned by a shared_ptr; otherwise this pointer is empty and
            // the frame could not return its record.
            frame->stream_ = weak_from_this();
            frame->fps = record->fps;
            frame->position = record->playTime;
            frame->bind(formats_);
            std::lock_guard<std::mutex> held(heldMutex_);
            held_.push_back(frame.get());
            // The oldest frames leave the pool first, which keeps records free for the camera
            // however many frames the caller collects.
            while (held_.size() > kHeldInPool) {
                moveOut(held_.front(), true);
            }
            return frame;
        }
        // Nothing arrived. The deadline is tested only after asking, so a slice of 0 still polls
        // the queue once.
        if (r == vsk::RES_NOT_FOUND) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            continue;
        }
        // Tested before the failures below, as the end of the recording is a normal event that
        // must not stop the reading.
        if (procId != 0 && procId == recordId_ && r == vsk::RES_END) {
            recordDone_ = true;
            continue;
        }
        if (procId == 0) {
            switch (r) {
            case vsk::RES_END:
                ended_ = true;
                throw SdkError(r, "read: the recording has ended");
            case vsk::RES_TIMEOUT:
                throw SdkError(r, "read: the camera sends no frames (capture keeps timing out)");
            case vsk::RES_NO_DATA:
                // The pool ran dry while this program was behind (the queue full and frames
                // held): the camera goes on once frames come back, and the next frame carries
                // the dropped mark. Nothing to raise.
                continue;
            case vsk::RES_CANCELED:
                throw SdkError(r, "read: the pipeline was shut down");
            default:
                throw SdkError(r, std::string("read: the camera stage reported ") + vsk::resultName(r));
            }
        }
        throw SdkError(r, "read: pipeline stage " + std::to_string(procId) + " reported " + vsk::resultName(r));
    }
}

// The type behind data must be the one that id calls for, such as an unsigned char for CMD_MODE;
// the void pointer lets the compiler check nothing.
void Stream::getProperty(unsigned short id, void* data, const char* name) {
    std::lock_guard<std::mutex> lock(opMutex_);
    requireOpen(name);
    check(fw_->getCamProperty(id, data), std::string("reading ") + name);
}

void Stream::setProperty(unsigned short id, const void* data, const char* name) {
    std::lock_guard<std::mutex> lock(opMutex_);
    requireOpen(name);
    check(fw_->setCamProperty(id, data), std::string("setting ") + name);
    // A property may move the playback position, so reading is allowed to try again after an end.
    ended_ = false;
}

// Takes no lock, since recorder_ is set in the constructor and not changed afterwards. Without a
// recorder the path is empty.
std::filesystem::path Stream::recordDir() const {
    return recorder_ ? recorder_->getRecDir() : std::filesystem::path();
}

std::uint32_t Stream::recordedFrames() const {
    return recorder_ ? recorder_->getRecFrames() : 0u;
}

std::size_t Stream::lentFrames() {
    std::lock_guard<std::mutex> held(heldMutex_);
    return held_.size();
}

void Stream::giveBack(HeldFrame* frame) {
    std::lock_guard<std::mutex> held(heldMutex_);
    // The frame was moved out before, perhaps while its destructor waited for this lock; its
    // record is already back in the pool.
    if (frame->record_ == nullptr) {
        return;
    }
    held_.remove(frame);
    fw_->releaseBuf(&frame->record_);
    frame->record_ = nullptr;
    frame->lent_ = false;
}

// Turns a lent frame into one that owns its data and releases its record. The caller must hold
// heldMutex_, and frame must still have a record.
void Stream::moveOut(HeldFrame* frame, bool refill) {
    held_.remove(frame);
    vsk::Frame& pooled = frame->record_->frame;
    // A move hands over the buffers themselves, so the slot pointers set by bind() keep pointing
    // at the same samples.
    frame->own_ = std::move(pooled);
    if (refill) {
        // The move left the record's buffers empty; they get their former sizes again before the
        // pool reuses the record.
        for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
            pooled.images[k].data.assign(frame->own_.images[k].data.size(), 0);
        }
        pooled.pcd.points.assign(frame->own_.pcd.points.size(), vsk::Point3d{});
    }
    fw_->releaseBuf(&frame->record_);
    frame->record_ = nullptr;
    frame->lent_ = false;
}

void Stream::moveAllOut(bool refill) {
    // Ends because each moveOut() takes its frame off the list.
    while (!held_.empty()) {
        moveOut(held_.front(), refill);
    }
}

} // namespace qvtofpy
