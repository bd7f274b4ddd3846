/*
 * A mutex-guarded first-in, first-out message queue whose receivers sleep until a message or a
 * cancel arrives. A cancel is a flag, not a message: one blocking receive consumes it, ahead of
 * queued messages, which stay for later calls.
 */
#include "qvtof/MsgQue.h"

#include <chrono>

#include "core/ErrLog.h"

namespace vsk {

void MsgQue::send(MsgData& msg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(msg);
    }
    cond_.notify_one();
}

Result MsgQue::recv(MsgData& msg) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return cancel_ || !queue_.empty(); });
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
    // One fixed deadline, so a wakeup that finds nothing does not restart the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_until(lock, deadline, [this] { return cancel_ || !queue_.empty(); })) {
        return RES_TIMEOUT;
    }
    return popMsg(msg);
}

// Does not wait, and neither sees nor consumes a pending cancel.
Result MsgQue::poll(MsgData& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        return RES_NO_DATA;
    }
    msg = queue_.front();
    queue_.pop_front();
    return RES_SUCCESS;
}

void MsgQue::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays set until a receive takes it; two cancels before that count as one.
        cancel_ = true;
    }
    cond_.notify_one();
}

unsigned int MsgQue::getQueNum() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned int>(queue_.size());
}

// Removes only the oldest match.
bool MsgQue::withdraw(std::uint32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->event == event) {
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

// Needs mutex_ held and a cancel or message present: front() on an empty queue is undefined.
Result MsgQue::popMsg(MsgData& msg) {
    if (cancel_) {
        cancel_ = false;
        return RES_CANCELED;
    }
    msg = queue_.front();
    queue_.pop_front();
    return RES_SUCCESS;
}

} // namespace vsk
