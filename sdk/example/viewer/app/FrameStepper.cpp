/*
 * Maps keys to playback actions, works out the frame index to seek to, and formats the frame
 * label; the three functions keep no state, taking the position from their arguments.
 */
#include "FrameStepper.h"

#include <cstdio>

#include <GLFW/glfw3.h>

namespace vsk {

FrameStepper::Action FrameStepper::actionForKey(int key) {
    switch (key) {
    case GLFW_KEY_SPACE:
        return TOGGLE_PAUSE;
    case GLFW_KEY_LEFT:
        return STEP_BACK;
    case GLFW_KEY_RIGHT:
        return STEP_FORWARD;
    case GLFW_KEY_HOME:
        return FIRST;
    case GLFW_KEY_END:
        return LAST;
    default:
        return NONE;
    }
}

std::optional<std::uint32_t> FrameStepper::target(Action action, const PlayBack::PlayTime& t) {
    if (t.total == 0) {
        return std::nullopt;
    }
    // The frame on screen; before any frame, the one before the first.
    const std::int64_t shown = static_cast<std::int64_t>(t.current) - 1;
    // Signed 64-bit, because before the first frame t.current is 0 and shown is -1: a step forward
    // then gives 0, and a step back gives -2, which the range check rejects.
    std::int64_t to = shown;
    switch (action) {
    case STEP_BACK:
        to = shown - 1;
        break;
    case STEP_FORWARD:
        to = shown + 1;
        break;
    case FIRST:
        to = 0;
        break;
    case LAST:
        to = static_cast<std::int64_t>(t.total) - 1;
        break;
    default:
        return std::nullopt;
    }
    // With total 10 and current 10, frame 9 is shown: STEP_FORWARD gives 10 and LAST gives 9, so
    // neither seeks.
    if (to < 0 || to >= static_cast<std::int64_t>(t.total) || to == shown) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(to);
}

std::string FrameStepper::frameText(std::uint32_t shown, std::uint32_t total) {
    char buf[48];
    if (shown == 0) {
        std::snprintf(buf, sizeof buf, "Frame - / %u", total);
    } else {
        std::snprintf(buf, sizeof buf, "Frame %u / %u", shown, total);
    }
    return buf;
}

} // namespace vsk
