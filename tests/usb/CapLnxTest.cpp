// The V4L2 capture against an emulated capture node: stream sizing, buffers, the frames dropped
// after a start, non-blocking and blocking waits, cancel, damaged buffers, an unplugged camera and
// the time stamps.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <thread>

#include "emulator/EmuVideoBackend.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "usb/CapLnx.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::waitFor;

// Checks how CapLnx answers, logs and changes the emulated module's state as it opens, sizes,
// starts, reads, stops and closes a video node. Under manual pacing a frame arrives when a test
// delivers it, so those tests pair each delivery with a non-blocking capture; two tests switch to
// unpaced frames and block instead. Starting acts on the node at once but also leaves a message,
// and streaming() turns true when a later capture() call reads it. That is why tests make a
// capture() call that yields no frame before they deliver any. Open, motion values, format, start
// is the order the calls follow throughout.
constexpr const char* kNode = "/dev/video0";

// Each test gets its own module, node and opened CapLnx, already set to OUT_DEPTH_IR with 482
// lines per image but not started. The ASSERT lines in SetUp() keep a test body from running on a
// device that failed to open.
class CapLnxTest : public testing::Test {
protected:
    void SetUp() override {
        video.setPacing(emu::Pacing::Manual);
        video.addNode(kNode, module);
        ASSERT_EQ(cap.openDevice(0), RES_SUCCESS);
        cap.setMotionInfo(motion());
        ASSERT_EQ(cap.setRcvImgFmt(OUT_DEPTH_IR, formats()), RES_SUCCESS);
        // Image memory is sized here, before any capture, with room for the header lines too: 640
        // * 482 samples against the 640 * 480 that carry the picture.
        for (ImageData& img : frame.images) {
            img.data.assign(640 * 482, 0);
        }
    }

    // The mode's values as the device class reads them from the module.
    MotionInfo motion() const {
        const emu::EmuMode m = module->currentMode();
        MotionInfo info;
        info.depth_scale = m.depthScale;
        info.depth_invalid_raw = module->config().depthInvalidRaw;
        info.depth_zero_raw = module->config().depthZeroRaw;
        info.frame_step = m.frameStep;
        // Four raw groups give drive kind 4, and any other count gives 3. The value feeds the
        // stream height, because it decides how many raw images are stacked.
        info.drive_kind = m.rawGroups == 4 ? 4 : 3;
        info.ir_low_level = m.irLowLevel;
        return info;
    }
    RcvImgFmts formats() const {
        const emu::EmuMode m = module->currentMode();
        const emu::EmuHeader& h = module->config().header;
        usb::RcvImgFmt f;
        f.width = m.width;
        // The received height counts the header lines as well as the picture, so with 2 header
        // lines above 480 picture lines it is 482, and the picture begins at activeY = 2. The
        // pixel count below uses this full height.
        f.height = static_cast<std::uint16_t>(m.height + h.lines);
        f.pixels = static_cast<std::uint32_t>(f.width) * f.height;
        f.activeY = h.lines;
        f.activeW = m.width;
        f.activeH = m.height;
        const std::uint16_t lines[5] = {0, 0, 0, 1, 1};
        const std::uint8_t words[5] = {1, 3, 4, 1, 1};
        for (int i = 0; i < 5; ++i) {
            f.header[i] = {h.column[static_cast<std::size_t>(i)], lines[i], words[i]};
        }
        RcvImgFmts all;
        all.fill(f);
        return all;
    }
    // A blocking capture that lets a producer thread take its time: on a loaded machine a frame
    // may take longer than the one-second wait, which then answers RES_TIMEOUT and nothing else
    // changes. Any other answer is returned.
    Result captureUnhurried() {
        // The deadline is looked at between tries, so the whole call may overrun it by one
        // blocking wait. If it passes, RES_TIMEOUT is returned and the caller's check fails rather
        // than the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
        Result r = RES_TIMEOUT;
        LogCapture slow;
        while (r == RES_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
            r = cap.capture(frame, lock, true);
        }
        return r;
    }
    // A thread that waits in a blocking capture of its own frame; `tid` names it once it runs.
    std::thread blockingCapture(std::atomic<int>& result, std::atomic<pid_t>& tid) {
        // The thread keeps references to `result` and `tid` and uses the fixture's `cap` and
        // `lock`, so it must be joined before any of them goes away. `tid` is set before capture()
        // is entered: a non-zero value proves that the thread runs, not that it is waiting yet.
        return std::thread([this, &result, &tid] {
            tid = test::currentTid();
            Frame own;
            for (ImageData& img : own.images) {
                img.data.assign(640 * 482, 0);
            }
            result = cap.capture(own, lock, true);
        });
    }
    // Delivers one frame and captures without waiting.
    Result deliverAndCapture() {
        // EXPECT and not ASSERT, since a fatal gtest assertion needs a function returning void. A
        // failed delivery is reported and the capture still runs.
        EXPECT_TRUE(video.deliver(kNode));
        return cap.capture(frame, lock, false);
    }

    // Declaration order matters: `cap` is built from `video`, so it has to come after it, and it
    // is then destroyed first.
    std::shared_ptr<emu::EmuModule> module = std::make_shared<emu::EmuModule>();
    emu::EmuVideoBackend video;
    CapLnx cap{video};
    std::recursive_mutex lock;
    Frame frame;
};

TEST_F(CapLnxTest, StreamSizePerOutputKind) {
    struct Case {
        ImgOutKind kind;
        std::uint8_t drive;
        std::uint32_t height;
    };
    const Case cases[] = {
        {OUT_DEPTH, 3, 482},
        {OUT_IR, 3, 482},
        {OUT_DEPTH_IR, 3, 964},
        {OUT_RAW, 3, 3 * 482},
        {OUT_DEPTH_IR_RAW, 3, 5 * 482},
        {OUT_DEPTH_IR_RAW, 4, 6 * 482},
        {OUT_RAW, 4, 4 * 482},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " with " << int(c.drive) << " raw");
        // The drive kind is given before the format so that the size is worked out with it.
        // OUT_RAW stacks 3 * 482 = 1446 lines for kind 3 and 4 * 482 = 1928 for kind 4.
        MotionInfo m = motion();
        m.drive_kind = c.drive;
        cap.setMotionInfo(m);
        ASSERT_EQ(cap.setRcvImgFmt(c.kind, formats()), RES_SUCCESS);
        EXPECT_EQ(cap.streamWidth(), 640u);
        EXPECT_EQ(cap.streamHeight(), c.height);
        // A YUYV pixel takes two bytes, so depth with IR needs 640 * 964 * 2 = 1233920 bytes. Both
        // buffers have to hold a complete stacked frame.
        EXPECT_EQ(cap.bufferSize(0), 640u * c.height * 2);
        EXPECT_EQ(cap.bufferSize(1), cap.bufferSize(0));
        EXPECT_EQ(cap.outKind(), c.kind);
    }
    // The same size again keeps the buffers.
    const std::uint8_t* before = cap.bufferData(0);
    // The last case left OUT_RAW with drive kind 4 in place, so this call asks for the same 1928
    // lines, and an unchanged address shows that nothing was allocated anew.
    ASSERT_EQ(cap.setRcvImgFmt(OUT_RAW, formats()), RES_SUCCESS);
    EXPECT_EQ(cap.bufferData(0), before);

    LogCapture log;
    // A kind outside the enumeration has to be turned down with the offending number in the log,
    // not sized as if it were one of the others.
    EXPECT_EQ(cap.setRcvImgFmt(static_cast<ImgOutKind>(7), formats()), RES_INVALID_PARAM);
    EXPECT_NE(log.take().find("argument out_img = 7\n"), std::string::npos);
}

// Records what the capture asks of the node: the arguments of every ioctl as they were passed.
class RecordingVideo : public video::VideoBackend {
public:
    explicit RecordingVideo(video::VideoBackend& inner) : inner_(inner) {}
    int open(const std::string& path, int flags) override {
        return inner_.open(path, flags);
    }
    int close(int fd) override {
        return inner_.close(fd);
    }
    bool exists(const std::string& path) override {
        return inner_.exists(path);
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        // The copy is taken before the call is passed on, because VIDIOC_S_FMT and VIDIOC_REQBUFS
        // let the driver write its answer into the same structure. Copying afterwards would record
        // the answer instead of the request.
        if (request == VIDIOC_S_FMT) {
            setFormats.push_back(*static_cast<v4l2_format*>(arg));
        } else if (request == VIDIOC_REQBUFS) {
            requests.push_back(*static_cast<v4l2_requestbuffers*>(arg));
        } else if (request == VIDIOC_QBUF) {
            queued.push_back(*static_cast<v4l2_buffer*>(arg));
        } else if (request == VIDIOC_STREAMON || request == VIDIOC_STREAMOFF) {
            // Both stream requests take a pointer to the buffer type. They share one list, so a
            // start followed by a stop shows as two equal entries.
            streamTypes.push_back(*static_cast<int*>(arg));
        }
        return inner_.ioctl(fd, request, arg);
    }

    std::vector<v4l2_format> setFormats;
    std::vector<v4l2_requestbuffers> requests;
    std::vector<v4l2_buffer> queued;
    std::vector<int> streamTypes;

private:
    // Held by reference, so the wrapped backend must outlive the recorder.
    video::VideoBackend& inner_;
};

TEST_F(CapLnxTest, TheNodeIsAskedForYuyvInUserPointerBuffers) {
    // The fixture already holds the node, and a second open of a held node is answered as busy, so
    // it is released before `watched` opens it.
    cap.closeDevice();
    RecordingVideo recorder(video);
    CapLnx watched(recorder);
    ASSERT_EQ(watched.openDevice(0), RES_SUCCESS);
    watched.setMotionInfo(motion());
    ASSERT_EQ(watched.setRcvImgFmt(OUT_DEPTH, formats()), RES_SUCCESS);
    ASSERT_EQ(recorder.setFormats.size(), 1u);
    const v4l2_format& f = recorder.setFormats[0];
    EXPECT_EQ(f.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
    EXPECT_EQ(f.fmt.pix.width, 640u);
    EXPECT_EQ(f.fmt.pix.height, 482u);
    EXPECT_EQ(f.fmt.pix.pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(f.fmt.pix.field, static_cast<std::uint32_t>(V4L2_FIELD_INTERLACED));
    ASSERT_GE(recorder.requests.size(), 1u);
    for (const v4l2_requestbuffers& r : recorder.requests) {
        EXPECT_EQ(r.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
        EXPECT_EQ(r.memory, static_cast<std::uint32_t>(V4L2_MEMORY_USERPTR));
    }
    // Only the last request has its count checked. Earlier ones may differ, as a count of 0 does
    // when it releases buffers in V4L2.
    EXPECT_EQ(recorder.requests.back().count, 2u);
    ASSERT_EQ(watched.startCapture(), RES_SUCCESS);
    ASSERT_EQ(recorder.queued.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const v4l2_buffer& b = recorder.queued[i];
        EXPECT_EQ(b.index, i);
        EXPECT_EQ(b.memory, static_cast<std::uint32_t>(V4L2_MEMORY_USERPTR));
        // With user pointers the driver fills memory that the capture owns, so each queued address
        // must be that of the buffer with the same index. The length is one depth image with its
        // header lines: 640 * 482 * 2 = 616960 bytes.
        EXPECT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(watched.bufferData(static_cast<int>(i))));
        EXPECT_EQ(b.length, 640u * 482u * 2u);
    }
    ASSERT_EQ(watched.stopCapture(), RES_SUCCESS);
    EXPECT_EQ(recorder.streamTypes, (std::vector<int>{V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE}));
    watched.closeDevice();
}

// A driver answers the format request with what it can do. Anything but the stacked images as
// YUYV pixels, line after line, is refused at the start instead of every frame being dropped.
TEST_F(CapLnxTest, AStreamFormatTheNodeDoesNotGiveIsRefusedAtTheStart) {
    struct Case {
        const char* name;
        std::uint32_t pixelFormat, field, padding, extraLines;
        bool accepted;
    };
    const Case cases[] = {
        {"progressive, as uvcvideo answers", V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 0, 0, true},
        {"interlaced", V4L2_PIX_FMT_YUYV, V4L2_FIELD_INTERLACED, 0, 0, true},
        {"another pixel format", V4L2_PIX_FMT_MJPEG, V4L2_FIELD_NONE, 0, 0, false},
        {"fields in separate buffers", V4L2_PIX_FMT_YUYV, V4L2_FIELD_ALTERNATE, 0, 0, false},
        {"fields one after the other", V4L2_PIX_FMT_YUYV, V4L2_FIELD_SEQ_TB, 0, 0, false},
        {"padded lines", V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 64, 0, false},
        {"a size the camera does not offer", V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 0, 4, false},
    };
    ImgOutKind kind = OUT_DEPTH;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        video.setDriverFormat(kNode, c.pixelFormat, c.field, c.padding);
        RcvImgFmts fmts = formats();
        for (usb::RcvImgFmt& f : fmts) {
            // Four more lines per image turn the stacked pair of the last case from 2 * 482 = 964
            // into 2 * 486 = 972 lines, which the node does not offer.
            f.height = static_cast<std::uint16_t>(f.height + c.extraLines);
            f.pixels = static_cast<std::uint32_t>(f.width) * f.height;
        }
        kind = kind == OUT_DEPTH ? OUT_DEPTH_IR : OUT_DEPTH; // a new size every time
        const int starts = video.streamStarts(kNode);
        LogCapture log;
        // Setting the format succeeds even for the refused cases; the refusal comes out of
        // startCapture(). The log is captured across both calls, so the text is found whichever of
        // them writes it.
        ASSERT_EQ(cap.setRcvImgFmt(kind, fmts), RES_SUCCESS);
        const Result started = cap.startCapture();
        const std::string text = log.take();
        if (c.accepted) {
            EXPECT_EQ(started, RES_SUCCESS);
            EXPECT_EQ(text, "");
            // Stopped again so that the next case changes the format of an idle stream.
            ASSERT_EQ(cap.stopCapture(), RES_SUCCESS);
        } else {
            EXPECT_EQ(started, RES_NOT_SUPPORTED);
            EXPECT_NE(text.find("VIDIOC_S_FMT gave"), std::string::npos);
            EXPECT_NE(text.find("does not stream"), std::string::npos);
            EXPECT_EQ(video.streamStarts(kNode), starts) << "nothing was turned on";
        }
    }
}

TEST_F(CapLnxTest, TheFirstTwoFramesAfterEveryStartAreDropped) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
        // One message per call: the stop message of the run before, then the start message.
        for (int i = 0; i < 2 && !cap.streaming(); ++i) {
            // A call that reads a message yields no frame, hence RES_NOT_FOUND. The first run
            // needs one such call; the second needs two, for the old stop and the new start.
            EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
        }
        EXPECT_TRUE(cap.streaming());
        EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND);
        EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND);
        // Read before the delivery, so it is the counter that the next frame will carry. The same
        // order is used wherever a test predicts a frame's number.
        const std::uint32_t third = video.nextCounter(kNode);
        ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
        EXPECT_EQ(frame.images[IMG_DEPTH].info.number, third);
        EXPECT_EQ(frame.images[IMG_IR].info.number, third);
        EXPECT_EQ(frame.images[IMG_DEPTH].info.frm_err, 0) << "the first decoded frame is excused";
        ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
        EXPECT_EQ(frame.images[IMG_DEPTH].info.number, third + 1);
        EXPECT_EQ(frame.images[IMG_DEPTH].info.frm_err, 0);
        // A lost frame shows as a gap.
        video.injectCounterGap(kNode, 3);
        // The discontinuity is looked for on the second frame after the injection; of the first it
        // is only required that it decodes.
        ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
        ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
        EXPECT_EQ(frame.images[IMG_DEPTH].info.frm_err, FRM_ERR_DISCONTINUITY);
        ASSERT_EQ(cap.stopCapture(), RES_SUCCESS);
        EXPECT_FALSE(cap.streaming());
        EXPECT_FALSE(module->state().streaming);
    }
}

TEST_F(CapLnxTest, DecodedFramesCarryTheScene) {
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND);
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND);
    // The scene index is taken before the delivery so that the same picture can be rendered
    // independently below. The comparison relies on the node drawing the default scene
    // configuration.
    const std::uint32_t index = video.nextSceneIndex(kNode);
    // Set before the capture, as the value is expected in the info of the very next decoded frame.
    cap.setLightTimes(555);
    ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);

    emu::SyntheticScene scene(emu::SceneConfig{});
    Frame expect;
    const ImageFormats fmts = scene.formats(OUT_DEPTH_IR);
    expect.images[IMG_DEPTH].data.resize(640 * 480);
    expect.images[IMG_IR].data.resize(640 * 480);
    scene.render(index, fmts, expect);
    const MotionInfo m = motion();
    std::size_t cut = 0;
    for (std::size_t p = 0; p < 640 * 480; ++p) {
        const std::uint16_t ir = expect.images[IMG_IR].data[p];
        std::uint16_t d = expect.images[IMG_DEPTH].data[p];
        // The rendered scene lacks the low-IR cut, so it is applied here. A depth of 1200 whose IR
        // lies one below the low level becomes 0xFFFF, while at the level itself it stays 1200.
        // The values 0 and 0xFFFF are kept whatever the IR is.
        if (d != 0 && d != 0xFFFF && ir < m.ir_low_level) {
            d = 0xFFFF;
            ++cut;
        }
        ASSERT_EQ(frame.images[IMG_DEPTH].data[p], d) << p;
        ASSERT_EQ(frame.images[IMG_IR].data[p], ir) << p;
    }
    const FrameInfo& info = frame.images[IMG_DEPTH].info;
    EXPECT_EQ(info.light_cnt, 555u);
    EXPECT_EQ(info.temperature >> 8, 0x2A);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_LE(std::abs(now.tv_sec - info.time.tv_sec), 5) << "stamped on the wall clock";
    // Depth and IR come out of one buffer and must share one time stamp.
    EXPECT_EQ(frame.images[IMG_IR].info.time.tv_nsec, info.time.tv_nsec);
}

TEST_F(CapLnxTest, WaitingWithNothingReady) {
    {
        LogCapture log;
        EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
        ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
        // This call reads the start message and the one after it finds nothing at all. Both give
        // the same quiet answer.
        EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
        EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
        EXPECT_EQ(log.take(), "") << "an empty poll is no error";
    }
    LogCapture log;
    EXPECT_EQ(cap.capture(frame, lock, true), RES_TIMEOUT) << "a second without a frame";
    EXPECT_NE(log.take().find("Timeout happen\n"), std::string::npos);
}

TEST_F(CapLnxTest, CancelWakesABlockedCapture) {
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        if (streaming) {
            ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
        }
        std::atomic<int> result{-1};
        std::atomic<pid_t> tid{0};
        std::thread waiter = blockingCapture(result, tid);
        // Without a stream, the waiter is ready once its thread is blocked. With one, streaming()
        // turning true shows that it has read the start message and is inside capture(). Testing
        // `tid` first keeps threadBlocked() from being asked about thread 0.
        ASSERT_TRUE(waitFor([&] { return tid != 0 && (streaming ? cap.streaming() : test::threadBlocked(tid)); }));
        ASSERT_EQ(cap.cancel(), RES_SUCCESS);
        waiter.join();
        EXPECT_EQ(result, RES_CANCELED);
    }
    // A cancel while nobody waits is no message for a non-blocking capture.
    ASSERT_EQ(cap.cancel(), RES_SUCCESS);
    // The pending cancel must not surface as RES_CANCELED here: only a blocking capture reports
    // it.
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
}

// A close while another thread waits in capture(): the capture is woken and fails instead of
// waiting for ever on descriptors that are gone, and the close completes. Streaming or not.
TEST_F(CapLnxTest, ACloseWakesAndFailsACaptureInProgress) {
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        // The first pass leaves the device closed, so the second has to open it and set the format
        // again before it can start.
        if (!cap.isOpen()) {
            ASSERT_EQ(cap.openDevice(0), RES_SUCCESS);
            ASSERT_EQ(cap.setRcvImgFmt(OUT_DEPTH_IR, formats()), RES_SUCCESS);
        }
        if (streaming) {
            ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
        }
        std::atomic<int> result{-1};
        std::atomic<pid_t> tid{0};
        LogCapture log;
        test::finishesWithin(
            [&] {
                std::thread waiter = blockingCapture(result, tid);
                // The waiter has to be blocked inside capture() before the lock is taken below.
                // Taking it then works only because capture() does not hold the lock while it
                // waits.
                waitFor([&] { return tid != 0 && test::threadBlocked(tid); });
                {
                    // As the camera closes it: under the capture lock.
                    std::lock_guard<std::recursive_mutex> guard(lock);
                    if (streaming) {
                        EXPECT_EQ(cap.stopCapture(), RES_SUCCESS);
                    }
                    EXPECT_EQ(cap.closeDevice(), RES_SUCCESS);
                }
                // Joined after the guard's block has ended: a waiter that needs the lock on its
                // way out would otherwise block the join for good.
                waiter.join();
            },
            "a capture racing a close");
        // Either answer is right, depending on whether the waiter notices the wake-up or the
        // closed device first.
        EXPECT_TRUE(result == RES_CANCELED || result == RES_INVALID_STATE) << result;
        EXPECT_EQ(cap.capture(frame, lock, true), RES_INVALID_STATE) << "closed";
    }
}

TEST_F(CapLnxTest, StopWhenNotStreamingDoesNothing) {
    LogCapture log;
    EXPECT_EQ(cap.stopCapture(), RES_SUCCESS);
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND) << "no message was sent";
    EXPECT_EQ(log.take(), "");
}

TEST_F(CapLnxTest, AStopRightAfterTheStartStopsTheStream) {
    // The capturing thread has not read the start message yet.
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    // The module streams although no capture() call was made yet: startCapture() turns the node on
    // itself, and the message merely tells the capturing side.
    EXPECT_TRUE(module->state().streaming);
    ASSERT_EQ(cap.stopCapture(), RES_SUCCESS);
    EXPECT_FALSE(module->state().streaming);
    // The late start message does not turn streaming on behind the stop.
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
    // Two calls, since start and stop each left a message and one call reads one.
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
    EXPECT_FALSE(cap.streaming());
    // And the camera starts again.
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    for (int i = 0; i < 3 && !cap.streaming(); ++i) {
        cap.capture(frame, lock, false);
    }
    EXPECT_TRUE(cap.streaming());
}

TEST_F(CapLnxTest, DamagedBuffersAreRecycled) {
    video.injectErrorBuffers(kNode, 2);
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
    EXPECT_TRUE(video.deliver(kNode));
    EXPECT_TRUE(video.deliver(kNode));
    // A single call takes both damaged buffers. Only one good frame is dropped after it instead of
    // two, so the damaged pair has counted as one of the two drops.
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND) << "both damaged buffers handed back";
    EXPECT_TRUE(video.bufferQueued(kNode));
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND) << "the second frame to drop";
    const std::uint32_t counter = video.nextCounter(kNode);
    ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
    EXPECT_EQ(frame.images[IMG_DEPTH].info.number, counter);
}

// Later in the stream too: a buffer the driver flags as damaged is handed back undecoded, and the
// frame after it follows the gap.
TEST_F(CapLnxTest, ADamagedBufferMidStreamIsDropped) {
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND); // the two frames dropped after a start
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND);
    // One frame must be decoded first: the first decoded frame after a start is excused from the
    // gap check, so without it the missing number would go unmarked.
    ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
    video.injectErrorBuffers(kNode, 1);
    const std::uint32_t damaged = video.nextCounter(kNode);
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND) << "the damaged buffer came out as a frame";
    EXPECT_TRUE(video.bufferQueued(kNode));
    ASSERT_EQ(deliverAndCapture(), RES_SUCCESS);
    EXPECT_GT(frame.images[IMG_DEPTH].info.number, damaged);
    EXPECT_NE(frame.images[IMG_DEPTH].info.frm_err & FRM_ERR_DISCONTINUITY, 0) << "the gap is not marked";
}

TEST_F(CapLnxTest, AnUnpluggedCameraEndsTheWait) {
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    EXPECT_EQ(cap.capture(frame, lock, false), RES_NOT_FOUND);
    EXPECT_EQ(deliverAndCapture(), RES_NOT_FOUND);
    video.unplug(kNode);
    LogCapture log;
    // The loss of the camera is reported as a timeout, with no result of its own. It also clears
    // streaming(), which is why the stop that follows has nothing to do and still succeeds.
    EXPECT_EQ(cap.capture(frame, lock, true), RES_TIMEOUT);
    EXPECT_NE(log.take().find("Timeout happen\n"), std::string::npos);
    EXPECT_FALSE(cap.streaming());
    EXPECT_EQ(cap.stopCapture(), RES_SUCCESS) << "nothing left to stop";
    LogCapture closing;
    EXPECT_EQ(cap.closeDevice(), RES_SUCCESS);
    // The node no longer exists, so opening it again fails with errno 2, ENOENT.
    EXPECT_EQ(cap.openDevice(0), RES_NOT_FOUND);
    EXPECT_NE(closing.take().find("open(/dev/video0) error errno=2("), std::string::npos);
}

// A cancel that no blocking capture took belongs to the run it was sent in: the next start does
// not begin with it.
TEST_F(CapLnxTest, AStartBeginsWithoutALeftoverCancel) {
    video.setPacing(emu::Pacing::Unpaced);
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    // Captures that block get through the start message and the two dropped frames within the
    // call. captureUnhurried() repeats only on RES_TIMEOUT, so a RES_NOT_FOUND or a leftover
    // RES_CANCELED would come back and fail the check.
    ASSERT_EQ(captureUnhurried(), RES_SUCCESS);
    ASSERT_EQ(cap.stopCapture(), RES_SUCCESS);
    ASSERT_EQ(cap.cancel(), RES_SUCCESS); // nobody waits
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    EXPECT_EQ(captureUnhurried(), RES_SUCCESS);
    ASSERT_EQ(cap.stopCapture(), RES_SUCCESS);
}

TEST_F(CapLnxTest, UnpacedStreamFromAProducerThread) {
    video.setPacing(emu::Pacing::Unpaced);
    ASSERT_EQ(cap.startCapture(), RES_SUCCESS);
    std::uint32_t last = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(captureUnhurried(), RES_SUCCESS);
        // The first frame has no predecessor to compare with. From then on the numbers must rise
        // by exactly one, so a lost or repeated frame fails at once.
        if (i > 0) {
            EXPECT_EQ(frame.images[IMG_DEPTH].info.number, last + 1);
            EXPECT_EQ(frame.images[IMG_DEPTH].info.frm_err, 0);
        }
        last = frame.images[IMG_DEPTH].info.number;
    }
    ASSERT_EQ(cap.stopCapture(), RES_SUCCESS);
    EXPECT_EQ(cap.closeDevice(), RES_SUCCESS);
}

TEST(CapLnxOpen, Failures) {
    auto module = std::make_shared<emu::EmuModule>();
    emu::EmuVideoBackend video;
    video.addNode("/dev/video2", module);
    CapLnx cap(video);
    LogCapture log;
    // The index becomes the number in the path, so 9 means /dev/video9. A missing node gives
    // RES_NOT_FOUND, while one in use gives RES_FAILED below.
    EXPECT_EQ(cap.openDevice(9), RES_NOT_FOUND);
    EXPECT_NE(log.take().find("open(/dev/video9) error errno=2("), std::string::npos);
    EXPECT_FALSE(cap.isOpen());
    ASSERT_EQ(cap.openDevice(2), RES_SUCCESS);
    CapLnx second(video);
    LogCapture busy;
    EXPECT_EQ(second.openDevice(2), RES_FAILED) << "the node is busy";
    EXPECT_EQ(cap.closeDevice(), RES_SUCCESS);
    // The refused open left `second` usable: the same object succeeds once the holder has closed.
    EXPECT_EQ(second.openDevice(2), RES_SUCCESS);
}

TEST(CapLnxTime, StampsCarryIntoSeconds) {
    struct Case {
        long sec, usec;
        timespec offset;
        long wantSec, wantNsec;
    };
    const Case cases[] = {
        {10, 999999, {5, 1000}, 16, 0},
        {10, 999999, {5, 999}, 15, 999999999},
        {0, 0, {7, 999999999}, 7, 999999999},
        {3, 500000, {1, 600000000}, 5, 100000000},
    };
    for (const Case& c : cases) {
        // Microseconds are scaled to nanoseconds and added to the offset. In the first case
        // 999999000 + 1000 reaches 1000000000, so 10 + 5 seconds become 16 with 0 left over; one
        // nanosecond less stays at 15. In the last, 500000000 + 600000000 carries once and leaves
        // 100000000.
        const timespec t = CapLnx::wallTime(c.sec, c.usec, c.offset);
        EXPECT_EQ(t.tv_sec, c.wantSec);
        EXPECT_EQ(t.tv_nsec, c.wantNsec);
    }
    emu::EmuVideoBackend video;
    CapLnx cap(video);
    // An offset in this range keeps the sum of the two fractions below two seconds, so one carry
    // is enough.
    EXPECT_GE(cap.clockOffset().tv_nsec, 0);
    EXPECT_LT(cap.clockOffset().tv_nsec, 1000000000);
}

} // namespace
} // namespace vsk
