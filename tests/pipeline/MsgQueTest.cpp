// The message queue on one thread: order, one-shot cancel, poll and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "qvtof/MsgQue.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

// Pins down the queue's rules without a second thread: messages leave in sending order whether
// recv() or poll() takes them, and a pending cancel is answered by the next recv() ahead of
// messages and time-outs, then is gone. poll() neither sees nor uses up the cancel. msgOf() and
// sendAll() build the input, and a time-out of 0 keeps a recv() from waiting where the queue may
// be empty.
MsgData msgOf(std::uint32_t event, std::intptr_t tag = 0) {
    MsgData m;
    m.event = event;
    m.data = reinterpret_cast<void*>(tag);
    return m;
}

void sendAll(MsgQue& q, std::initializer_list<std::uint32_t> events) {
    for (std::uint32_t e : events) {
        MsgData m = msgOf(e);
        q.send(m);
    }
}

TEST(MsgQue, EventWords) {
    // The sub-number goes into the second byte: 7 * 256 + 5 is 0x0705. Left out, it is 0 and the
    // word equals the kind.
    EXPECT_EQ(makeMsgEvent(UserEvent, 7), 0x0705u);
    EXPECT_EQ(makeMsgEvent(Image), 3u);
    EXPECT_EQ(msgKind(0x0105), UserEvent);
    EXPECT_EQ(msgSub(0x0105), 1);
}

TEST(MsgQue, FirstInFirstOutAcrossRecvAndPoll) {
    MsgQue q;
    MsgData m = msgOf(ChgProp, 11);
    // Set to a value other than success so that the check after recv() proves the field travels
    // with the message.
    m.result = RES_FAILED;
    q.send(m);
    sendAll(q, {ChgFmt, Image, Reset});
    EXPECT_EQ(q.getQueNum(), 4u);

    MsgData out;
    ASSERT_EQ(q.recv(out), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(ChgProp));
    EXPECT_EQ(out.data, reinterpret_cast<void*>(11));
    EXPECT_EQ(out.result, RES_FAILED);
    ASSERT_EQ(q.poll(out), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(ChgFmt));
    ASSERT_EQ(q.recv(out, 0), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(Image));
    ASSERT_EQ(q.recv(out, 1000), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(Reset));
    EXPECT_EQ(q.getQueNum(), 0u);
}

TEST(MsgQue, CancelWinsOverQueuedMessagesOnce) {
    MsgQue q;
    sendAll(q, {Image, Reset});
    q.cancel();
    q.cancel(); // a boolean, not a count

    MsgData out;
    // A value none of the queued messages has, so any write to `out` by the cancelled recv would
    // show.
    out.event = 99;
    EXPECT_EQ(q.recv(out), RES_CANCELED);
    EXPECT_EQ(out.event, 99u) << "a cancelled recv leaves the message alone";
    EXPECT_EQ(q.getQueNum(), 2u);
    ASSERT_EQ(q.recv(out), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(Image));
    ASSERT_EQ(q.recv(out, 0), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(Reset));
}

TEST(MsgQue, TimedRecvWithCancelPendingIsCancelledNotTimedOut) {
    MsgQue q;
    q.cancel();
    MsgData out;
    EXPECT_EQ(q.recv(out, 0), RES_CANCELED);
    test::LogCapture log;
    // The recv before used up the cancel, so this one finds neither flag nor message and times
    // out. The capture picks up the line that logs.
    EXPECT_EQ(q.recv(out, 0), RES_TIMEOUT);
    log.take();
}

TEST(MsgQue, PollIgnoresAndKeepsCancel) {
    MsgQue q;
    q.cancel();
    MsgData out;
    EXPECT_EQ(q.poll(out), RES_NO_DATA);
    // Sent with the cancel still pending, to show that poll delivers a message where recv would
    // report the cancel first.
    sendAll(q, {Notify});
    ASSERT_EQ(q.poll(out), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(Notify));
    EXPECT_EQ(q.recv(out, 0), RES_CANCELED) << "the flag survives poll";
}

TEST(MsgQue, ZeroTimeoutOnEmptyQueueTimesOutAtOnceAndLogs) {
    MsgQue q;
    test::LogCapture log;
    MsgData out;
    // A steady clock is not moved by changes to the system time, so the measured span cannot jump.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.recv(out, 0), RES_TIMEOUT);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(std::regex_match(log.take(), std::regex("\\[ERR\\]\\[recv:\\d+\\] recv queue timeout\n")));
    // Generous: only a recv that actually waited for something would take this long.
    EXPECT_LT(spent, std::chrono::seconds(5));
    EXPECT_EQ(q.getQueNum(), 0u);
}

} // namespace
} // namespace vsk
