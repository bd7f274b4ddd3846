// The camera facade: construction, the session state machine and its result codes.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "qvtof/Camera.h"
#include "support/LogCapture.h"
#include "support/ScriptedDevice.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::ScriptedDevice;
using test::ScriptedDeviceInstaller;

// Runs a Camera against a scripted device and judges calls by result code, session state, log text
// and the device operations they reached. ops() reduces the call journal to operation names in
// call order, so a whole sequence compares with a plain list. An installer is declared before its
// camera and so destroyed after it, which keeps the journal readable once the camera is gone.
// Where a sequence is compared, the journal is cleared just before the action, so setup calls do
// not count. The table tests keep one camera for the whole table, so a row starts from the state
// the previous row left.
std::vector<std::string> ops(test::CallJournal& journal) {
    std::vector<std::string> names;
    for (const auto& c : journal.calls()) {
        names.push_back(c.op);
    }
    return names;
}

TEST(CameraConstruction, UnknownTypeLeavesAnEmptyCamera) {
    for (int type : {2, -1, 1000}) {
        SCOPED_TRACE(type);
        LogCapture log;
        // Starts as the opposite of the expected code, so the check below also proves that the
        // constructor wrote its result.
        Result r = RES_SUCCESS;
        Camera camera(static_cast<CameraType>(type), nullptr, r);
        EXPECT_EQ(r, RES_OUT_OF_RANGE);
        // The pattern is built from the number passed in: for -1 the entry must end in "Invalid
        // CameraType=-1".
        EXPECT_TRUE(std::regex_search(
            log.take(), std::regex("^\\[ERR\\]\\[\\w+:\\d+\\] Invalid CameraType=" + std::to_string(type) + "\n$")));

        // An empty camera answers every call, and never touches a device.
        std::vector<ConnDevice> list;
        Frame frame;
        LightTimesInfo lt;
        // Listing devices differs from the other calls on an empty camera: it answers
        // RES_NOT_FOUND, not RES_INVALID_STATE.
        EXPECT_EQ(camera.getDeviceList(list), RES_NOT_FOUND);
        EXPECT_EQ(camera.openDevice(0), RES_INVALID_STATE);
        EXPECT_EQ(camera.closeDevice(), RES_INVALID_STATE);
        EXPECT_EQ(camera.startCapture(), RES_INVALID_STATE);
        EXPECT_EQ(camera.stopCapture(), RES_INVALID_STATE);
        EXPECT_EQ(camera.getProperty(CMD_LIGHT_TIMES, &lt), RES_INVALID_STATE);
        EXPECT_EQ(camera.setProperty(CMD_LIGHT_TIMES, &lt), RES_INVALID_STATE);
        EXPECT_EQ(camera.capture(frame, false), RES_INVALID_STATE);
        EXPECT_EQ(camera.cancel(), RES_INVALID_STATE);
        EXPECT_EQ(camera.getState(), CAM_CLOSED);
    }
}

TEST(CameraConstruction, PlaybackNeedsItsParameter) {
    LogCapture log;
    Result r = RES_SUCCESS;
    Camera camera(CAMERA_PLAYBACK, nullptr, r);
    EXPECT_EQ(r, RES_INVALID_ARG);
    EXPECT_NE(log.take().find("Invalid Argument(nullptr)\n"), std::string::npos);
    // The refused construction leaves a camera that can still be called and answers like the empty
    // one above.
    EXPECT_EQ(camera.openDevice(0), RES_INVALID_STATE);
}

TEST(CameraConstruction, UsbParameterDefaultsToOperationModeZero) {
    ScriptedDeviceInstaller installer;
    Result r = RES_FAILED;
    {
        Camera camera(CAMERA_USB, nullptr, r);
        EXPECT_EQ(r, RES_SUCCESS);
        // A null parameter is accepted for USB, unlike playback, and the device is then built with
        // OP_NORMAL.
        EXPECT_EQ(installer.lastOpInfo().op_mode, OP_NORMAL);
    }
    OpInfo op{OP_CALIB};
    Camera camera(CAMERA_USB, &op, r);
    EXPECT_EQ(installer.lastOpInfo().op_mode, OP_CALIB);
}

TEST(CameraConstruction, DeviceFailureIsReportedAndTheDeviceDeleted) {
    ScriptedDeviceInstaller installer;
    installer.setConstructionResult(RES_INVALID_PARAM);
    // The baseline is taken before the camera exists. The count is compared while the camera is
    // still alive, so the device must have been deleted during construction and not by the
    // camera's destructor.
    const int before = ScriptedDevice::liveCount();
    Result r = RES_SUCCESS;
    Camera camera(CAMERA_USB, nullptr, r);
    EXPECT_EQ(r, RES_INVALID_PARAM);
    EXPECT_EQ(ScriptedDevice::liveCount(), before);
    std::vector<ConnDevice> list;
    EXPECT_EQ(camera.getDeviceList(list), RES_NOT_FOUND);
    EXPECT_EQ(camera.openDevice(0), RES_INVALID_STATE);
    // Neither call above may reach the device that failed, so the journal stays empty from
    // construction on.
    EXPECT_TRUE(installer.journal().calls().empty());
}

// One step of a session: an operation on the camera, what it must answer, the state it must leave,
// the device operations it must reach, and the log line it must write (empty: none).
struct Step {
    const char* name;
    // Takes the camera as its argument, so the do... functions below can stand in a table without
    // being bound to one camera.
    std::function<Result(Camera&)> op;
    Result expect;
    CamState after;
    std::vector<std::string> deviceOps;
    // The default lets a row leave out its last entry; runSteps() then demands that nothing at all
    // was logged.
    const char* log = "";
};

Result doOpen(Camera& c) {
    return c.openDevice(1);
}
Result doClose(Camera& c) {
    return c.closeDevice();
}
Result doStart(Camera& c) {
    return c.startCapture();
}
Result doStop(Camera& c) {
    return c.stopCapture();
}
Result doCancel(Camera& c) {
    return c.cancel();
}
// Reads description data, which the camera answers without a device operation; the "get opened"
// row therefore expects an empty list.
Result doGet(Camera& c) {
    DeviceInfo info;
    return c.getProperty(CMD_DEV_INFO, &info);
}
// Uses a setting that may change during capture, so the "set capturing" row expects success and
// one setLightTimes call.
Result doSet(Camera& c) {
    LightTimesInfo lt;
    lt.value = 100;
    return c.setProperty(CMD_LIGHT_TIMES, &lt);
}
Result doCapture(Camera& c) {
    Frame frame;
    return c.capture(frame, false);
}
Result doList(Camera& c) {
    std::vector<ConnDevice> list;
    return c.getDeviceList(list);
}

// Plays the steps in order on a single camera. The optional script is called with the device and
// the step index before each operation, to set what the device will answer. Checks inside the loop
// do not stop it, so after one wrong transition the following steps may fail too; look at the
// first failure.
void runSteps(const std::vector<Step>& steps, const std::function<void(ScriptedDevice&, std::size_t)>& script = {}) {
    ScriptedDeviceInstaller installer;
    Result r = RES_FAILED;
    Camera camera(CAMERA_USB, nullptr, r);
    ASSERT_EQ(r, RES_SUCCESS);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << s.name);
        if (script) {
            script(*installer.device(), i);
        }
        // Cleared after the script and right before the operation, so the list holds what this
        // step alone caused.
        installer.journal().clear();
        LogCapture log;
        EXPECT_EQ(s.op(camera), s.expect);
        // Taken before getState() is called, so the text judged is the operation's own.
        const std::string text = log.take();
        EXPECT_EQ(camera.getState(), s.after);
        EXPECT_EQ(ops(installer.journal()), s.deviceOps);
        if (*s.log == '\0') {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_TRUE(std::regex_search(text, std::regex(s.log))) << text;
        }
    }
}

TEST(CameraSession, StateMachine) {
    // The order of the rows is the test: each one relies on the state left by the one above. Five
    // calls on a closed camera log "Not Opened", while cancel is refused silently and close
    // succeeds with nothing to do. Repeating a start or stopping an idle camera also succeeds
    // without a device call, but a second open is refused. For example, "start" moves to
    // CAM_CAPTURING through startCapture, and "start again" returns RES_SUCCESS with an empty
    // operation list.
    runSteps({
        {"start closed", doStart, RES_INVALID_STATE, CAM_CLOSED, {}, "^\\[ERR\\]\\[startCapture:\\d+\\] Not Opened\n$"},
        {"stop closed", doStop, RES_INVALID_STATE, CAM_CLOSED, {}, "^\\[ERR\\]\\[stopCapture:\\d+\\] Not Opened\n$"},
        {"get closed", doGet, RES_INVALID_STATE, CAM_CLOSED, {}, "^\\[ERR\\]\\[getProperty:\\d+\\] Not Opened\n$"},
        {"set closed", doSet, RES_INVALID_STATE, CAM_CLOSED, {}, "^\\[ERR\\]\\[setProperty:\\d+\\] Not Opened\n$"},
        {"capture closed", doCapture, RES_INVALID_STATE, CAM_CLOSED, {}, "^\\[ERR\\]\\[capture:\\d+\\] Not Opened\n$"},
        {"cancel closed", doCancel, RES_INVALID_STATE, CAM_CLOSED, {}},
        {"close closed", doClose, RES_SUCCESS, CAM_CLOSED, {}},
        {"list closed", doList, RES_SUCCESS, CAM_CLOSED, {"getDeviceList"}},
        {"open", doOpen, RES_SUCCESS, CAM_OPENED, {"openDevice"}},
        {"open again", doOpen, RES_INVALID_STATE, CAM_OPENED, {}},
        {"stop opened", doStop, RES_SUCCESS, CAM_OPENED, {}},
        {"get opened", doGet, RES_SUCCESS, CAM_OPENED, {}},
        {"cancel opened", doCancel, RES_SUCCESS, CAM_OPENED, {"cancel"}},
        {"start", doStart, RES_SUCCESS, CAM_CAPTURING, {"startCapture"}},
        {"start again", doStart, RES_SUCCESS, CAM_CAPTURING, {}},
        {"list capturing", doList, RES_SUCCESS, CAM_CAPTURING, {"getDeviceList"}},
        {"set capturing", doSet, RES_SUCCESS, CAM_CAPTURING, {"setLightTimes"}},
        {"cancel capturing", doCancel, RES_SUCCESS, CAM_CAPTURING, {"cancel"}},
        {"open capturing", doOpen, RES_INVALID_STATE, CAM_CAPTURING, {}},
        {"stop", doStop, RES_SUCCESS, CAM_OPENED, {"stopCapture"}},
        {"close", doClose, RES_SUCCESS, CAM_CLOSED, {"closeDevice"}},
        {"reopen", doOpen, RES_SUCCESS, CAM_OPENED, {"openDevice"}},
    });
}

TEST(CameraSession, FailingDeviceCallsLeaveTheStateAlone) {
    // The device answers each step's operation with the code given here.
    const std::vector<std::pair<std::string, Result>> script = {
        {"openDevice", RES_NOT_FOUND}, {"openDevice", RES_SUCCESS},  {"startCapture", RES_FAILED},
        {"startCapture", RES_SUCCESS}, {"stopCapture", RES_TIMEOUT}, {"closeDevice", RES_FAILED},
        {"closeDevice", RES_SUCCESS},
    };
    // Steps and script entries are matched by index, so both lists need the same length and order.
    // Seven entries serve seven steps; a row added to one needs its partner in the other.
    runSteps(
        {
            {"open fails", doOpen, RES_NOT_FOUND, CAM_CLOSED, {"openDevice"}},
            {"open", doOpen, RES_SUCCESS, CAM_OPENED, {"openDevice"}},
            {"start fails", doStart, RES_FAILED, CAM_OPENED, {"startCapture"}},
            {"start", doStart, RES_SUCCESS, CAM_CAPTURING, {"startCapture"}},
            {"stop fails", doStop, RES_TIMEOUT, CAM_CAPTURING, {"stopCapture"}},
            // Closing while capturing stops first; a failed stop does not keep the device open,
            // and a failed close leaves the state as it was.
            {"close fails", doClose, RES_FAILED, CAM_CAPTURING, {"stopCapture", "closeDevice"}},
            {"close", doClose, RES_SUCCESS, CAM_CLOSED, {"stopCapture", "closeDevice"}},
        },
        [&](ScriptedDevice& device, std::size_t i) {
            device.setResult(script[i].first, script[i].second);
            // Steps 5 and 6 are the two closes. Their script entry sets closeDevice, but closing
            // during capture calls stopCapture first, so that needs a code as well. In step 5 the
            // stop times out, the close fails and RES_FAILED is returned; in step 6 the stop times
            // out again, yet the close succeeds and RES_SUCCESS is returned. The stop's code is
            // not reported.
            if (i == 5 || i == 6) {
                device.setResult("stopCapture", RES_TIMEOUT);
            }
        });
}

TEST(CameraSession, CloseWhileCapturingStopsThenCloses) {
    ScriptedDeviceInstaller installer;
    Result r = RES_FAILED;
    Camera camera(CAMERA_USB, nullptr, r);
    ASSERT_EQ(camera.openDevice(0), RES_SUCCESS);
    ASSERT_EQ(camera.startCapture(), RES_SUCCESS);
    installer.journal().clear();
    EXPECT_EQ(camera.closeDevice(), RES_SUCCESS);
    EXPECT_EQ(camera.getState(), CAM_CLOSED);
    EXPECT_EQ(ops(installer.journal()), (std::vector<std::string>{"stopCapture", "closeDevice"}));
}

TEST(CameraSession, DestructionClosesFromAnyState) {
    // The number says how far the session gets before destruction: 0 stays closed, 1 is opened, 2
    // is capturing. The list is what the destructor must then call, in order.
    const std::vector<std::pair<int, std::vector<std::string>>> cases = {
        {0, {}},
        {1, {"closeDevice"}},
        {2, {"stopCapture", "closeDevice"}},
    };
    for (const auto& [state, expected] : cases) {
        SCOPED_TRACE(state);
        ScriptedDeviceInstaller installer;
        const int before = ScriptedDevice::liveCount();
        {
            Result r = RES_FAILED;
            Camera camera(CAMERA_USB, nullptr, r);
            if (state >= 1) {
                ASSERT_EQ(camera.openDevice(0), RES_SUCCESS);
            }
            // The setup is cumulative: case 2 has already passed through the open above, because a
            // start needs an opened camera.
            if (state >= 2) {
                ASSERT_EQ(camera.startCapture(), RES_SUCCESS);
            }
            // The last statement before the camera goes out of scope, so what the journal holds
            // afterwards comes from the destructor.
            installer.journal().clear();
        }
        EXPECT_EQ(ops(installer.journal()), expected);
        EXPECT_EQ(ScriptedDevice::liveCount(), before) << "the device is deleted with the camera";
    }
}

TEST(CameraSession, CaptureReachesTheDeviceWhenOpen) {
    ScriptedDeviceInstaller installer;
    Result r = RES_FAILED;
    Camera camera(CAMERA_USB, nullptr, r);
    ASSERT_EQ(camera.openDevice(0), RES_SUCCESS);
    Frame frame;
    // With no frame pushed the device's RES_NOT_FOUND comes back through the camera. After
    // pushFrame(41) the same call succeeds and the depth image carries number 41.
    EXPECT_EQ(camera.capture(frame, false), RES_NOT_FOUND);
    installer.device()->pushFrame(41);
    EXPECT_EQ(camera.capture(frame, false), RES_SUCCESS);
    EXPECT_EQ(frame.images[IMG_DEPTH].info.number, 41u);
}

} // namespace
} // namespace vsk
