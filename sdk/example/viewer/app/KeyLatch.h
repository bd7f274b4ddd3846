// Keyboard events between the window system and the GUI.
#pragma once

#include <vector>

namespace vsk {

// The GUI reads which keys are down once per frame. A key pressed and released between two
// frames, as a quick tap, a remote keyboard or a frame slowed by a busy machine gives, would
// leave no frame that sees it down, and the key (Return in a text box, Ctrl+A) would be lost.
// The latch holds back the release of a key pressed since the last frame began until that frame
// is done, so that every press is seen by at least one frame.
class KeyLatch {
public:
    // One key event as the window system reports it.
    struct Event {
        int key = 0;
        int scancode = 0;
        int action = 0; // KeyLatch::RELEASE, PRESS or REPEAT
        int mods = 0;
    };
    // The window system's action codes (GLFW's values).
    static constexpr int RELEASE = 0;
    static constexpr int PRESS = 1;
    static constexpr int REPEAT = 2;

    // Whether `e` goes to the GUI now; false for a release held back until frameDone().
    bool pass(const Event& e);

    // At the end of a frame: the releases held back, in the order they came. Their keys were seen
    // down by this frame; keys pressed from now on belong to the next one.
    std::vector<Event> frameDone();

private:
    std::vector<int> pressed_; // keys pressed since the current frame began
    std::vector<Event> held_;  // their releases, held back
};

} // namespace vsk
