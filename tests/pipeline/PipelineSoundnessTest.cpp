// What holds however slow a stage, a device or the machine is: a stage's thread never outlives
// what it uses, a frame taken back at a stop never reaches the application, an exchange never
// takes another's echo, and a device that keeps failing is given up on instead of spun on.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "pipeline/CamThread.h"
#include "support/LogCapture.h"
#include "support/ScriptedDevice.h"
#include "support/Stages.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::LiveLog;
using test::LogCapture;
using test::StagePeek;
using test::TestStage;
using test::waitFor;

// A pipeline over the scripted device, woken, with `stages` test stages behind the camera stage.
class Woken {
public:
    explicit Woken(int count) {
        Result r = RES_FAILED;
        fw = std::make_unique<PlFw>(CAMERA_USB, nullptr, r);
        EXPECT_EQ(r, RES_SUCCESS);
        for (int i = 0; i < count; ++i) {
            auto stage = std::make_shared<TestStage>(3);
            std::shared_ptr<EvtThread> proc = stage;
            unsigned short id = 0;
            EXPECT_EQ(fw->addPlProc(proc, 0, id), RES_SUCCESS);
            stages.push_back(stage);
        }
        EXPECT_EQ(fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    }
    PlFw::PipeLine& impl() {
        return PlFwAccess::impl(*fw);
    }
    test::ScriptedDevice& device() {
        return *installer.device();
    }
    FrameBuffer& pool() {
        return *impl().frameBuffer();
    }

    test::ScriptedDeviceInstaller installer;
    std::unique_ptr<PlFw> fw;
    std::vector<std::shared_ptr<TestStage>> stages;
};

// A stage busy in a frame far longer than the shut-down handshake allows is waited for, and
// logged as late by name: dropping the pipeline afterwards frees nothing under its thread (the
// address sanitizer sees any use after free).
TEST(LateShutdown, ASlowStageIsWaitedForAndNamed) {
    Woken p(1);
    TestStage& stage = *p.stages[0];
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    stage.holdImages(true);
    p.device().pushFrame(1);
    ASSERT_TRUE(waitFor([&] { return stage.heldNow() == 1; }));
    p.impl().setAckWaitMs(20); // the stop's Reset cannot pass the busy stage

    LiveLog log;
    auto shut = std::async(std::launch::async, [&] { return p.fw->shutdownPl(); });
    ASSERT_TRUE(waitFor([&] { return log.contains("is late to shut down"); }));
    EXPECT_EQ(shut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "shut down while the stage's thread still runs";
    EXPECT_TRUE(log.contains("Stage vsk::test::TestStage(proc 1)")) << log.text();
    stage.holdImages(false);
    ASSERT_EQ(shut.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(shut.get(), RES_SUCCESS);
    EXPECT_EQ(stage.imageCount(), 1) << "the frame was finished";
    p.fw.reset();
}

// The camera stage inside a capture that outlasts the handshake (a decode on a loaded machine)
// is waited for too. The cancel it missed is sent again, and the stage ends once the capture
// returns: the stop completes, and capture starts again afterwards.
TEST(LateShutdown, ACameraStageInALongCaptureIsWaitedFor) {
    Woken p(1);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().holdCaptures(true);
    p.device().pushFrame(1);
    ASSERT_TRUE(waitFor([&] { return p.device().capturesHeld() == 1; }));

    LiveLog log;
    auto stop = std::async(std::launch::async, [&] { return p.fw->stopCapture(); });
    ASSERT_TRUE(waitFor([&] { return log.contains("Stage vsk::CamThread(proc 0) is late to shut down"); }));
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    p.device().holdCaptures(false);
    ASSERT_EQ(stop.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(stop.get(), RES_SUCCESS);
    EXPECT_EQ(p.pool().getUsedNum(), 0u);

    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().pushFrame(2);
    unsigned short id = 9;
    FrameData* f = nullptr;
    ASSERT_EQ(p.fw->getEvent(id, &f, true), RES_SUCCESS) << "the restarted stage delivers";
    EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 2u);
    EXPECT_EQ(p.fw->releaseBuf(&f), RES_SUCCESS);
    EXPECT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
}

// The application's getEvent takes a message without a lock. A stop and a start between that and
// the hand-over take the frame back and may hand its record to the camera stage again: the
// message is stale then, and the frame after it is the next one delivered.
TEST(ApplicationSide, AFrameTakenBackByAStopIsNeverHandedOutAfterARestart) {
    Woken p(0);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().pushFrame(1);
    MsgData inFlight;
    ASSERT_TRUE(waitFor([&] { return p.impl().userQueue()->poll(inFlight) == RES_SUCCESS; }));
    ASSERT_EQ(msgKind(inFlight.event), Image);

    ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.impl().userQueue()->send(inFlight); // what the preempted getEvent holds
    p.device().pushFrame(2);

    unsigned short id = 9;
    FrameData* f = nullptr;
    ASSERT_EQ(p.fw->getEvent(id, &f, true), RES_SUCCESS);
    EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 2u) << "the frame of the earlier run was handed out";
    EXPECT_EQ(p.fw->releaseBuf(&f), RES_SUCCESS);
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_NOT_FOUND);
    ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
    EXPECT_EQ(p.pool().getUsedNum(), 0u);
}

// One thread takes frames while another stops and starts capture 300 times, stopping while frames
// are on their way: nothing hangs, crashes or races (the sanitizers watch), frames keep coming, and
// every record is back in the pool after every stop. A frame the application holds is taken back
// by a stop, so the application's thread does not read it here: it counts and gives back.
TEST(ApplicationSide, GetEventOnItsOwnThreadAcrossRestarts) {
    Woken p(1);
    LiveLog quiet; // the SDK's log only: a sanitizer's report still reaches standard error
    std::atomic<int> delivered{0};
    std::atomic<int> refused{0};
    auto app = std::async(std::launch::async, [&] {
        for (;;) {
            unsigned short id = 0;
            FrameData* f = nullptr;
            const Result r = p.fw->getEvent(id, &f, true);
            if (r == RES_SUCCESS) {
                ++delivered;
                if (p.fw->releaseBuf(&f) != RES_SUCCESS) {
                    ++refused;
                }
            } else if ((id == 0 && r == RES_CANCELED) || r == RES_INVALID_STATE) {
                // The shut-down's notice reaches a waiting call; a call made after the shut-down
                // finds the pipeline asleep.
                return;
            }
        }
    });
    constexpr std::uint32_t kCycles = 300;
    for (std::uint32_t cycle = 1; cycle <= kCycles; ++cycle) {
        ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
        for (std::uint32_t i = 0; i < 4; ++i) {
            p.device().pushFrame(cycle * 10 + i);
        }
        // The stop comes once the camera stage has taken one frame, or all four: frames are still
        // on their way to the application.
        const std::size_t left = cycle % 2 == 0 ? 0 : 3;
        ASSERT_TRUE(waitFor([&] { return p.device().framesLeft() <= left; }));
        ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
        ASSERT_EQ(p.pool().getUsedNum(), 0u) << "cycle " << cycle;
    }
    ASSERT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
    ASSERT_EQ(app.wait_for(test::kDeadline), std::future_status::ready);
    app.get();
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(refused, 0) << "a frame given back after its stop is no error";
}

// An exchange that gave up while a stage held its message keeps its tag until the late echo comes
// back. When the tags wrap around, the next exchange skips that tag (and 0), so the late echo is
// not taken for its answer, which would leave the stage reading a payload already freed.
TEST(ExchangeTags, ATagWaitingForItsEchoIsSkippedWhenTheTagsWrap) {
    Woken p(1);
    TestStage& stage = *p.stages[0];
    stage.holdConfig(true);
    p.impl().setAckWaitMs(20);
    // Until the stage has the message in hand when the exchange gives up (otherwise it is taken
    // back from the queue, and nothing waits).
    for (int attempt = 0; attempt < 200 && p.impl().pendingExchanges() == 0; ++attempt) {
        p.impl().setExchangeTag(0xFFFE);
        LogCapture log;
        EXPECT_EQ(p.fw->notifyEvent(1, 9, nullptr), RES_TIMEOUT);
    }
    ASSERT_EQ(p.impl().pendingExchanges(), 1u);
    ASSERT_EQ(stage.configHeldNow(), 1);

    p.impl().setExchangeTag(0xFFFE); // the next tag would be 0xFFFF again
    p.impl().setAckWaitMs(5000);
    auto next = std::async(std::launch::async, [&] { return p.fw->notifyEvent(1, 9, nullptr); });
    ASSERT_TRUE(waitFor([&] { return StagePeek::recv(stage)->getQueNum() == 1; }));
    EXPECT_EQ(p.impl().exchangeTag(), 1) << "0xFFFF still waits for its echo, 0 is never used";
    stage.holdConfig(false);
    ASSERT_EQ(next.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(next.get(), RES_SUCCESS);
    EXPECT_EQ(stage.events(), (std::vector<unsigned>{9, 9})) << "answered only after the stage's second event";
    EXPECT_EQ(p.impl().pendingExchanges(), 0u) << "the late echo settled the first";
}

// A capture that fails the same way again and again (a recording the reader cannot decode) is
// retried a few times, then reported with its code and the device stopped: no endless stream of
// log lines and no core spent on it.
TEST(CaptureErrors, ARepeatingErrorIsReportedAndTheDeviceStopped) {
    Woken p(1);
    p.device().scriptCaptures(std::vector<Result>(CamThread::MAX_RETRY + 1u, RES_NO_DATA));
    LiveLog log;
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    unsigned short id = 9;
    FrameData* f = nullptr;
    ASSERT_EQ(p.fw->getEvent(id, &f, true), RES_NO_DATA);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(waitFor([&] { return p.installer.journal().called("stopCapture"); }));
    ASSERT_TRUE(waitFor([&] { return p.device().captureWaiters() == 1; })) << "the stage waits, not spins";
    EXPECT_TRUE(log.contains("Give up retry(5) : error 9 repeats\n")) << log.text();
    EXPECT_EQ(p.fw->stopCapture(), RES_SUCCESS);
}

// A stage that throws (an allocation that failed on a small board, a bug in an application's
// stage) fails its exchange or reports its frame like any failing stage; the program goes on, and
// a wake-up that throws half-way is undone.
class ThrowingStage : public TestStage {
public:
    unsigned char getMaxQueuingFrames() override {
        if (throwOnSize) {
            throw std::bad_alloc();
        }
        return TestStage::getMaxQueuingFrames();
    }
    Result recvChgProp(const CameraProperty& prop) override {
        if (throwOnProperty) {
            throw std::bad_alloc();
        }
        return TestStage::recvChgProp(prop);
    }
    Result recvImage(FrameData&) override {
        throw std::runtime_error("no room for the frame");
    }
    std::atomic<bool> throwOnSize{false};
    std::atomic<bool> throwOnProperty{false};
};

TEST(Exceptions, AThrowingStageFailsLikeAFailingOne) {
    Result r = RES_FAILED;
    test::ScriptedDeviceInstaller installer;
    PlFw fw(CAMERA_USB, nullptr, r);
    ASSERT_EQ(r, RES_SUCCESS);
    auto stage = std::make_shared<ThrowingStage>();
    std::shared_ptr<EvtThread> proc = stage;
    unsigned short id = 0;
    ASSERT_EQ(fw.addPlProc(proc, 0, id), RES_SUCCESS);
    LiveLog log;
    stage->throwOnSize = true; // while the pool is sized
    EXPECT_EQ(fw.wakeupPl(0, false, nullptr), RES_FAILED);
    EXPECT_TRUE(log.contains("[wakeupPl:")) << log.text();
    EXPECT_TRUE(log.contains("Failed : out of memory")) << log.text();
    stage->throwOnSize = false;
    ASSERT_EQ(fw.wakeupPl(0, false, nullptr), RES_SUCCESS) << "the device was closed again";

    stage->throwOnProperty = true;
    EXPECT_EQ(fw.startCapture(), RES_FAILED) << "the exchange carries the stage's failure";
    EXPECT_TRUE(log.contains("[proc:1] recvChgProp threw : std::bad_alloc")) << log.text();
    stage->throwOnProperty = false;
    ASSERT_EQ(fw.startCapture(), RES_SUCCESS);
    installer.device()->pushFrame(1);
    unsigned short from = 0;
    FrameData* f = nullptr;
    EXPECT_EQ(fw.getEvent(from, &f, true), RES_FAILED);
    EXPECT_EQ(from, 1);
    ASSERT_EQ(fw.getEvent(from, &f, true), RES_SUCCESS) << "the frame went on";
    EXPECT_EQ(fw.releaseBuf(&f), RES_SUCCESS);
    EXPECT_TRUE(log.contains("recvImage threw : no room for the frame"));
    EXPECT_EQ(fw.shutdownPl(), RES_SUCCESS);
}

} // namespace
} // namespace vsk
