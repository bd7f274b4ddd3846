// The camera stage against a scripted device: retries, give-ups, the trigger wait, the end of data,
// output-side drops and the frame-rate measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "pipeline/CamThread.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"
#include "support/ScriptedDevice.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::waitFor;

// Runs the camera stage on its own thread against a device that returns scripted results, and
// watches what comes out. The stage takes a record from the pool, has the device fill it, and
// sends it to the next queue, from which a test receives it and must give it back. Notices to the
// application are collected under a lock, and the device's journal keeps the calls made to it, so
// restarts and stops can be counted. Since the stage runs beside the test, most checks first wait
// until it has reached a known point, often a blocked capture. The last tests check the frame-rate
// arithmetic without starting a thread.
class CamHarness {
public:
    // The type goes to the stage alone; the camera itself is created as USB in every case. A
    // playback test therefore changes how the stage reacts, with the same scripted device beneath
    // it.
    explicit CamHarness(std::size_t records = 6, ExtTriggerType trigger = TRG_MASTER, CameraType type = CAMERA_USB) {
        Result r = RES_FAILED;
        camera = std::make_shared<Camera>(CAMERA_USB, nullptr, r);
        EXPECT_EQ(camera->openDevice(0), RES_SUCCESS);
        device().setTrigger(trigger);
        pool->create(records);
        ImageFormats f{};
        // Depth is the one image with a format; the other entries stay empty.
        f[IMG_DEPTH] = rec::makeFormat(16, 2);
        pool->resize(f, false);
        cam = std::make_shared<CamThread>(camera, type, pool);
        PipeLinePrm prm;
        prm.nextQue = next;
        // The stage holds frames back once more than three messages are waiting here, which is why
        // the tests queue four to make it fall behind.
        prm.maxQueNext = 3;
        prm.isLast = true;
        // Called from the stage's thread, hence the lock. It captures this, so the harness must
        // outlive the running stage.
        prm.notifyCb = [this](unsigned short id, Result res) {
            std::lock_guard<std::mutex> lock(mutex);
            notices.push_back({id, res});
        };
        cam->setPipelinePrm(prm);
        EXPECT_EQ(camera->startCapture(), RES_SUCCESS);
        // The capture was started just above by the set-up. Clearing the journal keeps that call
        // out of the counts.
        installer.journal().clear();
    }
    ~CamHarness() {
        // The thread must end before the members go. They are destroyed in reverse order, so the
        // notices and the mutex used by the callback would disappear before the stage does.
        cam->shutdown();
    }

    test::ScriptedDevice& device() {
        return *installer.device();
    }
    void start() {
        // Delivery is switched on before the thread wakes, or the first frames could be captured
        // and not sent.
        cam->setDeliver(true);
        ASSERT_EQ(cam->wakeup(), RES_SUCCESS);
    }
    // Returns a copy made under the lock, so a test can compare it while the stage goes on adding
    // notices.
    std::vector<Result> noticeResults() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Result> out;
        for (const auto& n : notices) {
            EXPECT_EQ(n.first, 0) << "the camera stage reports as stage 0";
            out.push_back(n.second);
        }
        return out;
    }
    int count(const std::string& op) {
        // Keeps the list in a local variable, so that begin and end refer to the same object.
        const auto calls = installer.journal().calls();
        return static_cast<int>(
            std::count_if(calls.begin(), calls.end(), [&](const test::Call& c) { return c.op == op; }));
    }
    // Waits for a frame on the next queue and gives it back to the pool.
    FrameData* nextFrame() {
        MsgData m;
        EXPECT_EQ(next->recv(m, 20000), RES_SUCCESS);
        // The record still belongs to the caller after this. It has to go back through giveBack,
        // or the pool has one fewer for the stage to fill.
        return static_cast<FrameData*>(m.data);
    }
    // Takes the pointer by value, so the caller's own copy is not reset and must not be used
    // afterwards.
    void giveBack(FrameData* f) {
        pool->releaseUsedBuf(&f, false);
    }

    // Declared first, so it exists before the camera is created and is destroyed after the camera
    // and the stage.
    test::ScriptedDeviceInstaller installer;
    std::shared_ptr<Camera> camera;
    std::shared_ptr<FrameBuffer> pool = std::make_shared<FrameBuffer>();
    std::shared_ptr<CamThread> cam;
    std::shared_ptr<MsgQue> next = std::make_shared<MsgQue>();
    // Guards notices, which the stage's thread writes and the test reads.
    std::mutex mutex;
    std::vector<std::pair<unsigned short, Result>> notices;
};

// Each time-out makes the stage stop and start the device before trying again, so five time-outs
// give five of each call and no notice.
TEST(CamThread, FiveTimeoutsThenAFrameRestartFiveTimes) {
    CamHarness h;
    h.device().scriptCaptures({RES_TIMEOUT, RES_TIMEOUT, RES_TIMEOUT, RES_TIMEOUT, RES_TIMEOUT, RES_SUCCESS});
    h.start();
    FrameData* f = h.nextFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 1u);
    EXPECT_EQ(f->fps, FPS_UNKNOWN) << "the first frame starts the measurement";
    h.giveBack(f);
    // Receiving the frame above means the restarts are finished, so the counts no longer change.
    EXPECT_EQ(h.count("stopCapture"), 5);
    EXPECT_EQ(h.count("startCapture"), 5);
    EXPECT_TRUE(h.noticeResults().empty());

    // The counter was reset by the frame: five more time-outs are tolerated again.
    h.device().scriptCaptures({RES_TIMEOUT, RES_TIMEOUT, RES_TIMEOUT, RES_TIMEOUT, RES_TIMEOUT, RES_SUCCESS});
    h.giveBack(h.nextFrame());
    EXPECT_TRUE(h.noticeResults().empty());
}

TEST(CamThread, SixthTimeoutGivesUpAndStopsTheDevice) {
    CamHarness h;
    // The first five time-outs each cause a stop and a start; the sixth causes a notice and a last
    // stop, which gives 6 stops against 5 starts.
    h.device().scriptCaptures(std::vector<Result>(6, RES_TIMEOUT));
    LogCapture log;
    h.start();
    ASSERT_TRUE(waitFor([&] { return !h.noticeResults().empty(); }));
    // The notice alone does not show that the final stop has been made. Once the stage is blocked
    // in a capture again, the journal can be counted.
    ASSERT_TRUE(waitFor([&] { return h.device().captureWaiters() == 1; })) << "then it waits for frames";
    EXPECT_EQ(h.noticeResults(), std::vector<Result>{RES_TIMEOUT});
    EXPECT_EQ(h.count("stopCapture"), 6) << "five restarts and the final stop";
    EXPECT_EQ(h.count("startCapture"), 5);
    EXPECT_EQ(h.camera->getState(), CAM_OPENED);
    EXPECT_NE(log.take().find("Give up retry(5)\n"), std::string::npos);
}

// An empty pool is reported once per episode. A camera is stopped meanwhile and started again once
// a record comes back, the next frame marked as coming after lost ones; a recording just waits.
TEST(CamThread, EmptyPoolIsReportedOncePerEpisodeAndTheCameraGoesOnAfterwards) {
    for (const CameraType type : {CAMERA_USB, CAMERA_PLAYBACK}) {
        SCOPED_TRACE(type);
        CamHarness h(2, TRG_MASTER, type);
        // The application holds both records; it gives both back before the camera's next frame
        // comes, so that the stage, having passed that frame on, waits on the device with the
        // other one instead of starting a new episode while the frame is held.
        FrameData* held[2] = {};
        for (FrameData*& f : held) {
            ASSERT_EQ(h.pool->getUnusedBuf(&f), RES_SUCCESS);
        }
        LogCapture log;
        h.start();
        ASSERT_TRUE(waitFor([&] { return !h.noticeResults().empty(); }));
        EXPECT_EQ(h.noticeResults(), std::vector<Result>{RES_NO_DATA});
        EXPECT_EQ(h.count("capture"), 0);
        EXPECT_EQ(h.count("stopCapture"), type == CAMERA_USB ? 1 : 0);
        for (FrameData* f : held) {
            h.giveBack(f);
        }
        h.device().pushFrame(9);
        FrameData* f = h.nextFrame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 9u);
        EXPECT_EQ(h.count("startCapture"), type == CAMERA_USB ? 1 : 0) << "a stopped camera is started again";
        EXPECT_EQ(f->frame.images[IMG_DEPTH].info.frm_err & FRM_ERR_DISCONTINUITY,
                  type == CAMERA_USB ? FRM_ERR_DISCONTINUITY : 0)
            << "frames were lost while the camera was stopped";
        EXPECT_EQ(f->fps, FPS_UNKNOWN) << "the rate is measured anew";
        h.giveBack(f);
        EXPECT_EQ(h.noticeResults(), std::vector<Result>{RES_NO_DATA}) << "one notice for the whole episode";
        log.take();
    }
}

// With a slave trigger, frames come when another device sends the signal, so time-outs are normal
// and are counted up to a far higher limit, without restarts.
TEST(CamThread, SlaveTriggerWaitsLong) {
    CamHarness h(6, TRG_SLAVE);
    constexpr unsigned kMax = CamThread::MAX_SLAVE_WAIT;
    // One time-out fewer than the limit and then a frame. The frame also sets the count back, so
    // the second half needs the full number again.
    std::vector<Result> script(kMax - 1, RES_TIMEOUT);
    script.push_back(RES_SUCCESS);
    h.device().scriptCaptures(script);
    h.start();
    h.giveBack(h.nextFrame());
    EXPECT_TRUE(h.noticeResults().empty()) << "one time-out fewer than the limit raises nothing";
    EXPECT_EQ(h.count("stopCapture"), 0) << "and restarts nothing";

    LogCapture log;
    h.device().scriptCaptures(std::vector<Result>(kMax, RES_TIMEOUT));
    // A longer limit than elsewhere, because the stage has to work through 86400 scripted
    // captures.
    ASSERT_TRUE(waitFor([&] { return !h.noticeResults().empty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(h.noticeResults(), std::vector<Result>{RES_TIMEOUT});
    // The stop follows the notice, so it needs a wait of its own.
    ASSERT_TRUE(waitFor([&] { return h.count("stopCapture") == 1; }));
    EXPECT_NE(log.take().find("Slave wait count exceeded fixed maximum (86400)\n"), std::string::npos);
}

// When the trigger type cannot be read, the stage carries on as a camera without a trigger. The
// device is set to slave here, but the failing query keeps the stage from learning it.
TEST(CamThread, ADeviceWithoutTriggerRunsStandaloneQuietly) {
    for (const Result r : {RES_NOT_SUPPORTED, RES_FAILED}) {
        SCOPED_TRACE(r);
        CamHarness h(6, TRG_SLAVE);
        h.device().setResult("getExtTrgType", r);
        h.device().scriptCaptures({RES_SUCCESS});
        LogCapture log;
        h.start();
        h.giveBack(h.nextFrame());
        const bool logged = log.take().find("get Extension Trigger Type is failed\n") != std::string::npos;
        EXPECT_EQ(logged, r != RES_NOT_SUPPORTED) << "only a real failure is worth a log line";
    }
}

TEST(CamThread, EndOfDataStopsTheDevice) {
    CamHarness h;
    h.device().scriptCaptures({RES_SUCCESS, RES_END});
    h.start();
    h.giveBack(h.nextFrame());
    ASSERT_TRUE(waitFor([&] { return !h.noticeResults().empty(); }));
    EXPECT_EQ(h.noticeResults(), std::vector<Result>{RES_END});
    // Waits for the stop and for the next blocked capture together. Only then has the stage
    // settled with a single record in hand, which the next check counts.
    ASSERT_TRUE(waitFor([&] { return h.count("stopCapture") == 1 && h.device().captureWaiters() == 1; }));
    EXPECT_EQ(h.pool->getUsedNum(), 1u) << "only the record the stage waits to fill";
}

// Results other than a time-out or the end of data raise no notice; the stage tries again and the
// third capture delivers.
TEST(CamThread, OtherResultsAreLoggedAndTheLoopGoesOn) {
    CamHarness h;
    h.device().scriptCaptures({RES_FAILED, RES_NOT_FOUND, RES_SUCCESS});
    LogCapture log;
    h.start();
    h.giveBack(h.nextFrame());
    EXPECT_NE(log.take().find("Other error : 12\n"), std::string::npos);
    EXPECT_TRUE(h.noticeResults().empty());
}

TEST(CamThread, BehindNextStageDropsAndMarksTheFollowingFrame) {
    CamHarness h;
    // These messages carry no frame; they just fill the queue to four, past the limit of three.
    for (int i = 0; i < 4; ++i) { // one more than the next stage allows
        MsgData m;
        m.event = makeMsgEvent(Notify);
        h.next->send(m);
    }
    h.device().scriptCaptures({RES_SUCCESS});
    h.start();
    // Frame 1 was dropped once the stage waits for the next capture; it keeps it until a newer
    // one comes, in case the data ends first.
    ASSERT_TRUE(waitFor([&] { return h.device().captureWaiters() == 1; }));
    EXPECT_EQ(h.next->getQueNum(), 4u);
    EXPECT_EQ(h.pool->getUsedNum(), 2u) << "the record the stage waits to fill and the newest dropped";
    MsgData m;
    // The loop needs no body: each poll removes one message until the queue is empty and the next
    // stage no longer counts as behind.
    while (h.next->poll(m) == RES_SUCCESS) {
    }
    h.device().scriptCaptures({RES_SUCCESS, RES_SUCCESS});
    FrameData* second = h.nextFrame();
    EXPECT_EQ(second->frame.images[IMG_DEPTH].info.number, 2u);
    // The mark is set on the whole frame, including images that have no format here and the point
    // cloud, so a reader of any part can see the gap.
    EXPECT_NE(second->frame.images[IMG_RAW_G4].info.frm_err & FRM_ERR_DISCONTINUITY, 0);
    EXPECT_NE(second->frame.pcd.info.frm_err & FRM_ERR_DISCONTINUITY, 0);
    FrameData* third = h.nextFrame();
    // The mark belongs to the first frame after the gap and is not carried on to later ones.
    EXPECT_EQ(third->frame.images[IMG_DEPTH].info.frm_err & FRM_ERR_DISCONTINUITY, 0);
    h.giveBack(second);
    h.giveBack(third);
}

// The data ends (the end of a recording) while the next stage is behind: the newest frame the
// stage dropped is sent after all, marked when frames before it were dropped too, so that the
// last frame is not the one lost.
TEST(CamThread, AtTheEndOfDataTheNewestDroppedFrameIsSent) {
    // With one dropped frame nothing before it is missing, so it carries no mark. With three,
    // frames 1 and 2 are gone, and frame 3 is sent with the mark.
    for (const int dropped : {1, 3}) {
        SCOPED_TRACE(dropped);
        CamHarness h;
        for (int i = 0; i < 4; ++i) { // one more than the next stage allows
            MsgData m;
            m.event = makeMsgEvent(Notify);
            h.next->send(m);
        }
        std::vector<Result> script(static_cast<std::size_t>(dropped), RES_SUCCESS);
        script.push_back(RES_END);
        h.device().scriptCaptures(script);
        h.start();
        ASSERT_TRUE(waitFor([&] { return !h.noticeResults().empty(); }));
        EXPECT_EQ(h.noticeResults(), std::vector<Result>{RES_END});
        // The four fillers plus the frame: at the end of data it is sent even though the queue is
        // over its limit.
        ASSERT_EQ(h.next->getQueNum(), 5u);
        MsgData m;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(h.next->poll(m), RES_SUCCESS);
        }
        ASSERT_EQ(h.next->poll(m), RES_SUCCESS);
        ASSERT_EQ(msgKind(m.event), Image);
        auto* last = static_cast<FrameData*>(m.data);
        EXPECT_EQ(last->frame.images[IMG_DEPTH].info.number, static_cast<std::uint32_t>(dropped));
        EXPECT_EQ((last->frame.images[IMG_DEPTH].info.frm_err & FRM_ERR_DISCONTINUITY) != 0, dropped > 1);
        h.giveBack(last);
    }
}

// A reused record reaches the device cleared, unless the device says it writes every sample
// anyway: then clearing would be wasted work, and the samples come as the last frame left them.
TEST(CamThread, AReusedRecordIsClearedUnlessTheDeviceOverwritesItWhole) {
    for (const bool overwrites : {false, true}) {
        SCOPED_TRACE(overwrites ? "device writes every sample" : "device makes no promise");
        // Two records: while the test holds frame 1, the stage waits for frame 2 in the other one,
        // and frame 3 comes in the record of frame 1.
        CamHarness h(2);
        h.device().setWritesEverySample(overwrites);
        h.start();
        h.device().pushFrame(1);
        FrameData* first = h.nextFrame();
        ASSERT_NE(first, nullptr);
        auto& depth = first->frame.images[IMG_DEPTH].data;
        ASSERT_FALSE(depth.empty());
        std::fill(depth.begin(), depth.end(), 0xBEEF); // what a camera, filter or lens stage wrote
        // Given back once the stage waits in the next capture with the other record.
        ASSERT_TRUE(waitFor([&] { return h.device().captureWaiters() == 1; }));
        h.giveBack(first);
        h.device().pushFrame(2);
        FrameData* second = h.nextFrame();
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(waitFor([&] { return h.device().captureWaiters() == 1; }));
        h.giveBack(second);
        h.device().pushFrame(3);
        FrameData* third = h.nextFrame();
        ASSERT_EQ(third, first);
        EXPECT_EQ(third->frame.images[IMG_DEPTH].info.number, 3u);
        const auto& again = third->frame.images[IMG_DEPTH].data;
        EXPECT_EQ(std::count(again.begin(), again.end(), 0xBEEF), overwrites ? static_cast<long>(again.size()) : 0)
            << "frame 1's samples, cleared or left to the device";
        h.giveBack(third);
    }
}

TEST(CamThread, FramesAreNotDeliveredWhileDeliveryIsOff) {
    CamHarness h;
    h.device().scriptCaptures({RES_SUCCESS, RES_SUCCESS});
    // Wakes the thread directly, because start would switch delivery on.
    ASSERT_EQ(h.cam->wakeup(), RES_SUCCESS); // delivery stays off
    // Both conditions are needed: the script is used up and the stage is waiting again, so the two
    // frames have been dealt with and their records returned.
    ASSERT_TRUE(waitFor([&] { return h.device().scriptedLeft() == 0 && h.device().captureWaiters() == 1; }));
    EXPECT_EQ(h.next->getQueNum(), 0u);
    EXPECT_EQ(h.pool->getUsedNum(), 1u) << "only the record the stage waits to fill";
}

TEST(CamThread, ShutdownEndsABlockedCapture) {
    CamHarness h;
    h.start();
    // Makes sure the shutdown meets a capture that is really blocked, not one that has yet to
    // begin.
    ASSERT_TRUE(waitFor([&] { return h.device().captureWaiters() == 1; }));
    EXPECT_EQ(h.cam->shutdown(), RES_SUCCESS);
    // The record that was waiting to be filled must go back to the pool too.
    EXPECT_EQ(h.pool->getUsedNum(), 0u);
    // And it starts again.
    h.device().scriptCaptures({RES_SUCCESS});
    h.start();
    h.giveBack(h.nextFrame());
}

TEST(CamThreadRate, MeasurementCycleFromTheMode) {
    struct Case {
        std::uint16_t fps;
        unsigned int cycle;
    };
    // Rates are in hundredths of a frame per second, so 3000 is 30 frames per second. The expected
    // cycles are the rate divided by 200 without remainder, about half a second of frames, and at
    // least 1: 400 gives 2, while 150 and 199 would give 0 and are raised to 1.
    for (const Case& c : {Case{3000, 15}, Case{6000, 30}, Case{150, 1}, Case{199, 1}, Case{400, 2}}) {
        test::ScriptedDeviceInstaller installer;
        Result r = RES_FAILED;
        auto camera = std::make_shared<Camera>(CAMERA_USB, nullptr, r);
        ASSERT_EQ(camera->openDevice(0), RES_SUCCESS);
        installer.device()->setModeFps(c.fps);
        CamThread cam(camera, CAMERA_USB, std::make_shared<FrameBuffer>());
        EXPECT_EQ(cam.getFpsCalcCycle(), c.cycle) << c.fps;
    }
    test::ScriptedDeviceInstaller installer;
    Result r = RES_FAILED;
    // This camera has not been opened, so no mode can be read and the stage falls back to a cycle
    // of 15.
    auto closed = std::make_shared<Camera>(CAMERA_USB, nullptr, r);
    CamThread cam(closed, CAMERA_USB, std::make_shared<FrameBuffer>());
    LogCapture log;
    EXPECT_EQ(cam.getFpsCalcCycle(), 15u);
    EXPECT_NE(log.take().find("Failed to get Mode list : 6\n"), std::string::npos);
}

TEST(CamThreadRate, CalcFps) {
    // Cycle 15, frames 33333 us apart: 14 steps keep the old value, the 15th yields 3000.
    unsigned long accum = 0;
    unsigned int count = 0;
    unsigned short fps = FPS_UNKNOWN;
    timespec prev{100, 0};
    for (int i = 1; i <= 15; ++i) {
        timespec now = prev;
        now.tv_nsec += 33333000;
        // Carries whole seconds over, as a timespec must keep its nanoseconds below one second.
        if (now.tv_nsec >= 1000000000) {
            now.tv_nsec -= 1000000000;
            ++now.tv_sec;
        }
        CamThread::calcFps(prev, now, 15, accum, count, fps);
        // Fifteen steps of 33333 us make 499995 us, and 15 frames in that time are 30.0003 per
        // second, stored as 3000.
        EXPECT_EQ(fps, i < 15 ? FPS_UNKNOWN : 3000) << "step " << i;
        prev = now;
    }
    // A finished cycle clears the count and the time, so the next measurement starts from nothing.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(accum, 0u);

    struct Case {
        const char* name;
        timespec prev;
        timespec now;
        // In microseconds: from 10.9 s to 11.1 s is 200000. A clock that went back adds 0, since a
        // negative difference would wrap in an unsigned sum.
        unsigned long accum; // after one step with a long cycle
    };
    const Case cases[] = {
        {"same second", {10, 100000000}, {10, 400000000}, 300000},
        {"across a second", {10, 900000000}, {11, 100000000}, 200000},
        {"two seconds", {10, 0}, {12, 500000000}, 2500000},
        {"clock went back in the second", {10, 500000000}, {10, 200000000}, 0},
        {"clock went back a second", {11, 0}, {10, 0}, 0},
        {"clock went back across seconds", {11, 900000000}, {10, 100000000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long a = 0;
        unsigned int n = 0;
        unsigned short f = 1234;
        CamThread::calcFps(c.prev, c.now, 100, a, n, f);
        EXPECT_EQ(a, c.accum);
        // The frame is counted even when its time was taken as 0.
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(f, 1234) << "no value before the cycle completes";
    }

    // Cycle 1: every frame carries its own rate; a cycle whose time sums to nothing keeps the value.
    unsigned long a = 0;
    unsigned int n = 0;
    unsigned short f = 77;
    // One frame in 10000 us is 100 frames per second, stored as 10000.
    CamThread::calcFps({5, 0}, {5, 10000000}, 1, a, n, f);
    EXPECT_EQ(f, 10000);
    // No time has passed, so a rate would need a division by zero. The earlier value stays
    // instead.
    CamThread::calcFps({5, 0}, {5, 0}, 1, a, n, f);
    EXPECT_EQ(f, 10000);
}

} // namespace
} // namespace vsk
