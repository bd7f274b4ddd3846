// The image windows' common state: the displayed picture of one image slot, its running average
// for the cursor readout and the multi-frame snapshot.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

// One window of the display stage. The stage thread draws every frame into it (draw, or
// drawStats during a snapshot); the GUI thread reads the picture and the averages.
//
// Averaging: `average` holds the per-pixel mean of the last completed cycle of `aveCycle` frames
// (about half a second of frames, setAveCycle).
//
// Snapshot (startStats .. endStats): the next `statFrames` frames are summed per pixel, with the
// sums of their squares; on the last one `latest` and `average` become the rounded mean and
// `stdDev` the standard deviation in tenths of a sample unit, and the picture shows the mean until
// the snapshot ends. Only the two sums are kept, never the frames themselves, so a snapshot costs
// 12 bytes per pixel whatever its length.
//
// Threading: `mutex_` guards every field; each public operation takes it for its whole work. The
// protected hooks run with it held. A window calls its colour table with its own mutex held
// (window, then table).
class DrawImage {
public:
    DrawImage() = default;
    virtual ~DrawImage();

    DrawImage(const DrawImage&) = delete;
    DrawImage& operator=(const DrawImage&) = delete;

    // Sizes every buffer for `fmt` (and the current scale), then resets.
    void setFormat(const ImageFormat& fmt);
    // The averaged sample at (x, y) for the cursor readout (the latest sample until a first
    // averaging cycle is complete), 0 outside the image.
    std::uint16_t getValue(int x, int y) const;
    // Clears the samples, sums and averages and blacks out the picture.
    void reset();
    // Begins a snapshot of `frames` frames.
    void startStats(unsigned char frames);
    // Ends a snapshot and frees its buffers; the picture keeps showing its mean until the next frame.
    void endStats();

    // Frames per averaging cycle from the frame rate in hundredths of a frame per second:
    // 1 below 2 fps, else fps / 200.
    void setAveCycle(unsigned short fps);
    // Display magnification (1 or 2, 0 is ignored); takes effect at the next setFormat.
    // scale() is the magnification in force.
    void setScale(unsigned short s);

    // Shows one frame and adds it to the running average.
    void draw(const ImageData& img);
    // Adds one frame to the snapshot; true when it completed the snapshot.
    bool drawStats(const ImageData& img);
    // Colours the current samples again (after a table change while the picture stands still).
    virtual void recolor();

    // Read access for the GUI thread: holds the window's mutex while it lives.
    class View {
    public:
        explicit View(const DrawImage& w) : lock_(w.mutex_), w_(w) {}
        const ImageFormat& format() const {
            return w_.format_;
        }
        unsigned short scale() const {
            return w_.shownScale_;
        }
        // scale² x pixels, in rows of width x scale.
        const std::vector<std::uint32_t>& rgba() const {
            return w_.rgba_;
        }

    private:
        std::unique_lock<std::mutex> lock_;
        const DrawImage& w_;
    };
    View view() const {
        return View(*this);
    }

    // Copies taken under the mutex (cursor readout, snapshot files, tests).
    ImageFormat format() const;
    unsigned short scale() const;
    std::uint32_t aveCycle() const;
    std::uint32_t aveCount() const;
    std::vector<std::uint16_t> latest() const;
    std::vector<std::uint16_t> scaled() const;
    std::vector<std::uint16_t> average() const;
    std::vector<std::uint16_t> stdDev() const;
    std::vector<std::uint32_t> rgbaCopy() const;
    // The picture and the samples it shows, of one frame.
    void copyShown(std::vector<std::uint32_t>& rgba, std::vector<std::uint16_t>& samples) const;

    // How far the snapshot has come: frames added of `target`; `running` between startStats and
    // endStats. complete() once every frame is in (the picture and the statistics are its result).
    struct StatsProgress {
        bool running = false;
        std::uint32_t collected = 0;
        std::uint32_t target = 0;
        bool complete() const {
            return running && target != 0 && collected >= target;
        }
    };
    StatsProgress statsProgress() const;

protected:
    // Hooks, called with `mutex_` held.
    virtual void doSetFormat(const ImageFormat& fmt);
    virtual void doReset();
    virtual void doStartStats(unsigned char frames);
    virtual void doEndStats();
    virtual std::uint16_t valueAt(int x, int y) const;
    // Converts `samples` (latest, or scaled when the scale is above 1) into `rgba_`.
    virtual void toColor(const std::vector<std::uint16_t>& samples) = 0;
    virtual void accumAverage();
    // Forgets the partial averaging cycle (not a running snapshot).
    virtual void clearCycle();
    virtual void accumStats(const std::vector<std::uint16_t>& samples, bool last);

    // Step 2 of draw: enlarge `latest_` when scaled, then colour.
    void render();
    // Counters of a snapshot without its buffers (for windows that keep no per-pixel statistics).
    void beginStatsCounters(unsigned char frames);
    // The snapshot's standard deviation in tenths of a unit from n x (sum of squares) - sum², all
    // exact, over n samples.
    static std::uint16_t deviationTenths(std::uint64_t spread, std::uint32_t n);
    // The rounded mean (s x 10 / n + 5) / 10.
    static std::uint16_t roundedMean(std::uint64_t sum, std::uint32_t n);
    std::size_t samplesOf(const std::vector<std::uint16_t>& samples) const;
    // A copy of `field` taken under the mutex.
    template <typename T> T copyLocked(const T& field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return field;
    }

    mutable std::mutex mutex_;
    std::uint32_t aveCount_ = 0;
    std::uint32_t aveCycle_ = 1;
    ImageFormat format_{};
    std::vector<std::uint16_t> latest_;
    std::vector<std::uint16_t> scaled_;
    std::vector<std::uint32_t> rgba_;
    std::vector<std::uint32_t> sums_;
    std::vector<std::uint16_t> average_;
    bool averaged_ = false; // average_ holds a completed cycle (or a snapshot)
    std::uint8_t statFrames_ = 1;
    // Requested magnification, and the one the buffers are sized for (from the last setFormat).
    std::uint16_t scale_ = 1;
    std::uint16_t shownScale_ = 1;
    // Between startStats and endStats.
    bool inStats_ = false;
    // Per-pixel sums of the squared samples of a snapshot; empty outside one.
    std::vector<std::uint64_t> sumSquares_;
    std::vector<std::uint16_t> stdDev_;
};

} // namespace vsk
