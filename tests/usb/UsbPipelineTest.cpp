// The virtual camera through the whole SDK: QVTOF_EMULATOR, the camera facade and a pipeline with
// the lens and record stages; what is recorded is what the scene showed, nothing is lost, settings
// reach the frames; and the faults of a real camera (a stalled stream, an unplug, a busy module)
// end cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/CameraAccess.h"
#include "emulator/Emulator.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/PlFw.h"
#include "qvtof/RecordThread.h"
#include "record/RecReader.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/Stages.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "usb/CapLnx.h"
#include "usb/CtrlBase.h"

namespace vsk {
namespace {

using test::LogCapture;

// Before anything asks for the emulated host.
const bool kEmulator = ::setenv("QVTOF_EMULATOR", "1", 1) == 0;

constexpr const char* kNode = "/dev/video0";

// The depth the SDK delivers for a scene frame: the module's raw counts through the decoder's
// rules, and the weak-signal cut against the IR.
std::vector<std::uint16_t> expectedDepth(emu::SyntheticScene& scene, std::uint32_t index, const MotionInfo& m) {
    const ImageFormats fmts = scene.formats(OUT_DEPTH_IR);
    Frame f;
    f.images[IMG_DEPTH].data.resize(fmts[IMG_DEPTH].pixels);
    f.images[IMG_IR].data.resize(fmts[IMG_IR].pixels);
    scene.render(index, fmts, f);
    std::vector<std::uint16_t> out(fmts[IMG_DEPTH].pixels);
    for (std::size_t p = 0; p < out.size(); ++p) {
        const std::uint32_t r = emu::EmuVideoBackend::rawDepth(f.images[IMG_DEPTH].data[p], m.depth_scale);
        std::uint32_t d = r >= m.depth_invalid_raw ? 0xFFFF : r > m.depth_zero_raw ? (r * m.depth_scale) >> 4 : 0;
        if (d != 0 && d != 0xFFFF && f.images[IMG_IR].data[p] < m.ir_low_level) {
            d = 0xFFFF;
        }
        out[p] = static_cast<std::uint16_t>(d);
    }
    return out;
}

class UsbPipeline : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kEmulator);
        host = emu::emulatedHost();
        ASSERT_NE(host, nullptr);
        host->video().setPacing(emu::Pacing::Gated);
        host->video().plugIn(kNode);
        // Frames pass one at a time (a grant per frame given back): on a machine slower than usual
        // a frame may take longer than a second to come round, which is no stalled stream.
        CapLnx::setFrameWait(test::scaled(std::chrono::seconds(1)));
        module = host->module(0);
        Result r = RES_FAILED;
        fw = std::make_unique<PlFw>(CAMERA_USB, nullptr, r);
        ASSERT_EQ(r, RES_SUCCESS);
        std::vector<ConnDevice> list;
        ASSERT_EQ(fw->getCamDeviceList(list), RES_SUCCESS);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, "QV ToF Camera (emulated)");
        std::shared_ptr<EvtThread> lens = std::make_shared<LensConvThread>(true, false);
        ASSERT_EQ(fw->addPlProc(lens, 0, lensId), RES_SUCCESS);
        recorder = std::make_shared<RecordThread>();
        std::shared_ptr<EvtThread> proc = recorder;
        ASSERT_EQ(fw->addPlProc(proc, 0, recordId), RES_SUCCESS);
        ASSERT_EQ(fw->wakeupPl(list[0].id, false, nullptr), RES_SUCCESS);
    }
    void TearDown() override {
        if (fw) {
            fw->shutdownPl();
        }
        CapLnx::setFrameWait(std::chrono::seconds(1));
        if (host != nullptr) {
            host->video().plugIn(kNode);
        }
    }

    // Takes frames until `count` arrived; grants the camera one frame per frame given back, so
    // that no stage ever has to drop one. Notices are collected.
    std::vector<FrameInfo> take(int count, const std::function<void(int)>& each = {}) {
        std::vector<FrameInfo> got;
        while (static_cast<int>(got.size()) < count) {
            unsigned short id = 0;
            FrameData* f = nullptr;
            const Result r = fw->getEvent(id, &f, true);
            if (r != RES_SUCCESS) {
                notices.push_back({id, r});
                if (id == 0) {
                    ADD_FAILURE() << "camera stage notice " << r;
                    break;
                }
                continue;
            }
            got.push_back(f->frame.images[IMG_DEPTH].info);
            fw->releaseBuf(&f);
            host->video().grant(kNode, 1);
            if (each) {
                each(static_cast<int>(got.size()));
            }
        }
        return got;
    }

    emu::EmulatedHost* host = nullptr;
    std::shared_ptr<emu::EmuModule> module;
    std::unique_ptr<PlFw> fw;
    std::shared_ptr<RecordThread> recorder;
    unsigned short lensId = 0;
    unsigned short recordId = 0;
    std::vector<std::pair<unsigned short, Result>> notices;
};

TEST_F(UsbPipeline, RecordsThreeHundredFramesOfTheScene) {
    test::TempDir tmp;
    unsigned char mode = 1; // QVGA, thinned
    ASSERT_EQ(fw->setCamProperty(CMD_MODE, &mode), RES_SUCCESS);
    RecStartParam start;
    start.target = tmp.path();
    start.save_frames = 300;
    start.packing_frames = 100;
    ASSERT_EQ(fw->notifyEvent(recordId, RecordThread::EVENT_START, &start), RES_SUCCESS);

    const std::uint32_t firstCounter = host->video().nextCounter(kNode) + 2; // two dropped after the start
    const std::uint32_t firstScene = host->video().nextSceneIndex(kNode) + 2;
    host->video().grant(kNode, 6);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    std::uint32_t changedAt = 0;
    const std::vector<FrameInfo> frames = take(300, [&](int n) {
        if (n == 100) {
            LightTimesInfo lt;
            lt.value = 400;
            ASSERT_EQ(fw->setCamProperty(CMD_LIGHT_TIMES, &lt), RES_SUCCESS);
            changedAt = host->video().nextCounter(kNode);
        }
    });
    ASSERT_EQ(fw->stopCapture(), RES_SUCCESS);
    ASSERT_EQ(frames.size(), 300u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].number, firstCounter + i);
        EXPECT_EQ(frames[i].frm_err, 0) << "nothing lost";
        // Frames taken before the change report the mode's initial 300; frames the camera made after
        // it report the new value (frames in flight in between may report either, once switched
        // for good).
        if (i < 100) {
            EXPECT_EQ(frames[i].light_cnt, 300u);
        } else if (frames[i].number >= changedAt || frames[i - 1].light_cnt == 400u) {
            EXPECT_EQ(frames[i].light_cnt, 400u);
        }
    }
    EXPECT_EQ(frames.back().light_cnt, 400u);
    EXPECT_EQ(module->state().lightTimes, 400u);

    // The recording holds every frame, with the depth the scene had.
    ASSERT_TRUE(test::waitFor([&] {
        return std::count(notices.begin(), notices.end(), std::make_pair(recordId, RES_END)) == 1 ||
               !recorder->getRecDir().empty();
    }));
    rec::RecReader reader;
    ASSERT_TRUE(test::waitFor(
        [&] { return reader.load(recorder->getRecDir()) == RES_SUCCESS && reader.layout().total == 300; }));
    ImageFormats fmts{};
    ASSERT_EQ(fw->getCamProperty(CMD_IMG_FORMAT, &fmts), RES_SUCCESS);
    EXPECT_EQ(fmts[IMG_DEPTH].width, 320);
    Frame frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.resize(fmts[k].pixels);
    }
    const emu::EmuMode m = module->config().modes[1];
    emu::SceneConfig sc;
    sc.thinW = m.thinW;
    sc.thinH = m.thinH;
    sc.width = m.width;
    sc.height = m.height;
    sc.fps = m.fps;
    emu::SyntheticScene scene(sc);
    MotionInfo motion;
    motion.depth_scale = m.depthScale;
    motion.depth_invalid_raw = module->config().depthInvalidRaw;
    motion.depth_zero_raw = module->config().depthZeroRaw;
    motion.ir_low_level = m.irLowLevel;
    for (std::uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(reader.readFrame(frame), RES_SUCCESS) << i;
        ASSERT_EQ(frame.images[IMG_DEPTH].info.number, firstCounter + i);
        if (i % 30 == 0 || i == 299) {
            EXPECT_EQ(frame.images[IMG_DEPTH].data, expectedDepth(scene, firstScene + i, motion)) << i;
        }
    }
}

// The application holds every frame until the camera stage runs out of records and reports it;
// the stop then cancels a camera stage that waits for a record, not in a capture, and the device
// keeps that cancel. The next run must deliver all the same.
TEST_F(UsbPipeline, ARestartAfterTheApplicationHeldEveryFrameDelivers) {
    host->video().grant(kNode, 1000);
    // Holds every frame until the camera stage reports the empty pool; false when frames stopped
    // coming without that notice.
    const auto holdAll = [&] {
        for (;;) {
            unsigned short id = 1;
            FrameData* f = nullptr;
            const Result r = fw->getEvent(id, &f, true);
            if (r != RES_SUCCESS) {
                return id == 0 && r == RES_NO_DATA;
            }
        }
    };
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
        LogCapture log;
        bool starved = false;
        test::finishesWithin([&] { starved = holdAll(); }, "frames after a restart");
        ASSERT_TRUE(starved);
        ASSERT_EQ(fw->stopCapture(), RES_SUCCESS);
        ASSERT_EQ(PlFwAccess::impl(*fw).frameBuffer()->getUsedNum(), 0u) << "the stop reclaimed the held frames";
    }
}

// An application that fell behind and held every frame gets frames again once it gives them back:
// the camera, stopped meanwhile, goes on, and the first frame says that frames were lost.
TEST_F(UsbPipeline, FramesComeAgainAfterTheApplicationGaveBackWhatItHeld) {
    host->video().grant(kNode, 100000);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    LogCapture log;
    std::vector<FrameData*> held;
    test::finishesWithin(
        [&] {
            for (;;) {
                unsigned short id = 1;
                FrameData* f = nullptr;
                const Result r = fw->getEvent(id, &f, true);
                if (r == RES_SUCCESS) {
                    held.push_back(f);
                } else if (id == 0) {
                    EXPECT_EQ(r, RES_NO_DATA);
                    return;
                }
            }
        },
        "the empty pool notice");
    ASSERT_FALSE(held.empty());
    const std::uint32_t last = held.back()->frame.images[IMG_DEPTH].info.number;
    for (FrameData* f : held) {
        fw->releaseBuf(&f);
    }
    // Frames already on their way through the stages come first; then the one after the gap,
    // marked. No frame goes missing without the mark.
    test::finishesWithin(
        [&] {
            std::uint32_t previous = last;
            for (bool marked = false; !marked;) {
                unsigned short id = 1;
                FrameData* f = nullptr;
                const Result r = fw->getEvent(id, &f, true);
                if (r != RES_SUCCESS) {
                    ASSERT_NE(id, 0) << "a notice from the camera instead of frames: " << r;
                    continue;
                }
                const FrameInfo info = f->frame.images[IMG_DEPTH].info;
                fw->releaseBuf(&f);
                marked = (info.frm_err & FRM_ERR_DISCONTINUITY) != 0;
                ASSERT_GT(info.number, previous);
                if (!marked) {
                    ASSERT_EQ(info.number, previous + 1) << "a frame went missing without the mark";
                }
                previous = info.number;
            }
        },
        "the marked frame after the empty pool");
    ASSERT_EQ(fw->stopCapture(), RES_SUCCESS);
    log.take();
}

// The camera stage asks, right before each capture, whether the device writes every sample of the
// record; the answer compares the record with the image formats, which the application may change
// meanwhile on a camera that is not capturing (the stage stops it on an empty pool): the question
// is answered under the same lock as the change, and follows it.
TEST(UsbCamera, WhetherAFrameIsWrittenWholeFollowsTheOutputKind) {
    ASSERT_TRUE(kEmulator);
    emu::EmulatedHost* host = emu::emulatedHost();
    ASSERT_NE(host, nullptr);
    host->video().plugIn(kNode);
    Result r = RES_FAILED;
    Camera camera(CAMERA_USB, nullptr, r);
    ASSERT_EQ(r, RES_SUCCESS);
    std::vector<ConnDevice> list;
    ASSERT_EQ(camera.getDeviceList(list), RES_SUCCESS);
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(camera.openDevice(list[0].id), RES_SUCCESS);
    const auto frameOf = [&](ImgOutKind kind) {
        EXPECT_EQ(camera.setProperty(CMD_IMG_KINDS, &kind), RES_SUCCESS);
        ImageFormats fmts{};
        EXPECT_EQ(camera.getProperty(CMD_IMG_FORMAT, &fmts), RES_SUCCESS);
        Frame f;
        test::sizeFrame(f, fmts);
        return f;
    };
    const Frame depthOnly = frameOf(OUT_DEPTH);
    const Frame depthIr = frameOf(OUT_DEPTH_IR);
    EXPECT_TRUE(CameraAccess::writesEverySample(camera, depthIr));
    EXPECT_FALSE(CameraAccess::writesEverySample(camera, depthOnly)) << "no room for the IR image the output writes";

    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done) {
            CameraAccess::writesEverySample(camera, depthIr);
        }
    });
    for (int i = 0; i < 200; ++i) {
        ImgOutKind kind = i % 2 == 0 ? OUT_DEPTH : OUT_DEPTH_IR;
        ASSERT_EQ(camera.setProperty(CMD_IMG_KINDS, &kind), RES_SUCCESS);
    }
    done = true;
    asker.join();
    ImgOutKind kind = OUT_DEPTH;
    ASSERT_EQ(camera.setProperty(CMD_IMG_KINDS, &kind), RES_SUCCESS);
    EXPECT_TRUE(CameraAccess::writesEverySample(camera, depthOnly));
    EXPECT_FALSE(CameraAccess::writesEverySample(camera, depthIr)) << "an IR image the depth output leaves as it was";
    EXPECT_EQ(camera.closeDevice(), RES_SUCCESS);
}

TEST_F(UsbPipeline, AModeChangeWhileStoppedBringsItsFormats) {
    host->video().grant(kNode, 8);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    take(3);
    ASSERT_EQ(fw->stopCapture(), RES_SUCCESS);
    unsigned char mode = 2; // 320 x 240 cropped, frame step 2
    ASSERT_EQ(fw->setCamProperty(CMD_MODE, &mode), RES_SUCCESS);
    ImageFormats fmts{};
    ASSERT_EQ(fw->getCamProperty(CMD_IMG_FORMAT, &fmts), RES_SUCCESS);
    EXPECT_EQ(fmts[IMG_DEPTH].width, 320);
    EXPECT_EQ(fmts[IMG_DEPTH].height, 240);
    LensInfo lens;
    ASSERT_EQ(fw->getCamProperty(CMD_LENS_INFO, &lens), RES_SUCCESS);
    EXPECT_EQ(lens.crop_x, 160);
    host->video().grant(kNode, 8);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    const auto frames = take(5);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].number, frames[i - 1].number + 2);
        EXPECT_EQ(frames[i].frm_err, 0);
    }
    ASSERT_EQ(fw->stopCapture(), RES_SUCCESS);
}

TEST_F(UsbPipeline, AStalledStreamIsRestartedFiveTimesThenReported) {
    host->video().grant(kNode, 100);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    take(2);
    const int starts = host->video().streamStarts(kNode);
    host->video().stall(kNode, true);
    LogCapture log;
    unsigned short id = 1;
    Result r = RES_SUCCESS;
    for (;;) {
        FrameData* f = nullptr;
        r = fw->getEvent(id, &f, true);
        if (r == RES_SUCCESS) {
            fw->releaseBuf(&f);
            continue;
        }
        if (id == 0) {
            break;
        }
    }
    EXPECT_EQ(r, RES_TIMEOUT);
    EXPECT_EQ(host->video().streamStarts(kNode) - starts, 5) << "five restarts";
    EXPECT_NE(log.take().find("Timeout happen\n"), std::string::npos);
    host->video().stall(kNode, false);
}

TEST_F(UsbPipeline, AnUnplugMidStreamEndsCleanly) {
    host->video().grant(kNode, 100);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    take(3);
    LogCapture log;
    host->video().unplug(kNode);
    unsigned short id = 1;
    Result r = RES_SUCCESS;
    while (true) {
        FrameData* f = nullptr;
        r = fw->getEvent(id, &f, true);
        if (r == RES_SUCCESS) {
            fw->releaseBuf(&f);
        } else if (id == 0) {
            break;
        }
    }
    EXPECT_EQ(r, RES_TIMEOUT);
    EXPECT_EQ(fw->shutdownPl(), RES_SUCCESS) << "no hang, device closed";
    fw.reset();
    EXPECT_EQ(host->usb().openHandles(), 0);
}

TEST_F(UsbPipeline, ABusyModuleSlowsCommandsWithoutFailingThem) {
    emu::CommandFault storm;
    storm.busyReplies = 30;
    storm.times = -1;
    module->injectFaultAll(storm);
    CtrlBase::setSleeper([](unsigned) {}); // the slow commands' pauses are not what is tested
    host->video().grant(kNode, 50);
    ASSERT_EQ(fw->startCapture(), RES_SUCCESS);
    take(5);
    LightTimesInfo lt;
    lt.value = 900;
    EXPECT_EQ(fw->setCamProperty(CMD_LIGHT_TIMES, &lt), RES_SUCCESS);
    LightTimesInfo back;
    EXPECT_EQ(fw->getCamProperty(CMD_LIGHT_TIMES, &back), RES_SUCCESS);
    EXPECT_EQ(back.value, 900u);
    take(5);
    EXPECT_EQ(fw->stopCapture(), RES_SUCCESS);
    unsigned char mode = 4;
    EXPECT_EQ(fw->setCamProperty(CMD_MODE, &mode), RES_SUCCESS);
    CtrlBase::setSleeper(nullptr);
    module->clearFaults();
}

} // namespace
} // namespace vsk
