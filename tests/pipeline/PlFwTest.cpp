// The pipeline controller: pool sizing, wiring, wake-up and shut-down, the configuration
// exchange, user events, and the application's side in queue and callback mode.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "record/RecFormat.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/ScriptedDevice.h"
#include "support/Stages.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::StagePeek;
using test::TestStage;
using test::waitFor;

// A pipeline over the scripted device with stages added by the test.
class Pipeline {
public:
    // The constructor's body runs once the members exist, so the installer is in place when the
    // camera is chosen. The result starts as a failure, which means a constructor that forgot to
    // write it would be noticed here.
    Pipeline() {
        Result r = RES_FAILED;
        fw = std::make_unique<PlFw>(CAMERA_USB, nullptr, r);
        EXPECT_EQ(r, RES_SUCCESS);
    }
    // Adds a test stage and keeps two owners of it: the pipeline gets one shared pointer, the test
    // another. addPlProc empties the pointer it is given, so a second one, proc, is handed over
    // and the returned pointer stays usable for setting results and reading counts. Call it before
    // wakeupPl, which closes the list of stages.
    std::shared_ptr<TestStage> add(unsigned char maxQueuing = 3, std::size_t userBuf = 0) {
        auto stage = std::make_shared<TestStage>(maxQueuing);
        std::shared_ptr<EvtThread> proc = stage;
        unsigned short id = 0;
        EXPECT_EQ(fw->addPlProc(proc, userBuf, id), RES_SUCCESS);
        EXPECT_EQ(proc, nullptr) << "the pipeline takes the pointer over";
        stages.push_back(stage);
        return stage;
    }
    PlFw::PipeLine& impl() {
        return PlFwAccess::impl(*fw);
    }
    // Index 0 is the camera stage, so the stages a test adds start at 1, in the order they were
    // added. The index is the same as the id that addPlProc hands out.
    EvtThread& stage(std::size_t k) {
        return *impl().threads()[k].proc;
    }
    test::ScriptedDevice& device() {
        return *installer.device();
    }
    // Records move between free and used while frames travel, but their sum stays the size of the
    // pool, so this may be read while capture runs.
    std::size_t poolSize() {
        return impl().frameBuffer()->getFreeNum() + impl().frameBuffer()->getUsedNum();
    }

    // The order of these members matters: the installer is built before the pipeline and destroyed
    // after it, so the scripted device's support outlasts the pipeline that uses it.
    test::ScriptedDeviceInstaller installer;
    std::unique_ptr<PlFw> fw;
    std::vector<std::shared_ptr<TestStage>> stages;
};

// The numbers show what a stage costs. The camera alone needs 6 records in queue mode and three
// stages with an allowance of 8 need 33, so the three add 27, which is 9 each: the allowance plus
// one. Callback mode needs 4 fewer (29), as no queue of frames leads to the application.
TEST(PlFw, PoolSizeFollowsTheStages) {
    for (const bool cbMode : {false, true}) {
        Pipeline p;
        p.add(8);
        p.add(8);
        p.add(8);
        ASSERT_EQ(p.fw->wakeupPl(0, cbMode, [](unsigned short, Result) {}), RES_SUCCESS);
        EXPECT_EQ(p.poolSize(), cbMode ? 29u : 33u);
        EXPECT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
    }
    Pipeline only;
    ASSERT_EQ(only.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    EXPECT_EQ(only.poolSize(), 6u);
}

// The allowances 5, 8 and 2 differ from each other so that a limit wired to the wrong neighbour
// shows up. A stage knows the limit of the one after it, because the sender has to decide whether
// the next queue still has room.
TEST(PlFw, QueueTopology) {
    Pipeline p;
    p.add(5);
    p.add(8);
    p.add(2);
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    EvtThread& cam = p.stage(0);
    EXPECT_EQ(StagePeek::recv(cam), nullptr);
    EXPECT_EQ(StagePeek::ack(cam), nullptr);
    EXPECT_FALSE(StagePeek::last(cam));
    EXPECT_EQ(StagePeek::maxNext(cam), 5) << "stage 1's allowance";
    // One acknowledge queue is shared by the added stages; the loop compares each of them with the
    // one taken from stage 1. The camera stage has neither this queue nor a receive queue, since
    // no stage feeds it.
    const auto ack = StagePeek::ack(p.stage(1));
    ASSERT_NE(ack, nullptr);
    for (std::size_t k = 1; k < 4; ++k) {
        SCOPED_TRACE(k);
        EvtThread& s = p.stage(k);
        EXPECT_EQ(StagePeek::id(s), k);
        ASSERT_NE(StagePeek::recv(s), nullptr);
        EXPECT_EQ(StagePeek::recv(s), StagePeek::next(p.stage(k - 1))) << "fed by the stage before";
        EXPECT_EQ(StagePeek::ack(s), ack);
        EXPECT_EQ(StagePeek::last(s), k == 3);
    }
    EXPECT_EQ(StagePeek::maxNext(p.stage(1)), 8);
    EXPECT_EQ(StagePeek::maxNext(p.stage(2)), 2);
    // No stage follows stage 3, so its limit is that of the application's queue, which is 3. The
    // camera of the single-stage pipeline below gets the same 3, being last itself.
    EXPECT_EQ(StagePeek::maxNext(p.stage(3)), 3);
    EXPECT_NE(StagePeek::next(p.stage(3)), nullptr) << "the application's queue";
    EXPECT_NE(StagePeek::next(p.stage(3)), ack);
    ASSERT_EQ(p.fw->shutdownPl(), RES_SUCCESS);

    // Callback mode: the last stage has nowhere to send frames; one stage only: the camera is last.
    Pipeline cb;
    cb.add();
    ASSERT_EQ(cb.fw->wakeupPl(0, true, [](unsigned short, Result) {}), RES_SUCCESS);
    EXPECT_EQ(StagePeek::next(cb.stage(1)), nullptr);
    Pipeline single;
    ASSERT_EQ(single.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    EXPECT_TRUE(StagePeek::last(single.stage(0)));
    EXPECT_NE(StagePeek::next(single.stage(0)), nullptr);
    EXPECT_EQ(StagePeek::maxNext(single.stage(0)), 3);
}

// With no added stage the camera's frames go directly into the application's queue. The id starts
// at 99 so that the 0 expected afterwards must have been written by getEvent, and the frame
// numbers 1 and 2 prove the order of delivery.
TEST(PlFw, CameraOnlyPipelineDeliversStraightToTheApplication) {
    Pipeline p;
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().scriptCaptures({RES_SUCCESS, RES_SUCCESS});
    for (std::uint32_t n = 1; n <= 2; ++n) {
        unsigned short id = 99;
        FrameData* f = nullptr;
        ASSERT_EQ(p.fw->getEvent(id, &f, true), RES_SUCCESS);
        EXPECT_EQ(id, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, n);
        ASSERT_EQ(p.fw->releaseBuf(&f), RES_SUCCESS);
        EXPECT_EQ(f, nullptr);
    }
    ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
    // While capture runs, the camera stage holds a record it waits to fill, so a count of 0 shows
    // that the stop took that one back as well as the two the application returned.
    EXPECT_EQ(p.impl().frameBuffer()->getUsedNum(), 0u);
}

// Ids are given out from 1 because 0 belongs to the camera stage. Stages can be added until the
// pipeline is woken; after that the pool has been sized and the queues wired, and a new stage is
// refused.
TEST(PlFw, AddingStages) {
    Pipeline p;
    std::shared_ptr<EvtThread> none;
    unsigned short id = 0;
    {
        LogCapture log;
        EXPECT_EQ(p.fw->addPlProc(none, 0, id), RES_INVALID_ARG);
        EXPECT_NE(log.take().find("proc is nullptr\n"), std::string::npos);
    }
    std::shared_ptr<EvtThread> a = std::make_shared<TestStage>();
    ASSERT_EQ(p.fw->addPlProc(a, 0, id), RES_SUCCESS);
    EXPECT_EQ(id, 1);
    std::shared_ptr<EvtThread> b = std::make_shared<TestStage>();
    ASSERT_EQ(p.fw->addPlProc(b, 16, id), RES_SUCCESS);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    // The user buffer of stage 2 rides on every record.
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().scriptCaptures({RES_SUCCESS});
    FrameData* f = nullptr;
    ASSERT_EQ(p.fw->getEvent(id, &f, true), RES_SUCCESS);
    // User buffers are kept by stage id. Stage 2 asked for 16 bytes and finds them under key 2;
    // stage 1 asked for 0 and gets no entry at all, so code that looks one up has to allow for a
    // missing key.
    EXPECT_EQ(f->userBufs.at(2).size(), 16u);
    EXPECT_EQ(f->userBufs.count(1), 0u);
    ASSERT_EQ(p.fw->releaseBuf(&f), RES_SUCCESS);

    std::shared_ptr<EvtThread> late = std::make_shared<TestStage>();
    LogCapture log;
    EXPECT_EQ(p.fw->addPlProc(late, 0, id), RES_INVALID_STATE);
    EXPECT_NE(log.take().find("Pipeline is already wakeup\n"), std::string::npos);
    EXPECT_NE(late, nullptr) << "a refused stage stays with the caller";
}

TEST(PlFw, UserEvents) {
    Pipeline p;
    auto first = p.add();
    auto second = p.add();
    // The second stage answers with an unusual code, so the value that comes back from notifyEvent
    // below can have come from that stage and not from the controller's own checks.
    second->eventResult = RES_OUT_OF_RANGE;
    {
        LogCapture log;
        EXPECT_EQ(p.fw->notifyEvent(1, 0, nullptr), RES_INVALID_STATE) << "not woken";
        ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
        // With two added stages the valid targets are 1 and 2. Id 0 is the camera stage, which
        // takes no user events, and 3 is just past the end; both are refused before a stage sees
        // anything, as the event lists at the end confirm.
        EXPECT_EQ(p.fw->notifyEvent(0, 0, nullptr), RES_INVALID_PARAM);
        EXPECT_EQ(p.fw->notifyEvent(3, 0, nullptr), RES_INVALID_PARAM);
    }
    EXPECT_EQ(p.fw->notifyEvent(1, 7, nullptr), RES_SUCCESS);
    {
        LogCapture log;
        EXPECT_EQ(p.fw->notifyEvent(2, 9, nullptr), RES_OUT_OF_RANGE);
    }
    EXPECT_EQ(first->events(), std::vector<unsigned>{7});
    EXPECT_EQ(second->events(), std::vector<unsigned>{9});
}

// A wake-up is all or nothing: when one stage refuses, its code is returned, the device is closed
// again and the pipeline counts as not woken. That is what allows the same object to be woken a
// second time below.
TEST(PlFw, FailingStageWakeupIsRolledBack) {
    Pipeline p;
    auto good = p.add();
    auto bad = p.add();
    bad->beforeResult = RES_NOT_FOUND;
    {
        LogCapture log;
        EXPECT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_NOT_FOUND);
        EXPECT_NE(log.take().find("Failed to wakeup\n"), std::string::npos);
    }
    EXPECT_TRUE(p.installer.journal().called("closeDevice"));
    unsigned short id = 0;
    FrameData* f = nullptr;
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_INVALID_STATE) << "not woken";
    // Mended, it wakes; the shut-down notice of the failed attempt does not leak into this run.
    bad->beforeResult = RES_SUCCESS;
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    // Polling must find an empty queue. A notice left from the undone attempt would be returned
    // here instead, and an application would take it for the end of the new run.
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_NOT_FOUND);
}

TEST(PlFw, ConfigurationReachesEveryStageAndTheFirstFailureComesBack) {
    Pipeline p;
    auto a = p.add();
    auto b = p.add();
    auto c = p.add();
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    EXPECT_EQ(a->props(), 1) << "given directly at wake-up";
    EXPECT_EQ(a->lastProp().mode.description, "VGA 30fps");
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    for (auto& s : {a, b, c}) {
        // The counts add up over the test: one property message at wake-up and one at the start of
        // capture make 2, while the image formats are sent at the start alone and so stand at 1.
        EXPECT_EQ(s->props(), 2);
        EXPECT_EQ(s->formats(), 1);
    }
    ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
    for (auto& s : {a, b, c}) {
        EXPECT_EQ(s->resets(), 1);
    }
    // The failing stage sits in the middle on purpose: the stage behind it must still get the
    // message, and its success must not replace the failure already carried along. The stage at
    // the end then counts 3: wake-up, first start, failed start.
    b->propResult = RES_INVALID_PARAM;
    LogCapture log;
    EXPECT_EQ(p.fw->startCapture(), RES_INVALID_PARAM);
    // The number in the message is the numeric value of the result that startCapture returned.
    EXPECT_NE(log.take().find("Failed to notify property : 5\n"), std::string::npos);
    EXPECT_EQ(c->props(), 3) << "the failure travelled on to the end";
}

TEST(PlFw, PlaybackWokenWithoutARecording) {
    PlayBack::ConfigParam param;
    Result r = RES_FAILED;
    PlFw fw(CAMERA_PLAYBACK, &param, r);
    ASSERT_EQ(r, RES_SUCCESS);
    auto stage = std::make_shared<TestStage>();
    std::shared_ptr<EvtThread> proc = stage;
    unsigned short id = 0;
    ASSERT_EQ(fw.addPlProc(proc, 0, id), RES_SUCCESS);
    ASSERT_EQ(fw.wakeupPl(0, false, nullptr), RES_SUCCESS);
    const CameraProperty d = stage->lastProp();
    EXPECT_EQ(d.mode.id, 0);
    EXPECT_EQ(d.mode.range.min, 0);
    EXPECT_EQ(d.mode.range.max, 65535);
    EXPECT_EQ(d.mode.thin_w, 1);
    EXPECT_EQ(d.lens.sens_w, 1);
    EXPECT_EQ(d.lens.sens_h, 1);
    EXPECT_EQ(d.lens.focal_len, 1u);
    EXPECT_EQ(d.lens.thin_h, 1);
    EXPECT_EQ(d.fov.horz, 0);
    {
        LogCapture log;
        EXPECT_EQ(fw.startCapture(), RES_NO_DATA);
        EXPECT_NE(log.take().find("Failed to notify property : 9\n"), std::string::npos);
    }
    // Choosing a recording gives the stages its properties at once, and capture starts.
    test::TempDir tmp;
    std::filesystem::path target = test::writeRecording(tmp.path(), test::formatsFor(OUT_DEPTH, 24, 5), 3, 3);
    // This call runs a property exchange of its own: the mode id goes from 0 to 7 without another
    // wake-up, so a stage must be ready for new properties while the pipeline is awake and not
    // capturing.
    ASSERT_EQ(fw.setCamProperty(CMD_PLAY_TARGET, &target), RES_SUCCESS);
    EXPECT_EQ(stage->lastProp().mode.id, 7);
    ASSERT_EQ(fw.startCapture(), RES_SUCCESS);
    FrameData* f = nullptr;
    ASSERT_EQ(fw.getEvent(id, &f, true), RES_SUCCESS);
    EXPECT_EQ(f->playTime.total, 3u);
    // The play position counts from 1, so the first of three frames reads 1 of 3.
    EXPECT_EQ(f->playTime.current, 1u);
    ASSERT_EQ(fw.releaseBuf(&f), RES_SUCCESS);
}

// An image file gone when playback reaches it (removed, or its medium went away after loading) is
// a failure the application is told of, after a few tries, not a frame that never comes.
TEST(PlFw, AnImageFileGoneDuringPlaybackIsReported) {
    test::TempDir tmp;
    const auto dir = test::writeRecording(tmp.path(), test::formatsFor(OUT_DEPTH, 24, 5), 6, 2); // 3 files
    PlayBack::ConfigParam param{dir};
    Result r = RES_FAILED;
    PlFw fw(CAMERA_PLAYBACK, &param, r);
    ASSERT_EQ(r, RES_SUCCESS);
    ASSERT_EQ(fw.wakeupPl(0, false, nullptr), RES_SUCCESS);
    // The file goes after the wake-up, when the recording has already been loaded, so the loss is
    // first noticed while frames are being read. Six frames at two to a file make files 0, 1 and
    // 2; without file 1, playback gets as far as frame 2.
    ASSERT_TRUE(std::filesystem::remove(dir / "RecImage_00000001.raw"));
    LogCapture log;
    ASSERT_EQ(fw.startCapture(), RES_SUCCESS);
    int frames = 0;
    Result notice = RES_SUCCESS;
    ASSERT_TRUE(test::waitFor([&] {
        unsigned short id = 0;
        FrameData* f = nullptr;
        // Polling, not waiting, lets waitFor's deadline end the test if the notice never comes; a
        // blocking call would hang there.
        const Result got = fw.getEvent(id, &f, false);
        if (got == RES_SUCCESS) {
            ++frames;
            fw.releaseBuf(&f);
        } else if (got != RES_NOT_FOUND) {
            notice = got;
        }
        return notice != RES_SUCCESS;
    })) << "no notice came";
    EXPECT_EQ(frames, 2) << "the frames of the first file";
    // The application must be able to tell a broken recording from one that was played through, so
    // the failure may not arrive as the normal end.
    EXPECT_NE(notice, RES_END);
    const std::string text = log.take();
    std::size_t tries = 0;
    // Counts the attempts by the log lines they leave, moving one character past each hit so that
    // the same line is not found twice. The check below sets an upper limit, not an exact number
    // of tries.
    for (std::size_t at = text.find("failed open image"); at != std::string::npos;
         at = text.find("failed open image", at + 1)) {
        ++tries;
    }
    EXPECT_LE(tries, 10u) << "the stage kept trying";
    EXPECT_EQ(fw.stopCapture(), RES_SUCCESS);
}

// The end of a recording reaches the application behind the frames still on their way through
// the stages: none is overtaken by it (and dropped by the stop that answers it).
TEST(PlFw, TheEndOfARecordingComesAfterItsLastFrames) {
    test::TempDir tmp;
    const auto dir = test::writeRecording(tmp.path(), test::formatsFor(OUT_DEPTH, 24, 5), 3, 3);
    PlayBack::ConfigParam param{dir};
    Result r = RES_FAILED;
    PlFw fw(CAMERA_PLAYBACK, &param, r);
    ASSERT_EQ(r, RES_SUCCESS);
    // An allowance of 20 is far above the three frames played, so none is dropped while the last
    // stage stands still and the frames pile up in front of it.
    auto first = std::make_shared<TestStage>(20, "first");
    auto last = std::make_shared<TestStage>(20, "last");
    // The loop variable is a copy because addPlProc empties what it is given; the pointers first
    // and last stay valid for the rest of the test.
    for (std::shared_ptr<EvtThread> stage : {std::shared_ptr<EvtThread>(first), std::shared_ptr<EvtThread>(last)}) {
        unsigned short added = 0;
        ASSERT_EQ(fw.addPlProc(stage, 0, added), RES_SUCCESS);
    }
    ASSERT_EQ(fw.wakeupPl(0, false, nullptr), RES_SUCCESS);
    // Holding must begin before capture starts, or a frame could slip through to the application
    // and spoil the check that nothing has arrived yet.
    last->holdImages(true);
    ASSERT_EQ(fw.startCapture(), RES_SUCCESS);
    // The camera stage has read the whole recording and told its end; frames wait in the stages.
    ASSERT_TRUE(test::waitFor([&] {
        // Both conditions are needed. The count of 3 says that the frames have passed the first
        // stage and now wait at the last; the stopped play state says that the camera stage has
        // reached the end. Only then is an empty application queue proof that the end notice waits
        // its turn.
        PlayStatus s{};
        return first->imageCount() == 3 && fw.getCamProperty(CMD_PLAY_STATUS, &s) == RES_SUCCESS &&
               s.state == PlayBack::PLAY_STOP;
    }));
    unsigned short id = 0;
    FrameData* f = nullptr;
    EXPECT_EQ(fw.getEvent(id, &f, false), RES_NOT_FOUND) << "a notice came before the frames";
    last->holdImages(false);
    std::vector<std::uint32_t> numbers;
    Result notice = RES_SUCCESS;
    ASSERT_TRUE(test::waitFor([&] {
        const Result got = fw.getEvent(id, &f, false);
        if (got == RES_SUCCESS) {
            numbers.push_back(f->frame.images[IMG_DEPTH].info.number);
            fw.releaseBuf(&f);
        } else if (got != RES_NOT_FOUND) {
            notice = got;
        }
        return notice != RES_SUCCESS;
    }));
    EXPECT_EQ(notice, RES_END);
    EXPECT_EQ(id, 0);
    // Every frame came, before the end. (Three frames: no more than the application's queue
    // holds, so that the last stage drops none for an application that is behind.)
    EXPECT_EQ(numbers, first->images()) << "a frame came after the end, or was lost";
    EXPECT_EQ(fw.stopCapture(), RES_SUCCESS);
}

TEST(PlFw, ApplicationSideBadInput) {
    Pipeline p;
    unsigned short id = 0;
    FrameData* f = nullptr;
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_INVALID_STATE);
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    LogCapture log;
    EXPECT_EQ(p.fw->getEvent(id, nullptr, false), RES_INVALID_ARG);
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_NOT_FOUND);
    EXPECT_EQ(p.fw->releaseBuf(nullptr), RES_INVALID_ARG);
    // The failed calls above left the frame pointer null, so this passes the address of a null
    // pointer, a different case from passing no address. The third case, below, is a record that
    // did not come from this pool.
    EXPECT_EQ(p.fw->releaseBuf(&f), RES_INVALID_ARG);
    FrameData stranger;
    FrameData* foreign = &stranger;
    EXPECT_EQ(p.fw->releaseBuf(&foreign), RES_INVALID_ARG);
    log.take();

    Pipeline cb;
    ASSERT_EQ(cb.fw->wakeupPl(0, true, [](unsigned short, Result) {}), RES_SUCCESS);
    // In callback mode notices go to the function given at wake-up, so there is nothing for
    // getEvent to take, and it is refused even though the pipeline is awake.
    EXPECT_EQ(cb.fw->getEvent(id, &f, false), RES_INVALID_STATE);
}

TEST(PlFw, ShutdownWakesABlockedGetEvent) {
    Pipeline p;
    p.add();
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    // The waiting thread publishes its id here so that the test can see it blocked before shutting
    // down. Without that step the shut-down might come first, and getEvent would return an invalid
    // state instead of being woken.
    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
        tid = test::currentTid();
        unsigned short id = 77;
        FrameData* f = nullptr;
        const Result r = p.fw->getEvent(id, &f, true);
        return std::make_pair(id, r);
    });
    ASSERT_TRUE(waitFor([&] { return tid != 0 && test::threadBlocked(tid); })) << "the application waits";
    ASSERT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
    ASSERT_EQ(waiter.wait_for(test::kDeadline), std::future_status::ready);
    const auto [id, r] = waiter.get();
    EXPECT_EQ(id, 0);
    EXPECT_EQ(r, RES_CANCELED);
}

// A wait with a limit: nothing within it is "not found" (never early), a frame or notice that
// comes is taken, and a shut-down wakes it as it wakes an unlimited wait.
TEST(PlFw, ATimedGetEventGivesUpAtItsLimitAndTakesWhatComes) {
    using namespace std::chrono_literals;
    Pipeline p;
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    unsigned short id = 77;
    FrameData* f = nullptr;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(p.fw->getEvent(id, &f, 30ms), RES_NOT_FOUND);
    // Only the lower limit is checked. How much later than 30 ms the call returns depends on the
    // load of the machine, so an upper limit would fail now and then.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 30ms);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(p.fw->getEvent(id, &f, 0ms), RES_NOT_FOUND);
    EXPECT_EQ(p.fw->getEvent(id, &f, -5ms), RES_NOT_FOUND) << "a limit already past polls";

    p.device().scriptCaptures({RES_SUCCESS});
    // A script handed to the device after two expired waits must still be delivered: giving up
    // leaves nothing behind that would swallow the next frame. The long limit is a safeguard, and
    // the call returns as soon as the frame is there.
    ASSERT_EQ(p.fw->getEvent(id, &f, std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline)),
              RES_SUCCESS);
    EXPECT_EQ(id, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(p.fw->releaseBuf(&f), RES_SUCCESS);

    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
        tid = test::currentTid();
        unsigned short got = 77;
        FrameData* frame = nullptr;
        Result r = RES_NOT_FOUND;
        // A limit that runs out before the shut-down arrives is simply waited out again, so the
        // result that leaves the loop is the first one other than "not found", which has to be the
        // cancel from stage 0.
        while (r == RES_NOT_FOUND) {
            r = p.fw->getEvent(got, &frame, 10s);
        }
        return std::make_pair(got, r);
    });
    ASSERT_TRUE(waitFor([&] { return tid != 0 && test::threadBlocked(tid); })) << "the application waits";
    ASSERT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
    ASSERT_EQ(waiter.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::make_pair(static_cast<unsigned short>(0), RES_CANCELED));
}

TEST(PlFw, FramesArrivingAfterStopAreNeverDelivered) {
    Pipeline p;
    auto stage = p.add();
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    stage->holdImages(true);
    p.device().scriptCaptures({RES_SUCCESS});
    ASSERT_TRUE(waitFor([&] { return stage->heldNow() == 1; }));

    // The application waits for events on its own thread.
    auto app = std::async(std::launch::async, [&] {
        int frames = 0;
        for (;;) {
            unsigned short id = 0;
            FrameData* f = nullptr;
            const Result r = p.fw->getEvent(id, &f, true);
            if (r == RES_SUCCESS) {
                ++frames;
                p.fw->releaseBuf(&f);
            } else if ((id == 0 && r == RES_CANCELED) || r == RES_INVALID_STATE) {
                return frames;
            }
        }
    });
    // Stop while the frame is inside the stage: the stop waits for the stage's echo of Reset,
    // which is queued behind the frame.
    auto stop = std::async(std::launch::async, [&] { return p.fw->stopCapture(); });
    // The device's stop in the journal shows that stopCapture is under way. Letting the frame go
    // only now makes sure that it leaves the stage after the stop began, which is the case under
    // test.
    ASSERT_TRUE(waitFor([&] { return p.installer.journal().called("stopCapture"); }));
    stage->holdImages(false);
    ASSERT_EQ(stop.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(stop.get(), RES_SUCCESS);
    EXPECT_EQ(p.impl().frameBuffer()->getUsedNum(), 0u);
    ASSERT_EQ(p.fw->shutdownPl(), RES_SUCCESS);
    ASSERT_EQ(app.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(app.get(), 0) << "the frame came after the stop and was discarded";
}

TEST(PlFw, NoticesSurviveStopCapture) {
    Pipeline p;
    auto stage = p.add();
    // A stage that fails on a frame causes two things: a notice with its id and code, and the
    // frame itself, which still travels on. The stop discards the frame but must leave the notice
    // for the application to read.
    stage->imageResult = RES_NO_DATA;
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().scriptCaptures({RES_SUCCESS});
    ASSERT_TRUE(waitFor([&] { return stage->imageCount() == 1; }));
    // The stop's Reset passes the stage after the frame, so the notice is posted by then.
    ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
    unsigned short id = 0;
    FrameData* f = nullptr;
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_NO_DATA);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(f, nullptr) << "a notice leaves the frame pointer alone";
    EXPECT_EQ(p.fw->getEvent(id, &f, false), RES_NOT_FOUND) << "the frame itself was discarded";
}

TEST(PlFw, CallbackModeReportsOnTheStageThreads) {
    Pipeline p;
    auto stage = p.add();
    stage->imageResult = RES_FAILED;
    // The callback runs on the threads of the stages while the test thread reads the list, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<std::pair<unsigned short, Result>> seen;
    ASSERT_EQ(p.fw->wakeupPl(0, true,
                             [&](unsigned short id, Result r) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 seen.push_back({id, r});
                             }),
              RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().scriptCaptures({RES_SUCCESS, RES_END});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() >= 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // The failure comes from stage 1 and the end from the camera stage. They are looked up without
    // regard to their order, so the test does not depend on which was reported first.
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair<unsigned short, Result>(1, RES_FAILED)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair<unsigned short, Result>(0, RES_END)), seen.end());
}

TEST(PlFw, ASecondStartWhileCapturingIsRefused) {
    Pipeline p;
    auto stage = p.add();
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    p.device().scriptCaptures({RES_SUCCESS});
    unsigned short id = 0;
    FrameData* held = nullptr;
    ASSERT_EQ(p.fw->getEvent(id, &held, true), RES_SUCCESS);
    // The size is noted because a start that went through would prepare the records for the image
    // formats again, including the one the application is still reading.
    const std::size_t samples = held->frame.images[IMG_DEPTH].data.size();
    {
        LogCapture log;
        EXPECT_EQ(p.fw->startCapture(), RES_INVALID_STATE);
        EXPECT_NE(log.take().find("Capture is already started\n"), std::string::npos);
    }
    EXPECT_EQ(stage->props(), 2) << "no second configuration exchange";
    EXPECT_EQ(held->frame.images[IMG_DEPTH].data.size(), samples) << "the held frame was left alone";
    EXPECT_EQ(p.fw->releaseBuf(&held), RES_SUCCESS);
    ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
    EXPECT_EQ(p.fw->startCapture(), RES_SUCCESS) << "stopped, it starts again";
}

// A stage that is still busy with a property change when the exchange gives up reads the
// controller's copy later (it is still alive), and its late echo is not taken as the answer of the
// next exchange, which carries a failure this time.
TEST(PlFw, ALateEchoIsNotTheAnswerOfTheNextExchange) {
    Pipeline p;
    auto a = p.add();
    auto b = p.add();
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    // A short limit makes the exchange give up quickly while the stage holds the message. It is
    // raised again before the next exchange, which must be ended by its answer and not by the
    // clock.
    p.impl().setAckWaitMs(20);
    a->holdConfig(true);
    {
        LogCapture log;
        EXPECT_EQ(p.fw->startCapture(), RES_TIMEOUT);
        EXPECT_NE(log.take().find("Failed to notify property : 8\n"), std::string::npos);
    }
    ASSERT_EQ(a->configHeldNow(), 1) << "the stage holds the property message";
    EXPECT_EQ(p.impl().pendingExchanges(), 1u) << "its payload is kept for it";
    a->holdConfig(false);
    // The first property message came at wake-up, so a count of 2 means that the delayed one has
    // passed through the first stage and arrived here.
    ASSERT_TRUE(waitFor([&] { return b->props() == 2; })) << "the late message reached the end";
    EXPECT_EQ(b->lastProp().mode.description, "VGA 30fps") << "and was read intact on the way";

    // The late echo carries success and the new exchange will carry a failure. Were the old echo
    // taken for the new answer, startCapture would report success, so the two cannot be confused
    // unnoticed.
    b->propResult = RES_INVALID_PARAM;
    p.impl().setAckWaitMs(5000);
    {
        LogCapture log;
        EXPECT_EQ(p.fw->startCapture(), RES_INVALID_PARAM) << "the answer is this exchange's echo";
    }
    EXPECT_EQ(b->props(), 3);
    EXPECT_EQ(p.impl().pendingExchanges(), 0u) << "the late echo released the kept payload";
    b->propResult = RES_SUCCESS;
    // Neither the timeout nor the refused property left the pipeline marked as capturing;
    // otherwise this start would be turned down as a second one.
    EXPECT_EQ(p.fw->startCapture(), RES_SUCCESS);
}

// A user event still queued behind a busy stage when its exchange gives up is taken back: the
// stage never sees the caller's argument, which is gone by then.
TEST(PlFw, AUserEventThatTimesOutIsTakenBack) {
    Pipeline p;
    auto stage = p.add();
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
    // The frame keeps the stage busy, so event 7 stays in the queue behind it. This is the
    // opposite of the next test, where the stage has already taken the event and it can no longer
    // be withdrawn.
    stage->holdImages(true);
    p.device().scriptCaptures({RES_SUCCESS});
    ASSERT_TRUE(waitFor([&] { return stage->heldNow() == 1; }));
    p.impl().setAckWaitMs(20);
    {
        // The argument lives in this block alone. It is gone before the stage is let go, so a
        // stage that still received event 7 would be handed a pointer to a dead variable.
        int argument = 7;
        LogCapture log;
        EXPECT_EQ(p.fw->notifyEvent(1, 7, &argument), RES_TIMEOUT);
    }
    stage->holdImages(false);
    p.impl().setAckWaitMs(5000);
    int argument = 8;
    EXPECT_EQ(p.fw->notifyEvent(1, 8, &argument), RES_SUCCESS);
    EXPECT_EQ(stage->events(), std::vector<unsigned>{8}) << "event 7 never reached the stage";
}

// Once the stage has the caller's argument in hand, the exchange waits for it to finish, however
// long that takes, and reports the stage's answer.
TEST(PlFw, AUserEventInTheStagesHandsIsWaitedFor) {
    Pipeline p;
    auto stage = p.add();
    stage->eventResult = RES_OUT_OF_RANGE;
    ASSERT_EQ(p.fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    p.impl().setAckWaitMs(20);
    stage->holdConfig(true);
    test::LiveLog log;
    int argument = 5;
    auto call = std::async(std::launch::async, [&] { return p.fw->notifyEvent(1, 5, &argument); });
    // This log line marks the moment when the 20 ms have passed and the exchange has gone over to
    // waiting without a limit. Checking earlier would only show that the limit had not run out
    // yet.
    ASSERT_TRUE(waitFor([&] { return log.contains("is in the hands of a stage"); }));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    stage->holdConfig(false);
    ASSERT_EQ(call.wait_for(test::kDeadline), std::future_status::ready);
    EXPECT_EQ(call.get(), RES_OUT_OF_RANGE);
}

// An unknown camera type is reported through the result argument, not by an exception, so the
// object exists without a camera behind it. The calls tried here must answer with an invalid
// state, even the shut-down, and the object must still be destroyed in good order.
TEST(PlFw, EmptyPipelineObject) {
    Result r = RES_SUCCESS;
    PlFw fw(static_cast<CameraType>(5), nullptr, r);
    EXPECT_EQ(r, RES_OUT_OF_RANGE);
    std::vector<ConnDevice> list;
    unsigned short id = 0;
    FrameData* f = nullptr;
    EXPECT_EQ(fw.getCamDeviceList(list), RES_INVALID_STATE);
    EXPECT_EQ(fw.wakeupPl(0, false, nullptr), RES_INVALID_STATE);
    EXPECT_EQ(fw.startCapture(), RES_INVALID_STATE);
    EXPECT_EQ(fw.getEvent(id, &f, false), RES_INVALID_STATE);
    EXPECT_EQ(fw.shutdownPl(), RES_INVALID_STATE);
}

} // namespace
} // namespace vsk
