// A private X server for GUI tests: Xvfb on a display number it picks itself, for as long as the
// object lives. DISPLAY points at it meanwhile.
#pragma once

#include <string>
#include <sys/types.h>

namespace vsk::test {

class Xvfb {
public:
    // Starts the server with one screen of `width` x `height` at 24 bits and waits (with a
    // generous deadline) until it accepts clients.
    explicit Xvfb(int width = 1920, int height = 1080);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Whether the server runs; otherwise error() says why, for the skip message.
    bool running() const {
        return pid_ > 0 && !display_.empty();
    }
    const std::string& error() const {
        return error_;
    }
    // ":N"
    const std::string& display() const {
        return display_;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
    std::string previous_;
    bool hadPrevious_ = false;
};

} // namespace vsk::test
