// The only place in the SDK that makes the system calls of video nodes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "usb/VideoBackend.h"

namespace vsk::video {

namespace {

class SystemVideoBackend final : public VideoBackend {
public:
    int open(const std::string& path, int flags) override {
        // O_CLOEXEC keeps the descriptor out of programs this process starts, which would
        // otherwise hold the camera node open.
        return ::open(path.c_str(), flags | O_CLOEXEC);
    }
    int close(int fd) override {
        return ::close(fd);
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r = 0;
        // A signal can interrupt the call before it has done its work, so EINTR alone is retried;
        // other errors go back with errno intact.
        do {
            r = ::ioctl(fd, request, arg);
        } while (r == -1 && errno == EINTR);
        return r;
    }
    bool exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }
};

} // namespace

VideoBackend& systemVideoBackend() {
    static SystemVideoBackend backend;
    return backend;
}

} // namespace vsk::video
