// Waiting on conditions in tests: never sleep to synchronise, poll a predicate with a generous
// deadline instead.
#pragma once

#include <chrono>
#include <functional>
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

} // namespace vsk::test
