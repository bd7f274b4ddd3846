// Waiting on conditions in tests: never sleep to synchronise, poll a predicate with a generous
// deadline instead.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace vsk::test {

// Generous deadline for anything that should happen "at once" on a loaded CI machine.
inline constexpr std::chrono::seconds kDeadline{20};

// Polls `pred` until it holds or `timeout` passes; returns its last value.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return pred();
        }
        std::this_thread::yield();
    }
    return true;
}

// Thread id of the calling thread, for threadBlocked().
inline pid_t currentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether thread `tid` of this process sleeps in the kernel: a thread whose only wait is the one
// under test is then blocked in it.
inline bool threadBlocked(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

} // namespace vsk::test
