// The emulated module and bus, driven through the SDK's own command transport: what the module
// reports, how its settings follow commands, what it refuses, its faults, and the emulated host.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "emulator/Emulator.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "usb/CtrlLnx.h"

namespace vsk {
namespace {

using emu::CommandFault;
using test::LogCapture;
using namespace usb;

// Checks an emulated camera module end to end: commands go out through CtrlLnx, cross the emulated
// bus, and are answered by a module whose state the tests can also read or change directly. The
// fixture holds that chain, and a test calls open() before it touches module or sends a command.
// Later tests in the file do without the fixture: they parse option strings, or build an
// EmulatedHost, which supplies its own bus and a sysfs tree on disk. Expected values come partly
// from the module's own configuration and partly from literals, so changing the default
// configuration can break the literal ones.
class EmuModuleTest : public testing::Test {
protected:
    // Plugs in one camera and opens it. The 1 and 2 given to addCamera recur in the video list
    // entry, whose leading 0 is the id passed to openDevice, so these numbers must change
    // together. A failed ASSERT here returns from open() only, not from the test that called it.
    void open(emu::ModuleConfig config = emu::defaultModuleConfig()) {
        module = bus.addCamera(1, 2, std::move(config)).module;
        ctrl.setVideoList({{0, 1, 2}});
        ASSERT_EQ(ctrl.openDevice(0), RES_SUCCESS);
    }
    // The sleeper is static, shared by every controller in the process. Replacing it with one that
    // returns at once keeps retries from costing real time, which matters when a fault makes a
    // command answer busy many times.
    void SetUp() override {
        CtrlBase::setSleeper([](unsigned) {});
    }
    // Undoes SetUp, since the static sleeper would otherwise stay replaced for tests outside this
    // fixture.
    void TearDown() override {
        CtrlBase::setSleeper(nullptr);
    }

    // Must stay declared before ctrl, which is constructed from it. Members are destroyed in
    // reverse order, so the controller also goes before the bus.
    emu::EmuUsbBackend bus;
    // Null until open() has run.
    std::shared_ptr<emu::EmuModule> module;
    CtrlLnx ctrl{bus};
};

TEST_F(EmuModuleTest, ReportsItsIdentityAndCalibration) {
    open();
    const emu::ModuleConfig& c = module->config();
    std::uint32_t hw = 0;
    ASSERT_EQ(ctrl.getHwKind(hw), RES_SUCCESS);
    EXPECT_EQ(hw, c.hwKind);
    DeviceInfo info;
    ASSERT_EQ(ctrl.getDevInfo(info), RES_SUCCESS);
    ASSERT_EQ(ctrl.getLdInfo(info), RES_SUCCESS);
    EXPECT_EQ(info.serial_no, c.info.serial_no);
    EXPECT_EQ(info.firm_ver.major, 3);
    EXPECT_EQ(info.firm_ver.minor, 1);
    EXPECT_EQ(info.map_ver.major, c.info.map_ver.major);
    EXPECT_EQ(info.adjust_no, c.info.adjust_no);
    EXPECT_EQ(info.correct_calib, c.info.correct_calib);
    EXPECT_EQ(info.ld_wave, 940);
    EXPECT_EQ(info.ld_enable, c.info.ld_enable);

    std::uint16_t w = 0, h = 0, value = 0;
    Point2d point;
    ASSERT_EQ(ctrl.getSensInfo(w, h, point, value), RES_SUCCESS);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    CamFov fov;
    ASSERT_EQ(ctrl.getFovInfo(fov), RES_SUCCESS);
    EXPECT_EQ(fov.horz, c.fov.horz);
    EXPECT_GT(fov.horz, fov.vert);
    std::uint32_t focal = 0;
    ASSERT_EQ(ctrl.getFocalLength(focal), RES_SUCCESS);
    EXPECT_EQ(focal, c.lens.focal_len);
    std::uint64_t d1[4] = {};
    std::uint64_t d2[5] = {};
    ASSERT_EQ(ctrl.getDistPrm1(d1), RES_SUCCESS);
    ASSERT_EQ(ctrl.getDistPrm2(d2), RES_SUCCESS);
    // The nine distortion values arrive in two replies, four and then five: i = 3 reads d1[3], i =
    // 4 reads d2[0], and i = 8 reads d2[4].
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(i < 4 ? d1[i] : d2[i - 4], c.lens.dist[static_cast<std::size_t>(i)]) << i;
    }
    std::uint16_t invalid = 0, zero = 1;
    ASSERT_EQ(ctrl.getDepthInvalid(invalid, zero), RES_SUCCESS);
    EXPECT_EQ(invalid, c.depthInvalidRaw);
    EXPECT_EQ(zero, c.depthZeroRaw);
}

TEST_F(EmuModuleTest, OffersTheModesAUserNeeds) {
    open();
    std::vector<std::uint8_t> enabled;
    ASSERT_EQ(ctrl.getModeEnables(enabled), RES_SUCCESS);
    EXPECT_EQ(enabled, (std::vector<std::uint8_t>{0, 1, 2, 4, 5}));
    // Each flag is raised by whichever mode has the property, and different modes may raise
    // different flags. The check after the loop therefore asks what the set of modes offers
    // together, not what a particular slot holds.
    bool vga30 = false, thinned = false, cropped = false, fourRaw = false, fixedLight = false;
    for (std::uint8_t m : enabled) {
        SCOPED_TRACE(int(m));
        ModeInfo mode;
        std::uint8_t scale = 0;
        LightTimesInfo lt;
        SignalThresholdInfo sat, dark;
        ASSERT_EQ(ctrl.getModeInfo(m, mode, scale, lt, sat, dark), RES_SUCCESS);
        // Adds to the same ModeInfo that getModeInfo began, so the thinning and crop tests below
        // need both calls to have succeeded.
        ASSERT_EQ(ctrl.getImgThinCrop(m, mode), RES_SUCCESS);
        ASSERT_EQ(ctrl.getModeDescription(m, mode.description), RES_SUCCESS);
        std::vector<ModOutKind> kinds;
        ASSERT_EQ(ctrl.getPsblImgKind(m, kinds), RES_SUCCESS);
        std::uint8_t step = 0, drive = 0;
        ASSERT_EQ(ctrl.getTofDrive(m, step, drive), RES_SUCCESS);
        std::uint16_t low = 0;
        ASSERT_EQ(ctrl.getIrLowLv(m, low), RES_SUCCESS);
        IntSuppInfo supp;
        ASSERT_EQ(ctrl.getIntSuppModeInfo(m, supp), RES_SUCCESS);
        EXPECT_FALSE(mode.description.empty());
        EXPECT_LE(lt.min, lt.value);
        EXPECT_LE(lt.value, lt.max);
        EXPECT_LE(sat.min, sat.value);
        EXPECT_LE(sat.value, sat.max);
        EXPECT_LE(supp.manual.min, supp.manual.value);
        EXPECT_LE(supp.manual.value, supp.manual.max);
        EXPECT_GT(scale, 0);
        const bool hasRaw = std::find(kinds.begin(), kinds.end(), 3) != kinds.end();
        // fps is in hundredths of a frame per second, so 3000 means 30. The full-size mode is
        // recognised by having no thinning and no horizontal crop.
        vga30 |= mode.fps == 3000 && mode.thin_w == 1 && mode.crop_x == 0 && hasRaw;
        thinned |= mode.thin_w == 2 && mode.thin_h == 2;
        cropped |= mode.crop_x > 0 && mode.crop_y > 0;
        fourRaw |= drive == 1 && hasRaw;
        fixedLight |= lt.min == lt.max;
    }
    EXPECT_TRUE(vga30 && thinned && cropped && fourRaw && fixedLight);

    // Disabled and absent slots.
    ModeInfo mode;
    std::uint8_t scale = 0;
    LightTimesInfo lt;
    SignalThresholdInfo sat, dark;
    LogCapture log;
    // Slot 3 exists but is disabled, while 200 is past the slots; getModeInfo gives the same
    // result for both. getIrLowLv below answers for the same slot 3 with a different code, so the
    // two results are not interchangeable.
    EXPECT_EQ(ctrl.getModeInfo(3, mode, scale, lt, sat, dark), RES_INVALID_PARAM);
    EXPECT_EQ(ctrl.getModeInfo(200, mode, scale, lt, sat, dark), RES_INVALID_PARAM);
    std::uint16_t low = 0;
    EXPECT_EQ(ctrl.getIrLowLv(3, low), RES_OUT_OF_RANGE);
    EXPECT_NE(log.take().find("Mode 3 is invalid\n"), std::string::npos);
}

TEST_F(EmuModuleTest, ImageFormatsFollowTheModeAndKind) {
    open();
    struct Case {
        std::uint8_t mode;
        std::uint16_t w, h;
    };
    for (const Case& c : {Case{0, 640, 480}, Case{1, 320, 240}, Case{2, 320, 240}}) {
        ASSERT_EQ(ctrl.setMode(c.mode), RES_SUCCESS);
        // Kinds 0 to 2 share one geometry within a mode; kind 3 is the first one refused, as
        // checked after the loops.
        for (ModImgKind kind = 0; kind < 3; ++kind) {
            RcvImgFmt f;
            ASSERT_EQ(ctrl.getImgFmt(kind, f), RES_SUCCESS);
            EXPECT_EQ(f.activeW, c.w);
            EXPECT_EQ(f.activeH, c.h);
            EXPECT_EQ(f.width, c.w);
            // The header lines sit above the picture: they add to the height and push activeY down
            // by the same number, while the width stays that of the picture.
            EXPECT_EQ(f.height, c.h + module->config().header.lines);
            EXPECT_EQ(f.activeY, module->config().header.lines);
            EXPECT_EQ(f.header[1].line, 0);
            EXPECT_EQ(f.header[1].words, 3);
            EXPECT_EQ(f.header[3].line, 1);
            // The frame counter's three words and the temperature's two fit on their lines.
            EXPECT_LE(f.header[1].column + 3u, f.width);
            EXPECT_LE(f.header[3].column + 2u, f.width);
        }
    }
    RcvImgFmt f;
    LogCapture log;
    EXPECT_EQ(ctrl.getImgFmt(3, f), RES_OUT_OF_RANGE);
}

TEST_F(EmuModuleTest, SettingsFollowCommandsWithinTheirLimits) {
    open();
    // A copy of mode 0, whose limits are used until setMode(5) below. No mode is set before that,
    // so the test relies on the module starting in mode 0.
    const emu::EmuMode vga = module->config().modes[0];
    LogCapture log;
    std::uint32_t lt = 0;
    EXPECT_EQ(ctrl.setLightTimes(vga.lightTimes.max), RES_SUCCESS);
    ASSERT_EQ(ctrl.getLightTimes(lt), RES_SUCCESS);
    EXPECT_EQ(lt, vga.lightTimes.max);
    EXPECT_EQ(ctrl.setLightTimes(vga.lightTimes.max + 1), RES_OUT_OF_RANGE);
    EXPECT_EQ(ctrl.setLightTimes(vga.lightTimes.min - 1), RES_OUT_OF_RANGE);
    // Read back from the module's state rather than by a command, so this shows the value really
    // arrived there.
    EXPECT_EQ(ctrl.setTmpCrctLT(700), RES_SUCCESS);
    EXPECT_EQ(module->state().tmpCrctLightTimes, 700u);

    bool ae = false;
    EXPECT_EQ(ctrl.setAEState(true), RES_SUCCESS);
    ASSERT_EQ(ctrl.getAEState(ae), RES_SUCCESS);
    EXPECT_TRUE(ae);
    AEIntervalInfo interval;
    EXPECT_EQ(ctrl.setAEInterval(7), RES_SUCCESS);
    ASSERT_EQ(ctrl.getAEIntervalInfo(interval), RES_SUCCESS);
    EXPECT_EQ(interval.value, 7);
    EXPECT_EQ(ctrl.setAEInterval(interval.max + 1), RES_OUT_OF_RANGE);
    // The module's exposure moves within the mode's range and the AE query reports it.
    std::uint32_t before = 0, after = 0;
    ASSERT_EQ(ctrl.getAELightTimes(before), RES_SUCCESS);
    // Nothing is streaming, so the test advances the exposure itself. Auto exposure was switched
    // on above and has to stay on for this part.
    for (int i = 0; i < 5; ++i) {
        module->stepAutoExposure();
    }
    ASSERT_EQ(ctrl.getAELightTimes(after), RES_SUCCESS);
    EXPECT_NE(before, after);
    EXPECT_GE(after, vga.lightTimes.min);
    EXPECT_LE(after, vga.lightTimes.max);

    ExtTriggerType trg = TRG_SLAVE;
    // 3 is the highest trigger type accepted and 4 the first refused; the casts let the test pass
    // plain numbers through the enum parameter.
    EXPECT_EQ(ctrl.setExtTrgType(static_cast<ExtTriggerType>(3)), RES_SUCCESS);
    ASSERT_EQ(ctrl.getExtTrgType(trg), RES_SUCCESS);
    EXPECT_EQ(trg, 3);
    EXPECT_EQ(ctrl.setExtTrgType(static_cast<ExtTriggerType>(4)), RES_OUT_OF_RANGE);
    std::uint8_t offset = 0;
    EXPECT_EQ(ctrl.setExtTrgOffset(42), RES_SUCCESS);
    ASSERT_EQ(ctrl.getExtTrgOffset(offset), RES_SUCCESS);
    EXPECT_EQ(offset, 42);

    std::uint16_t th = 0;
    EXPECT_EQ(ctrl.setRawSatTh(vga.rawSat.min), RES_SUCCESS);
    ASSERT_EQ(ctrl.getRawSatTh(th), RES_SUCCESS);
    EXPECT_EQ(th, vga.rawSat.min);
    EXPECT_EQ(ctrl.setRawSatTh(vga.rawSat.max + 1), RES_OUT_OF_RANGE);
    EXPECT_EQ(ctrl.setIrDarkTh(vga.irDark.max), RES_SUCCESS);
    ASSERT_EQ(ctrl.getIrDarkTh(th), RES_SUCCESS);
    EXPECT_EQ(th, vga.irDark.max);

    // Starting from the mode's own settings keeps the other fields valid, so the result depends
    // only on the fields changed here.
    IntSuppInfo supp = vga.intSupp;
    supp.mode = 2;
    supp.auto1.value = supp.auto1.max;
    EXPECT_EQ(ctrl.setIntSuppInfo(supp), RES_SUCCESS);
    IntSuppInfo back;
    ASSERT_EQ(ctrl.getIntSuppInfo(back), RES_SUCCESS);
    EXPECT_EQ(back.mode, 2);
    EXPECT_EQ(back.auto1.value, supp.auto1.max);
    // Needs a maximum below 255: at 255 the cast would wrap the sum to 0 instead of exceeding the
    // limit.
    supp.auto3.value = static_cast<std::uint8_t>(supp.auto3.max + 1);
    EXPECT_EQ(ctrl.setIntSuppInfo(supp), RES_OUT_OF_RANGE);
    // Drops the bad auto3 value first, so the refusal that follows can only come from mode 3.
    supp = vga.intSupp;
    supp.mode = 3;
    EXPECT_EQ(ctrl.setIntSuppInfo(supp), RES_OUT_OF_RANGE);

    // Output kinds the mode offers, and nothing else.
    ModOutKind kind = 0;
    EXPECT_EQ(ctrl.setImgOutKind(3), RES_SUCCESS);
    ASSERT_EQ(ctrl.getImgOutKind(kind), RES_SUCCESS);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(ctrl.setImgOutKind(5), RES_OUT_OF_RANGE);

    // A mode change brings that mode's settings; a fixed exposure refuses changes.
    std::uint8_t mode = 0;
    // Kind 3 and auto exposure are still set from the steps above, which is what makes this change
    // telling: mode 5 must replace the kind with its default and switch auto exposure off.
    EXPECT_EQ(ctrl.setMode(5), RES_SUCCESS);
    ASSERT_EQ(ctrl.getMode(mode), RES_SUCCESS);
    EXPECT_EQ(mode, 5);
    ASSERT_EQ(ctrl.getLightTimes(lt), RES_SUCCESS);
    EXPECT_EQ(lt, module->config().modes[5].lightTimes.value);
    ASSERT_EQ(ctrl.getImgOutKind(kind), RES_SUCCESS);
    EXPECT_EQ(kind, module->config().modes[5].defaultOutKind) << "kind 3 is not offered in mode 5";
    ASSERT_EQ(ctrl.getAEState(ae), RES_SUCCESS);
    EXPECT_FALSE(ae) << "no auto exposure with a fixed exposure";
    // A fixed exposure is reported as a wrong state, not as a value out of range, unlike the limit
    // checks made in mode 0.
    EXPECT_EQ(ctrl.setLightTimes(800), RES_INVALID_STATE);
    EXPECT_EQ(ctrl.setAEState(true), RES_INVALID_STATE);
    EXPECT_EQ(ctrl.setMode(3), RES_OUT_OF_RANGE) << "a disabled slot";
    EXPECT_EQ(ctrl.setMode(8), RES_OUT_OF_RANGE) << "beyond the slots";

    // Streaming: mode and kind stay.
    module->setStreaming(true);
    ModState state = MOD_STANDBY;
    ASSERT_EQ(ctrl.getModState(state), RES_SUCCESS);
    EXPECT_EQ(state, MOD_STREAMING);
    EXPECT_EQ(ctrl.setMode(0), RES_INVALID_STATE);
    EXPECT_EQ(ctrl.setImgOutKind(0), RES_INVALID_STATE);
    module->setStreaming(false);
    ASSERT_EQ(ctrl.getModState(state), RES_SUCCESS);
    EXPECT_EQ(state, MOD_READY);
}

TEST_F(EmuModuleTest, ProcessingModeIsLeftThroughZero) {
    open();
    struct Step {
        ModProcMode set;
        Result result;
        ModProcMode after;
    };
    // Each row starts from the mode the previous one left. In mode 3, asking for 1 is a wrong
    // state and asking for 3 again is accepted; after 0, mode 1 can be entered. In the last row 2
    // gives out of range although the module is in mode 1, so an unknown value is reported ahead
    // of the state.
    const Step steps[] = {
        {3, RES_SUCCESS, 3}, {1, RES_INVALID_STATE, 3}, {3, RES_SUCCESS, 3},
        {0, RES_SUCCESS, 0}, {1, RES_SUCCESS, 1},       {2, RES_OUT_OF_RANGE, 1},
    };
    LogCapture log;
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.set));
        EXPECT_EQ(ctrl.setOperationMode(s.set), s.result);
        // 9 is not among the expected modes, so a query that leaves the variable untouched fails
        // the comparison.
        ModProcMode now = 9;
        ASSERT_EQ(ctrl.getOperationMode(now), RES_SUCCESS);
        EXPECT_EQ(now, s.after);
    }
    EXPECT_EQ(ctrl.setCalbOpInfo(2, 1, 2, 3, 4, 5), RES_SUCCESS);
    EXPECT_EQ(ctrl.setCalbOpInfo(6, 1, 2, 3, 4, 5), RES_OUT_OF_RANGE);
}

TEST_F(EmuModuleTest, StandbyAfterPowerUp) {
    emu::ModuleConfig c = emu::defaultModuleConfig();
    // An hour is far longer than the test runs, so standby cannot end midway. Opening the device
    // must still succeed in that state.
    c.standby = std::chrono::hours(1);
    open(c);
    ModState state = MOD_READY;
    ASSERT_EQ(ctrl.getModState(state), RES_SUCCESS);
    EXPECT_EQ(state, MOD_STANDBY);
    std::uint8_t mode = 0;
    LogCapture log;
    EXPECT_EQ(ctrl.getMode(mode), RES_INVALID_STATE) << "only the state answers in standby";
}

TEST_F(EmuModuleTest, InjectedFaults) {
    open();
    LogCapture log;
    // Every exchange of one command, until cleared.
    CommandFault always;
    always.flag = XU_FLG_SENSOR_HW;
    always.times = -1;
    module->injectFault(XU_GET_MODE, always);
    // A marker value: the failed reads below must leave the caller's variable as it was.
    std::uint8_t mode = 7;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ctrl.getMode(mode), RES_FAILED);
    }
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(ctrl.setMode(1), RES_SUCCESS) << "other commands are unaffected";
    EXPECT_EQ(module->state().mode, 1);
    CommandFault refuse;
    refuse.flag = XU_FLG_INVALID_PARAM;
    module->injectFault(XU_SET_MODE, refuse);
    EXPECT_EQ(ctrl.setMode(0), RES_OUT_OF_RANGE);
    // Looks at the module's state because the fault on XU_GET_MODE is still active and a query
    // would fail.
    EXPECT_EQ(module->state().mode, 1) << "a refused command is not carried out";
    module->clearFaults();
    EXPECT_EQ(ctrl.getMode(mode), RES_SUCCESS);
    EXPECT_EQ(mode, 1);

    // A storm of busy replies slows every command without failing it.
    CommandFault storm;
    storm.busyReplies = 20;
    storm.times = -1;
    module->injectFaultAll(storm);
    EXPECT_EQ(ctrl.setMode(0), RES_SUCCESS);
    EXPECT_EQ(ctrl.getMode(mode), RES_SUCCESS);
    EXPECT_EQ(mode, 0);
    module->clearFaults();

    // Disconnection on a command: it and everything after it fail, and the bus loses the camera.
    CommandFault unplug;
    unplug.disconnect = true;
    module->injectFault(XU_GET_LIGHT_TIMES, unplug);
    std::uint32_t lt = 0;
    EXPECT_EQ(ctrl.getLightTimes(lt), RES_FAILED);
    EXPECT_EQ(ctrl.getMode(mode), RES_FAILED);
    EXPECT_FALSE(ctrl.isUsbConnected());
    EXPECT_FALSE(module->plugged());
    ctrl.closeDevice();
    EXPECT_EQ(ctrl.openDevice(0), RES_FAILED) << "no longer on the bus";
    // The unplug fault is not cleared, yet the same command succeeds after replugging: a fault
    // whose times is left at its default does not fire again here.
    module->plugIn();
    ASSERT_EQ(ctrl.openDevice(0), RES_SUCCESS);
    EXPECT_EQ(ctrl.getLightTimes(lt), RES_SUCCESS);
    // Counts the request that caused the disconnection as well as the one after reopening, so the
    // count survives the unplugging.
    EXPECT_EQ(module->requests(XU_GET_LIGHT_TIMES), 2);
}

TEST(EmulatorOptions, Parsing) {
    struct Case {
        const char* text;
        bool enabled, ok;
        int cameras;
        long standbyMs;
        int firmwareMinor;
        bool webcam;
    };
    // Rows cover three outcomes: switched off, valid, and on but malformed. A refused value leaves
    // its default, as cameras=9 leaves 1, yet "bogus,cameras=2" still yields 2 because parsing
    // goes on past the bad item.
    const Case cases[] = {
        {"", false, false, 1, 0, 1, false},
        {"0", false, false, 1, 0, 1, false},
        {"off", false, false, 1, 0, 1, false},
        {"1", true, true, 1, 0, 1, false},
        {"yes", true, true, 1, 0, 1, false},
        {"cameras=3", true, true, 3, 0, 1, false},
        {"cameras=2,standby=250,firmware=3.2.0,webcam", true, true, 2, 250, 2, true},
        {"cameras=0", true, false, 1, 0, 1, false},
        {"cameras=9", true, false, 1, 0, 1, false},
        {"firmware=3.1", true, false, 1, 0, 1, false},
        {"firmware=3.1.7.1", true, false, 1, 0, 1, false},
        {"standby=-5", true, false, 1, 0, 1, false},
        {"bogus,cameras=2", true, false, 2, 0, 1, false},
        {"webcam=1", true, false, 1, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        emu::EmulatorOptions o;
        // Starts as the opposite of the expected value, so the parser has to write it.
        bool enabled = !c.enabled;
        std::string error;
        EXPECT_EQ(emu::parseEmulatorOptions(c.text, o, enabled, error), c.ok);
        EXPECT_EQ(enabled, c.enabled);
        // Being switched off returns false without a message: "0" leaves error empty, whereas
        // "cameras=0" must fill it.
        EXPECT_EQ(error.empty(), c.ok || !c.enabled) << error;
        EXPECT_EQ(o.cameras, c.cameras);
        EXPECT_EQ(o.standby.count(), c.standbyMs);
        EXPECT_EQ(o.firmware.minor, c.firmwareMinor);
        EXPECT_EQ(o.webcam, c.webcam);
    }
}

TEST(EmulatedHost, CamerasAreDiscoverableAndTheTreeGoesAway) {
    // Declared outside the block so the path can still be checked once the host has been
    // destroyed.
    std::filesystem::path root;
    {
        emu::EmulatorOptions o;
        o.cameras = 2;
        o.webcam = true;
        o.firmware = {3, 2, 0};
        emu::EmulatedHost host(o);
        root = host.sysfsRoot();
        // Here the controller finds cameras through the host's sysfs tree instead of a list set by
        // hand. The webcam is on the bus too, but must not appear among the two devices.
        CtrlLnx ctrl(host.usb(), host.sysfsRoot());
        std::vector<ConnDevice> list;
        ASSERT_EQ(ctrl.getDeviceList(list), RES_SUCCESS);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].id, host.captureNode(0));
        EXPECT_EQ(list[1].id, host.captureNode(1));
        EXPECT_EQ(list[0].id, 2) << "the webcam holds node 0";
        ASSERT_EQ(ctrl.openDevice(list[1].id), RES_SUCCESS);
        DeviceInfo info;
        ASSERT_EQ(ctrl.getDevInfo(info), RES_SUCCESS);
        EXPECT_EQ(info.firm_ver.minor, 2);
        EXPECT_NE(host.module(0)->config().info.serial_no, host.module(1)->config().info.serial_no);
        EXPECT_EQ(host.module(2), nullptr);
        EXPECT_TRUE(std::filesystem::is_directory(root));
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

// A program driven from another process: its modules' settings can be read, and faults set,
// through files.
TEST(EmulatedHost, OutsideControlThroughFiles) {
    test::TempDir tmp;
    emu::EmulatorOptions o;
    bool enabled = false;
    std::string error;
    ASSERT_TRUE(emu::parseEmulatorOptions(
        "cameras=2,state=" + (tmp / "state").string() + ",faults=" + (tmp / "faults").string(), o, enabled, error))
        << error;
    emu::EmulatedHost host(o);
    CtrlLnx ctrl(host.usb(), host.sysfsRoot());
    ASSERT_EQ(ctrl.openDevice(host.captureNode(1)), RES_SUCCESS);
    EXPECT_EQ(ctrl.setLightTimes(300), RES_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(tmp / "state")) << "camera 0 had no request";
    // The first word of a line is the key and the rest its value. std::ws also skips line ends, so
    // a key without a value would swallow the next line. A missing file gives an empty map, and
    // looking up "light" then yields an empty string.
    const auto read = [](const std::filesystem::path& f) {
        std::ifstream in(f);
        std::map<std::string, std::string> values;
        for (std::string key, value; in >> key && std::getline(in >> std::ws, value);)
            values[key] = value;
        return values;
    };
    // Camera 0 uses the bare path and camera 1 the path with ".1" appended; the faults file
    // follows the same naming.
    EXPECT_EQ(read(tmp / "state.1")["light"], "300");

    // "flag 1": every command refused, until the file goes away.
    std::ofstream(tmp / "faults.1") << "flag 1\n";
    LogCapture log;
    EXPECT_NE(ctrl.setLightTimes(400), RES_SUCCESS);
    EXPECT_NE(ctrl.setLightTimes(400), RES_SUCCESS);
    EXPECT_EQ(read(tmp / "state.1")["light"], "300");
    std::filesystem::remove(tmp / "faults.1");
    EXPECT_EQ(ctrl.setLightTimes(400), RES_SUCCESS);
    EXPECT_EQ(read(tmp / "state.1")["light"], "400");
    // Busy replies delay a command without failing it.
    std::ofstream(tmp / "faults.1") << "busy 2\n";
    EXPECT_EQ(ctrl.setLightTimes(500), RES_SUCCESS);
    EXPECT_EQ(read(tmp / "state.1")["light"], "500");
}

TEST(EmulatedHost, TreesOfEndedProcessesAreRemoved) {
    test::TempDir tmp;
    // A process that has ended: a child that exits at once and is reaped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
    // could delete the parent's temporary directory or run the test program's shutdown.
    if (child == 0) {
        ::_exit(0);
    }
    // Until it is reaped, an ended child still holds its process number and could pass for a
    // running process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto dead = tmp.path() / ("qvtof-emu-" + std::to_string(child) + "-42");
    const auto live = tmp.path() / ("qvtof-emu-" + std::to_string(::getpid()) + "-42");
    // The x before the number breaks the naming pattern, so this directory must survive even
    // though the process it mentions has ended.
    const auto other = tmp.path() / ("qvtof-emu-x" + std::to_string(child) + "-1");
    for (const auto& dir : {dead, live, other}) {
        // Nested directories make the removal prove that it deletes a whole tree, not just an
        // empty directory.
        std::filesystem::create_directories(dir / "sys/bus/usb/devices");
    }
    emu::removeStaleTrees(tmp.path());
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other)) << "not one of ours";
}

} // namespace
} // namespace vsk
