// Stepping through a recording frame by frame, and the playback keys: Space pauses and resumes,
// Left and Right step one frame while paused, Home and End go to the first and the last frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qvtof/Types.h"

namespace vsk {

class FrameStepper {
public:
    enum Action : std::uint8_t { NONE, TOGGLE_PAUSE, STEP_BACK, STEP_FORWARD, FIRST, LAST };

    // The action of a pressed key (a GLFW key code); NONE for every other key.
    static Action actionForKey(int key);

    // The frame index to seek for `action` from position `t` (t.current is the index of the next
    // frame the player delivers, so the frame on screen is t.current - 1); none when the position
    // would not move or leave the recording.
    static std::optional<std::uint32_t> target(Action action, const PlayBack::PlayTime& t);

    // "Frame N / T" of the frame on screen (1-based), or "Frame - / T" before the first arrives.
    static std::string frameText(std::uint32_t shown, std::uint32_t total);

    // --- the panel's state (GUI thread) ---
    // A key pressed in either window, taken at the next frame.
    void press(Action a) {
        pending_ = a;
    }
    Action takePending() {
        const Action a = pending_;
        pending_ = NONE;
        return a;
    }
    // The frame on screen, from a delivered frame's position (the index after it).
    void shown(const PlayBack::PlayTime& afterFrame) {
        shown_ = afterFrame.current;
        total_ = afterFrame.total;
    }
    void setTotal(std::uint32_t total) {
        total_ = total;
    }
    void forget() {
        shown_ = 0;
    }
    std::uint32_t shownFrame() const {
        return shown_;
    }
    std::uint32_t total() const {
        return total_;
    }

private:
    Action pending_ = NONE;
    std::uint32_t shown_ = 0; // 1-based; 0 none yet
    std::uint32_t total_ = 0;
};

} // namespace vsk
