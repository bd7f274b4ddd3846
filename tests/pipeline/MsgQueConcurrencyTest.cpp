// The message queue between threads.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "qvtof/MsgQue.h"
#include "support/Wait.h"

namespace vsk {
namespace {

// Runs senders and receivers on separate threads against one MsgQue and checks that send() and
// cancel() both end a waiting recv(), that each sender's messages keep their order, and that a
// cancel is used up by the receiver it ends. Waits on futures are bounded by a deadline, so a
// missed wake-up is reported as a failed check.
TEST(MsgQueConcurrency, BlockedRecvIsWokenBySend) {
    MsgQue q;
    auto receiver = std::async(std::launch::async, [&q] {
        MsgData out;
        const Result r = q.recv(out);
        return std::make_pair(r, out.event);
    });
    MsgData m;
    m.event = makeMsgEvent(UserEvent, 3);
    q.send(m);
    ASSERT_EQ(receiver.wait_for(test::kDeadline), std::future_status::ready);
    const auto [r, event] = receiver.get();
    EXPECT_EQ(r, RES_SUCCESS);
    // The sub-number 3 sits in the high byte and the kind, 5, in the low one.
    EXPECT_EQ(event, 0x0305u);
}

TEST(MsgQueConcurrency, TimedRecvIsWokenByCancel) {
    MsgQue q;
    auto receiver = std::async(std::launch::async, [&q] {
        MsgData out;
        return q.recv(out, 60 * 1000);
    });
    // May run before or after the receiver starts waiting. Both orders give the same result
    // because a cancel stays pending until a recv takes it.
    q.cancel();
    ASSERT_EQ(receiver.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(receiver.get(), RES_CANCELED);
}

TEST(MsgQueConcurrency, SeveralSendersKeepTheirOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    MsgQue q;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&q, s] {
            for (int i = 0; i < kEach; ++i) {
                MsgData m;
                m.event = Image;
                // Packs sender and index into one number: sender 2, index 5 gives 4006, and the
                // receiver takes off 1 and gets 4005 / 2000 = 2 and 4005 % 2000 = 5. The added 1
                // keeps the first tag from being null.
                m.data = reinterpret_cast<void*>(static_cast<std::intptr_t>(s * kEach + i + 1));
                q.send(m);
            }
        });
    }
    std::vector<int> next(kSenders, 0);
    for (int n = 0; n < kSenders * kEach; ++n) {
        MsgData out;
        ASSERT_EQ(q.recv(out, 60 * 1000), RES_SUCCESS);
        const auto tag = static_cast<int>(reinterpret_cast<std::intptr_t>(out.data)) - 1;
        const int sender = tag / kEach;
        ASSERT_EQ(tag % kEach, next[sender]) << "sender " << sender << " out of order";
        ++next[sender];
    }
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(q.getQueNum(), 0u);
}

TEST(MsgQueConcurrency, CancelEndsAReceiverLoopAndOnlyOnce) {
    // A stage loop: receive until cancelled, counting messages. A second stage loop started
    // afterwards must not see the consumed cancel.
    MsgQue q;
    auto loop = [&q] {
        int received = 0;
        MsgData out;
        while (q.recv(out) == RES_SUCCESS) {
            ++received;
        }
        return received;
    };
    auto first = std::async(std::launch::async, loop);
    for (int i = 0; i < 100; ++i) {
        MsgData m;
        m.event = Image;
        q.send(m);
    }
    // A cancel overtakes queued messages, so sending it before the queue is empty would end the
    // loop with fewer than 100 counted.
    ASSERT_TRUE(test::waitFor([&q] { return q.getQueNum() == 0; }));
    q.cancel();
    ASSERT_EQ(first.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(first.get(), 100);

    MsgData out;
    MsgData m;
    m.event = Reset;
    q.send(m);
    // A cancel left over from the first loop would be returned here in place of the message.
    EXPECT_EQ(q.recv(out, 0), RES_SUCCESS);
    EXPECT_EQ(out.event, static_cast<std::uint32_t>(Reset));
}

} // namespace
} // namespace vsk
