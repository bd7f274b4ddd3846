// A camera or recording run through the SDK's pipeline controller, handing out frames whose
// memory Python arrays view without a copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>

#include "qvtof/PlFw.h"
#include "qvtof/PostFilterThread.h"
#include "qvtof/RecordThread.h"
#include "qvtof/Types.h"

namespace qvtofpy {

class Stream;

// The samples of one frame: either a record of a pipeline's frame pool, lent to the application,
// or a frame of its own (read from a recording, or moved out of the pool).
//
// The slot and point pointers are fixed when the frame is made and stay valid for the object's
// whole life: moving a lent record's frame out of the pool moves its vectors, whose memory does
// not change place. Arrays built on them keep this object alive, so samples outlive the camera.
//
// Threading: the pointers and infos are written before the object is shared and read-only
// afterwards; `record_` and `own_` change only under the stream's heldMutex_.
class HeldFrame {
public:
    struct Slot {
        const std::uint16_t* data = nullptr; // null: the slot is not used
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        vsk::FrameInfo info;
    };

    HeldFrame() = default;
    // Gives a lent record back to its pool.
    ~HeldFrame();
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;

    // A frame of its own, sized for `formats` (and points for the depth slot when `withPoints`).
    static std::shared_ptr<HeldFrame> owned(const vsk::ImageFormats& formats, bool withPoints);
    // The frame whose vectors the pointers view: the pool record's or the own one.
    vsk::Frame& frame() {
        return record_ != nullptr ? record_->frame : own_;
    }
    // Sets the pointers from frame() and `formats` (after the samples are in place).
    void bind(const vsk::ImageFormats& formats);
    // Whether the samples are still the pool's (read from any thread).
    bool lent() const {
        return lent_.load(std::memory_order_relaxed);
    }

    std::array<Slot, vsk::IMG_KIND_NUM> slots;
    const vsk::Point3d* points = nullptr; // null without a point cloud
    std::size_t pointCount = 0;
    std::uint16_t fps = vsk::FPS_UNKNOWN;
    vsk::PlayBack::PlayTime position;

private:
    friend class Stream;
    std::weak_ptr<Stream> stream_; // set before the frame is handed out, never changed
    // The pool's record while lent; changed by the stream under its heldMutex_.
    vsk::FrameData* record_ = nullptr;
    std::atomic<bool> lent_{false};
    vsk::Frame own_;
};

// What a pipeline runs behind its camera stage, in this order: the depth filters, the lens
// stage, the record stage.
struct StreamOptions {
    bool median = false;
    bool bilateral = false;
    bool flying = false;
    bool filterParams = false; // send `filter` to the filter stage
    vsk::PostFilterPrm filter;
    bool lens = false;      // point clouds
    bool undistort = false; // distortion-corrected depth and IR
    bool world = false;
    vsk::PosOrgRotation placement;
    bool record = false;
    std::filesystem::path recordDir;
    std::uint32_t recordFrames = 0; // 0: as recordSeconds says, else the recording played whole or
                                    // an hour of a camera
    double recordSeconds = 0.0;     // the length wanted when recordFrames is 0 (0: none)
};

// One pipeline (PlFw) over a USB camera or a recording, opened at construction.
//
// Frames handed to the application stay in the pool while they are among the last
// kHeldInPool frames still alive; an older frame still alive is moved out of the pool (its
// memory goes with it, the pool record gets new memory), so frames the program keeps never
// starve the camera stage. Stop and close move every lent frame out before the pipeline takes its
// records back.
//
// Threading: every operation takes opMutex_ (never while the caller holds the GIL); heldMutex_
// guards the list of lent frames and is taken after opMutex_, or alone by a frame's destructor.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    static constexpr std::size_t kHeldInPool = 2;

    // Opens USB camera `id`, or the recording `path` when it is not empty.
    Stream(unsigned short id, const std::filesystem::path& path, const StreamOptions& options);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void start();
    void stop();
    void close();
    bool isOpen();
    bool isCapturing();
    // Waits up to `sliceMs` for the next frame: null when none came. Throws SdkError for a notice
    // of the pipeline (end of a recording, time-out of the camera, a stage's failure).
    std::shared_ptr<HeldFrame> next(unsigned sliceMs);

    void getProperty(unsigned short id, void* data, const char* name);
    void setProperty(unsigned short id, const void* data, const char* name);

    bool recording() const {
        return recorder_ != nullptr;
    }
    std::filesystem::path recordDir() const;
    std::uint32_t recordedFrames() const;
    // The record stage wrote the frames it was asked for.
    bool recordDone() const {
        return recordDone_;
    }
    // Lent frames (tests).
    std::size_t lentFrames();

private:
    friend class HeldFrame;
    std::uint32_t openEndedFrames();
    void giveBack(HeldFrame* frame);
    // Moves a lent frame out of the pool; called with heldMutex_ held. `refill` gives the record
    // new memory of the same size (not needed when the pool is about to go).
    void moveOut(HeldFrame* frame, bool refill);
    void moveAllOut(bool refill);
    void requireOpen(const char* what);

    std::mutex opMutex_;
    std::mutex heldMutex_;
    std::list<HeldFrame*> held_; // lent frames, oldest first
    std::unique_ptr<vsk::PlFw> fw_;
    bool open_ = false;
    bool capturing_ = false;
    bool playback_ = false;
    StreamOptions options_;
    vsk::ImageFormats formats_{};
    unsigned short recordId_ = 0;
    std::shared_ptr<vsk::RecordThread> recorder_;
    std::atomic<bool> recordDone_{false};
    // The recording ended: reads answer RES_END until a start, stop or playback control.
    bool ended_ = false;
};

} // namespace qvtofpy
