/*
 * Measures a running recording and the GUI's frame rate, and words progress for the user. After
 * recordStarted, repeated recordUpdate calls refresh the figures that recordText can show, until
 * recordStopped freezes them. The caller passes in the current time, and a default time_point in
 * rateSince_ or sizedAt_ means that nothing has been timed yet.
 */
#include "WorkProgress.h"

#include <cstdio>
#include <system_error>

namespace vsk {

std::string WorkProgress::recordText(std::uint64_t seconds, std::uint32_t frames, std::uint64_t bytes) {
    char size[32];
    if (bytes >= 1000000000ull) {
        std::snprintf(size, sizeof size, "%.2f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 1000000ull) {
        std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(size, sizeof size, "%.0f kB", static_cast<double>(bytes) / 1e3);
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "Recording %llu:%02llu:%02llu, %u frames, %s",
                  static_cast<unsigned long long>(seconds / 3600), static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60), frames, size);
    return buf;
}

std::string WorkProgress::snapshotText(std::uint32_t collected, std::uint32_t target) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Snapshot: %u / %u frames", collected < target ? collected : target, target);
    return buf;
}

// An error on one entry, such as a file deleted during the scan, goes to fileEc and skips only
// that file; an error in the iteration itself ends the loop with the total so far.
std::uint64_t WorkProgress::directoryBytes(const std::filesystem::path& dir) {
    std::error_code ec;
    std::uint64_t total = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        if (it->is_regular_file(fileEc)) {
            const std::uintmax_t n = it->file_size(fileEc);
            if (!fileEc) {
                total += n;
            }
        }
    }
    return total;
}

void WorkProgress::frameDrawn(Clock::time_point now) {
    if (frames_ == 0 && rateSince_ == Clock::time_point{}) {
        rateSince_ = now;
    }
    ++frames_;
    const double elapsed = std::chrono::duration<double>(now - rateSince_).count();
    // The first frame at or after one second closes the window, so the count is divided by the
    // time really elapsed: 30 frames in 1.2 s give 25.
    if (elapsed >= 1.0) {
        guiRate_ = frames_ / elapsed;
        ++guiRateUpdates_;
        frames_ = 0;
        rateSince_ = now;
    }
}

void WorkProgress::recordStarted(Clock::time_point now) {
    recording_ = true;
    recordStart_ = now;
    // Makes the next recordUpdate measure the directory at once, whatever the previous recording
    // left here.
    sizedAt_ = Clock::time_point{};
    recordSeconds_ = 0;
    recordFrames_ = 0;
    recordBytes_ = 0;
}

void WorkProgress::recordUpdate(Clock::time_point now, const std::filesystem::path& dir, std::uint32_t frames) {
    if (!recording_) {
        return;
    }
    recordSeconds_ =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - recordStart_).count());
    recordFrames_ = frames;
    if (sizedAt_ == Clock::time_point{} || now - sizedAt_ >= std::chrono::seconds(1)) {
        sizedAt_ = now;
        recordBytes_ = directoryBytes(dir);
    }
}

} // namespace vsk
