// The frame pool shared by stage threads and the application.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "pipeline/FrameBuffer.h"
#include "qvtof/MsgQue.h"
#include "support/Wait.h"

namespace vsk {
namespace {

TEST(FrameBufferConcurrency, RecordsAreNeverHandedOutTwice) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    FrameBuffer pool;
    pool.create(6);
    ImageFormats formats{};
    formats[IMG_DEPTH].pixels = 16;
    ASSERT_EQ(pool.resize(formats, false), RES_SUCCESS);

    // Each record's first sample says who holds it; a holder finding someone else's mark in a
    // record it was just handed means the pool gave one record to two threads.
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                FrameData* f = nullptr;
                if (pool.getUnusedBuf(&f) != RES_SUCCESS) {
                    continue;
                }
                auto& sample = f->frame.images[IMG_DEPTH].data[0];
                if (sample != 0) {
                    ++conflicts;
                }
                sample = static_cast<std::uint16_t>(t);
                if (pool.releaseUsedBuf(&f, false) != RES_SUCCESS) {
                    ++conflicts;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(conflicts.load(), 0);
    EXPECT_EQ(pool.getFreeNum(), 6u);
    EXPECT_EQ(pool.getUsedNum(), 0u);
}

TEST(FrameBufferConcurrency, FramesTravelThroughAQueueAndComeBack) {
    // A camera thread takes records and sends them on; a stage thread returns them to the pool.
    constexpr int kFrames = 5000;
    FrameBuffer pool;
    pool.create(4);
    ImageFormats formats{};
    formats[IMG_DEPTH].pixels = 64;
    ASSERT_EQ(pool.resize(formats, false), RES_SUCCESS);
    MsgQue que;

    std::thread stage([&] {
        MsgData msg;
        while (que.recv(msg) == RES_SUCCESS) {
            auto* f = static_cast<FrameDataInternal*>(msg.data);
            EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, f->frame.images[IMG_DEPTH].data[63]);
            f->release();
        }
    });
    int sent = 0;
    std::uint32_t n = 1;
    while (sent < kFrames) {
        FrameData* f = nullptr;
        if (pool.getUnusedBuf(&f) != RES_SUCCESS) {
            std::this_thread::yield(); // the stage has every record; it gives them back
            continue;
        }
        f->frame.images[IMG_DEPTH].info.number = n;
        f->frame.images[IMG_DEPTH].data[63] = static_cast<std::uint16_t>(n);
        n = (n % 60000) + 1;
        MsgData msg;
        msg.event = Image;
        msg.data = f;
        que.send(msg);
        ++sent;
    }
    EXPECT_TRUE(test::waitFor([&] { return que.getQueNum() == 0 && pool.getUsedNum() == 0; }));
    que.cancel();
    stage.join();
    EXPECT_EQ(pool.getFreeNum(), 4u);
}

} // namespace
} // namespace vsk
