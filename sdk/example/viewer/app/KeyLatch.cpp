#include "KeyLatch.h"

#include <algorithm>
#include <utility>

namespace vsk {

bool KeyLatch::pass(const Event& e) {
    const bool pressedNow = std::find(pressed_.begin(), pressed_.end(), e.key) != pressed_.end();
    if (e.action == PRESS) {
        if (!pressedNow)
            pressed_.push_back(e.key);
        // Pressed again after a release held back within the same frame: the key is down, as
        // the GUI still believes.
        held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Event& h) { return h.key == e.key; }),
                    held_.end());
        return true;
    }
    if (e.action == RELEASE && pressedNow) {
        held_.push_back(e);
        return false;
    }
    return true;
}

std::vector<KeyLatch::Event> KeyLatch::frameDone() {
    pressed_.clear();
    return std::exchange(held_, {});
}

} // namespace vsk
