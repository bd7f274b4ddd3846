/*
 * Starts an Xvfb child process, learns over a pipe which display number it picked, and points
 * DISPLAY at it until the object is destroyed. The constructor forks, the child becomes the
 * server, and the parent reads the pipe up to a newline, the end of the pipe or the deadline. A
 * failure leaves error_ set and display_ empty, and DISPLAY is then not touched. Since DISPLAY
 * belongs to the whole process, overlapping objects must be destroyed in reverse order for the
 * restored value to be right.
 */
#include "support/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vsk::test {

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string displayFd = std::to_string(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // The write end loses its close-on-exec flag so that it survives execlp; the read end closes
    // there by itself.
    if (pid == 0) {
        // The server writes the display number it chose to the pipe once it accepts clients.
        ::fcntl(fds[1], F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent must close its write end, or read would never see the end of the pipe when the
    // server dies early.
    pid_ = pid;
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // pid_ stays set here, so the destructor still stops the slow server.
            error_ = "Xvfb did not report a display within 30 s";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // End of pipe means the child is gone. It is reaped here and pid_ reset, so that the
        // destructor does not signal a reused process id.
        if (n <= 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            error_ = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "Xvfb is not installed"
                                                                     : "Xvfb ended before it accepted clients";
            break;
        }
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!error_.empty()) {
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("DISPLAY")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!display_.empty()) {
        if (hadPrevious_) {
            ::setenv("DISPLAY", previous_.c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
}

} // namespace vsk::test
