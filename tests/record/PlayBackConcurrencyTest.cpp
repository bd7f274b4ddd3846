// The playback device with a capture thread and an application thread, as in a pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qvtof/Camera.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

class PlayBackConcurrency : public testing::Test {
protected:
    void SetUp() override {
        formats_ = test::formatsFor(OUT_DEPTH_IR, 24, 5);
        const auto dir = test::writeRecording(tmp_.path(), formats_, 40, 7, 12000);
        PlayBack::ConfigParam param{dir};
        Result r = RES_FAILED;
        camera_ = std::make_unique<Camera>(CAMERA_PLAYBACK, &param, r);
        ASSERT_EQ(r, RES_SUCCESS);
        ASSERT_EQ(camera_->openDevice(0), RES_SUCCESS);
        ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    }

    test::TempDir tmp_;
    ImageFormats formats_;
    std::unique_ptr<Camera> camera_;
};

TEST_F(PlayBackConcurrency, CancelWakesABlockingCaptureWhilePaused) {
    ASSERT_EQ(camera_->setProperty(CMD_PLAY_PAUSE, nullptr), RES_SUCCESS);
    auto capture = std::async(std::launch::async, [this] {
        Frame frame;
        test::sizeFrame(frame, formats_);
        Result r;
        // The pause request itself may come first; wait for the capture that blocks.
        while ((r = camera_->capture(frame, true)) == RES_SUCCESS) {
        }
        return r;
    });
    EXPECT_EQ(capture.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(camera_->cancel(), RES_SUCCESS);
    ASSERT_EQ(capture.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(capture.get(), RES_CANCELED);
}

TEST_F(PlayBackConcurrency, ControlWhileACaptureThreadPlays) {
    // A stage thread plays to the end repeatedly while the application changes speed, pauses,
    // seeks and jumps; every capture ends in a frame, the end of data or a cancel.
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    std::atomic<int> unexpected{0};
    std::thread stage([&] {
        Frame frame;
        test::sizeFrame(frame, formats_);
        while (!done) {
            const Result r = camera_->capture(frame, true);
            if (r == RES_SUCCESS) {
                ++frames;
            } else if (r != RES_END && r != RES_CANCELED) {
                ++unexpected;
            }
        }
    });
    test::LogCapture log; // refused steps log
    for (int i = 0; i < 200; ++i) {
        camera_->setProperty(i % 3 == 0 ? CMD_PLAY_FAST : CMD_PLAY_SLOW, nullptr);
        if (i % 10 == 0) {
            camera_->setProperty(CMD_PLAY_PAUSE, nullptr);
        }
        if (i % 10 == 5) {
            camera_->setProperty(CMD_PLAY_PAUSE, nullptr);
        }
        const std::uint32_t by = static_cast<std::uint32_t>(i % 7);
        camera_->setProperty(i % 2 ? CMD_PLAY_JUMP_FWD : CMD_PLAY_JUMP_BWD, &by);
        PlayBack::PlayTime t{};
        camera_->getProperty(CMD_PLAY_TIME, &t);
        EXPECT_LE(t.current, t.total);
    }
    // Leave it playing, and let the stage see some frames before shutting it down.
    PlayStatus s{};
    camera_->getProperty(CMD_PLAY_STATUS, &s);
    if (s.state == PlayBack::PLAY_PAUSE) {
        camera_->setProperty(CMD_PLAY_PAUSE, nullptr);
    }
    const int seen = frames;
    EXPECT_TRUE(test::waitFor([&] { return frames > seen + 3; }));
    done = true;
    camera_->cancel();
    stage.join();
    log.take();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(camera_->stopCapture(), RES_SUCCESS);
    EXPECT_EQ(camera_->closeDevice(), RES_SUCCESS);
}

} // namespace
} // namespace vsk
