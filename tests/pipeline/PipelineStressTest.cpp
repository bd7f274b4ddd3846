// Many start/stop and wake-up/shut-down cycles of a four-stage playback pipeline at its fastest,
// with the application taking frames and sending user events meanwhile. Nothing may hang, leak a
// frame or race.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qvtof/PlFw.h"
#include "qvtof/RecordThread.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/Stages.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::TestStage;

// Owns the pipeline and the application's thread. The future in app comes from std::async, so
// destroying it blocks until the polling loop ends, and the loop ends only once quit is set. A
// test therefore calls stopApplication() before the object goes.
class StressPipeline {
public:
    explicit StressPipeline(const std::filesystem::path& recording) {
        PlayBack::ConfigParam param{recording};
        Result r = RES_FAILED;
        fw = std::make_unique<PlFw>(CAMERA_PLAYBACK, &param, r);
        EXPECT_EQ(r, RES_SUCCESS);
        for (int i = 0; i < 2; ++i) {
            auto stage = std::make_shared<TestStage>(3);
            // Kept before the hand-over, because addPlProc takes the pointer in proc over and the
            // test still has to read the stage's counters.
            stages.push_back(stage);
            std::shared_ptr<EvtThread> proc = stage;
            unsigned short id = 0;
            EXPECT_EQ(fw->addPlProc(proc, 8, id), RES_SUCCESS);
        }
        // Added last, so it gets number 3 behind the test stages 1 and 2, with the camera stage as
        // 0.
        std::shared_ptr<EvtThread> recorder = std::make_shared<RecordThread>();
        unsigned short id = 0;
        EXPECT_EQ(fw->addPlProc(recorder, 0, id), RES_SUCCESS);
    }

    // Starts capture at the fastest playing speed.
    void start() {
        // A failed ASSERT leaves only this helper. The calling test runs on to its next check.
        ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
        test::LogCapture log; // the last step is refused at 120 fps
        for (int i = 0; i < 3; ++i) {
            fw->setCamProperty(CMD_PLAY_FAST, nullptr);
        }
    }

    // The application: takes and returns frames until told to stop.
    void runApplication() {
        // Polls instead of blocking, so quit is looked at on every pass. An empty queue and a
        // sleeping pipeline are handled alike: yield and try again, which lets the loop run on
        // across stops and a shut-down.
        app = std::async(std::launch::async, [this] {
            int frames = 0;
            while (!quit) {
                unsigned short id = 0;
                FrameData* f = nullptr;
                const Result r = fw->getEvent(id, &f, false);
                if (r == RES_SUCCESS) {
                    ++frames;
                    // The result is ignored on purpose: a stop may have taken the record back
                    // since getEvent returned it.
                    fw->releaseBuf(&f);
                } else {
                    std::this_thread::yield();
                }
            }
            return frames;
        });
    }
    // The flag has to be set before get(), which waits for the loop to end. get() also empties the
    // future, so each call needs a runApplication() before it.
    int stopApplication() {
        quit = true;
        return app.get();
    }

    std::size_t framesOut() {
        return PlFwAccess::impl(*fw).frameBuffer()->getUsedNum();
    }

    std::unique_ptr<PlFw> fw;
    std::vector<std::shared_ptr<TestStage>> stages;
    // Atomic because the test's thread writes it while the application's thread reads it.
    std::atomic<bool> quit{false};
    std::future<int> app;
};

TEST(PipelineStress, StartStopCycles) {
    test::TempDir tmp;
    const auto rec = test::writeRecording(tmp.path(), test::formatsFor(OUT_DEPTH_IR, 32, 6), 50, 10, 3000);
    StressPipeline p(rec);
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    p.runApplication();
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        p.start();
        // Alternates between the two test stages: cycle 0 addresses stage 1, cycle 1 stage 2,
        // cycle 2 stage 1 again.
        ASSERT_EQ(p.fw->notifyEvent(1 + cycle % 2, 3, nullptr), RES_SUCCESS);
        if (cycle % 20 == 0) {
            // Now and then let frames flow before stopping.
            const int seen = p.stages[1]->imageCount();
            // Needs at least three more frames at the second test stage, so they have passed the
            // camera and the first test stage too.
            ASSERT_TRUE(test::waitFor([&] { return p.stages[1]->imageCount() > seen + 2; }));
        }
        ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
        ASSERT_EQ(p.framesOut(), 0u) << "every record is back after a stop";
    }
    EXPECT_GT(p.stopApplication(), 0);
    // One event was sent in each of the 200 cycles, so a lost or repeated one would change the
    // sum.
    EXPECT_EQ(p.stages[0]->events().size() + p.stages[1]->events().size(), 200u);
    EXPECT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
}

TEST(PipelineStress, WakeupShutdownCycles) {
    test::TempDir tmp;
    const auto rec = test::writeRecording(tmp.path(), test::formatsFor(OUT_DEPTH, 32, 6), 50, 10, 3000);
    StressPipeline p(rec);
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
        // The previous cycle's stopApplication() left the flag set, and a new loop would end at
        // once.
        p.quit = false;
        p.runApplication();
        p.start();
        ASSERT_EQ(p.fw->notifyEvent(2, 1, nullptr), RES_SUCCESS);
        // Even cycles stop capture themselves, odd ones leave that to the shut-down.
        if (cycle % 2 == 0) {
            ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
            ASSERT_EQ(p.framesOut(), 0u);
        }
        // Shutting down while capturing stops capture first.
        ASSERT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
        // The application polls right through the shut-down and is joined before the next wake-up.
        // Its count is not checked, since so short a cycle may deliver no frame.
        p.stopApplication();
    }
}

} // namespace
} // namespace vsk
