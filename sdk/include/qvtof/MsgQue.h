// Message queue between the threads of a pipeline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "qvtof/Export.h"
#include "qvtof/Types.h"

namespace vsk {

// Message kinds, the low byte of MsgData::event.
enum MsgId : std::uint8_t {
    ChgProp = 1,   // data: CameraProperty, owned by the controller until the echo returns
    ChgFmt = 2,    // data: ImageFormats, owned by the controller
    Image = 3,     // data: the FrameData taking the trip
    Reset = 4,     // data: null; capture stopped
    UserEvent = 5, // data: the application's argument; bits 8-15 of event carry the event number
    Notify = 6,    // data: null; a status notice waits for the application
};

// Sub-code of a Notify message that travels down the stages behind the frames sent before it, its
// notice in `result`: the last stage hands it to the application as the camera stage's (stage 0)
// notice, after those frames. The end of a recording is told so, so that frames still on their way
// through the stages are not overtaken by it.
inline constexpr std::uint8_t kNoticeAfterFrames = 1;

// Builds an event word: kind in bits 0-7, the user event number or reply mark in bits 8-15.
constexpr std::uint32_t makeMsgEvent(MsgId kind, std::uint8_t sub = 0) {
    return static_cast<std::uint32_t>(kind) | (static_cast<std::uint32_t>(sub) << 8);
}
// Kind (bits 0-7) and sub-code (bits 8-15) of an event word.
constexpr std::uint8_t msgKind(std::uint32_t event) {
    return static_cast<std::uint8_t>(event & 0xFFu);
}
constexpr std::uint8_t msgSub(std::uint32_t event) {
    return static_cast<std::uint8_t>((event >> 8) & 0xFFu);
}
// Bits 16-31 of an event word: the tag of a configuration exchange, or the frame pool's
// generation an Image message's frame was handed out in (0: not known).
constexpr std::uint16_t msgTag(std::uint32_t event) {
    return static_cast<std::uint16_t>(event >> 16);
}
constexpr std::uint32_t withMsgTag(std::uint32_t event, std::uint16_t tag) {
    return (event & 0xFFFFu) | (static_cast<std::uint32_t>(tag) << 16);
}

// One message, copied by value into and out of a queue.
struct MsgData {
    std::uint32_t event = 0;     // kind and sub-code; bits 16-31 tag a configuration exchange, or
                                 // carry an image's pool generation, and are passed on unchanged
    void* data = nullptr;        // payload, owned by the sender
    Result result = RES_SUCCESS; // a stage stores its first failure here before passing it on
};

// Thread-safe, unbounded first-in first-out queue of MsgData with a one-shot cancel.
//
// Any thread may send, poll, cancel or count; each queue has a single receiving thread, which is
// why send() and cancel() wake one waiter only. No operation calls out of the queue while holding
// its mutex.
class QVTOF_EXPORT MsgQue {
public:
    MsgQue() = default;
    MsgQue(const MsgQue&) = delete;
    MsgQue& operator=(const MsgQue&) = delete;

    // Appends a copy of `msg` and wakes one receiver. Never blocks beyond the mutex.
    void send(MsgData& msg);
    // Waits for a message or a cancel: RES_SUCCESS with the oldest message, or RES_CANCELED.
    Result recv(MsgData& msg);
    // As recv(), waiting at most `timeoutMs` milliseconds (monotonic clock): RES_TIMEOUT when the
    // time runs out with nothing queued and no cancel pending.
    Result recv(MsgData& msg, unsigned int timeoutMs);
    // As the timed recv(), but a time-out is an expected answer and is not logged: for a caller
    // that waits in slices and reports lateness itself.
    Result recvSlice(MsgData& msg, unsigned int timeoutMs);
    // Never waits: RES_NO_DATA when empty. Ignores and keeps a pending cancel.
    Result poll(MsgData& msg);
    // Makes exactly one current or future recv() return RES_CANCELED. A second cancel before that
    // recv is absorbed: the flag is a boolean, not a count.
    void cancel();
    // Number of queued messages, read without waiting for the queue's lock. A notice travelling
    // behind the frames (kNoticeAfterFrames) is not counted: the stages weigh their queues by it to
    // tell whether a newer frame waits.
    unsigned int getQueNum();
    // Takes back the oldest queued message whose event word is `event`, before any receiver got
    // it: true when one was removed.
    bool withdraw(std::uint32_t event);

private:
    // Takes the oldest message, or consumes a pending cancel, which wins over queued messages.
    // Called with mutex_ held.
    Result popMsg(MsgData& msg);
    // Waits with mutex_ held in `lock` until a message or a cancel is there, or `deadline`
    // (monotonic clock; null: no end) passes: true when one is there. The mutex is released while
    // the thread sleeps.
    bool waitReady(std::unique_lock<std::mutex>& lock, const timespec* deadline);
    // Moves the oldest message into `msg`; called with mutex_ held and a message queued.
    void takeOldest(MsgData& msg);

    // Guarded by mutex_ (but count_, see there). A leaf lock: nothing else is taken while it is
    // held.
    bool cancel_ = false;
    // The messages, oldest at ring_[head_], in a ring that only grows (no allocation once it has
    // held as many messages as ever queued at once).
    std::vector<MsgData> ring_;
    std::size_t head_ = 0;
    // Changed under mutex_; count_ read without it by waiters' checks, counted_ (the messages
    // getQueNum() counts) by getQueNum().
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> counted_{0};
    // Receivers asleep in waitReady().
    unsigned sleepers_ = 0;
    std::mutex mutex_;
    // Changed (under mutex_) by every send and cancel: the word a receiver sleeps on, so that a
    // change between its last look and its sleep ends the sleep at once. A plain futex word
    // instead of a condition variable: a hand-over costs one wake-up and one sleep, without a
    // second round trip into the kernel for the mutex that a condition variable's wait retakes.
    std::atomic<std::uint32_t> changes_{0};
};

} // namespace vsk
