// Waiting on conditions in tests: never sleep to synchronise, poll a predicate with a generous
// deadline instead.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace vsk::test {

// How much slower than usual the machine runs the tests: QVTOF_TEST_TIME_SCALE (a whole number,
// default 1), set when the tests run beside other heavy work or under emulation. It stretches the
// tests' own deadlines, never what the SDK does.
inline int timeScale() {
    const char* text = std::getenv("QVTOF_TEST_TIME_SCALE");
    const int scale = text != nullptr ? std::atoi(text) : 1;
    return scale > 0 ? scale : 1;
}

// A test's allowance of `base` on a machine as slow as timeScale() says.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    return base * timeScale();
}

// Generous deadline for anything that should happen "at once" on a loaded CI machine.
inline const std::chrono::milliseconds kDeadline = scaled(std::chrono::seconds(20));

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

// Runs `work` on its own thread and waits for it, asleep. A call that does not return within
// `timeout` is a hang: the process aborts with `what`, since a hung thread can be neither joined
// nor left behind.
inline void finishesWithin(const std::function<void()>& work, const char* what,
                           std::chrono::milliseconds timeout = kDeadline) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        work();
        done.set_value();
    });
    if (finished.wait_for(timeout) != std::future_status::ready) {
        std::fprintf(stderr, "hang: %s did not return within %lld ms\n", what, static_cast<long long>(timeout.count()));
        std::abort();
    }
    runner.join();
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
