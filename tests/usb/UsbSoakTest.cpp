// Soak on the virtual camera: many open, exposure, start, capture, stop and close cycles through
// the camera facade, and many start/stop cycles of a pipeline whose application holds frames at
// the stop. Nothing may hang, leak a handle or a descriptor, or come back without frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "emulator/Emulator.h"
#include "pipeline/CamThread.h"
#include "qvtof/Camera.h"
#include "qvtof/PlFw.h"
#include "support/LogCapture.h"
#include "support/Stages.h"
#include "support/Wait.h"
#include "usb/CtrlBase.h"

namespace vsk {
namespace {

// Before anything asks for the emulated host.
const bool kEmulator = ::setenv("QVTOF_EMULATOR", "1", 1) == 0;

constexpr const char* kNode = "/dev/video0";
constexpr int kCycles = 200;
// Frames the capture drops after every start.
constexpr int kDroppedAfterStart = 2;

std::size_t openDescriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The thinned QVGA mode: a quarter of the pixels to render, decode and correct per frame, so that
// the cycles, not the pictures, take the time.
constexpr unsigned char kSmallMode = 1;

void useSmallMode(Camera& camera, unsigned short id) {
    ASSERT_EQ(camera.openDevice(id), RES_SUCCESS);
    unsigned char mode = kSmallMode;
    ASSERT_EQ(camera.setProperty(CMD_MODE, &mode), RES_SUCCESS);
    ASSERT_EQ(camera.closeDevice(), RES_SUCCESS);
}

class UsbSoak : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kEmulator);
        host = emu::emulatedHost();
        ASSERT_NE(host, nullptr);
        host->video().plugIn(kNode);
        // Frames are rendered only as the cycles ask for them (grant).
        host->video().setPacing(emu::Pacing::Gated);
        // The module's pauses (start polls, busy replies) are not what is soaked.
        CtrlBase::setSleeper([](unsigned) {});
    }
    void TearDown() override {
        CtrlBase::setSleeper(nullptr);
    }
    emu::EmulatedHost* host = nullptr;
};

TEST_F(UsbSoak, OpenExposeCaptureCloseCycles) {
    Result r = RES_FAILED;
    Camera camera(CAMERA_USB, nullptr, r);
    ASSERT_EQ(r, RES_SUCCESS);
    std::vector<ConnDevice> list;
    ASSERT_EQ(camera.getDeviceList(list), RES_SUCCESS);
    useSmallMode(camera, list[0].id);
    test::LogCapture quiet; // dropped frames after each start are logged, not tested
    const std::size_t descriptors = openDescriptors();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        bool ok = false;
        test::finishesWithin(
            [&] {
                ASSERT_EQ(camera.openDevice(list[0].id), RES_SUCCESS);
                bool ae = true;
                ASSERT_EQ(camera.setProperty(CMD_AE_STATE, &ae), RES_SUCCESS);
                AEIntervalInfo interval;
                ASSERT_EQ(camera.getProperty(CMD_AE_INTERVAL, &interval), RES_SUCCESS);
                interval.value = interval.min;
                ASSERT_EQ(camera.setProperty(CMD_AE_INTERVAL, &interval), RES_SUCCESS);
                ImageFormats formats{};
                ASSERT_EQ(camera.getProperty(CMD_IMG_FORMAT, &formats), RES_SUCCESS);
                Frame frame;
                for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
                    frame.images[k].data.assign(formats[k].pixels, 0);
                }
                const int frames = 1 + cycle % 3;
                host->video().grant(kNode, kDroppedAfterStart + frames);
                ASSERT_EQ(camera.startCapture(), RES_SUCCESS);
                for (int i = 0; i < frames; ++i) {
                    ASSERT_EQ(camera.capture(frame, true), RES_SUCCESS);
                }
                if (cycle % 2 == 0) {
                    ASSERT_EQ(camera.stopCapture(), RES_SUCCESS);
                }
                // Closing while exposure steps are queued or waiting for the API lock.
                ASSERT_EQ(camera.closeDevice(), RES_SUCCESS);
                ok = true;
            },
            "an open/exposure/capture/close cycle");
        ASSERT_TRUE(ok);
        ASSERT_EQ(host->usb().openHandles(), 0);
        ASSERT_EQ(host->usb().openContexts(), 0);
    }
    EXPECT_EQ(openDescriptors(), descriptors) << "no descriptor leaked";
}

TEST_F(UsbSoak, PipelineRestartsWithTheApplicationHoldingFrames) {
    Result r = RES_FAILED;
    PlFw fw(CAMERA_USB, nullptr, r);
    ASSERT_EQ(r, RES_SUCCESS);
    std::vector<ConnDevice> list;
    ASSERT_EQ(fw.getCamDeviceList(list), RES_SUCCESS);
    // A light stage: the cycles, not the frames' processing, are soaked.
    std::shared_ptr<EvtThread> stage = std::make_shared<test::TestStage>(8);
    unsigned short stageId = 0;
    ASSERT_EQ(fw.addPlProc(stage, 0, stageId), RES_SUCCESS);
    test::LogCapture quiet;
    const std::size_t descriptors = openDescriptors();
    ASSERT_EQ(fw.wakeupPl(list[0].id, false, nullptr), RES_SUCCESS);
    unsigned char mode = kSmallMode;
    ASSERT_EQ(fw.setCamProperty(CMD_MODE, &mode), RES_SUCCESS);
    const auto& pool = PlFwAccess::impl(fw).frameBuffer();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        // Every twentieth cycle holds frames until the camera stage runs out of records.
        const bool starve = cycle % 20 == 19;
        int frames = 0;
        // Enough for three frames, or to run the pool dry and the camera stage's retries out. A
        // capture that times out on a loaded machine restarts the device, which drops the first
        // frames again: every restart the camera stage may try is paid for too.
        const int wanted = 1 + cycle % 3;
        const int restarts = kDroppedAfterStart * (CamThread::MAX_RETRY + 1);
        host->video().grant(kNode, kDroppedAfterStart + restarts +
                                       (starve ? static_cast<int>(pool->getFreeNum()) + 8 : wanted));
        Result notice = RES_SUCCESS;
        unsigned short noticeId = 0;
        test::finishesWithin(
            [&] {
                ASSERT_EQ(fw.startCapture(), RES_SUCCESS);
                for (;;) {
                    unsigned short id = 1;
                    FrameData* f = nullptr;
                    const Result got = fw.getEvent(id, &f, true);
                    if (got == RES_SUCCESS) {
                        ++frames; // held: the stop reclaims it
                        if (!starve && frames == wanted) {
                            break;
                        }
                        continue;
                    }
                    notice = got;
                    noticeId = id;
                    break;
                }
                // Stopped whatever came: the checks below must not leave the pipeline running.
                ASSERT_EQ(fw.stopCapture(), RES_SUCCESS);
            },
            "a pipeline start/stop cycle");
        if (notice != RES_SUCCESS) {
            EXPECT_EQ(noticeId, 0);
            EXPECT_EQ(notice, RES_NO_DATA);
            EXPECT_TRUE(starve);
        }
        ASSERT_GE(frames, wanted) << "the restart delivered";
        ASSERT_EQ(pool->getUsedNum(), 0u) << "every frame is back in the pool";
    }
    ASSERT_EQ(fw.shutdownPl(), RES_SUCCESS);
    EXPECT_EQ(openDescriptors(), descriptors) << "the device's node and socket pair closed";
}

} // namespace
} // namespace vsk
