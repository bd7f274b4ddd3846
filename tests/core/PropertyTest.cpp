// The property catalogue: decoding ids into description data and typed device calls.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "qvtof/Camera.h"
#include "support/LogCapture.h"
#include "support/ScriptedDevice.h"

namespace vsk {
namespace {

using test::Call;
using test::LogCapture;
using test::ScriptedDevice;
using test::ScriptedDeviceInstaller;

// Checks how a property id and an untyped payload pointer become either a copy of description data
// or one device call. Description ids are read without touching the device, settings go to their
// own typed operation, and the remaining ids go to the extended property calls with the id as
// argument. The fixture opens device 0 and clears the journal, so its tests begin opened with no
// calls recorded. For a set, the capture state is checked before the payload pointer, and a
// refused set does not reach the device. The later tests skip the facade and call a device
// directly, passing the session state themselves.
class PropertyTest : public testing::Test {
protected:
    void SetUp() override {
        Result r = RES_FAILED;
        camera_ = std::make_unique<Camera>(CAMERA_USB, nullptr, r);
        ASSERT_EQ(r, RES_SUCCESS);
        ASSERT_EQ(camera_->openDevice(0), RES_SUCCESS);
        // Drops the openDevice call made above, since the tests count calls from zero. A failed
        // ASSERT in SetUp keeps the test body from running, so the bodies can rely on an open
        // camera.
        installer_.journal().clear();
    }

    // The device is deleted together with camera_, so the reference must not be kept beyond it.
    ScriptedDevice& device() {
        return *installer_.device();
    }

    // Must stay declared before camera_: members are built in order and destroyed in reverse, so
    // the scripted device is in place when the camera is created and the installer outlives it.
    ScriptedDeviceInstaller installer_;
    std::unique_ptr<Camera> camera_;
};

// A payload buffer large enough and aligned for any property record, filled with a pattern so
// that a copy into it is visible.
struct Payload {
    alignas(16) std::array<unsigned char, 256> bytes;
    Payload() {
        bytes.fill(0xA5);
    }
    void* get() {
        return bytes.data();
    }
};

TEST_F(PropertyTest, DescriptionsAreCopiedFromTheDevice) {
    DeviceInfo info;
    ASSERT_EQ(camera_->getProperty(CMD_DEV_INFO, &info), RES_SUCCESS);
    EXPECT_EQ(info.serial_no, ScriptedDevice::sampleDeviceInfo().serial_no);
    EXPECT_EQ(info.firm_ver.revision, 42);

    CamFov fov;
    ASSERT_EQ(camera_->getProperty(CMD_FOV, &fov), RES_SUCCESS);
    EXPECT_EQ(fov.horz, 7000);

    // Starts with five entries so that a list of two proves replacement; appending would give
    // seven.
    std::vector<ModeInfo> modes(5);
    ASSERT_EQ(camera_->getProperty(CMD_MODE_LIST, &modes), RES_SUCCESS);
    ASSERT_EQ(modes.size(), 2u); // replaced, not appended
    EXPECT_EQ(modes[1].description, "QVGA thinned");

    unsigned char mode = 0;
    ASSERT_EQ(camera_->getProperty(CMD_MODE, &mode), RES_SUCCESS);
    EXPECT_EQ(mode, 1);

    // Starts at a value other than the expected one, so a getter that returned success without
    // writing would be caught.
    ImgOutKind kind = OUT_RAW;
    ASSERT_EQ(camera_->getProperty(CMD_IMG_KINDS, &kind), RES_SUCCESS);
    EXPECT_EQ(kind, OUT_DEPTH_IR);

    ImageFormats formats;
    ASSERT_EQ(camera_->getProperty(CMD_IMG_FORMAT, &formats), RES_SUCCESS);
    // 640 x 480 samples of two bytes give 614400. RAW G1 is not part of the current output, and
    // its size of 0 marks it as absent.
    EXPECT_EQ(formats[IMG_DEPTH].size, 640u * 480u * 2u);
    EXPECT_EQ(formats[IMG_RAW_G1].size, 0u);

    CamPostFilt filt;
    ASSERT_EQ(camera_->getProperty(CMD_POST_FILT, &filt), RES_SUCCESS);
    EXPECT_TRUE(filt.cam_med_filt);
    EXPECT_TRUE(filt.cam_fly_p_filt);

    LensInfo lens;
    ASSERT_EQ(camera_->getProperty(CMD_LENS_INFO, &lens), RES_SUCCESS);
    EXPECT_EQ(lens.focal_len, 500u << 20);

    // None of these is a device call: they are the description data of the base.
    EXPECT_TRUE(installer_.journal().calls().empty());
}

TEST_F(PropertyTest, SettingsAreReadThroughTheDevice) {
    struct Case {
        unsigned short id;
        const char* op;
    };
    const Case cases[] = {
        {CMD_EXT_TRG_TYPE, "getExtTrgType"}, {CMD_EXT_TRG_OFFSET, "getExtTrgOffset"},
        {CMD_LIGHT_TIMES, "getLightTimes"},  {CMD_AE_STATE, "getAEState"},
        {CMD_AE_INTERVAL, "getAEInterval"},  {CMD_RAW_SAT_TH, "getRawSatTh"},
        {CMD_IR_DARK_TH, "getIrDarkTh"},     {CMD_INT_SUPP_INFO, "getIntSuppInfo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        installer_.journal().clear();
        Payload data;
        EXPECT_EQ(camera_->getProperty(c.id, data.get()), RES_SUCCESS);
        // Exactly one call: a getter must neither skip the device nor ask it twice.
        ASSERT_EQ(installer_.journal().calls().size(), 1u);
        EXPECT_EQ(installer_.journal().calls()[0].op, c.op);

        // The device's own failure passes through unchanged.
        device().setResult(c.op, RES_NOT_SUPPORTED);
        EXPECT_EQ(camera_->getProperty(c.id, data.get()), RES_NOT_SUPPORTED);
    }
    // A result set on the device holds until it is replaced. The loop left getLightTimes at
    // RES_NOT_SUPPORTED, so the first read still fails, and the value 600 arrives once the code is
    // set back.
    LightTimesInfo lt;
    ASSERT_EQ(camera_->getProperty(CMD_LIGHT_TIMES, &lt), RES_NOT_SUPPORTED);
    device().setResult("getLightTimes", RES_SUCCESS);
    ASSERT_EQ(camera_->getProperty(CMD_LIGHT_TIMES, &lt), RES_SUCCESS);
    EXPECT_EQ(lt.value, 600u);
}

TEST_F(PropertyTest, OtherIdsGoToTheExtendedProperties) {
    // Ids from 16 up have no getter of their own. Each must arrive as one getExtProperty call with
    // the id unchanged, and the answer to that call is returned.
    for (unsigned short id = 16; id <= 40; ++id) {
        SCOPED_TRACE(id);
        installer_.journal().clear();
        Payload data;
        EXPECT_EQ(camera_->getProperty(id, data.get()), RES_NOT_SUPPORTED);
        const auto calls = installer_.journal().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, "getExtProperty");
        EXPECT_EQ(calls[0].arg, id);
    }
}

TEST_F(PropertyTest, NullPayloadIsRefusedBeforeAnythingElse) {
    // The range goes past 16, so it also covers ids that would otherwise be passed to
    // getExtProperty. Reading needs a destination whatever the id, whereas setting some properties
    // works without a payload.
    for (unsigned short id = 0; id <= 32; ++id) {
        SCOPED_TRACE(id);
        installer_.journal().clear();
        LogCapture log;
        EXPECT_EQ(camera_->getProperty(id, nullptr), RES_INVALID_ARG);
        EXPECT_NE(log.take().find("Invalid Argument(nullptr)\n"), std::string::npos);
        EXPECT_TRUE(installer_.journal().calls().empty());
    }
}

// What one set must do when opened and when capturing: the result, and the single device
// operation it reaches with its argument (none when op is empty).
struct SetCase {
    unsigned short id;
    long long value; // written into the payload's value field
    Result opened;
    Result capturing;
    // Compared unless the set is refused during capture. Rows answering RES_NOT_SUPPORTED still
    // need it, because their call does reach the device.
    const char* op;
    // Not always equal to value: an AE state of 2 arrives as 1, and setExtProperty records the id
    // instead.
    long long arg;
};

// Writes `value` into the payload of property `id` as the property's record expects it.
void fillPayload(unsigned short id, long long value, Payload& p) {
    // Clears the 0xA5 pattern, so fields not written below are zero and a record carries nothing
    // but the chosen value.
    std::memset(p.get(), 0, p.bytes.size());
    switch (id) {
    case CMD_EXT_TRG_TYPE:
    case CMD_EXT_TRG_OFFSET:
    case CMD_MODE:
    case CMD_AE_STATE:
        // These payloads are a single byte, so a table value must lie within 0 to 255 to arrive
        // whole. For the AE state the raw byte is stored, which lets the table pass 2 as "on".
        p.bytes[0] = static_cast<unsigned char>(value);
        break;
    case CMD_IMG_KINDS:
        *static_cast<ImgOutKind*>(p.get()) = static_cast<ImgOutKind>(value);
        break;
    case CMD_LIGHT_TIMES:
        static_cast<LightTimesInfo*>(p.get())->value = static_cast<std::uint32_t>(value);
        break;
    case CMD_AE_INTERVAL:
        static_cast<AEIntervalInfo*>(p.get())->value = static_cast<std::uint8_t>(value);
        break;
    case CMD_RAW_SAT_TH:
    case CMD_IR_DARK_TH:
        // Both thresholds use the same record type, so one branch serves them; the id alone tells
        // them apart.
        static_cast<SignalThresholdInfo*>(p.get())->value = static_cast<std::uint16_t>(value);
        break;
    case CMD_INT_SUPP_INFO:
        static_cast<IntSuppInfo*>(p.get())->mode = static_cast<std::uint8_t>(value);
        break;
    default:
        // Other ids keep the zeroed payload, which is enough because their rows check the id and
        // not the content.
        break;
    }
}

TEST_F(PropertyTest, SetDispatchOpenedAndCapturing) {
    // Light times, both signal thresholds and interference suppression may change during capture;
    // the other settings listed here are refused then. Extended ids are forwarded in either state.
    // For example, offset 17 reaches setExtTrgOffset while opened but gives RES_INVALID_STATE and
    // no call while capturing, whereas light times 700 arrive both times.
    const SetCase cases[] = {
        {CMD_EXT_TRG_TYPE, TRG_SLAVE, RES_SUCCESS, RES_INVALID_STATE, "setExtTrgType", TRG_SLAVE},
        {CMD_EXT_TRG_OFFSET, 17, RES_SUCCESS, RES_INVALID_STATE, "setExtTrgOffset", 17},
        {CMD_IMG_KINDS, OUT_DEPTH, RES_SUCCESS, RES_INVALID_STATE, "setImgKinds", OUT_DEPTH},
        {CMD_LIGHT_TIMES, 700, RES_SUCCESS, RES_SUCCESS, "setLightTimes", 700},
        {CMD_AE_STATE, 1, RES_SUCCESS, RES_INVALID_STATE, "setAEState", 1},
        // Any non-zero byte means "on"; the payload is never read as a bool.
        {CMD_AE_STATE, 2, RES_SUCCESS, RES_INVALID_STATE, "setAEState", 1},
        {CMD_AE_INTERVAL, 3, RES_SUCCESS, RES_INVALID_STATE, "setAEInterval", 3},
        {CMD_RAW_SAT_TH, 99, RES_SUCCESS, RES_SUCCESS, "setRawSatTh", 99},
        {CMD_IR_DARK_TH, 5, RES_SUCCESS, RES_SUCCESS, "setIrDarkTh", 5},
        {CMD_INT_SUPP_INFO, 1, RES_SUCCESS, RES_SUCCESS, "setIntSuppInfo", 1},
        // Read-only and unassigned ids are the extended properties' to answer.
        {CMD_DEV_INFO, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_DEV_INFO},
        {CMD_FOV, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_FOV},
        {CMD_MODE_LIST, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_MODE_LIST},
        {CMD_IMG_FORMAT, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_IMG_FORMAT},
        {CMD_POST_FILT, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_POST_FILT},
        {CMD_LENS_INFO, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_LENS_INFO},
        {16, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", 16},
        {24, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", 24},
        {CMD_PLAY_TARGET, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_PLAY_TARGET},
        {CMD_PLAY_JUMP_BWD, 0, RES_NOT_SUPPORTED, RES_NOT_SUPPORTED, "setExtProperty", CMD_PLAY_JUMP_BWD},
    };
    // The opened pass has to come first: the second pass starts the capture on the same camera and
    // nothing stops it again.
    for (bool capturing : {false, true}) {
        if (capturing) {
            ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
        }
        for (const SetCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "id " << c.id << " value " << c.value << (capturing ? " capturing" : " opened"));
            // Also removes the startCapture call made at the beginning of the second pass, which
            // would otherwise be counted for the first case.
            installer_.journal().clear();
            Payload data;
            fillPayload(c.id, c.value, data);
            const Result expect = capturing ? c.capturing : c.opened;
            EXPECT_EQ(camera_->setProperty(c.id, data.get()), expect);
            const auto calls = installer_.journal().calls();
            // A refusal must leave the journal empty. Success and RES_NOT_SUPPORTED both mean that
            // the device was asked, so they need exactly one call with the expected argument.
            if (capturing && expect == RES_INVALID_STATE) {
                EXPECT_TRUE(calls.empty()) << "a refused set must not reach the device";
            } else {
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].op, c.op);
                EXPECT_EQ(calls[0].arg, c.arg);
            }
        }
    }
}

TEST_F(PropertyTest, SetModeIsCheckedAgainstTheModeList) {
    unsigned char id = 4;
    // Mode 4 is in the device's list, so the set is accepted and the following read gives it back.
    EXPECT_EQ(camera_->setProperty(CMD_MODE, &id), RES_SUCCESS);
    unsigned char current = 0;
    ASSERT_EQ(camera_->getProperty(CMD_MODE, &current), RES_SUCCESS);
    EXPECT_EQ(current, 4);

    id = 9;
    EXPECT_EQ(camera_->setProperty(CMD_MODE, &id), RES_OUT_OF_RANGE);
    // Reading back shows that the refused 9 did not replace the current mode; it is still 4 from
    // the set above.
    ASSERT_EQ(camera_->getProperty(CMD_MODE, &current), RES_SUCCESS);
    EXPECT_EQ(current, 4);

    // Refused while capturing even for a mode that exists.
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    id = 1;
    EXPECT_EQ(camera_->setProperty(CMD_MODE, &id), RES_INVALID_STATE);
    ASSERT_EQ(camera_->getProperty(CMD_MODE, &current), RES_SUCCESS);
    EXPECT_EQ(current, 4);
}

TEST_F(PropertyTest, NullPayloadOfASetting) {
    // These ids take their value from the payload, so a null pointer must be refused before the
    // device is called.
    const unsigned short settings[] = {CMD_EXT_TRG_TYPE, CMD_EXT_TRG_OFFSET, CMD_MODE,        CMD_IMG_KINDS,
                                       CMD_LIGHT_TIMES,  CMD_AE_STATE,       CMD_AE_INTERVAL, CMD_RAW_SAT_TH,
                                       CMD_IR_DARK_TH,   CMD_INT_SUPP_INFO};
    for (unsigned short id : settings) {
        SCOPED_TRACE(id);
        installer_.journal().clear();
        LogCapture log;
        EXPECT_EQ(camera_->setProperty(id, nullptr), RES_INVALID_ARG);
        EXPECT_NE(log.take().find("Invalid Argument(nullptr)\n"), std::string::npos);
        EXPECT_TRUE(installer_.journal().calls().empty());
    }
    // Properties without a payload (the playback controls) reach the device, which checks itself.
    EXPECT_EQ(camera_->setProperty(CMD_PLAY_PAUSE, nullptr), RES_NOT_SUPPORTED);
    EXPECT_TRUE(installer_.journal().called("setExtProperty"));

    // While capturing, the state check comes first.
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    // The two ids separate the checks. The mode may not change during capture, so the state
    // refuses it before the pointer is looked at; light times may change, so they get as far as
    // the null check.
    EXPECT_EQ(camera_->setProperty(CMD_MODE, nullptr), RES_INVALID_STATE);
    EXPECT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, nullptr), RES_INVALID_ARG);
}

TEST_F(PropertyTest, DeviceFailuresPassThrough) {
    // The two codes differ, so a result coming from the wrong route would show.
    device().setResult("setLightTimes", RES_OUT_OF_RANGE);
    device().setResult("setExtProperty", RES_FAILED);
    LightTimesInfo lt;
    EXPECT_EQ(camera_->setProperty(CMD_LIGHT_TIMES, &lt), RES_OUT_OF_RANGE);
    EXPECT_EQ(camera_->setProperty(CMD_PLAY_FAST, nullptr), RES_FAILED);
}

// A device that blocks properties through its judge hooks and exposes its mode list.
class GuardedDevice : public ScriptedDevice {
public:
    // Blocks a single id for reading, and the hook below does the same for writing, so other ids
    // show that the rest stays reachable.
    bool judgeDisableGetCmd(unsigned short id) override {
        return id == CMD_LIGHT_TIMES;
    }
    bool judgeDisableSetCmd(unsigned short id) override {
        return id == CMD_LIGHT_TIMES;
    }
    using CameraBase::mode_;
    using CameraBase::modeList_;
};

TEST(PropertyJudge, BlockedPropertiesNeverReachTheDevice) {
    GuardedDevice device;
    LightTimesInfo lt;
    // The state passed is CAM_OPENED, in which this property is normally readable and settable, so
    // the refusal comes from the judge hook.
    EXPECT_EQ(device.getProperty(CMD_LIGHT_TIMES, CAM_OPENED, &lt), RES_INVALID_STATE);
    EXPECT_EQ(device.setProperty(CMD_LIGHT_TIMES, CAM_OPENED, &lt), RES_INVALID_STATE);
    EXPECT_FALSE(device.called("getLightTimes"));
    EXPECT_FALSE(device.called("setLightTimes"));
    // A property the hook does not name still gets through, so the block applies to one id and not
    // to the whole device.
    EXPECT_EQ(device.getProperty(CMD_RAW_SAT_TH, CAM_OPENED, &lt), RES_SUCCESS);
}

TEST(PropertyJudge, SupportedOutputKindsFollowTheCurrentMode) {
    GuardedDevice device;
    ASSERT_EQ(device.openDevice(0), RES_SUCCESS);
    struct Case {
        unsigned char mode;
        ImgOutKind kind;
        bool supported;
    };
    // The answer needs two lookups: the current mode in the mode list, then the kind among that
    // mode's out_kinds. OUT_DEPTH_IR shows both: it is supported in mode 4, but not in mode 9,
    // which has no entry to look in.
    const Case cases[] = {
        {1, OUT_DEPTH_IR_RAW, true}, {1, OUT_RAW, false},      {4, OUT_DEPTH_IR, true},
        {4, OUT_DEPTH, false},       {9, OUT_DEPTH_IR, false}, // current mode missing from the list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " kind " << c.kind);
        // Written directly because setting CMD_MODE would refuse 9 as out of range, and that case
        // is needed here.
        device.mode_ = c.mode;
        EXPECT_EQ(device.IsSupportImgKinds(c.kind), c.supported);
    }
    device.mode_ = 1;
    // Covers a listed mode without output kinds: the mode is found, but no kind matches, so the
    // answer is false.
    device.modeList_[0].out_kinds.clear();
    EXPECT_FALSE(device.IsSupportImgKinds(OUT_DEPTH_IR));
}

TEST(PropertyBase, DefaultsAnswerNotSupported) {
    // A device that overrides only the session operations, as the playback device does.
    class SessionOnly : public CameraBase {
    public:
        Result getDeviceList(std::vector<ConnDevice>&) override {
            return RES_SUCCESS;
        }
        Result openDevice(unsigned short) override {
            return RES_SUCCESS;
        }
        Result closeDevice() override {
            return RES_SUCCESS;
        }
        Result startCapture() override {
            return RES_SUCCESS;
        }
        Result stopCapture() override {
            return RES_SUCCESS;
        }
        Result capture(Frame&, std::recursive_mutex&, bool) override {
            return RES_SUCCESS;
        }
        Result cancel() override {
            return RES_SUCCESS;
        }
    } device;
    Payload data;
    // Covers the typed settings and one playback id, so the defaults of both the typed operations
    // and the extended calls are exercised.
    for (unsigned short id : {CMD_EXT_TRG_TYPE, CMD_EXT_TRG_OFFSET, CMD_IMG_KINDS, CMD_LIGHT_TIMES, CMD_AE_STATE,
                              CMD_AE_INTERVAL, CMD_RAW_SAT_TH, CMD_IR_DARK_TH, CMD_INT_SUPP_INFO, CMD_PLAY_TIME}) {
        SCOPED_TRACE(id);
        fillPayload(id, 1, data);
        if (id != CMD_IMG_KINDS) { // reading the output kind is description data
            EXPECT_EQ(device.getProperty(id, CAM_OPENED, data.get()), RES_NOT_SUPPORTED);
        }
        // Also runs for CMD_IMG_KINDS: the base can report the output kind itself, but changing it
        // takes a device that implements the operation.
        EXPECT_EQ(device.setProperty(id, CAM_OPENED, data.get()), RES_NOT_SUPPORTED);
    }
    EXPECT_EQ(device.setCalbOpInfo(CalbOpInfo{}), RES_NOT_SUPPORTED);
    // Without a mode list every mode id is out of range.
    unsigned char mode = 0;
    test::LogCapture log;
    EXPECT_EQ(device.setProperty(CMD_MODE, CAM_OPENED, &mode), RES_OUT_OF_RANGE);
}

} // namespace
} // namespace vsk
