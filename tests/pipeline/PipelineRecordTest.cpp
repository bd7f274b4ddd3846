// Recordings played through a pipeline with a record stage: what goes in comes out, frame for
// frame, and frames dropped on the way are missing from the new recording with the mark on the
// next one. Also the record stage's user events.
#include <gtest/gtest.h>

#include "qvtof/PlFw.h"
#include "qvtof/RecordThread.h"
#include "record/RecReader.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/Stages.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TestStage;

struct Delivered {
    std::vector<std::uint32_t> numbers; // frame numbers the application got
    std::vector<std::uint32_t> marked;  // of those, the ones with the dropped-frame mark
    std::vector<std::pair<unsigned short, Result>> notices;
};

// A playback pipeline: camera stage, optional slow stage, record stage.
class PlaybackPipeline {
public:
    PlaybackPipeline(const std::filesystem::path& recording, long slowStageUs) {
        PlayBack::ConfigParam param{recording};
        Result r = RES_FAILED;
        fw = std::make_unique<PlFw>(CAMERA_PLAYBACK, &param, r);
        EXPECT_EQ(r, RES_SUCCESS);
        unsigned short id = 0;
        if (slowStageUs > 0) {
            auto slow = std::make_shared<TestStage>(3, "slow");
            slow->imageDelayUs = slowStageUs;
            std::shared_ptr<EvtThread> proc = slow;
            EXPECT_EQ(fw->addPlProc(proc, 0, id), RES_SUCCESS);
        }
        recorder = std::make_shared<RecordThread>();
        std::shared_ptr<EvtThread> proc = recorder;
        EXPECT_EQ(fw->addPlProc(proc, 0, recordId), RES_SUCCESS);
        EXPECT_EQ(fw->wakeupPl(0, false, nullptr), RES_SUCCESS);
    }

    // Plays to the end of the recording and returns what reached the application.
    Delivered play() {
        Delivered d;
        EXPECT_EQ(fw->startCapture(), RES_SUCCESS);
        for (;;) {
            unsigned short id = 0;
            FrameData* f = nullptr;
            const Result r = fw->getEvent(id, &f, true);
            if (r == RES_SUCCESS) {
                take(d, f);
                continue;
            }
            d.notices.push_back({id, r});
            if (id == 0) {
                break; // the end of the recording (or a failure of the camera stage)
            }
        }
        // Frames still on their way through the stages are the recording's too: take them all
        // before stopping.
        FrameBuffer& pool = *PlFwAccess::impl(*fw).frameBuffer();
        EXPECT_TRUE(test::waitFor([&] {
            unsigned short id = 0;
            FrameData* f = nullptr;
            const Result r = fw->getEvent(id, &f, false);
            if (r == RES_SUCCESS) {
                take(d, f);
            } else if (r != RES_NOT_FOUND) {
                d.notices.push_back({id, r});
            }
            return pool.getUsedNum() == 1; // the record the camera stage waits to fill
        }));
        EXPECT_EQ(fw->stopCapture(), RES_SUCCESS);
        unsigned short id = 0;
        FrameData* f = nullptr;
        for (Result r; (r = fw->getEvent(id, &f, false)) != RES_NOT_FOUND;) {
            d.notices.push_back({id, r});
        }
        return d;
    }

    // Counts a delivered frame and gives it back.
    void take(Delivered& d, FrameData* f) {
        const FrameInfo& info = f->frame.images[IMG_DEPTH].info;
        d.numbers.push_back(info.number);
        if ((info.frm_err & FRM_ERR_DISCONTINUITY) != 0) {
            d.marked.push_back(info.number);
        }
        fw->releaseBuf(&f);
    }

    std::unique_ptr<PlFw> fw;
    std::shared_ptr<RecordThread> recorder;
    unsigned short recordId = 0;
};

// Checks that a recording holds exactly the original frames `numbers` (makeFrame numbering),
// with the dropped-frame mark on the ones in `marked`.
void expectRecording(const std::filesystem::path& dir, const ImageFormats& formats,
                     const std::vector<std::uint32_t>& numbers, const std::vector<std::uint32_t>& marked) {
    rec::RecReader reader;
    ASSERT_EQ(reader.load(dir), RES_SUCCESS);
    ASSERT_EQ(reader.layout().total, numbers.size());
    Frame frame;
    test::sizeFrame(frame, formats);
    for (std::uint32_t number : numbers) {
        SCOPED_TRACE(number);
        ASSERT_EQ(reader.readFrame(frame), RES_SUCCESS);
        const std::uint32_t n = frame.images[IMG_DEPTH].info.number - 1000;
        ASSERT_EQ(frame.images[IMG_DEPTH].info.number, number);
        const bool isMarked = std::count(marked.begin(), marked.end(), number) != 0;
        for (ImageData& image : frame.images) {
            if (!image.data.empty()) {
                EXPECT_EQ((image.info.frm_err & FRM_ERR_DISCONTINUITY) != 0, isMarked);
                image.info.frm_err &= static_cast<std::uint16_t>(~FRM_ERR_DISCONTINUITY);
            }
        }
        test::expectSameFrame(test::makeFrame(formats, n), frame, formats);
    }
}

RecStartParam startParam(const std::filesystem::path& target, std::uint32_t frames) {
    RecStartParam p;
    p.target = target;
    p.save_frames = frames;
    p.packing_frames = 7;
    return p;
}

TEST(PipelineRecord, FastConsumerRecordsEveryFrame) {
    TempDir tmp;
    const ImageFormats formats = test::formatsFor(OUT_DEPTH_IR_RAW, 32, 6, 3);
    // 30 frames per second: the stages keep up with that even on a loaded machine under a
    // sanitizer, so every frame must arrive (at 120 a stall of a few tens of milliseconds
    // drops one there).
    const auto source = test::writeRecording(tmp.path(), formats, 40, 10, 3000);
    std::filesystem::create_directory(tmp / "out");
    PlaybackPipeline p(source, 0);
    RecStartParam start = startParam(tmp / "out", 40);
    ASSERT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_START, &start), RES_SUCCESS);
    const Delivered d = p.play();

    std::vector<std::uint32_t> all;
    for (std::uint32_t n = 0; n < 40; ++n) {
        all.push_back(1000 + n);
    }
    EXPECT_EQ(d.numbers, all);
    EXPECT_TRUE(d.marked.empty());
    // The record stage reported its end once; the camera stage the end of the recording.
    EXPECT_EQ(std::count(d.notices.begin(), d.notices.end(), std::make_pair(p.recordId, RES_END)), 1);
    EXPECT_EQ(std::count(d.notices.begin(), d.notices.end(), std::make_pair<unsigned short, Result>(0, RES_END)), 1);
    expectRecording(p.recorder->getRecDir(), formats, all, {});
}

// A recording played to its end and started again, with the application giving its frames back
// at once or holding every one until the end (the pool then runs empty): after the end the camera
// stage holds just the record it waits to fill, a stop takes every record back, and each run's
// first frame is the recording's first, whole and unmarked.
TEST(PipelineRecord, PlayedToItsEndAgainAndAgainStartsCleanAndKeepsNoRecord) {
    TempDir tmp;
    const ImageFormats formats = test::formatsFor(OUT_DEPTH_IR_RAW, 32, 6, 3);
    const auto source = test::writeRecording(tmp.path(), formats, 5, 4, 3000);
    for (const bool holdAll : {false, true}) {
        SCOPED_TRACE(holdAll ? "the application holds every frame" : "frames given back at once");
        PlaybackPipeline p(source, 0);
        FrameBuffer& pool = *PlFwAccess::impl(*p.fw).frameBuffer();
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            ASSERT_EQ(p.fw->startCapture(), RES_SUCCESS);
            std::vector<FrameData*> held;
            std::vector<std::uint32_t> numbers;
            bool ended = false;
            ASSERT_TRUE(test::waitFor([&] {
                unsigned short id = 0;
                FrameData* f = nullptr;
                const Result r = p.fw->getEvent(id, &f, false);
                if (r == RES_SUCCESS) {
                    numbers.push_back(f->frame.images[IMG_DEPTH].info.number);
                    if (numbers.size() == 1) {
                        test::expectSameFrame(test::makeFrame(formats, 0), f->frame, formats);
                    }
                    if (holdAll) {
                        held.push_back(f);
                    } else {
                        p.fw->releaseBuf(&f);
                    }
                } else if (r == RES_END && id == 0) {
                    ended = true;
                }
                return ended && pool.getUsedNum() == held.size() + 1;
            }));
            EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1000, 1001, 1002, 1003, 1004}));
            for (FrameData* f : held) {
                p.fw->releaseBuf(&f);
            }
            EXPECT_EQ(pool.getUsedNum(), 1u);
            ASSERT_EQ(p.fw->stopCapture(), RES_SUCCESS);
            EXPECT_EQ(pool.getUsedNum(), 0u);
        }
    }
}

TEST(PipelineRecord, SlowStageDropsAndMarks) {
    TempDir tmp;
    const ImageFormats formats = test::formatsFor(OUT_DEPTH_IR, 32, 6);
    const auto source = test::writeRecording(tmp.path(), formats, 60, 10, 12000);
    std::filesystem::create_directory(tmp / "out");
    // 25 ms per frame against 8.3 ms between frames: two frames in three cannot be processed.
    PlaybackPipeline p(source, 25000);
    RecStartParam start = startParam(tmp / "out", 60);
    ASSERT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_START, &start), RES_SUCCESS);
    const Delivered d = p.play();
    ASSERT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_STOP, nullptr), RES_SUCCESS);

    ASSERT_FALSE(d.numbers.empty());
    EXPECT_LT(d.numbers.size(), 60u) << "frames were dropped";
    // A frame carries the mark exactly when frames are missing before it.
    std::vector<std::uint32_t> expectMarked;
    for (std::size_t i = 0; i < d.numbers.size(); ++i) {
        const std::uint32_t before = i == 0 ? 999 : d.numbers[i - 1];
        ASSERT_GT(d.numbers[i], before);
        if (d.numbers[i] != before + 1) {
            expectMarked.push_back(d.numbers[i]);
        }
    }
    EXPECT_FALSE(expectMarked.empty());
    EXPECT_EQ(d.marked, expectMarked);
    // The recording holds exactly the frames that passed, marks included.
    expectRecording(p.recorder->getRecDir(), formats, d.numbers, d.marked);
}

TEST(PipelineRecord, UserEventsOfTheRecordStage) {
    TempDir tmp;
    const ImageFormats formats = test::formatsFor(OUT_DEPTH, 32, 6);
    // 30 frames per second: the stages keep up with that even on a loaded machine under a
    // sanitizer, so every frame must arrive (at 120 a stall of a few tens of milliseconds
    // drops one there).
    const auto source = test::writeRecording(tmp.path(), formats, 40, 10, 3000);
    std::filesystem::create_directory(tmp / "out");
    PlaybackPipeline p(source, 0);
    EXPECT_EQ(p.recorder->getKind(), STAGE_RECORD);
    EXPECT_EQ(p.recorder->getMaxQueuingFrames(), 8);
    {
        LogCapture log;
        EXPECT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_STOP, nullptr), RES_SUCCESS) << "not recording";
        EXPECT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_START, nullptr), RES_INVALID_PARAM);
        EXPECT_EQ(p.fw->notifyEvent(p.recordId, 7, nullptr), RES_INVALID_PARAM);
        const std::string text = log.take();
        EXPECT_NE(text.find("Invalid argument\n"), std::string::npos);
        EXPECT_NE(text.find("Unknown event : 7\n"), std::string::npos);
    }
    RecStartParam start = startParam(tmp / "out", 30);
    start.cam_dist = true;
    ASSERT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_START, &start), RES_SUCCESS);
    const auto first = p.recorder->getRecDir();
    {
        LogCapture log;
        EXPECT_EQ(p.fw->notifyEvent(p.recordId, RecordThread::EVENT_START, &start), RES_INVALID_STATE);
    }
    const Delivered d = p.play();
    EXPECT_EQ(d.numbers.size(), 40u) << "frames after the end of the recording pass on";
    EXPECT_EQ(std::count(d.notices.begin(), d.notices.end(), std::make_pair(p.recordId, RES_END)), 1);
    EXPECT_EQ(p.recorder->getRecDir(), first) << "the first recording went on";
    rec::RecLayout layout;
    ASSERT_EQ(rec::loadLayout(first, layout), RES_SUCCESS);
    EXPECT_EQ(layout.total, 30u);
    EXPECT_TRUE(layout.info.lens.cam_dist) << "what the application declared";
    EXPECT_EQ(layout.info.mode.id, 7) << "the playing camera's mode";
}

} // namespace
} // namespace vsk
