// The camera facade with a thread sitting in capture(), as the camera stage does.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qvtof/Camera.h"
#include "support/ScriptedDevice.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::ScriptedDeviceInstaller;
using test::waitFor;

class CameraConcurrencyTest : public testing::Test {
protected:
    void SetUp() override {
        Result r = RES_FAILED;
        camera_ = std::make_unique<Camera>(CAMERA_USB, nullptr, r);
        ASSERT_EQ(r, RES_SUCCESS);
        ASSERT_EQ(camera_->openDevice(0), RES_SUCCESS);
        ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    }

    // Starts a blocking capture on another thread and waits until it sits in the device.
    std::future<std::pair<Result, std::uint32_t>> blockInCapture() {
        auto future = std::async(std::launch::async, [this] {
            Frame frame;
            const Result r = camera_->capture(frame, true);
            return std::make_pair(r, frame.images[IMG_DEPTH].info.number);
        });
        EXPECT_TRUE(waitFor([this] { return installer_.device()->captureWaiters() == 1; }));
        return future;
    }

    ScriptedDeviceInstaller installer_;
    std::unique_ptr<Camera> camera_;
};

TEST_F(CameraConcurrencyTest, BlockedCaptureLeavesPropertiesFreeAndCancelWakesIt) {
    auto capture = blockInCapture();

    // Property calls and the device list must answer while capture() waits. Each runs on its own
    // thread so that a lock held by capture() shows up as a missed deadline, not a hung test.
    auto properties = std::async(std::launch::async, [this] {
        DeviceInfo info;
        LightTimesInfo lt;
        lt.value = 300;
        std::vector<ConnDevice> list;
        return camera_->getProperty(CMD_DEV_INFO, &info) == RES_SUCCESS &&
               camera_->setProperty(CMD_LIGHT_TIMES, &lt) == RES_SUCCESS && camera_->getDeviceList(list) == RES_SUCCESS;
    });
    ASSERT_EQ(properties.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_TRUE(properties.get());
    EXPECT_EQ(capture.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_EQ(camera_->cancel(), RES_SUCCESS);
    ASSERT_EQ(capture.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(capture.get().first, RES_CANCELED);
}

TEST_F(CameraConcurrencyTest, BlockedCaptureTakesAFrameWhenOneArrives) {
    auto capture = blockInCapture();
    installer_.device()->pushFrame(77);
    ASSERT_EQ(capture.wait_for(test::kDeadline), std::future_status::ready);
    const auto [result, number] = capture.get();
    EXPECT_EQ(result, RES_SUCCESS);
    EXPECT_EQ(number, 77u);
}

TEST_F(CameraConcurrencyTest, SessionChangesWhileAnotherThreadCaptures) {
    // The camera stage keeps polling while the application stops, restarts and reconfigures.
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::thread stage([&] {
        Frame frame;
        while (!done) {
            const Result r = camera_->capture(frame, false);
            // A cancel the stage did not wait for is consumed by its next capture.
            if (r != RES_SUCCESS && r != RES_NOT_FOUND && r != RES_CANCELED) {
                ++unexpected;
            }
        }
    });
    std::thread feeder([&] {
        for (std::uint32_t n = 0; n < 500 && !done; ++n) {
            installer_.device()->pushFrame(n);
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(camera_->stopCapture(), RES_SUCCESS);
        LightTimesInfo lt;
        EXPECT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, &lt), RES_SUCCESS);
        unsigned char mode = (i % 2) ? 1 : 4;
        EXPECT_EQ(camera_->setProperty(CMD_MODE, &mode), RES_SUCCESS);
        EXPECT_EQ(camera_->startCapture(), RES_SUCCESS);
        EXPECT_EQ(camera_->cancel(), RES_SUCCESS);
    }
    feeder.join();
    done = true;
    stage.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(camera_->getState(), CAM_CAPTURING);
}

} // namespace
} // namespace vsk
