// Records, enumerations and result codes shared by every part of libQvTofSdk and by applications.
//
// All of these are plain value types with public fields in a fixed order. Widths are exact: some of
// the records are written to disk by the recorder and some mirror what the camera sends, so a
// field's type is part of the interface, not a detail. Growable arrays and strings belong to the
// record that holds them; copying a record copies them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtof/Export.h"

namespace vsk {

// ---------------------------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------------------------

// Every SDK operation returns one of these. The numbers are fixed: applications compare against
// them (0 frame, 2 end, 7 nothing yet, 8 time-out and 9 no buffer drive a capture loop).
enum Result : std::int32_t {
    RES_SUCCESS = 0,        // success
    RES_CANCELED = 1,       // a waiting call was cancelled
    RES_END = 2,            // normal end of a sequence (recording full, playback past the end)
    RES_INVALID_ARG = 3,    // null pointer, missing parameter, object unknown to its pool
    RES_OUT_OF_RANGE = 4,   // value outside its allowed range or set
    RES_INVALID_PARAM = 5,  // parameter content not acceptable
    RES_INVALID_STATE = 6,  // not allowed in the current state
    RES_NOT_FOUND = 7,      // device, directory, file or frame not available
    RES_TIMEOUT = 8,        // a wait timed out
    RES_NO_DATA = 9,        // nothing to take, or a buffer shorter than its format needs
    RES_FULL = 10,          // no room left (disk space, stage ids)
    RES_NOT_SUPPORTED = 11, // the device, firmware or mode does not offer it
    RES_FAILED = 12,        // input/output, memory or device failure
};

// Short symbolic name of a result ("RES_TIMEOUT"); "RES_?" for a value outside the table.
QVTOF_EXPORT const char* resultName(Result result);

// ---------------------------------------------------------------------------------------------
// Device kinds and session state
// ---------------------------------------------------------------------------------------------

// Device kind chosen when a Camera is created.
enum CameraType : std::int32_t {
    CAMERA_USB = 0,      // USB time-of-flight camera; parameter: OpInfo, optional
    CAMERA_PLAYBACK = 1, // recorded data; parameter: PlayBack::ConfigParam, required
};

// Session state kept by the camera facade and passed to the device's property setters.
enum CamState : std::uint32_t {
    CAM_CLOSED = 0,    // no device open
    CAM_OPENED = 1,    // open, not streaming
    CAM_CAPTURING = 2, // open and streaming
};

// ---------------------------------------------------------------------------------------------
// Image slots and output combinations
// ---------------------------------------------------------------------------------------------

// Image slot of a frame; the kind is the slot index.
enum ImageKind : std::uint8_t {
    IMG_DEPTH = 0,  // 16-bit distance samples, millimetres
    IMG_IR = 1,     // infrared amplitude
    IMG_RAW_G1 = 2, // raw sensor image, group 1
    IMG_RAW_G2 = 3, // raw sensor image, group 2
    IMG_RAW_G3 = 4, // raw sensor image, group 3
    IMG_RAW_G4 = 5, // raw sensor image, group 4
};

// A frame always has this many image slots.
inline constexpr std::size_t IMG_KIND_NUM = 6;

// Text names of the image kinds, indexed by ImageKind. Written to recording metadata: the
// spelling is part of the file format.
inline constexpr const char* IMG_STR[IMG_KIND_NUM] = {"Depth", "IR", "RAW G1", "RAW G2", "RAW G3", "RAW G4"};

// Which slots a device fills. A device starts with OUT_DEPTH_IR.
enum ImgOutKind : std::int32_t {
    OUT_DEPTH = 0,        // depth
    OUT_IR = 1,           // IR
    OUT_DEPTH_IR = 2,     // depth and IR
    OUT_DEPTH_IR_RAW = 3, // depth, IR and the mode's raw groups
    OUT_RAW = 4,          // the mode's raw groups only
};

// ---------------------------------------------------------------------------------------------
// Construction parameters and settings of the USB camera
// ---------------------------------------------------------------------------------------------

// External trigger role. Values outside 1 to 3 are refused with RES_OUT_OF_RANGE.
enum ExtTriggerType : std::uint8_t {
    TRG_STANDALONE = 1,
    TRG_SLAVE = 2,
    TRG_MASTER = 3,
};

// Operation mode requested when a USB camera is created. The camera accepts only OP_NORMAL; the
// calibration mode exists on the module but is not offered by the SDK.
enum OperationMode : std::int32_t {
    OP_NORMAL = 0,
    OP_CALIB = 1,
};

// Construction parameter of a USB camera.
struct OpInfo {
    OperationMode op_mode = OP_NORMAL;
};

// Parameters of the module's calibration operation command. No device of the SDK issues it; the
// record exists so that the device base can name the operation.
struct CalbOpInfo {
    std::uint8_t out_kind = 0; // module output kind the calibration runs with
    std::uint16_t param1 = 0;
    std::uint16_t param2 = 0;
    std::uint8_t param3 = 0;
    std::uint8_t param4 = 0;
    std::uint16_t param5 = 0;
};

// ---------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------

// Bits of FrameInfo::frm_err.
inline constexpr std::uint16_t FRM_ERR_DISCONTINUITY = 0x0001; // frames were lost before this one

// Bits of FrameInfo::conv_stat.
inline constexpr std::uint8_t CONV_STAT_UNDISTORTED = 0x01; // the lens stage corrected distortion

// Per-image information, filled by the device for every image it delivers.
struct FrameInfo {
    std::uint32_t number = 0;      // frame counter of the camera
    timespec time{};               // capture time stamp, the same for all images of one frame
    std::uint16_t frm_err = 0;     // FRM_ERR_* bits
    std::uint16_t temperature = 0; // sensor temperature word of the frame header
    std::uint32_t light_cnt = 0;   // light times in force for this frame
    std::uint8_t conv_stat = 0;    // bit 0: undistorted by the lens stage; bits 1-7: camera status
};

// One image: its information and its samples in row-major order.
struct ImageData {
    FrameInfo info;
    std::vector<std::uint16_t> data;
};

// Marker of Point3d::invalid for a pixel without depth.
inline constexpr std::uint32_t PCD_INVALID = 0xFFFFFFFFu;

// One point of a point cloud, millimetres.
struct Point3d {
    std::uint32_t invalid = PCD_INVALID; // PCD_INVALID, 0, or the IR intensity when coord is 2
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Point cloud made from one depth image.
struct PcdData {
    FrameInfo info;              // copied from the depth image it was made from
    std::uint32_t coord = 0;     // 0 after conversion; 2 when points carry IR intensities
    std::vector<Point3d> points; // one per depth pixel of the converted area
};

// One frame: six image slots indexed by ImageKind and the point cloud.
struct Frame {
    std::array<ImageData, IMG_KIND_NUM> images;
    PcdData pcd;
};

// Layout of one image slot. An unused slot has size 0.
struct ImageFormat {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t active_start[2] = {0, 0}; // top-left corner of the active area, x then y
    std::uint16_t active_w = 0;
    std::uint16_t active_h = 0;
    std::uint32_t pixels = 0; // width * height
    std::uint8_t bpp = 0;     // bytes per sample, 2 for every kind
    std::uint64_t size = 0;   // pixels * bpp; 0 marks an unused slot
};

// The formats of all six slots, indexed by ImageKind.
using ImageFormats = std::array<ImageFormat, IMG_KIND_NUM>;

QVTOF_EXPORT bool operator==(const ImageFormat& a, const ImageFormat& b);
inline bool operator!=(const ImageFormat& a, const ImageFormat& b) {
    return !(a == b);
}

// ---------------------------------------------------------------------------------------------
// Camera descriptions
// ---------------------------------------------------------------------------------------------

struct VersionInfo {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t revision = 0;
};

// Identity of a device.
struct DeviceInfo {
    std::uint32_t hw_kind = 0;
    std::uint32_t serial_no = 0;
    VersionInfo map_ver;  // register map version
    VersionInfo firm_ver; // firmware version
    std::uint32_t adjust_no = 0;
    std::uint16_t ld_wave = 0;   // laser diode wavelength, nanometres
    std::uint16_t ld_enable = 0; // one bit per enabled laser diode
    std::uint16_t correct_calib = 0;
};

// Number of distortion coefficients of LensInfo::dist.
inline constexpr std::size_t LENS_DIST_NUM = 9;

// Lens parameters of the current mode.
struct LensInfo {
    std::uint16_t sens_w = 0;
    std::uint16_t sens_h = 0;
    std::uint32_t focal_len = 0; // pixels, unsigned fixed point, 12 integer and 20 fraction bits
    std::uint8_t thin_w = 0;
    std::uint8_t thin_h = 0;
    std::uint16_t crop_x = 0;
    std::uint16_t crop_y = 0;
    bool cam_dist = false;                           // images are already distortion-corrected
    std::array<std::uint64_t, LENS_DIST_NUM> dist{}; // camera fixed-point form, camera order
    std::uint16_t lens_calib = 0;
};

// Field of view, hundredths of a degree.
struct CamFov {
    std::uint16_t horz = 0;
    std::uint16_t vert = 0;
};

struct RangeInfo {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
};

// One camera mode.
struct ModeInfo {
    std::uint8_t id = 0;
    std::string description;
    std::vector<ImgOutKind> out_kinds;
    RangeInfo range;       // measuring range, millimetres
    std::uint16_t fps = 0; // hundredths of a frame per second
    std::uint8_t thin_w = 0;
    std::uint8_t thin_h = 0;
    std::uint16_t crop_x = 0;
    std::uint16_t crop_y = 0;
    bool lt_adjustable = false; // light times may be changed in this mode
    std::uint16_t range_calib = 0;
};

// Setting ranges: minimum, maximum and the current value (the one a setter takes).
struct LightTimesInfo {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::uint32_t value = 0;
};

struct SignalThresholdInfo {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    std::uint16_t value = 0;
};

struct AEIntervalInfo {
    std::uint8_t min = 0;
    std::uint8_t max = 0;
    std::uint8_t value = 0;
};

struct IntSuppParam {
    std::uint8_t min = 0;
    std::uint8_t max = 0;
    std::uint8_t value = 0;
};

// Interference suppression.
struct IntSuppInfo {
    std::uint8_t mode = 0; // 0 off, 1 manual, 2 automatic
    IntSuppParam manual;
    IntSuppParam auto1;
    IntSuppParam auto2;
    IntSuppParam auto3;
};
static_assert(sizeof(IntSuppInfo) == 13, "IntSuppInfo mirrors the camera's 13-byte record");

// An entry of Camera::getDeviceList.
struct ConnDevice {
    std::uint16_t id = 0; // the number to pass to openDevice
    std::string name;
};

// Filters already applied before frames reach the pipeline.
struct CamPostFilt {
    bool cam_med_filt = false;
    bool cam_bil_filt = false;
    bool cam_fly_p_filt = false;
};

// Snapshot of the camera's properties handed to every stage before capture starts.
struct CameraProperty {
    ModeInfo mode;
    LensInfo lens;
    CamFov fov;
    CamPostFilt post_filt;
};

// Placement of world coordinates.
struct PosOrgRotation {
    struct {
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::int16_t z = 0;
    } offset; // origin shift, millimetres
    struct {
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
    } rotation; // degrees about each axis
};

// ---------------------------------------------------------------------------------------------
// Playback records
// ---------------------------------------------------------------------------------------------

namespace PlayBack {

// Construction parameter of a playback device.
struct ConfigParam {
    std::filesystem::path target; // recording directory; may be empty and set later
};

enum PlayState : std::int32_t {
    PLAY_STOP = 0,
    PLAY_NORMAL = 1,
    PLAY_PAUSE = 2,
    PLAY_FAST = 3,
    PLAY_SLOW = 4,
};

// Playback position in frames.
struct PlayTime {
    std::uint32_t total = 0;   // frames in the recording
    std::uint32_t current = 0; // index of the next frame, 0-based
};

struct PlayStatus {
    PlayState state = PLAY_STOP;
    std::uint16_t fps = 0; // current playing rate, hundredths of a frame per second
    // Whether CMD_PLAY_SLOW / CMD_PLAY_FAST would be taken now: playing (not paused) and the next
    // step's rate within the player's range (which depends on the recording's own rate).
    bool slower = false;
    bool faster = false;
};

} // namespace PlayBack

using PlayStatus = PlayBack::PlayStatus;

} // namespace vsk
