// The display stage in a real pipeline: a recording of the synthetic scene played through the
// lens stage into the display stage, as the viewer runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "display/ColorTable.h"
#include "display/DrawDepth.h"
#include "display/DrawGray.h"
#include "display/DrawPcd.h"
#include "display/DrawRaw.h"
#include "display/DrawThread.h"
#include "display/GrayTable.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/PlFw.h"
#include "qvtof/Record.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/Stages.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::TempDir;

// A recording of the synthetic scene at 160 x 120, by default at 120 frames per second.
std::filesystem::path sceneRecording(const std::filesystem::path& target, std::uint32_t frames,
                                     std::uint16_t fps = 12000) {
    return test::writeSceneRecording(target, frames, 160, 120, fps);
}

// A stage as the viewer builds it that also tells which frames reached its recvImage, in order
// (the display stage: the pictures drawn; the stages in front of it: the frames that passed).
// It keeps a copy of the last such frame: the frame the display stage drew last need not be the
// last one the application received (a frame is dropped on its way to a late application after
// it was drawn).
template <typename Stage> class Counting : public Stage {
public:
    using Stage::Stage;
    Result recvImage(FrameData& frame) override {
        const Result r = Stage::recvImage(frame);
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(frame.frame.images[IMG_DEPTH].info.number);
        last_ = frame.frame;
        return r;
    }
    bool enableFrameDrop() override {
        return drops_ && Stage::enableFrameDrop();
    }
    // Before the stage wakes up: it then passes on every frame it receives.
    void keepEveryFrame() {
        drops_ = false;
    }
    std::vector<std::uint32_t> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    Frame last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_; // guards seen_ and last_
    std::vector<std::uint32_t> seen_;
    Frame last_;
    bool drops_ = true;
};

// The viewer's display objects and a playback pipeline: camera stage, lens stage, display stage.
struct Display {
    std::shared_ptr<ColorTable> colors = std::make_shared<ColorTable>();
    std::shared_ptr<GrayTable> grays = std::make_shared<GrayTable>();
    std::shared_ptr<DrawDepth> depth = std::make_shared<DrawDepth>(colors);
    std::shared_ptr<DrawGray> ir = std::make_shared<DrawGray>(grays);
    std::shared_ptr<DrawPcd> pcd = std::make_shared<DrawPcd>(colors, grays);
    std::shared_ptr<Counting<DrawThread>> stage;
    std::shared_ptr<Counting<LensConvThread>> lens = std::make_shared<Counting<LensConvThread>>(true, true);
    std::unique_ptr<PlFw> fw;
    unsigned short drawId = 0;

    // `lensDrops` false: the lens stage passes on every frame, so the frames that reach the
    // display stage are the frames that passed the lens stage.
    explicit Display(const std::filesystem::path& recording, bool lensDrops = true) {
        if (!lensDrops) {
            lens->keepEveryFrame();
        }
        DrawThread::Windows windows{depth, ir};
        for (int i = 0; i < 4; ++i) {
            windows[static_cast<std::size_t>(2 + i)] = std::make_shared<DrawRaw>(i, grays);
        }
        windows[6] = pcd;
        stage = std::make_shared<Counting<DrawThread>>(windows);
        colors->update(0, 8000);
        PlayBack::ConfigParam param{recording};
        Result r = RES_FAILED;
        fw = std::make_unique<PlFw>(CAMERA_PLAYBACK, &param, r);
        EXPECT_EQ(r, RES_SUCCESS);
        std::shared_ptr<EvtThread> lensProc = lens;
        unsigned short lensId = 0;
        EXPECT_EQ(fw->addPlProc(lensProc, 0, lensId), RES_SUCCESS);
        std::shared_ptr<EvtThread> proc = stage;
        EXPECT_EQ(fw->addPlProc(proc, 0, drawId), RES_SUCCESS);
        EXPECT_EQ(fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    }

    std::size_t poolUsed() {
        return PlFwAccess::impl(*fw).frameBuffer()->getUsedNum();
    }

    // The camera stage stops the playback right after it reported the recording's end, which
    // comes after its last frame.
    bool playbackEnded() {
        PlayStatus s{};
        return fw->getCamProperty(CMD_PLAY_STATUS, &s) == RES_SUCCESS && s.state == PlayBack::PLAY_STOP;
    }
};

struct Played {
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> marked;
    std::vector<std::pair<unsigned short, Result>> notices;
};

// Plays until the camera stage reports the end and every frame still on its way has arrived.
// `onFrame` sees every frame before it goes back; the last one is kept in `last` (not released).
template <typename OnFrame> Played playToEnd(Display& d, OnFrame onFrame, FrameData** last) {
    Played p;
    auto take = [&](FrameData* f) {
        const FrameInfo& info = f->frame.images[IMG_DEPTH].info;
        p.numbers.push_back(info.number);
        if ((info.frm_err & FRM_ERR_DISCONTINUITY) != 0) {
            p.marked.push_back(info.number);
        }
        onFrame(f);
        if (*last != nullptr) {
            d.fw->releaseBuf(last);
        }
        *last = f;
    };
    EXPECT_EQ(d.fw->startCapture(), RES_SUCCESS);
    for (;;) {
        unsigned short id = 0;
        FrameData* f = nullptr;
        const Result r = d.fw->getEvent(id, &f, true);
        if (r == RES_SUCCESS) {
            take(f);
            continue;
        }
        p.notices.push_back({id, r});
        if (id == 0) {
            break;
        }
    }
    // The end notice comes after the camera stage's last frame, and from then on that stage holds
    // the one record it waits to fill: once the frame kept here is the only other record in use,
    // nothing is on its way any more.
    EXPECT_TRUE(test::waitFor([&] {
        unsigned short id = 0;
        FrameData* f = nullptr;
        const Result r = d.fw->getEvent(id, &f, false);
        if (r == RES_SUCCESS) {
            take(f);
        } else if (r != RES_NOT_FOUND) {
            p.notices.push_back({id, r});
        }
        return d.poolUsed() == 2;
    }));
    return p;
}

TEST(DrawThreadPipeline, WindowsShowTheFramesThatPassed) {
    TempDir tmp;
    Display d(sceneRecording(tmp.path(), 24));
    FrameData* last = nullptr;
    const Played p = playToEnd(
        d, [](FrameData*) {}, &last);
    ASSERT_NE(last, nullptr);
    ASSERT_FALSE(p.numbers.empty());
    // The pictures are the tables' colours of the (lens-corrected) samples of the newest frame
    // drawn: usually the last one delivered, unless the application fell behind at the end.
    const Frame drawn = d.stage->last();
    const auto& depth = drawn.images[IMG_DEPTH].data;
    std::vector<std::uint32_t> expected(depth.size());
    d.colors->toColor(depth.data(), depth.size(), expected.data());
    EXPECT_EQ(d.depth->rgbaCopy(), expected);
    EXPECT_EQ(d.depth->latest(), depth);
    const auto& ir = drawn.images[IMG_IR].data;
    expected.resize(ir.size());
    d.grays->toColor(ir.data(), ir.size(), expected.data());
    EXPECT_EQ(d.ir->rgbaCopy(), expected);
    // The cloud keeps the frame's valid points (interleaving on, distance 0: all with z > 0).
    const auto& points = drawn.pcd.points;
    const auto valid = static_cast<std::size_t>(std::count_if(
        points.begin(), points.end(), [](const Point3d& pt) { return pt.invalid != PCD_INVALID && pt.z > 0.0f; }));
    EXPECT_GT(valid, points.size() / 2);
    std::vector<Point3d> colored;
    d.pcd->copyColored(colored);
    EXPECT_EQ(colored.size(), valid);
    // The averaging cycle follows the recorded rate: 120 fps gives 60 frames per cycle.
    EXPECT_EQ(d.depth->aveCycle(), 60u);
    const std::vector<std::uint32_t> shown = d.depth->rgbaCopy();
    d.fw->releaseBuf(&last);
    EXPECT_EQ(d.fw->stopCapture(), RES_SUCCESS);
    // A stop keeps the pictures (the application clears them when it wants them gone).
    EXPECT_EQ(d.depth->rgbaCopy(), shown);
}

TEST(DrawThreadPipeline, SnapshotEndsWithOneNoticeFromTheDisplayStage) {
    TempDir tmp;
    // Two seconds at 30 frames per second: on a loaded machine the stages drop frames, and the
    // snapshot's five must still be drawn before the recording ends.
    Display d(sceneRecording(tmp.path(), 60, 3000));
    {
        test::LogCapture log;
        EXPECT_EQ(d.fw->notifyEvent(d.drawId, DrawThread::EVENT_START_SNAPSHOT, nullptr), RES_INVALID_ARG);
        unsigned char none = 0;
        EXPECT_EQ(d.fw->notifyEvent(d.drawId, DrawThread::EVENT_START_SNAPSHOT, &none), RES_INVALID_PARAM);
        EXPECT_EQ(d.fw->notifyEvent(d.drawId, 9, nullptr), RES_INVALID_PARAM);
    }
    // Ending a snapshot that never started frees nothing and succeeds.
    EXPECT_EQ(d.fw->notifyEvent(d.drawId, DrawThread::EVENT_END_SNAPSHOT, nullptr), RES_SUCCESS);
    unsigned char frames = 5;
    bool asked = false;
    FrameData* last = nullptr;
    const Played p = playToEnd(
        d,
        [&](FrameData*) {
            if (!asked) {
                asked = true;
                EXPECT_EQ(d.fw->notifyEvent(d.drawId, DrawThread::EVENT_START_SNAPSHOT, &frames), RES_SUCCESS);
            }
        },
        &last);
    const auto ends = std::count(p.notices.begin(), p.notices.end(), std::make_pair(d.drawId, RES_END));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(std::count(p.notices.begin(), p.notices.end(), std::make_pair<unsigned short, Result>(0, RES_END)), 1);
    // The snapshot's mean and deviation stand until it ends.
    EXPECT_TRUE(d.stage->snapshotRunning());
    EXPECT_EQ(d.depth->stdDev().size(), 160u * 120u);
    EXPECT_EQ(d.fw->notifyEvent(d.drawId, DrawThread::EVENT_END_SNAPSHOT, nullptr), RES_SUCCESS);
    EXPECT_FALSE(d.stage->snapshotRunning());
    EXPECT_TRUE(d.depth->stdDev().empty());
    d.fw->releaseBuf(&last);
}

TEST(DrawThreadPipeline, ABusyDisplayShowsTheNewestFrameAndMarksTheGap) {
    TempDir tmp;
    Display d(sceneRecording(tmp.path(), 60));
    const auto queue = test::StagePeek::recv(*d.stage);
    std::unique_ptr<DrawImage::View> held;
    bool blocked = false;
    std::uint32_t blockedAt = 0;
    FrameData* last = nullptr;
    const Played p = playToEnd(
        d,
        [&](FrameData* f) {
            if (blocked) {
                return;
            }
            blocked = true;
            blockedAt = f->frame.images[IMG_DEPTH].info.number;
            // The display stage stops in its next frame while frames pile up behind it.
            held = std::make_unique<DrawImage::View>(*d.depth);
            EXPECT_TRUE(test::waitFor([&] { return queue->getQueNum() >= 6; }));
            held.reset();
        },
        &last);
    d.fw->releaseBuf(&last);
    // The waiting frames were dropped down to the newest few (at least two of the six and more
    // that waited); every frame drawn after dropped ones carries the mark.
    std::uint32_t widest = 0;
    for (std::size_t i = 1; i < p.numbers.size(); ++i) {
        if (p.numbers[i] != p.numbers[i - 1] + 1) {
            if (p.numbers[i - 1] >= blockedAt) {
                widest = std::max(widest, p.numbers[i] - p.numbers[i - 1] - 1);
            }
            EXPECT_NE(std::find(p.marked.begin(), p.marked.end(), p.numbers[i]), p.marked.end())
                << "frame " << p.numbers[i] << " follows dropped ones";
        }
    }
    EXPECT_GE(widest, 2u) << "frames dropped after the display stage was held at frame " << blockedAt;
    // Whether the recording's last frames reach the screen is the next test's concern.
}

// An application that falls behind (a GUI frame that takes long, a playback faster than the
// screen's rate) leaves frames waiting in its queue. The display stage's pictures do not depend
// on the application taking them: when the recording ends, the screen shows its last frame (a
// stage that drops because the next one is behind still works on the newest frame).
TEST(DrawThreadPipeline, AnApplicationThatFallsBehindStillSeesTheLastFrameDrawn) {
    TempDir tmp;
    // The lens stage keeps every frame: a stage in front of the display stage that is over its
    // output limit drops even its newest frame (the pool must not run dry behind a stalled
    // display), which on a loaded machine may be the recording's last one. What is checked here
    // is the display stage's own dropping.
    Display d(sceneRecording(tmp.path(), 30), false);
    const auto appQueue = test::StagePeek::next(*d.stage);
    ASSERT_NE(appQueue, nullptr);
    ASSERT_EQ(d.fw->startCapture(), RES_SUCCESS);
    // The application takes nothing until the recording has ended and the stages have settled:
    // then the records in use are the camera stage's next one and the frames waiting for the
    // application, whose queue also holds the camera stage's end notice.
    EXPECT_TRUE(test::waitFor(
        [&] { return !d.lens->seen().empty() && d.playbackEnded() && d.poolUsed() == appQueue->getQueNum(); }));
    const auto passed = d.lens->seen();
    const auto drawn = d.stage->seen();
    ASSERT_FALSE(drawn.empty());
    // The newest frame that reached the display stage is on the screen. (A camera stage whose
    // first stage is more than its limit behind drops the frame it has just read, the last one
    // included: on a loaded machine the lens stage may not see frame 29.)
    EXPECT_EQ(drawn.back(), passed.back()) << "the picture left is that of frame " << drawn.back() << " of 0 to "
                                           << passed.back() << " that passed the lens stage";
    EXPECT_EQ(d.fw->stopCapture(), RES_SUCCESS);
}

TEST(DrawThreadPipeline, AStageWithoutItsWindowsRefusesToWakeUp) {
    TempDir tmp;
    const auto recording = sceneRecording(tmp.path(), 2);
    auto colors = std::make_shared<ColorTable>();
    auto grays = std::make_shared<GrayTable>();
    DrawThread::Windows missing{std::make_shared<DrawDepth>(colors), std::make_shared<DrawGray>(grays)};
    DrawThread::Windows notPcd = missing;
    for (std::size_t i = 2; i < 7; ++i) {
        notPcd[i] = std::make_shared<DrawGray>(grays);
    }
    for (const auto& windows : {missing, notPcd}) {
        PlayBack::ConfigParam param{recording};
        Result r = RES_FAILED;
        PlFw fw(CAMERA_PLAYBACK, &param, r);
        ASSERT_EQ(r, RES_SUCCESS);
        auto stage = std::make_shared<DrawThread>(windows);
        std::shared_ptr<EvtThread> proc = stage; // the pipeline takes this pointer over
        unsigned short id = 0;
        ASSERT_EQ(fw.addPlProc(proc, 0, id), RES_SUCCESS);
        test::LogCapture log;
        EXPECT_NE(fw.wakeupPl(0, false, nullptr), RES_SUCCESS);
        EXPECT_EQ(stage->wakeup(), RES_INVALID_ARG);
        const std::string text = log.take();
        EXPECT_NE(text.find("[ERR][wakeup:"), std::string::npos) << text;
    }
}

} // namespace
} // namespace vsk
