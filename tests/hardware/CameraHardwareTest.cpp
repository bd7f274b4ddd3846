// Checks of a connected camera through the SDK's real backends: discovery in sysfs, commands over
// libusb, frames from the V4L2 capture node. Every case skips itself when no camera is found, so
// the checks run wherever the tests run and drive a camera only where one is plugged in.
//
// The cases use the public interface alone and restore the settings they touch. CTest runs them a
// second time against the emulated camera (QVTOF_EMULATOR), which keeps them working on machines
// without a camera.
#include <gtest/gtest.h>
#include <qvtof/QvTofSdk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Wait.h"
#include "usb/CapLnx.h"

namespace vsk {
namespace {

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool hasKind(const ModeInfo& mode, ImgOutKind kind) {
    return std::find(mode.out_kinds.begin(), mode.out_kinds.end(), kind) != mode.out_kinds.end();
}

// The slots the current output kind fills.
std::vector<ImageKind> deliveredImages(const ImageFormats& formats) {
    std::vector<ImageKind> out;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (formats[k].size != 0) {
            out.push_back(static_cast<ImageKind>(k));
        }
    }
    return out;
}

class CameraHardware : public testing::Test {
protected:
    void SetUp() override {
        // On a machine slower than usual (an emulated board) a frame may take longer than the
        // capture's second to come: the tests' time scale stretches that wait.
        CapLnx::setFrameWait(test::scaled(std::chrono::seconds(1)));
        Result r = RES_FAILED;
        camera_ = std::make_unique<Camera>(CAMERA_USB, nullptr, r);
        ASSERT_EQ(r, RES_SUCCESS);
        std::vector<ConnDevice> list;
        const Result listed = camera_->getDeviceList(list);
        if (listed == RES_NOT_FOUND || (listed == RES_SUCCESS && list.empty())) {
            GTEST_SKIP() << "no ToF camera is connected";
        }
        ASSERT_EQ(listed, RES_SUCCESS);
        name_ = list.front().name;
        ASSERT_EQ(open(list.front().id), RES_SUCCESS)
            << "cannot open " << name_ << ": is it in use, or is the udev rule not installed?";
        ASSERT_EQ(camera_->getProperty(CMD_MODE_LIST, &modes_), RES_SUCCESS);
        ASSERT_EQ(camera_->getProperty(CMD_MODE, &savedMode_), RES_SUCCESS);
        ASSERT_EQ(camera_->getProperty(CMD_IMG_KINDS, &savedKind_), RES_SUCCESS);
        const ModeInfo* m = mode(savedMode_);
        ASSERT_NE(m, nullptr) << "the current mode is not listed";
        if (m->lt_adjustable) {
            savedAe_ = aeState();
            LightTimesInfo lt;
            if (camera_->getProperty(CMD_LIGHT_TIMES, &lt) == RES_SUCCESS) {
                savedLightTimes_ = lt.value;
            }
        }
        saved_ = true;
    }

    // Leaves the camera as it was found.
    void TearDown() override {
        restore();
        CapLnx::setFrameWait(std::chrono::seconds(1));
    }
    void restore() {
        if (!camera_ || !saved_) {
            return;
        }
        camera_->stopCapture();
        if (camera_->getState() == CAM_CLOSED) {
            return;
        }
        EXPECT_EQ(camera_->setProperty(CMD_MODE, &savedMode_), RES_SUCCESS);
        EXPECT_EQ(camera_->setProperty(CMD_IMG_KINDS, &savedKind_), RES_SUCCESS);
        const ModeInfo* m = mode(savedMode_);
        if (m != nullptr && m->lt_adjustable) {
            const bool off = false;
            EXPECT_EQ(camera_->setProperty(CMD_AE_STATE, &off), RES_SUCCESS);
            if (savedLightTimes_ != 0) {
                LightTimesInfo lt;
                lt.value = savedLightTimes_;
                EXPECT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, &lt), RES_SUCCESS);
            }
            EXPECT_EQ(camera_->setProperty(CMD_AE_STATE, &savedAe_), RES_SUCCESS);
        }
        EXPECT_EQ(camera_->closeDevice(), RES_SUCCESS);
    }

    // A camera that was just plugged in stays in standby for a few seconds and refuses to open
    // (RES_NOT_FOUND) until it is ready: try again now and then for a while.
    Result open(unsigned short id) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const Result r = camera_->openDevice(id);
            if (r != RES_NOT_FOUND || std::chrono::steady_clock::now() >= end) {
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    const ModeInfo* mode(unsigned char id) const {
        for (const ModeInfo& m : modes_) {
            if (m.id == id) {
                return &m;
            }
        }
        return nullptr;
    }

    bool aeState() {
        bool on = false;
        EXPECT_EQ(camera_->getProperty(CMD_AE_STATE, &on), RES_SUCCESS);
        return on;
    }

    ImageFormats formats() {
        ImageFormats f{};
        EXPECT_EQ(camera_->getProperty(CMD_IMG_FORMAT, &f), RES_SUCCESS);
        return f;
    }

    // Puts the camera in `id` with the richest output kind the mode offers short of raw images.
    void useMode(const ModeInfo& m) {
        ASSERT_EQ(camera_->setProperty(CMD_MODE, &m.id), RES_SUCCESS) << "mode " << int(m.id);
        ASSERT_FALSE(m.out_kinds.empty());
        const ImgOutKind kind = hasKind(m, OUT_DEPTH_IR) ? OUT_DEPTH_IR : m.out_kinds.front();
        ASSERT_EQ(camera_->setProperty(CMD_IMG_KINDS, &kind), RES_SUCCESS);
    }

    // A frame sized for the current formats.
    Frame frameFor(const ImageFormats& f) {
        Frame frame;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            frame.images[k].data.resize(f[k].pixels);
        }
        return frame;
    }

    // Starts the stream, takes `count` frames and stops; returns the first delivered image's
    // information of every frame, after checking that all images of a frame agree on it.
    std::vector<FrameInfo> stream(int count, const std::function<void(int)>& each = nullptr) {
        const ImageFormats f = formats();
        const std::vector<ImageKind> kinds = deliveredImages(f);
        EXPECT_FALSE(kinds.empty());
        Frame frame = frameFor(f);
        std::vector<FrameInfo> infos;
        EXPECT_EQ(camera_->startCapture(), RES_SUCCESS);
        for (int i = 0; i < count && !kinds.empty(); ++i) {
            if (each) {
                each(i);
            }
            const Result r = camera_->capture(frame, true);
            EXPECT_EQ(r, RES_SUCCESS) << "frame " << i;
            if (r != RES_SUCCESS) {
                break;
            }
            const FrameInfo& first = frame.images[kinds.front()].info;
            for (ImageKind k : kinds) {
                const FrameInfo& info = frame.images[k].info;
                EXPECT_EQ(info.number, first.number) << "image " << k;
                EXPECT_EQ(info.time.tv_sec, first.time.tv_sec) << "image " << k;
                EXPECT_EQ(info.time.tv_nsec, first.time.tv_nsec) << "image " << k;
                EXPECT_EQ(info.frm_err, first.frm_err) << "image " << k;
            }
            infos.push_back(first);
        }
        EXPECT_EQ(camera_->stopCapture(), RES_SUCCESS);
        return infos;
    }

    std::unique_ptr<Camera> camera_;
    std::string name_;
    std::vector<ModeInfo> modes_;
    unsigned char savedMode_ = 0;
    ImgOutKind savedKind_ = OUT_DEPTH_IR;
    bool savedAe_ = false;
    unsigned int savedLightTimes_ = 0;
    bool saved_ = false;
};

TEST_F(CameraHardware, DescribesItself) {
    DeviceInfo dev;
    ASSERT_EQ(camera_->getProperty(CMD_DEV_INFO, &dev), RES_SUCCESS);
    EXPECT_EQ(dev.firm_ver.major, 3);
    EXPECT_EQ(dev.firm_ver.minor, 1);
    EXPECT_GT(dev.ld_wave, 0);

    ASSERT_FALSE(modes_.empty());
    for (const ModeInfo& m : modes_) {
        SCOPED_TRACE(m.description);
        EXPECT_FALSE(m.description.empty());
        EXPECT_FALSE(m.out_kinds.empty());
        EXPECT_GT(m.fps, 0);
        EXPECT_LT(m.range.min, m.range.max);
    }

    const ImageFormats f = formats();
    bool any = false;
    for (const ImageFormat& x : f) {
        if (x.size == 0) {
            continue;
        }
        any = true;
        EXPECT_EQ(x.pixels, std::uint32_t(x.width) * x.height);
        EXPECT_LE(x.active_start[0] + x.active_w, x.width);
        EXPECT_LE(x.active_start[1] + x.active_h, x.height);
    }
    EXPECT_TRUE(any);

    LensInfo lens;
    ASSERT_EQ(camera_->getProperty(CMD_LENS_INFO, &lens), RES_SUCCESS);
    EXPECT_GT(lens.sens_w, 0);
    EXPECT_GT(lens.sens_h, 0);
    EXPECT_GT(lens.focal_len, 0u);
    CamFov fov;
    ASSERT_EQ(camera_->getProperty(CMD_FOV, &fov), RES_SUCCESS);
    EXPECT_GT(fov.horz, 0);
    EXPECT_LT(fov.horz, 18000);
    EXPECT_GT(fov.vert, 0);
    EXPECT_LT(fov.vert, 18000);
}

// Every mode streams frames whose counters advance and whose time stamps rise, none following
// lost frames, in the formats the camera announced.
TEST_F(CameraHardware, EveryModeStreamsWithoutLoss) {
    for (const ModeInfo& m : modes_) {
        SCOPED_TRACE(m.description);
        useMode(m);
        if (HasFatalFailure()) {
            return;
        }
        const std::vector<FrameInfo> infos = stream(15);
        ASSERT_EQ(infos.size(), 15u);
        for (std::size_t i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(infos[i].frm_err & FRM_ERR_DISCONTINUITY, 0) << "frame " << i;
            if (i > 0) {
                EXPECT_NE(infos[i].number, infos[i - 1].number) << "frame " << i;
                EXPECT_TRUE(before(infos[i - 1].time, infos[i].time)) << "frame " << i;
            }
        }
    }
}

// The first frame after every start reports no gap, however long the stream was stopped.
TEST_F(CameraHardware, StartsAndStopsRepeatedly) {
    for (int run = 0; run < 3; ++run) {
        const std::vector<FrameInfo> infos = stream(3);
        ASSERT_EQ(infos.size(), 3u) << "run " << run;
        EXPECT_EQ(infos.front().frm_err & FRM_ERR_DISCONTINUITY, 0) << "run " << run;
    }
    ASSERT_EQ(camera_->closeDevice(), RES_SUCCESS);
    std::vector<ConnDevice> list;
    ASSERT_EQ(camera_->getDeviceList(list), RES_SUCCESS);
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(open(list.front().id), RES_SUCCESS) << "reopening " << name_;
    EXPECT_EQ(stream(3).size(), 3u);
}

TEST_F(CameraHardware, CancelWakesABlockedCapture) {
    const ImageFormats f = formats();
    Frame frame = frameFor(f);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    auto capturing = std::async(std::launch::async, [&] {
        for (;;) {
            const Result r = camera_->capture(frame, true);
            if (r != RES_SUCCESS) {
                return r;
            }
        }
    });
    // Frames keep the loop going; the cancel must end it whichever wait it lands in.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        EXPECT_EQ(camera_->cancel(), RES_SUCCESS);
        ended = capturing.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    }
    ASSERT_TRUE(ended) << "capture was not woken";
    EXPECT_EQ(capturing.get(), RES_CANCELED);
}

// Light times and thresholds: values within their limits are taken and read back, values beyond
// them refused without changing anything, and a change made while streaming reaches the frames.
TEST_F(CameraHardware, SettingsAreCheckedAndReachTheFrames) {
    const auto adjustable = std::find_if(modes_.begin(), modes_.end(),
                                         [](const ModeInfo& m) { return m.lt_adjustable && hasKind(m, OUT_DEPTH_IR); });
    if (adjustable == modes_.end()) {
        GTEST_SKIP() << name_ << " has no mode with adjustable light times";
    }
    useMode(*adjustable);
    ASSERT_FALSE(HasFatalFailure());
    const bool off = false;
    ASSERT_EQ(camera_->setProperty(CMD_AE_STATE, &off), RES_SUCCESS);

    LightTimesInfo lt;
    ASSERT_EQ(camera_->getProperty(CMD_LIGHT_TIMES, &lt), RES_SUCCESS);
    ASSERT_LT(lt.min, lt.max);
    LightTimesInfo set = lt;
    set.value = lt.min;
    ASSERT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, &set), RES_SUCCESS);
    set.value = lt.max + 1;
    EXPECT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, &set), RES_OUT_OF_RANGE);
    LightTimesInfo now;
    ASSERT_EQ(camera_->getProperty(CMD_LIGHT_TIMES, &now), RES_SUCCESS);
    EXPECT_EQ(now.value, lt.min);

    SignalThresholdInfo th;
    ASSERT_EQ(camera_->getProperty(CMD_RAW_SAT_TH, &th), RES_SUCCESS);
    SignalThresholdInfo thSet = th;
    thSet.value = th.max;
    ASSERT_EQ(camera_->setProperty(CMD_RAW_SAT_TH, &thSet), RES_SUCCESS);
    thSet.value = static_cast<std::uint16_t>(th.max + 1);
    if (thSet.value > th.max) {
        EXPECT_NE(camera_->setProperty(CMD_RAW_SAT_TH, &thSet), RES_SUCCESS);
    }
    SignalThresholdInfo thNow;
    ASSERT_EQ(camera_->getProperty(CMD_RAW_SAT_TH, &thNow), RES_SUCCESS);
    EXPECT_EQ(thNow.value, th.max);
    thSet.value = th.value;
    EXPECT_EQ(camera_->setProperty(CMD_RAW_SAT_TH, &thSet), RES_SUCCESS);

    // Half-way through the stream the light times go to their maximum; the last frames carry it.
    const std::vector<FrameInfo> infos = stream(20, [&](int i) {
        if (i == 10) {
            LightTimesInfo high = lt;
            high.value = lt.max;
            EXPECT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, &high), RES_SUCCESS);
        }
    });
    ASSERT_EQ(infos.size(), 20u);
    EXPECT_EQ(infos.front().light_cnt, lt.min);
    EXPECT_EQ(infos.back().light_cnt, lt.max);
}

} // namespace
} // namespace vsk
