// The stage base: handshakes, the event loop, message passing and the frame-drop policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include "pipeline/FrameBuffer.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"
#include "support/Stages.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::TestStage;

// One stage wired to queues of the test's own, with a pool of frames to feed it.
class Harness {
public:
    Harness(unsigned char maxSelf, unsigned char maxNext, bool withNext = true, bool last = false)
        : stage(std::make_shared<TestStage>(maxSelf)) {
        pool.create(64);
        ImageFormats f{};
        f[IMG_DEPTH] = rec::makeFormat(16, 2);
        pool.resize(f, true);
        PipeLinePrm prm;
        prm.procId = 3;
        prm.recvQue = in;
        prm.ackQue = ack;
        prm.nextQue = withNext ? next : nullptr;
        prm.maxQueNext = maxNext;
        prm.isLast = last;
        prm.notifyCb = [this](unsigned short id, Result r) {
            std::lock_guard<std::mutex> lock(mutex);
            notices.push_back({id, r});
        };
        stage->setPipelinePrm(prm);
    }

    ~Harness() {
        stage->shutdown();
    }

    void send(std::uint32_t event, void* data = nullptr) {
        MsgData m;
        m.event = event;
        m.data = data;
        in->send(m);
    }
    void sendImage(std::uint32_t number) {
        FrameData* f = nullptr;
        ASSERT_EQ(pool.getUnusedBuf(&f), RES_SUCCESS);
        f->frame.images[IMG_DEPTH].info.number = number;
        send(makeMsgEvent(Image), f);
    }
    void sendProp() {
        send(makeMsgEvent(ChgProp), &prop);
    }
    // Waits until everything sent so far went through the loop: a user event behind it comes back.
    void drain() {
        sentinel();
        waitSentinel();
    }
    void sentinel() {
        send(makeMsgEvent(UserEvent, 200));
    }
    void waitSentinel() {
        MsgData reply;
        for (;;) {
            ASSERT_EQ(ack->recv(reply, 20000), RES_SUCCESS);
            if (reply.event == makeMsgEvent(UserEvent, 200)) {
                return;
            }
            acks.push_back(reply);
        }
    }
    // The frames that came out on the next queue, in order; other messages are kept aside.
    std::vector<FrameData*> passed() {
        std::vector<FrameData*> out;
        MsgData m;
        while (next->poll(m) == RES_SUCCESS) {
            if (msgKind(m.event) == Image) {
                out.push_back(static_cast<FrameData*>(m.data));
            } else {
                others.push_back(m);
            }
        }
        return out;
    }
    static std::vector<std::uint32_t> numbers(const std::vector<FrameData*>& frames) {
        std::vector<std::uint32_t> n;
        for (FrameData* f : frames) {
            n.push_back(f->frame.images[IMG_DEPTH].info.number);
        }
        return n;
    }

    FrameBuffer pool;
    std::shared_ptr<MsgQue> in = std::make_shared<MsgQue>();
    std::shared_ptr<MsgQue> ack = std::make_shared<MsgQue>();
    std::shared_ptr<MsgQue> next = std::make_shared<MsgQue>();
    std::shared_ptr<TestStage> stage;
    CameraProperty prop;
    std::mutex mutex;
    std::vector<std::pair<unsigned short, Result>> notices;
    std::vector<MsgData> acks;
    std::vector<MsgData> others;
};

bool markedEverywhere(const FrameData& f) {
    return std::all_of(f.frame.images.begin(), f.frame.images.end(),
                       [](const ImageData& i) { return (i.info.frm_err & FRM_ERR_DISCONTINUITY) != 0; }) &&
           (f.frame.pcd.info.frm_err & FRM_ERR_DISCONTINUITY) != 0;
}

bool markedNowhere(const FrameData& f) {
    return std::none_of(f.frame.images.begin(), f.frame.images.end(),
                        [](const ImageData& i) { return (i.info.frm_err & FRM_ERR_DISCONTINUITY) != 0; }) &&
           (f.frame.pcd.info.frm_err & FRM_ERR_DISCONTINUITY) == 0;
}

TEST(EvtThreadDrop, PolicyTable) {
    // Every message is queued before the stage runs, so the queue lengths the stage sees are known:
    // when frame i (1-based) is taken, (images - i) frames and the closing user event still wait
    // behind it, and the next queue holds the ChgProp, the pre-filled messages and the frames
    // passed so far.
    struct Case {
        const char* name;
        unsigned char maxSelf;
        unsigned char maxNext;
        unsigned preNext;
        std::uint32_t images;
        std::vector<std::uint32_t> processed; // reached recvImage
        std::vector<std::uint32_t> passed;    // came out on the next queue
        std::vector<std::uint32_t> marked;    // of the passed, those with the mark
    };
    const Case cases[] = {
        {"queue at the limit", 3, 20, 0, 3, {1, 2, 3}, {1, 2, 3}, {}},
        {"one over the limit", 3, 20, 0, 4, {2, 3, 4}, {2, 3, 4}, {2}},
        {"limit 8 resumes at 3", 8, 20, 0, 9, {7, 8, 9}, {7, 8, 9}, {7}},
        {"limit 9 resumes at 3", 9, 20, 0, 10, {8, 9, 10}, {8, 9, 10}, {8}},
        {"limit 12 resumes at 4", 12, 20, 0, 13, {10, 11, 12, 13}, {10, 11, 12, 13}, {10}},
        // Resuming also needs the next queue down to its low mark: 15 / 3 = 5.
        {"next low mark reached", 3, 15, 4, 4, {2, 3, 4}, {2, 3, 4}, {2}},
        {"next low mark not reached", 3, 15, 5, 4, {}, {}, {}},
        // Output side: the frame is processed, then dropped when the next queue is over its limit;
        // the frames after it wait for the next queue to come down to its low mark (3 for 3 and 8).
        {"next queue full", 20, 3, 2, 3, {1, 2}, {1}, {}},
        {"next limit 8", 20, 8, 7, 3, {1, 2}, {1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.maxSelf, c.maxNext);
        h.sendProp();
        for (unsigned i = 0; i < c.preNext; ++i) {
            MsgData m;
            m.event = makeMsgEvent(Notify);
            h.next->send(m);
        }
        for (std::uint32_t n = 1; n <= c.images; ++n) {
            h.sendImage(n);
        }
        h.sentinel();
        ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
        h.waitSentinel();
        EXPECT_EQ(h.stage->images(), c.processed);
        const std::vector<FrameData*> out = h.passed();
        EXPECT_EQ(Harness::numbers(out), c.passed);
        for (FrameData* f : out) {
            const std::uint32_t n = f->frame.images[IMG_DEPTH].info.number;
            const bool shouldMark = std::count(c.marked.begin(), c.marked.end(), n) != 0;
            EXPECT_TRUE(shouldMark ? markedEverywhere(*f) : markedNowhere(*f)) << "frame " << n;
        }
        // Dropped frames went back to the pool; passed ones are still out.
        EXPECT_EQ(h.pool.getUsedNum(), out.size());
        for (FrameData* f : out) {
            h.pool.releaseUsedBuf(&f, false);
        }
    }
}

// A stage dropping because the next stage is behind still works on the newest frame, the one
// nothing waits behind: at the end of a recording it is the last, and what the stage shows (the
// display stage's picture) would otherwise stay on an older frame.
TEST(EvtThreadDrop, TheNewestFrameIsWorkedOnWhileTheNextStageIsBehind) {
    Harness h(3, 3);
    h.sendProp();
    for (unsigned i = 0; i < 10; ++i) {
        MsgData m;
        m.event = makeMsgEvent(Notify);
        h.next->send(m);
    }
    for (std::uint32_t n = 1; n <= 4; ++n) {
        h.sendImage(n);
    }
    ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
    // Frame 1 is worked on and dropped on the way out; 2 and 3 are dropped unseen while the next
    // queue stays full; 4, the newest, is worked on (and dropped on the way out again).
    ASSERT_TRUE(test::waitFor([&] { return h.pool.getUsedNum() == 0; }));
    h.drain();
    EXPECT_EQ(h.stage->images(), (std::vector<std::uint32_t>{1, 4}));
    EXPECT_TRUE(Harness::numbers(h.passed()).empty());
}

TEST(EvtThreadDrop, StagesThatDoNotDropKeepEverything) {
    class NoDrop : public TestStage {
    public:
        bool enableFrameDrop() override {
            return false;
        }
    };
    Harness h(3, 3);
    auto stage = std::make_shared<NoDrop>();
    PipeLinePrm prm;
    prm.recvQue = h.in;
    prm.ackQue = h.ack;
    prm.nextQue = h.next;
    stage->setPipelinePrm(prm);
    h.stage = stage;
    h.sendProp();
    for (std::uint32_t n = 1; n <= 10; ++n) {
        h.sendImage(n);
    }
    ASSERT_EQ(stage->wakeup(), RES_SUCCESS);
    h.drain();
    EXPECT_EQ(h.passed().size(), 10u);
}

TEST(EvtThreadLoop, ImagesBeforePropertiesAndAfterResetGoBackUnprocessed) {
    Harness h(3, 3);
    h.sendImage(1);
    h.sendProp();
    h.sendImage(2);
    h.send(makeMsgEvent(Reset));
    h.sendImage(3);
    ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
    h.drain();
    EXPECT_EQ(h.stage->images(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(h.stage->props(), 1);
    EXPECT_EQ(h.stage->resets(), 1);
    const auto out = h.passed();
    EXPECT_EQ(Harness::numbers(out), std::vector<std::uint32_t>{2});
    EXPECT_EQ(h.pool.getUsedNum(), 1u);
    // The configuration messages went on to the next stage.
    ASSERT_EQ(h.others.size(), 2u);
    EXPECT_EQ(msgKind(h.others[0].event), ChgProp);
    EXPECT_EQ(msgKind(h.others[1].event), Reset);
}

TEST(EvtThreadLoop, FailuresTravelInTheMessageAndImagesTravelOn) {
    Harness h(3, 3, true, true); // last stage: configuration echoes go to the acknowledgement queue
    h.stage->propResult = RES_INVALID_PARAM;
    h.stage->fmtResult = RES_FAILED;
    h.stage->imageResult = RES_NO_DATA;
    h.stage->eventResult = RES_OUT_OF_RANGE;
    ImageFormats formats{};
    h.sendProp();
    h.send(makeMsgEvent(ChgFmt), &formats);
    h.sendImage(7);
    h.send(makeMsgEvent(UserEvent, 9));
    ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
    h.drain();
    ASSERT_EQ(h.acks.size(), 3u);
    EXPECT_EQ(h.acks[0].result, RES_INVALID_PARAM);
    EXPECT_EQ(h.acks[1].result, RES_FAILED);
    EXPECT_EQ(h.acks[2].event, makeMsgEvent(UserEvent, 9));
    EXPECT_EQ(h.acks[2].result, RES_OUT_OF_RANGE);
    EXPECT_EQ(Harness::numbers(h.passed()), std::vector<std::uint32_t>{7}) << "a failed image still travels";
    std::lock_guard<std::mutex> lock(h.mutex);
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].first, 3);
    EXPECT_EQ(h.notices[0].second, RES_NO_DATA);
}

TEST(EvtThreadLoop, EarlierFailureSurvivesALaterSuccess) {
    // Two stages in a chain; the first fails the ChgProp, the second succeeds; the echo keeps
    // the first failure. When both fail, the later one wins.
    for (const auto& [second, expect] : {std::pair<Result, Result>{RES_SUCCESS, RES_INVALID_PARAM},
                                         std::pair<Result, Result>{RES_NO_DATA, RES_NO_DATA}}) {
        auto middle = std::make_shared<MsgQue>();
        Harness first(3, 3);
        auto tail = std::make_shared<TestStage>();
        PipeLinePrm prm;
        prm.recvQue = middle;
        prm.ackQue = first.ack;
        prm.isLast = true;
        tail->setPipelinePrm(prm);
        PipeLinePrm head;
        head.recvQue = first.in;
        head.ackQue = first.ack;
        head.nextQue = middle;
        first.stage->setPipelinePrm(head);
        first.stage->propResult = RES_INVALID_PARAM;
        tail->propResult = second;
        ASSERT_EQ(first.stage->wakeup(), RES_SUCCESS);
        ASSERT_EQ(tail->wakeup(), RES_SUCCESS);
        first.sendProp();
        MsgData echo;
        ASSERT_EQ(first.ack->recv(echo, 20000), RES_SUCCESS);
        EXPECT_EQ(msgKind(echo.event), ChgProp);
        EXPECT_EQ(echo.result, expect);
        EXPECT_EQ(tail->shutdown(), RES_SUCCESS);
    }
}

TEST(EvtThreadLoop, UserEventsStayWithTheAddressedStage) {
    Harness h(3, 3); // not the last stage
    h.send(makeMsgEvent(UserEvent, 4), &h);
    ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
    MsgData reply;
    ASSERT_EQ(h.ack->recv(reply, 20000), RES_SUCCESS);
    EXPECT_EQ(reply.event, 0x0405u);
    EXPECT_EQ(reply.data, &h);
    EXPECT_EQ(h.stage->events(), std::vector<unsigned>{4});
    h.drain();
    EXPECT_EQ(h.next->getQueNum(), 0u) << "never passed on";
}

TEST(EvtThreadLoop, UnknownKindsAreLoggedAndSkipped) {
    Harness h(3, 3);
    h.send(0);
    h.send(7);
    h.sendProp();
    h.sendImage(5);
    LogCapture log;
    ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
    h.drain();
    const std::string text = log.take();
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[proc:3\\] Unknown Event : 0\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[proc:3\\] Unknown Event : 7\n")));
    EXPECT_EQ(h.stage->images(), std::vector<std::uint32_t>{5});
}

TEST(EvtThreadLoop, LastStageWithoutNextQueueReturnsFrames) {
    Harness h(3, 3, false, true);
    h.sendProp();
    for (std::uint32_t n = 1; n <= 6; ++n) {
        h.sendImage(n); // more than the limit: but a stage without a next queue never drops outputs
    }
    ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
    h.drain();
    EXPECT_EQ(h.pool.getUsedNum(), 0u);
    EXPECT_FALSE(h.stage->images().empty());
}

TEST(EvtThreadHandshake, WakeupAndShutdown) {
    {
        TestStage never;
        EXPECT_EQ(never.shutdown(), RES_SUCCESS);
    }
    {
        Harness h(3, 3);
        h.stage->beforeResult = RES_NOT_FOUND;
        LogCapture log;
        EXPECT_EQ(h.stage->wakeup(), RES_NOT_FOUND);
        EXPECT_TRUE(std::regex_search(log.take(), std::regex("\\[wakeup:\\d+\\] Failed to wakeup : 7\n")));
        h.sendProp();
        EXPECT_EQ(h.stage->props(), 0) << "execute never ran";
        EXPECT_EQ(h.stage->shutdown(), RES_SUCCESS) << "no thread left";
    }
    {
        Harness h(3, 3);
        h.stage->afterResult = RES_FAILED;
        ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
        EXPECT_EQ(h.stage->wakeup(), RES_SUCCESS) << "already running";
        LogCapture log;
        EXPECT_EQ(h.stage->shutdown(), RES_FAILED);
        EXPECT_NE(log.take().find("Failed to shutdown : 12\n"), std::string::npos);
    }
    {
        // A stage can be woken again after a shut-down.
        Harness h(3, 3);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(h.stage->wakeup(), RES_SUCCESS);
            h.sendProp();
            h.drain();
            ASSERT_EQ(h.stage->shutdown(), RES_SUCCESS);
        }
        EXPECT_EQ(h.stage->props(), 3);
    }
}

// A stage whose exeBefore() outlasts the wake-up handshake: wakeup() reports the time-out and
// leaves no thread behind, also when the hook succeeds late and the thread enters its loop.
class SlowStartStage : public TestStage {
public:
    Result exeBefore() override {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return open_; });
        return late;
    }
    Result exeAfter() override {
        ++afterCalls;
        return RES_SUCCESS;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    Result late = RES_SUCCESS;
    std::atomic<int> afterCalls{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
};

TEST(EvtThreadHandshake, AWakeupThatTimesOutNeverHangs) {
    for (const Result late : {RES_SUCCESS, RES_FAILED}) {
        SCOPED_TRACE(late);
        auto stage = std::make_shared<SlowStartStage>();
        stage->late = late;
        auto in = std::make_shared<MsgQue>();
        PipeLinePrm prm;
        prm.recvQue = in;
        stage->setPipelinePrm(prm);

        test::LiveLog log;
        auto woken = std::async(std::launch::async, [&] { return stage->wakeup(); });
        ASSERT_TRUE(test::waitFor([&] { return log.contains("Failed to Recv : 8\n"); }));
        stage->open();
        ASSERT_EQ(woken.wait_for(test::kDeadline), std::future_status::ready) << "wakeup hung";
        EXPECT_EQ(woken.get(), RES_TIMEOUT);
        EXPECT_EQ(stage->afterCalls, late == RES_SUCCESS ? 1 : 0);
        EXPECT_EQ(stage->shutdown(), RES_SUCCESS) << "no thread left";

        // The stage starts normally afterwards: no stale reply or cancel is left in its queues.
        stage->late = RES_SUCCESS;
        ASSERT_EQ(stage->wakeup(), RES_SUCCESS);
        MsgData prop;
        CameraProperty p;
        prop.event = makeMsgEvent(ChgProp);
        prop.data = &p;
        in->send(prop);
        ASSERT_TRUE(test::waitFor([&] { return stage->props() == 1; }));
        EXPECT_EQ(stage->shutdown(), RES_SUCCESS);
    }
}

TEST(EvtThreadBase, DefaultsAndResetProp) {
    class Plain : public EvtThread {};
    Plain plain;
    EXPECT_EQ(plain.getKind(), STAGE_OTHER);
    EXPECT_EQ(plain.getMaxQueuingFrames(), 3);
    EXPECT_TRUE(plain.enableFrameDrop());
    EXPECT_EQ(plain.resetProp(CameraProperty{}), RES_SUCCESS);
    plain.notifyStatus(RES_FAILED); // no callback: nothing happens

    TestStage stage;
    CameraProperty p;
    p.mode.id = 42;
    EXPECT_EQ(stage.resetProp(p), RES_SUCCESS);
    EXPECT_EQ(stage.lastProp().mode.id, 42);
    stage.propResult = RES_INVALID_PARAM;
    EXPECT_EQ(stage.resetProp(p), RES_INVALID_PARAM);
}

} // namespace
} // namespace vsk
