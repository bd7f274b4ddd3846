#include "qvtof/MsgQue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/ErrLog.h"

namespace vsk {

namespace {

// Sleeps while `*word` still holds `expected`, until `deadline` (monotonic clock, absolute; null:
// no end) or a wake-up. Returns early for any reason; callers look again under their lock.
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* deadline) {
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock, so a sleep cut short by a
    // signal or a spurious wake-up goes on to the same end.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futexWakeOne(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Whether getQueNum() counts `msg`.
bool counted(const MsgData& msg) {
    return !(msgKind(msg.event) == Notify && msgSub(msg.event) == kNoticeAfterFrames);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

} // namespace

void MsgQue::send(MsgData& msg) {
    bool sleeping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t count = count_.load(std::memory_order_relaxed);
        if (count == ring_.size()) {
            // Grows to twice its size, oldest first; the ring's size stays a power of two.
            std::vector<MsgData> grown(ring_.empty() ? 8 : 2 * ring_.size());
            for (std::size_t i = 0; i < count; ++i) {
                grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
            }
            ring_.swap(grown);
            head_ = 0;
        }
        ring_[(head_ + count) & (ring_.size() - 1)] = msg;
        count_.store(count + 1, std::memory_order_release);
        if (counted(msg)) {
            counted_.store(counted_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        changes_.fetch_add(1, std::memory_order_relaxed);
        sleeping = sleepers_ != 0;
    }
    if (sleeping) {
        futexWakeOne(&changes_);
    }
}

bool MsgQue::waitReady(std::unique_lock<std::mutex>& lock, const timespec* deadline) {
    for (;;) {
        if (cancel_ || count_.load(std::memory_order_relaxed) != 0) {
            return true;
        }
        if (deadline != nullptr && passed(*deadline)) {
            return false;
        }
        // Read under the mutex: a send or cancel after the unlock changes the word, and the
        // sleep then ends at once.
        const std::uint32_t seen = changes_.load(std::memory_order_relaxed);
        ++sleepers_;
        lock.unlock();
        futexWait(&changes_, seen, deadline);
        lock.lock();
        --sleepers_;
    }
}

Result MsgQue::recv(MsgData& msg) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitReady(lock, nullptr);
    return popMsg(msg);
}

Result MsgQue::recv(MsgData& msg, unsigned int timeoutMs) {
    const Result r = recvSlice(msg, timeoutMs);
    if (r == RES_TIMEOUT) {
        VSK_ERR("recv queue timeout\n");
    }
    return r;
}

Result MsgQue::recvSlice(MsgData& msg, unsigned int timeoutMs) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitReady(lock, &deadline)) {
        return RES_TIMEOUT;
    }
    return popMsg(msg);
}

Result MsgQue::poll(MsgData& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_.load(std::memory_order_relaxed) == 0) {
        return RES_NO_DATA;
    }
    takeOldest(msg);
    return RES_SUCCESS;
}

void MsgQue::cancel() {
    bool sleeping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancel_ = true;
        changes_.fetch_add(1, std::memory_order_relaxed);
        sleeping = sleepers_ != 0;
    }
    if (sleeping) {
        futexWakeOne(&changes_);
    }
}

unsigned int MsgQue::getQueNum() {
    // Without the mutex: the stages ask for the counts of their own and the next queue for every
    // frame, and would otherwise take the lock a sender and a receiver pass between them.
    return static_cast<unsigned int>(counted_.load(std::memory_order_acquire));
}

bool MsgQue::withdraw(std::uint32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t mask = ring_.size() - 1;
    const std::size_t count = count_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
        if (ring_[(head_ + i) & mask].event != event) {
            continue;
        }
        if (counted(ring_[(head_ + i) & mask])) {
            counted_.store(counted_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        }
        // Closes the gap: the messages behind it move up one place, in order.
        for (std::size_t j = i; j + 1 < count; ++j) {
            ring_[(head_ + j) & mask] = ring_[(head_ + j + 1) & mask];
        }
        count_.store(count - 1, std::memory_order_release);
        return true;
    }
    return false;
}

Result MsgQue::popMsg(MsgData& msg) {
    if (cancel_) {
        cancel_ = false;
        return RES_CANCELED;
    }
    takeOldest(msg);
    return RES_SUCCESS;
}

void MsgQue::takeOldest(MsgData& msg) {
    msg = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    if (counted(msg)) {
        counted_.store(counted_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }
}

} // namespace vsk
