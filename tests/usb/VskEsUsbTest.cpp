// The USB camera device against the emulated module and capture node: opening with its operation
// mode, firmware and state rules, the mode list, mode and output-kind changes, the validated
// setters, start with its state polls, capture checks and the AE worker.
#include <gtest/gtest.h>

#include "emulator/Emulator.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "usb/CapLnx.h"
#include "usb/CtrlLnx.h"
#include "usb/VskEsUsb.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::waitFor;
using namespace usb;

// Matches anywhere in the text, so a test that looks for one message still passes when the device
// logged other lines around it. A test that wants silence compares the text with "" instead.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An emulated camera and the device on it.
struct Rig {
    // With manual pacing no frame arrives by itself: a test that captures calls deliver() for each
    // one. That keeps the number of frames, and so the number of exposure steps, under the test's
    // control.
    explicit Rig(emu::ModuleConfig config = emu::defaultModuleConfig(), emu::EmulatorOptions options = {})
        : host(options, std::move(config)) {
        host.video().setPacing(emu::Pacing::Manual);
        module = host.module(0);
    }
    // The device keeps a pointer to this rig's API mutex and works on its host, so the rig has to
    // outlive it; tests declare the rig first for that reason. The constructor reports through
    // `result`, not through the returned pointer, and a second call overwrites the first outcome.
    std::unique_ptr<VskEsUsb> make(OpInfo op = {}) {
        return std::make_unique<VskEsUsb>(op, &api, std::make_shared<CtrlLnx>(host.usb(), host.sysfsRoot()),
                                          std::make_unique<CapLnx>(host.video()), result);
    }
    // The id passed to openDevice comes from the device's own list, so listing comes first and its
    // failure is returned as it is. An empty list makes at(0) throw, which fails the test instead
    // of reading past the end.
    Result open(VskEsUsb& dev) {
        std::vector<ConnDevice> list;
        const Result r = dev.getDeviceList(list);
        if (r != RES_SUCCESS) {
            return r;
        }
        return dev.openDevice(list.at(0).id);
    }
    // Sizes follow the mode and output kind current at the time of the call, so the device must be
    // open, and a frame made before setMode or setImgKinds may no longer fit. A kind with zero
    // pixels gets an empty buffer.
    Frame frameFor(const VskEsUsb& dev) {
        Frame f;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            f.images[k].data.assign(dev.imageFormats()[k].pixels, 0);
        }
        return f;
    }

    // Declared first and therefore destroyed last, after the module pointer taken from it.
    emu::EmulatedHost host;
    std::shared_ptr<emu::EmuModule> module;
    // Two separate locks: the device gets this one when it is built, while captureLock is handed
    // to each capture call. A test can thus hold the API lock and still capture frames.
    std::recursive_mutex api;
    std::recursive_mutex captureLock;
    // Starts as a failure, so a check for RES_SUCCESS passes only if the constructor really wrote
    // its outcome.
    Result result = RES_FAILED;
};

class VskEsUsbTest : public testing::Test {
protected:
    void SetUp() override {
        // The sleeper is shared by all control channels, not owned by one device. Replacing it
        // makes the tests fast and lets them check the exact pauses. The lambda holds this
        // fixture's address, so TearDown must take it out again before the fixture is destroyed.
        CtrlBase::setSleeper([this](unsigned ms) { pauses.push_back(ms); });
    }
    void TearDown() override {
        CtrlBase::setSleeper(nullptr);
    }
    std::vector<unsigned> pauses;
};

TEST_F(VskEsUsbTest, ConstructorChecksTheOperationMode) {
    Rig rig;
    LogCapture log;
    OpInfo op;
    op.op_mode = OP_CALIB;
    // An unsupported mode does not throw: an object still comes back and only `result` tells of
    // the refusal. The 1 in the message is the numeric value of OP_CALIB.
    auto dev = rig.make(op);
    EXPECT_EQ(rig.result, RES_INVALID_PARAM);
    EXPECT_TRUE(contains(log.take(), "Invalid Operation Mode(1)\n"));
    rig.make();
    EXPECT_EQ(rig.result, RES_SUCCESS);
}

TEST_F(VskEsUsbTest, OpenReadsTheModule) {
    Rig rig;
    auto dev = rig.make();
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    // The expected values come from the emulated module's own configuration, so what is tested is
    // the transfer and the decoding, not a second copy of the numbers.
    const emu::ModuleConfig& c = rig.module->config();
    EXPECT_EQ(dev->deviceInfo().serial_no, c.info.serial_no);
    EXPECT_EQ(dev->deviceInfo().hw_kind, c.hwKind);
    EXPECT_EQ(dev->deviceInfo().ld_wave, c.info.ld_wave);
    EXPECT_EQ(dev->lensInfo().dist, c.lens.dist);
    EXPECT_EQ(dev->lensInfo().focal_len, c.lens.focal_len);
    EXPECT_EQ(dev->lensInfo().sens_w, 640);
    EXPECT_FALSE(dev->lensInfo().cam_dist);
    EXPECT_EQ(dev->camFov().horz, c.fov.horz);
    EXPECT_FALSE(dev->postFilter().cam_med_filt);
    EXPECT_EQ(rig.module->state().procMode, 1) << "normal operation set on a fresh module";

    // The five ids are 0, 1, 2, 4 and 5, so position and id part ways from index 3 on, where the
    // id is 4. The module's table is therefore looked up by mode.id below; using i would compare
    // the wrong modes.
    ASSERT_EQ(dev->modeList().size(), 5u);
    ASSERT_EQ(dev->motionList().size(), 5u);
    for (std::size_t i = 0; i < dev->modeList().size(); ++i) {
        const ModeInfo& mode = dev->modeList()[i];
        const MotionInfo& m = dev->motionList()[i];
        const emu::EmuMode& e = c.modes[mode.id];
        SCOPED_TRACE(int(mode.id));
        EXPECT_EQ(mode.description, e.description);
        EXPECT_EQ(mode.fps, e.fps);
        EXPECT_EQ(m.fps, e.fps);
        EXPECT_EQ(mode.range.max, e.range.max);
        EXPECT_EQ(mode.thin_w, e.thinW);
        EXPECT_EQ(mode.crop_x, e.cropX);
        // Adjustable means that the range has some width. Mode 0 with 100..1000 is adjustable; a
        // mode whose minimum equals its maximum is not.
        EXPECT_EQ(mode.lt_adjustable, e.lightTimes.min != e.lightTimes.max);
        EXPECT_EQ(m.frame_step, e.frameStep);
        EXPECT_EQ(m.drive_kind, e.rawGroups);
        EXPECT_EQ(m.depth_scale, e.depthScale);
        EXPECT_EQ(m.depth_invalid_raw, c.depthInvalidRaw);
        EXPECT_EQ(m.ir_low_level, e.irLowLevel);
        EXPECT_EQ(m.light_times.max, e.lightTimes.max);
        EXPECT_EQ(m.int_supp.manual.max, e.intSupp.manual.max);
        for (ImgOutKind k : mode.out_kinds) {
            EXPECT_LE(k, OUT_RAW) << "the module-only kind is dropped";
        }
    }
    EXPECT_EQ(dev->modeList()[3].id, 4);
    EXPECT_EQ(dev->modeList()[3].out_kinds, (std::vector<ImgOutKind>{OUT_DEPTH_IR, OUT_DEPTH_IR_RAW, OUT_RAW}));

    EXPECT_EQ(dev->currentMode(), 0);
    EXPECT_EQ(dev->currentOutKind(), OUT_DEPTH_IR);
    const ImageFormats& f = dev->imageFormats();
    EXPECT_EQ(f[IMG_DEPTH].width, 640);
    EXPECT_EQ(f[IMG_DEPTH].height, 480);
    // `pixels` counts samples and `size` counts bytes: 640 x 480 = 307200 samples of two bytes
    // give 614400. An image the output kind does not deliver, such as the raw one below, has size
    // 0.
    EXPECT_EQ(f[IMG_IR].pixels, 640u * 480);
    EXPECT_EQ(f[IMG_IR].size, 640u * 480 * 2);
    EXPECT_EQ(f[IMG_RAW_G1].size, 0u);
    // The worker lives from a successful open to the close, and closeDevice returns only after it
    // has ended.
    EXPECT_TRUE(dev->workerRunning());
    EXPECT_EQ(dev->closeDevice(), RES_SUCCESS);
    EXPECT_FALSE(dev->workerRunning()) << "joined";
    EXPECT_EQ(rig.host.usb().openHandles(), 0);
}

TEST_F(VskEsUsbTest, OperationModeTable) {
    struct Case {
        ModProcMode module;
        Result result;
        int setCommands; // 0xE1 sent
        ModProcMode after;
    };
    // An accepted module always ends in mode 1. From 0 that takes one command, from 1 none, and
    // from 3 two. Mode 2 is refused without any command and the module stays as it was.
    const Case cases[] = {
        {0, RES_SUCCESS, 1, 1},
        {1, RES_SUCCESS, 0, 1},
        {3, RES_SUCCESS, 2, 1},
        {2, RES_INVALID_STATE, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.module));
        emu::ModuleConfig config = emu::defaultModuleConfig();
        config.processingMode = c.module;
        Rig rig(config);
        auto dev = rig.make();
        LogCapture log;
        EXPECT_EQ(rig.open(*dev), c.result);
        // Each case builds its own rig, so the count starts at zero and holds just the commands of
        // this one open.
        EXPECT_EQ(rig.module->requests(XU_SET_OPERATION_MODE), c.setCommands);
        EXPECT_EQ(rig.module->state().procMode, c.after);
        if (c.result == RES_SUCCESS) {
            dev->closeDevice();
        } else {
            EXPECT_EQ(rig.host.usb().openHandles(), 0) << "a failed open leaves the device closed";
            EXPECT_FALSE(dev->workerRunning());
        }
    }
}

TEST_F(VskEsUsbTest, FirmwareStandbyAndStreamingAtOpen) {
    struct Case {
        VersionInfo firmware;
        Result result;
        const char* message;
    };
    // The accepted 3.1.7 shows that a nonzero last number is no obstacle, while 3.2.0 and 2.1.0
    // show that a different second or first number is refused.
    const Case cases[] = {
        {{3, 2, 0}, RES_NOT_SUPPORTED, "This firm is not supported(3.2.0)\n"},
        {{2, 1, 0}, RES_NOT_SUPPORTED, "This firm is not supported(2.1.0)\n"},
        {{3, 1, 7}, RES_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        emu::EmulatorOptions o;
        o.firmware = c.firmware;
        Rig rig(emu::defaultModuleConfig(), o);
        auto dev = rig.make();
        LogCapture log;
        EXPECT_EQ(rig.open(*dev), c.result);
        EXPECT_TRUE(contains(log.take(), c.message));
        // The handle must stay open after success and be given back after a refusal, although the
        // firmware can only be read once the module has been reached.
        EXPECT_EQ(rig.host.usb().openHandles(), c.result == RES_SUCCESS ? 1 : 0);
        dev->closeDevice();
    }
    {
        emu::EmulatorOptions o;
        // An hour is far longer than the test runs, so the module is still in standby when the
        // open gives up.
        o.standby = std::chrono::hours(1);
        Rig rig(emu::defaultModuleConfig(), o);
        auto dev = rig.make();
        LogCapture log;
        EXPECT_EQ(rig.open(*dev), RES_NOT_FOUND);
        EXPECT_TRUE(contains(log.take(), "Module is still standby\n"));
        EXPECT_EQ(rig.host.usb().openHandles(), 0);
        EXPECT_EQ(rig.host.video().open("/dev/video0", 0) >= 0, true) << "the capture node was closed";
    }
    {
        // Still streaming from an earlier use: the stream is stopped and the open goes on.
        Rig rig;
        rig.module->setStreaming(true);
        auto dev = rig.make();
        ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
        EXPECT_FALSE(rig.module->state().streaming);
        dev->closeDevice();
    }
}

TEST_F(VskEsUsbTest, ValidatedSetters) {
    Rig rig;
    auto dev = rig.make();
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    // Mode 0 is current after the open, so its ranges are the ones the setters check against.
    const emu::EmuMode vga = rig.module->config().modes[0]; // light times 100..1000
    struct Case {
        const char* name;
        std::function<Result()> call;
        Result result;
        const char* message;
    };
    VskEsUsb& d = *dev;
    IntSuppInfo supp = vga.intSupp;
    // Starts from the mode's own valid settings and changes one field, so each row breaks a single
    // limit and the expected message can only come from that field. `supp` and `change` are
    // captured by value because the returned callable runs later, after this call's argument is
    // gone.
    const auto withSupp = [&](std::function<void(IntSuppInfo&)> change) {
        return [&d, supp, change] {
            IntSuppInfo s = supp;
            change(s);
            return d.setIntSuppInfo(s);
        };
    };
    // Rows run in order on one device and accepted values stay. The last accepted ones are light
    // times 1000, the largest saturation threshold and suppression mode 2, which the checks after
    // the loop rely on; moving or adding an accepted row changes them. Limits are inclusive: 100
    // and 1000 pass, 99 and 1001 do not.
    const Case cases[] = {
        {"light min", [&] { return d.setLightTimes(100); }, RES_SUCCESS, ""},
        {"light max", [&] { return d.setLightTimes(1000); }, RES_SUCCESS, ""},
        {"light under", [&] { return d.setLightTimes(99); }, RES_OUT_OF_RANGE,
         "light times is under [min:100/set:99]\n"},
        {"light over", [&] { return d.setLightTimes(1001); }, RES_OUT_OF_RANGE,
         "light times is over [max:1000/set:1001]\n"},
        {"interval min", [&] { return d.setAEInterval(1); }, RES_SUCCESS, ""},
        {"interval max", [&] { return d.setAEInterval(30); }, RES_SUCCESS, ""},
        {"interval over", [&] { return d.setAEInterval(31); }, RES_OUT_OF_RANGE,
         "AE interval is over [max:30/set:31]\n"},
        {"interval under", [&] { return d.setAEInterval(0); }, RES_OUT_OF_RANGE,
         "AE interval is under [min:1/set:0]\n"},
        {"saturation max", [&] { return d.setRawSatTh(vga.rawSat.max); }, RES_SUCCESS, ""},
        {"saturation over", [&] { return d.setRawSatTh(4096); }, RES_OUT_OF_RANGE,
         "RAW Saturation Threshold is over [max:4095/set:4096]\n"},
        {"saturation under", [&] { return d.setRawSatTh(99); }, RES_OUT_OF_RANGE,
         "RAW Saturation Threshold is under [min:100/set:99]\n"},
        {"dark min", [&] { return d.setIrDarkTh(0); }, RES_SUCCESS, ""},
        {"dark over", [&] { return d.setIrDarkTh(1001); }, RES_OUT_OF_RANGE,
         "IR Dark Threshold is over [max:1000/set:1001]\n"},
        {"suppression ok", withSupp([](IntSuppInfo& s) { s.mode = 2; }), RES_SUCCESS, ""},
        {"suppression mode", withSupp([](IntSuppInfo& s) { s.mode = 3; }), RES_OUT_OF_RANGE,
         "Interference Suppression Info mode is out of range [max:2/set:3]\n"},
        {"suppression manual", withSupp([](IntSuppInfo& s) { s.manual.value = 16; }), RES_OUT_OF_RANGE,
         "Interference Suppression Info manual parameter is out of range [min:0/max:15/set:16]\n"},
        {"suppression auto 1", withSupp([](IntSuppInfo& s) { s.auto1.value = 0; }), RES_OUT_OF_RANGE,
         "Interference Suppression Info auto parameter 1 is out of range [min:1/max:10/set:0]\n"},
        {"suppression auto 3", withSupp([](IntSuppInfo& s) { s.auto3.value = 4; }), RES_OUT_OF_RANGE,
         "Interference Suppression Info auto parameter 3 is out of range [min:0/max:3/set:4]\n"},
        {"trigger 0", [&] { return d.setExtTrgType(static_cast<ExtTriggerType>(0)); }, RES_OUT_OF_RANGE,
         "Invalid External Trigger Mode(0)\n"},
        {"trigger 4", [&] { return d.setExtTrgType(static_cast<ExtTriggerType>(4)); }, RES_OUT_OF_RANGE,
         "Invalid External Trigger Mode(4)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sum over six setter commands lets one check serve all rows: an accepted value raises
        // it by exactly one, a refused value by none. It does not tell which of the six was sent,
        // and other commands are not counted.
        const int sent = rig.module->requests(XU_SET_LIGHT_TIMES) + rig.module->requests(XU_SET_AE_INTERVAL) +
                         rig.module->requests(XU_SET_RAW_SAT_TH) + rig.module->requests(XU_SET_IR_DARK_TH) +
                         rig.module->requests(XU_SET_INT_SUPP_INFO) + rig.module->requests(XU_SET_EXT_TRG_TYPE);
        LogCapture log;
        EXPECT_EQ(c.call(), c.result);
        const std::string text = log.take();
        const int after = rig.module->requests(XU_SET_LIGHT_TIMES) + rig.module->requests(XU_SET_AE_INTERVAL) +
                          rig.module->requests(XU_SET_RAW_SAT_TH) + rig.module->requests(XU_SET_IR_DARK_TH) +
                          rig.module->requests(XU_SET_INT_SUPP_INFO) + rig.module->requests(XU_SET_EXT_TRG_TYPE);
        if (c.result == RES_SUCCESS) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(after, sent + 1);
        } else {
            EXPECT_TRUE(contains(text, c.message)) << text;
            EXPECT_EQ(after, sent) << "a refused value never reaches the module";
        }
    }
    // The refused 1001 came after the accepted 1000, so these also show that a refusal leaves the
    // earlier value in place.
    EXPECT_EQ(rig.module->state().lightTimes, 1000u);
    EXPECT_EQ(rig.module->state().tmpCrctLightTimes, 1000u) << "temperature correction follows";
    EXPECT_EQ(dev->capBase().lightTimes(), 1000u) << "and so do the frames";
    LightTimesInfo lt;
    ASSERT_EQ(dev->getLightTimes(lt), RES_SUCCESS);
    EXPECT_EQ(lt.min, 100u);
    EXPECT_EQ(lt.max, 1000u);
    EXPECT_EQ(lt.value, 1000u);
    SignalThresholdInfo sat;
    ASSERT_EQ(dev->getRawSatTh(sat), RES_SUCCESS);
    EXPECT_EQ(sat.value, vga.rawSat.max);
    EXPECT_EQ(sat.min, vga.rawSat.min);
    IntSuppInfo readSupp;
    ASSERT_EQ(dev->getIntSuppInfo(readSupp), RES_SUCCESS);
    EXPECT_EQ(readSupp.mode, 2);
    EXPECT_EQ(readSupp.auto1.max, vga.intSupp.auto1.max);

    // Auto exposure locks the light times.
    ASSERT_EQ(dev->setAEState(true), RES_SUCCESS);
    LogCapture log;
    EXPECT_EQ(dev->setLightTimes(500), RES_INVALID_STATE);
    EXPECT_TRUE(contains(log.take(), "Changing light times is disabled while AE is enabled\n"));
    // Back to manual exposure, so the lock on the light times does not reach into the parts that
    // follow.
    ASSERT_EQ(dev->setAEState(false), RES_SUCCESS);

    // Trigger transitions: nothing leaves slave mode.
    ASSERT_EQ(dev->setExtTrgType(static_cast<ExtTriggerType>(2)), RES_SUCCESS);
    LogCapture trg;
    // Type 1 is not out of range, so the answer is RES_INVALID_STATE instead of the
    // RES_OUT_OF_RANGE that 0 and 4 get: it is the step from 2 to 1 that is refused.
    EXPECT_EQ(dev->setExtTrgType(static_cast<ExtTriggerType>(1)), RES_INVALID_STATE);
    EXPECT_TRUE(contains(trg.take(), "Invalid External Trigger Mode Transition(cur:2/set:1)\n"));

    // A mode with fixed light times.
    ASSERT_EQ(dev->setMode(5), RES_SUCCESS);
    LogCapture fixed;
    // 800 is inside mode 0's range; here the mode itself forbids the change, hence
    // RES_NOT_SUPPORTED. One log capture gathers the messages of all three calls, so it is read
    // only after the last.
    EXPECT_EQ(dev->setLightTimes(800), RES_NOT_SUPPORTED);
    EXPECT_EQ(dev->setAEState(true), RES_NOT_SUPPORTED);
    EXPECT_EQ(dev->setAEInterval(5), RES_NOT_SUPPORTED);
    const std::string text = fixed.take();
    EXPECT_TRUE(contains(text, "Changing light times is disabled\n"));
    EXPECT_TRUE(contains(text, "Set AE state is disabled\n"));
    EXPECT_TRUE(contains(text, "Changing AE interval is disabled\n"));
    dev->closeDevice();
}

TEST_F(VskEsUsbTest, ModeAndOutputKindChanges) {
    Rig rig;
    auto dev = rig.make();
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    {
        LogCapture log;
        // Id 3 lies between valid ids but is missing from the module's list, so comparing with the
        // lowest and highest id would not be enough to refuse it.
        EXPECT_EQ(dev->setMode(3), RES_OUT_OF_RANGE);
        EXPECT_TRUE(contains(log.take(), "Invalid Motion Mode(3)\n"));
        EXPECT_EQ(rig.module->requests(XU_SET_MODE), 0) << "nothing sent";
    }
    ASSERT_EQ(dev->setMode(1), RES_SUCCESS);
    EXPECT_EQ(dev->currentMode(), 1);
    // Thinning by 2 turns the sensor's 640 columns into 320. The formats, the lens information and
    // the decoder's motion data must all change together with the mode.
    EXPECT_EQ(dev->imageFormats()[IMG_DEPTH].width, 320);
    EXPECT_EQ(dev->lensInfo().thin_w, 2);
    EXPECT_EQ(dev->capBase().motionInfo().fps, 6000);
    EXPECT_EQ(dev->capBase().lightTimes(), 300u) << "the new mode's initial light times";

    ASSERT_EQ(dev->setMode(2), RES_SUCCESS);
    // Here the 320 columns come from cropping: the window starts at 160 and ends at 480, leaving
    // 160 unused on either side, and the thinning factor goes back to 1.
    EXPECT_EQ(dev->lensInfo().crop_x, 160);
    EXPECT_EQ(dev->lensInfo().thin_w, 1);
    ASSERT_EQ(dev->setImgKinds(OUT_DEPTH_IR_RAW), RES_SUCCESS);
    EXPECT_EQ(rig.module->state().outKind, 3);
    EXPECT_EQ(dev->imageFormats()[IMG_RAW_G3].width, 320);
    // 240 picture lines plus 2 header lines make 242, and active_start[1] = 2 is where the picture
    // begins.
    EXPECT_EQ(dev->imageFormats()[IMG_RAW_G3].height, 242) << "raw images whole, header lines included";
    EXPECT_EQ(dev->imageFormats()[IMG_RAW_G3].active_start[1], 2);
    EXPECT_EQ(dev->imageFormats()[IMG_RAW_G4].size, 0u) << "three raw groups in this mode";

    ASSERT_EQ(dev->setMode(4), RES_SUCCESS);
    // No setImgKinds call follows the mode change, yet the raw images are there.
    EXPECT_EQ(dev->imageFormats()[IMG_RAW_G4].width, 640) << "four raw groups";
    LogCapture log;
    // A valid kind in general, but not one of the three that mode 4 offers, so each change is
    // checked against the current mode's list.
    EXPECT_EQ(dev->setImgKinds(OUT_DEPTH), RES_OUT_OF_RANGE);
    EXPECT_TRUE(contains(log.take(), "Invalid Output images(0)\n"));
    dev->closeDevice();
}

// In every mode and output kind the module offers, a frame sized to the device's image formats (as
// the pipeline sizes its records) is one the decoder writes whole: the camera stage then reuses a
// record without clearing its samples first.
TEST_F(VskEsUsbTest, FramesOfTheImageFormatsAreWrittenWhole) {
    Rig rig;
    auto dev = rig.make();
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    // A copy, because the loop changes the device's mode while it walks the list.
    const std::vector<ModeInfo> modes = dev->modeList();
    ASSERT_FALSE(modes.empty());
    for (const ModeInfo& mode : modes) {
        ASSERT_EQ(dev->setMode(mode.id), RES_SUCCESS);
        for (const ImgOutKind kind : mode.out_kinds) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode.id) << " output " << int(kind));
            ASSERT_EQ(dev->setImgKinds(kind), RES_SUCCESS);
            Frame frame = rig.frameFor(*dev);
            EXPECT_TRUE(dev->writesEverySample(frame));
            // One sample more than the format has is enough for a no. In a mode without this image
            // the buffer goes from empty to one sample, which the decoder would leave untouched,
            // so the check works for every mode and kind.
            frame.images[IMG_RAW_G4].data.push_back(0);
            EXPECT_FALSE(dev->writesEverySample(frame));
        }
    }
    dev->closeDevice();
}

TEST_F(VskEsUsbTest, CaptureChecksFramesAndFollowsAutoExposure) {
    Rig rig;
    auto dev = rig.make();
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    Frame frame = rig.frameFor(*dev);
    // 307199 samples where the format asks for 307200: a buffer that is merely too short is
    // refused as well, under the same message. Image 1 is the IR image.
    frame.images[IMG_IR].data.resize(640 * 480 - 1);
    {
        LogCapture log;
        EXPECT_EQ(dev->capture(frame, rig.captureLock, false), RES_NO_DATA);
        EXPECT_TRUE(contains(log.take(), "Image[1] buffer is empty\n"));
    }
    frame = rig.frameFor(*dev);
    ASSERT_EQ(dev->setAEState(true), RES_SUCCESS);
    ASSERT_EQ(dev->setAEInterval(3), RES_SUCCESS);
    // Drops the pauses noted during the open, so the next check sees only those of the start.
    pauses.clear();
    ASSERT_EQ(dev->startCapture(), RES_SUCCESS);
    EXPECT_EQ(pauses, (std::vector<unsigned>{20})) << "the module streams at the first look";
    EXPECT_EQ(rig.module->requests(XU_SET_LIGHT_TIMES), 1) << "AE starts from the current light times";

    // Tries first and delivers a frame only when none could be taken, up to four times, since the
    // first frames after a start are dropped. The last attempt's result is returned, so a lasting
    // failure reaches the caller.
    const auto captureOne = [&] {
        for (int i = 0; i < 4; ++i) {
            const Result r = dev->capture(frame, rig.captureLock, false);
            if (r == RES_SUCCESS) {
                return r;
            }
            rig.host.video().deliver("/dev/video0");
        }
        return dev->capture(frame, rig.captureLock, false);
    };
    for (int i = 1; i <= 9; ++i) {
        ASSERT_EQ(captureOne(), RES_SUCCESS) << i;
        // With an interval of 3 the integer division gives 0 for frames 1 and 2, 1 for frames 3 to
        // 5, 2 for 6 to 8 and 3 for 9. The query comes from the worker thread, so each count is
        // waited for; a step too many would overshoot it and fail a later wait.
        const int expected = i / 3;
        ASSERT_TRUE(waitFor([&] { return rig.module->requests(XU_GET_AE_LIGHT_TIMES) == expected; })) << i;
    }
    // The worker handed the module's choice to the decoder.
    ASSERT_TRUE(waitFor([&] { return dev->capBase().lightTimes() == rig.module->state().aeLightTimes; }));
    ASSERT_EQ(dev->stopCapture(), RES_SUCCESS);
    EXPECT_EQ(dev->closeDevice(), RES_SUCCESS);
    EXPECT_FALSE(dev->workerRunning());
}

TEST_F(VskEsUsbTest, SettersWithoutACurrentModeSayWhy) {
    Rig rig;
    auto dev = rig.make(); // never opened: no mode is known
    // The values would pass in mode 0, whose ranges include 100 for both thresholds. They are
    // refused because the limits belong to a mode and none is current.
    const std::function<Result()> setters[] = {
        [&] { return dev->setRawSatTh(100); },
        [&] { return dev->setIrDarkTh(100); },
        [&] { return dev->setIntSuppInfo(IntSuppInfo{}); },
    };
    for (const auto& set : setters) {
        LogCapture log;
        EXPECT_EQ(set(), RES_INVALID_STATE);
        EXPECT_TRUE(contains(log.take(), "No current mode\n"));
    }
}

// The thread closing the device holds the API lock, as the camera facade does, while the worker
// has taken an AE step and waits for that lock: closing must neither wait for the worker forever
// nor let the step reach the module after the channel closed (the emulated bus aborts on that).
TEST_F(VskEsUsbTest, ClosingWhileAnExposureStepWaitsForTheApiLock) {
    Rig rig;
    auto dev = rig.make();
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    ASSERT_EQ(dev->setAEState(true), RES_SUCCESS);
    AEIntervalInfo interval;
    ASSERT_EQ(dev->getAEInterval(interval), RES_SUCCESS);
    // The smallest interval, so that the first captured frame already queues an exposure step.
    ASSERT_EQ(dev->setAEInterval(interval.min), RES_SUCCESS);
    ASSERT_EQ(dev->startCapture(), RES_SUCCESS);
    Frame frame = rig.frameFor(*dev);
    // Taken before any frame is delivered, so no step can get through to the module and the query
    // count read next stays valid until the unlock. Capturing goes on meanwhile, as it is given
    // the other lock.
    std::unique_lock<std::recursive_mutex> api(rig.api);
    const int queries = rig.module->requests(XU_GET_AE_LIGHT_TIMES);
    bool captured = false;
    for (int i = 0; i < 8 && !captured; ++i) {
        rig.host.video().deliver("/dev/video0");
        captured = dev->capture(frame, rig.captureLock, false) == RES_SUCCESS;
    }
    ASSERT_TRUE(captured);
    // An empty queue means that the worker holds the step and is stuck at the lock. Closing
    // earlier could find the step still queued, which is a different and easier case.
    ASSERT_TRUE(waitFor([&] { return dev->queuedBackMsgs() == 0; })) << "the worker took the step";
    test::finishesWithin(
        [&] {
            EXPECT_EQ(dev->stopCapture(), RES_SUCCESS);
            EXPECT_EQ(dev->closeDevice(), RES_SUCCESS);
        },
        "closeDevice with an AE step waiting");
    EXPECT_FALSE(dev->workerRunning());
    EXPECT_EQ(rig.module->requests(XU_GET_AE_LIGHT_TIMES), queries) << "the abandoned step sent nothing";
    // Released before the device is used again, because the new worker needs this lock to carry
    // out its steps.
    api.unlock();

    // Opened again, the new worker follows the exposure as before.
    ASSERT_EQ(rig.open(*dev), RES_SUCCESS);
    // Auto exposure and its interval are not set again: the queries expected below depend on both
    // outlasting the close.
    ASSERT_EQ(dev->startCapture(), RES_SUCCESS);
    captured = false;
    for (int i = 0; i < 8 && !captured; ++i) {
        rig.host.video().deliver("/dev/video0");
        captured = dev->capture(frame, rig.captureLock, false) == RES_SUCCESS;
    }
    ASSERT_TRUE(captured);
    EXPECT_TRUE(waitFor([&] { return rig.module->requests(XU_GET_AE_LIGHT_TIMES) > queries; }));
    dev.reset(); // the destructor closes nothing but still ends the worker
}

// A capture that never starts the module's stream.
class IdleCapture : public CapBase {
public:
    Result openDevice(std::uint16_t) override {
        return RES_SUCCESS;
    }
    Result closeDevice() override {
        return RES_SUCCESS;
    }
    // Reports success without touching the module, so the device's state polls after the start
    // never see it streaming.
    Result startCapture() override {
        return RES_SUCCESS;
    }
    Result stopCapture() override {
        return RES_SUCCESS;
    }
    Result capture(Frame&, std::recursive_mutex&, bool) override {
        return RES_NOT_FOUND;
    }
    Result cancel() override {
        return RES_SUCCESS;
    }
};

TEST_F(VskEsUsbTest, StartSucceedsAfterTenStateReads) {
    Rig rig;
    Result result = RES_FAILED;
    // Built by hand because the rig's make() always installs the real capture class.
    VskEsUsb dev({}, &rig.api, std::make_shared<CtrlLnx>(rig.host.usb(), rig.host.sysfsRoot()),
                 std::make_unique<IdleCapture>(), result);
    ASSERT_EQ(rig.open(dev), RES_SUCCESS);
    // The open may read the state too, so only the difference from here counts.
    const int before = rig.module->requests(XU_GET_MOD_STATE);
    pauses.clear();
    EXPECT_EQ(dev.startCapture(), RES_SUCCESS);
    // A module that never reports streaming costs ten reads with a 20 ms pause each, 200 ms in
    // all, and the start still succeeds.
    EXPECT_EQ(rig.module->requests(XU_GET_MOD_STATE) - before, 10);
    EXPECT_EQ(pauses, std::vector<unsigned>(10, 20));

    emu::CommandFault f;
    // Now the state read itself reports an error. Unlike a module that is just not streaming yet,
    // that makes the start fail.
    f.flag = XU_FLG_SENSOR_HW;
    rig.module->injectFault(XU_GET_MOD_STATE, f);
    LogCapture log;
    EXPECT_EQ(dev.startCapture(), RES_FAILED);
    dev.closeDevice();
}

} // namespace
} // namespace vsk
