// The camera module's command channel: one request packet written to its extension unit, one
// reply packet read back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

namespace usb {

// Command codes of the extension unit.
enum XuCmd : std::uint8_t {
    XU_GET_MOD_STATE = 0x01,
    XU_GET_HW_KIND = 0x10,
    XU_GET_DEV_INFO = 0x11,
    XU_GET_LD_INFO = 0x12,
    XU_GET_SENS_INFO = 0x13,
    XU_GET_FOV_INFO = 0x14,
    XU_GET_FOCAL_LENGTH = 0x15,
    XU_GET_DIST_PRM1 = 0x16,
    XU_GET_DIST_PRM2 = 0x17,
    XU_GET_DEPTH_INVALID = 0x18,
    XU_GET_MODE_ENABLES = 0x19,
    XU_GET_AE_STATE = 0x1D,
    XU_SET_AE_STATE = 0x1E,
    XU_GET_AE_INTERVAL_INFO = 0x1F,
    XU_GET_AE_INTERVAL = 0x20,
    XU_SET_AE_INTERVAL = 0x21,
    XU_GET_AE_LIGHT_TIMES = 0x22,
    XU_GET_EXT_TRG_TYPE = 0x24,
    XU_SET_EXT_TRG_TYPE = 0x25,
    XU_GET_EXT_TRG_OFFSET = 0x26,
    XU_SET_EXT_TRG_OFFSET = 0x27,
    XU_SET_TMP_CRCT_LT = 0x28,
    XU_GET_MODE_INFO = 0x50,
    XU_GET_IR_LOW_LV = 0x52,
    XU_GET_TOF_DRIVE = 0x53,
    XU_GET_IMG_THIN_CROP = 0x54,
    XU_GET_MODE = 0x55,
    XU_SET_MODE = 0x56,
    XU_GET_LIGHT_TIMES = 0x57,
    XU_SET_LIGHT_TIMES = 0x58,
    XU_GET_PSBL_IMG_KIND = 0x59,
    XU_GET_IMG_OUT_KIND = 0x5A,
    XU_SET_IMG_OUT_KIND = 0x5B,
    XU_GET_IMG_FMT = 0x5C,
    XU_GET_MODE_DESCRIPTION = 0x5D,
    XU_GET_RAW_SAT_TH = 0x5E,
    XU_SET_RAW_SAT_TH = 0x5F,
    XU_GET_IR_DARK_TH = 0x60,
    XU_SET_IR_DARK_TH = 0x61,
    XU_GET_INT_SUPP_MODE_INFO = 0x62,
    XU_GET_INT_SUPP_INFO = 0x63,
    XU_SET_INT_SUPP_INFO = 0x64,
    XU_GET_OPERATION_MODE = 0xE0,
    XU_SET_OPERATION_MODE = 0xE1,
    XU_SET_CALB_OP_INFO = 0xE2,
};

// Status flags of a reply (byte 1).
enum XuFlg : std::uint8_t {
    XU_FLG_OK = 0x00,
    XU_FLG_SENSOR_HW = 0x89,
    XU_FLG_FPGA_HW = 0x8A,
    XU_FLG_SENSOR_FPGA_VERSION = 0x91,
    XU_FLG_USB_FW_VERSION = 0x92,
    XU_FLG_ALL_VERSION = 0x93,
    XU_FLG_INVALID_XU_COMM = 0x99,
    XU_FLG_INVALID_XU_SPEC = 0x9A,
    XU_FLG_MAP_VERSION = 0xA1,
    XU_FLG_INVALID_CAMERA_PARAM = 0xA2,
    XU_FLG_INVALID_STATE = 0xA9,
    XU_FLG_INVALID_PARAM = 0xAA,
    XU_FLG_BUSY = 0xAB,
};

// Packet lengths of the channel.
inline constexpr std::uint8_t XU_SHORT = 8;
inline constexpr std::uint8_t XU_MIDDLE = 16;
inline constexpr std::uint8_t XU_LONG = 46;
// Re-reads of a busy reply before giving up, and the pause between them for slow commands.
inline constexpr int XU_BUSY_RETRIES = 6000;
inline constexpr unsigned XU_SLOW_PAUSE_MS = 100;

// Module state (0x01): 0 standby, 3 streaming, anything else ready.
enum ModState : std::uint8_t {
    MOD_STANDBY = 0,
    MOD_READY = 1,
    MOD_STREAMING = 3,
};
// Module output kinds 0 to 4 are ImgOutKind 0 to 4; 5 has no SDK equivalent.
using ModOutKind = std::uint8_t;
// Image kind asked for by the image-format query.
using ModImgKind = std::uint8_t;
// Module processing mode: 0 not yet set, 1 and 3 the two operation modes.
using ModProcMode = std::uint8_t;

// A point of two 16-bit values, as the sensor information reply carries it.
struct Point2d {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

// Where a header field sits in a received frame: its column, its line, and its length in words.
struct HeaderField {
    std::uint16_t column = 0;
    std::uint16_t line = 0;
    std::uint8_t words = 0;
};

// The received layout of one image kind (0x5C).
struct RcvImgFmt {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t pixels = 0;
    std::uint16_t activeX = 0;
    std::uint16_t activeY = 0;
    std::uint16_t activeW = 0;
    std::uint16_t activeH = 0;
    HeaderField header[5]; // 2 is the frame counter, 4 the temperature
};

} // namespace usb

// Per-mode values the device class keeps for each enabled mode and hands to the frame decoder.
struct MotionInfo {
    std::uint8_t depth_scale = 0;        // multiplier of raw depth in sixteenths
    std::uint16_t depth_invalid_raw = 0; // raw depth from which a pixel is invalid
    std::uint16_t depth_zero_raw = 0;    // raw depth up to which a pixel reads as 0
    RangeInfo range;
    std::uint16_t fps = 0;
    std::uint16_t ir_low_level = 0;
    std::uint8_t frame_step = 0;
    std::uint8_t drive_kind = 0;
    LightTimesInfo light_times;
    std::uint8_t reserved = 0;
    std::uint8_t cam_med_filt = 0;
    SignalThresholdInfo raw_sat_th;
    SignalThresholdInfo ir_dark_th;
    IntSuppInfo int_supp;
};

// The command transport of a camera module. Implementations carry packets; the reply check and
// the busy pause are common. Not thread-safe: one exchange is a write and one or more reads that
// must not interleave, so the device class serialises its commands.
class CtrlBase {
public:
    virtual ~CtrlBase();
    virtual Result getDeviceList(std::vector<ConnDevice>& list) = 0;
    virtual Result openDevice(std::uint16_t devId) = 0;
    virtual Result closeDevice() = 0;
    // One command exchange in `buf`: the request of `sendSize` bytes (command code and flag are
    // written here), then the reply of `recvSize` bytes over it.
    virtual Result sendExtensionUnit(usb::XuCmd cmd, std::uint8_t sendSize, std::uint8_t recvSize, bool hasReply,
                                     std::uint8_t* buf) = 0;
    virtual bool isUsbConnected() = 0;

    // The reply check: the echo must match and the flag must be 0.
    Result isReqCmdSucceed(usb::XuCmd sent, usb::XuCmd received, usb::XuFlg flag);
    // The pause before re-reading a busy reply: 100 ms for the two slow commands (set mode, set
    // operation mode), none for the others.
    void waitForModuleBusy(usb::XuCmd cmd);

    // ---- the command catalogue: the caller's variables change only on success ----
    Result getModState(usb::ModState& state);
    Result getHwKind(std::uint32_t& kind);
    Result getDevInfo(DeviceInfo& info);
    Result getLdInfo(DeviceInfo& info);
    Result getSensInfo(std::uint16_t& w, std::uint16_t& h, usb::Point2d& point, std::uint16_t& value);
    Result getFovInfo(CamFov& fov);
    Result getFocalLength(std::uint32_t& focal);
    Result getDistPrm1(std::uint64_t (&dist)[4]);
    Result getDistPrm2(std::uint64_t (&dist)[5]);
    Result getDepthInvalid(std::uint16_t& a, std::uint16_t& b);
    Result getModeEnables(std::vector<std::uint8_t>& modes);
    Result getAEState(bool& on);
    Result setAEState(bool on);
    Result getAEIntervalInfo(AEIntervalInfo& info);
    Result getAEInterval(std::uint8_t& interval);
    Result setAEInterval(std::uint8_t interval);
    Result getAELightTimes(std::uint32_t& lightTimes);
    Result setAELightTimes(std::uint32_t lightTimes);
    Result getExtTrgType(ExtTriggerType& type);
    Result setExtTrgType(ExtTriggerType type);
    Result getExtTrgOffset(std::uint8_t& offset);
    Result setExtTrgOffset(std::uint8_t offset);
    Result setTmpCrctLT(std::uint32_t lightTimes);
    Result getModeInfo(std::uint8_t mode, ModeInfo& info, std::uint8_t& scale, LightTimesInfo& lightTimes,
                       SignalThresholdInfo& rawSat, SignalThresholdInfo& irDark);
    Result getIrLowLv(std::uint8_t mode, std::uint16_t& level);
    Result getTofDrive(std::uint8_t mode, std::uint8_t& a, std::uint8_t& b);
    Result getImgThinCrop(std::uint8_t mode, ModeInfo& info);
    Result getMode(std::uint8_t& mode);
    Result setMode(std::uint8_t mode);
    Result getLightTimes(std::uint32_t& lightTimes);
    Result setLightTimes(std::uint32_t lightTimes);
    Result getPsblImgKind(std::uint8_t mode, std::vector<usb::ModOutKind>& kinds);
    Result getImgOutKind(usb::ModOutKind& kind);
    Result setImgOutKind(usb::ModOutKind kind);
    Result getImgFmt(usb::ModImgKind kind, usb::RcvImgFmt& format);
    Result getModeDescription(std::uint8_t mode, std::string& text);
    Result getRawSatTh(std::uint16_t& value);
    Result setRawSatTh(std::uint16_t value);
    Result getIrDarkTh(std::uint16_t& value);
    Result setIrDarkTh(std::uint16_t value);
    Result getIntSuppModeInfo(std::uint8_t mode, IntSuppInfo& info);
    Result getIntSuppInfo(IntSuppInfo& info);
    Result setIntSuppInfo(const IntSuppInfo& info);
    Result getOperationMode(usb::ModProcMode& mode);
    Result setOperationMode(usb::ModProcMode mode);
    Result setCalbOpInfo(usb::ModOutKind kind, std::uint16_t a, std::uint16_t b, std::uint8_t c, std::uint8_t d,
                         std::uint16_t e);

    // Replaces the sleep of waitForModuleBusy (an empty function restores the real one), so tests
    // can count the pauses instead of taking them.
    using Sleeper = std::function<void(unsigned milliseconds)>;
    static void setSleeper(Sleeper sleeper);
    // A pause of the module protocol (busy re-reads, waiting for the stream to start), through the
    // replaceable sleep; resumes after signals.
    static void pause(unsigned milliseconds);
};

} // namespace vsk
