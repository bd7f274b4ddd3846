// The system calls of a video capture node, behind an interface so that tests and the emulated
// camera can stand in for /dev/videoN. select() is not part of it: every node hands out a real
// file descriptor that becomes readable when a filled buffer waits.
#pragma once

#include <string>

namespace vsk::video {

// Results and errno as the system calls give them: -1 with errno set on failure.
class VideoBackend {
public:
    virtual ~VideoBackend() = default;
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // Whether the node still exists (a camera that was unplugged loses its node).
    virtual bool exists(const std::string& path) = 0;
};

// The real nodes.
VideoBackend& systemVideoBackend();

} // namespace vsk::video
