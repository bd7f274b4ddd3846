// Feedback on long work: the recording's elapsed time, frames and size while it runs, the
// snapshot's frames collected, and the GUI's own frame rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vsk {

class WorkProgress {
public:
    using Clock = std::chrono::steady_clock;

    // "Recording 0:01:05, 1950 frames, 1.21 GB" (sizes in kB, MB or GB of 1000).
    static std::string recordText(std::uint64_t seconds, std::uint32_t frames, std::uint64_t bytes);
    // "Snapshot: 12 / 128 frames"
    static std::string snapshotText(std::uint32_t collected, std::uint32_t target);
    // The bytes of the regular files directly in `dir` (a recording directory has no
    // subdirectories); 0 when it cannot be read.
    static std::uint64_t directoryBytes(const std::filesystem::path& dir);

    // --- the GUI's frame rate: one call per drawn frame ---
    void frameDrawn(Clock::time_point now);
    // Frames per second over the last full second, 0 before one has passed.
    double guiRate() const {
        return guiRate_;
    }
    // Counts the updates of guiRate (one a second).
    std::uint32_t guiRateUpdates() const {
        return guiRateUpdates_;
    }

    // --- the recording meter (GUI thread) ---
    void recordStarted(Clock::time_point now);
    void recordStopped() {
        recording_ = false;
    }
    bool recording() const {
        return recording_;
    }
    // Refreshes the size from `dir` at most once a second (the files grow with every frame).
    void recordUpdate(Clock::time_point now, const std::filesystem::path& dir, std::uint32_t frames);
    std::uint64_t recordSeconds() const {
        return recordSeconds_;
    }
    std::uint32_t recordFrames() const {
        return recordFrames_;
    }
    std::uint64_t recordBytes() const {
        return recordBytes_;
    }

private:
    Clock::time_point rateSince_{};
    unsigned frames_ = 0;
    std::uint32_t guiRateUpdates_ = 0;
    double guiRate_ = 0.0;

    bool recording_ = false;
    Clock::time_point recordStart_{};
    Clock::time_point sizedAt_{};
    std::uint64_t recordSeconds_ = 0;
    std::uint32_t recordFrames_ = 0;
    std::uint64_t recordBytes_ = 0;
};

} // namespace vsk
