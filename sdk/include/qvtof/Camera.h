// The camera: the SDK's single entry point to a device.
#pragma once

#include <memory>
#include <vector>

#include "qvtof/Export.h"
#include "qvtof/Types.h"

namespace vsk {

// Property ids of Camera::getProperty / setProperty and the record each one carries.
// Ids 16 to 24 are unassigned and answer RES_NOT_SUPPORTED.
enum CamPropId : unsigned short {
    CMD_DEV_INFO = 0,       // DeviceInfo; read only
    CMD_FOV = 1,            // CamFov; read only
    CMD_EXT_TRG_TYPE = 2,   // ExtTriggerType; set refused while capturing
    CMD_EXT_TRG_OFFSET = 3, // unsigned char, tenths of a microsecond; set refused while capturing
    CMD_MODE_LIST = 4,      // std::vector<ModeInfo>; read only
    CMD_MODE = 5,           // unsigned char mode id; set refused while capturing
    CMD_IMG_KINDS = 6,      // ImgOutKind; set refused while capturing
    CMD_IMG_FORMAT = 7,     // ImageFormats; read only
    CMD_POST_FILT = 8,      // CamPostFilt; read only
    CMD_LENS_INFO = 9,      // LensInfo; read only
    CMD_LIGHT_TIMES = 10,   // LightTimesInfo, set uses value; allowed while capturing
    CMD_AE_STATE = 11,      // bool; set refused while capturing
    CMD_AE_INTERVAL = 12,   // AEIntervalInfo, set uses value; set refused while capturing
    CMD_RAW_SAT_TH = 13,    // SignalThresholdInfo, set uses value; allowed while capturing
    CMD_IR_DARK_TH = 14,    // SignalThresholdInfo, set uses value; allowed while capturing
    CMD_INT_SUPP_INFO = 15, // IntSuppInfo; allowed while capturing
    CMD_PLAY_TARGET = 25,   // std::filesystem::path; set refused while capturing
    CMD_PLAY_TIME = 26,     // PlayBack::PlayTime; set seeks to current
    CMD_PLAY_STATUS = 27,   // PlayStatus; read only
    CMD_PLAY_PAUSE = 28,    // no payload; toggles pause
    CMD_PLAY_FAST = 29,     // no payload; one speed step faster
    CMD_PLAY_SLOW = 30,     // no payload; one speed step slower
    CMD_PLAY_JUMP_FWD = 31, // std::uint32_t frames to jump forward
    CMD_PLAY_JUMP_BWD = 32, // std::uint32_t frames to jump back
};

// A device behind one numbered property interface.
//
// The session goes CAM_CLOSED -> openDevice -> CAM_OPENED -> startCapture -> CAM_CAPTURING and
// back; a device call that fails leaves the state unchanged, and destroying the Camera closes it
// from any state.
//
// Threading: one thread may sit in capture() while others change properties, start, stop or
// cancel. Property calls never wait for a frame, and cancel() wakes a blocked capture().
class QVTOF_EXPORT Camera {
public:
    // Builds the device of the given kind. `param` is an OpInfo (optional) for CAMERA_USB and a
    // PlayBack::ConfigParam (required) for CAMERA_PLAYBACK. When `result` comes back non-zero the
    // camera is empty: every call answers RES_INVALID_STATE, getDeviceList RES_NOT_FOUND.
    Camera(CameraType type, const void* param, Result& result);
    ~Camera();

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Lists what openDevice can open. Allowed in every state.
    Result getDeviceList(std::vector<ConnDevice>& list);
    Result openDevice(unsigned short id);
    // Closes the device, stopping capture first when needed.
    Result closeDevice();

    // Reads or writes property `id` (CamPropId) through the record `data` points to.
    Result getProperty(unsigned short id, void* data);
    Result setProperty(unsigned short id, const void* data);

    Result startCapture();
    Result stopCapture();

    // Takes the next frame. With `wait` the call blocks until a frame, a failure or cancel();
    // without it, it returns at once (RES_NOT_FOUND when nothing is ready, device permitting).
    Result capture(Frame& frame, bool wait);
    // Wakes a blocked capture().
    Result cancel();

    // Current session state; CAM_CLOSED for an empty camera.
    CamState getState() const;

    class CameraPriv;

private:
    friend struct CameraAccess;
    std::unique_ptr<CameraPriv> priv_;
};

} // namespace vsk
