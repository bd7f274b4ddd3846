// Abstract base of every device kind behind a Camera.
#pragma once

#include <mutex>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

// A device: the description data common to every device kind, the decoding of property ids into
// typed virtual calls, and defaults that answer RES_NOT_SUPPORTED.
//
// Threading: the Camera facade serialises every call except capture() and cancel() under its API
// lock; capture() runs on the camera stage thread without it. The description data below is
// written by the device under the API lock and read by getProperty() under the same lock.
class CameraBase {
public:
    CameraBase();
    virtual ~CameraBase();

    CameraBase(const CameraBase&) = delete;
    CameraBase& operator=(const CameraBase&) = delete;

    // Session operations. The order of the virtual table is fixed; devices override entries of it.
    virtual Result getDeviceList(std::vector<ConnDevice>& list) = 0;
    virtual Result openDevice(unsigned short id) = 0;
    virtual Result closeDevice() = 0;
    virtual Result startCapture() = 0;
    virtual Result stopCapture() = 0;
    // Takes the next frame. The device takes `lock` (the facade's capture lock) around its own
    // state changes and frame reads, and never holds it while it blocks.
    virtual Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) = 0;
    virtual Result cancel() = 0;
    // True when a successful capture() into `frame` writes every sample of every image it holds,
    // so that what the frame held before needs no clearing first. The default makes no such
    // promise. Called on the capturing thread, before the capture.
    virtual bool writesEverySample(const Frame& frame);

    // Camera settings; the defaults answer RES_NOT_SUPPORTED.
    virtual Result getExtTrgType(ExtTriggerType& type);
    virtual Result setExtTrgType(ExtTriggerType type);
    virtual Result getExtTrgOffset(unsigned char& offset);
    virtual Result setExtTrgOffset(unsigned char offset);
    // Makes `id` the current mode if the mode list has it, else RES_OUT_OF_RANGE.
    virtual Result setMode(unsigned char id);
    virtual Result setImgKinds(ImgOutKind kind);
    virtual Result getLightTimes(LightTimesInfo& info);
    virtual Result setLightTimes(unsigned int value);
    virtual Result getAEState(bool& on);
    virtual Result setAEState(bool on);
    virtual Result getAEInterval(AEIntervalInfo& info);
    virtual Result setAEInterval(unsigned char value);
    virtual Result getRawSatTh(SignalThresholdInfo& info);
    virtual Result setRawSatTh(unsigned short value);
    virtual Result getIrDarkTh(SignalThresholdInfo& info);
    virtual Result setIrDarkTh(unsigned short value);
    virtual Result getIntSuppInfo(IntSuppInfo& info);
    virtual Result setIntSuppInfo(const IntSuppInfo& info);
    virtual Result setCalbOpInfo(const CalbOpInfo& info);
    // True blocks property `id` for reading or writing; the defaults block nothing.
    virtual bool judgeDisableGetCmd(unsigned short id);
    virtual bool judgeDisableSetCmd(unsigned short id);
    // Properties beyond the common catalogue (the playback controls).
    virtual Result getExtProperty(unsigned short id, void* data);
    virtual Result setExtProperty(unsigned short id, const CamState& state, const void* data);

    // Decodes a property id into the description data or a typed virtual call.
    Result getProperty(unsigned short id, const CamState& state, void* data);
    Result setProperty(unsigned short id, const CamState& state, const void* data);
    // Whether the current mode offers output kind `kind`.
    bool IsSupportImgKinds(ImgOutKind kind);

protected:
    DeviceInfo devInfo_;
    CamFov fov_;
    std::vector<ModeInfo> modeList_; // every mode the device offers
    unsigned char mode_ = 0;         // id of the current mode
    CamPostFilt postFilt_;           // filters applied before the pipeline
    LensInfo lens_;                  // lens parameters of the current mode
    ImgOutKind outKind_ = OUT_DEPTH_IR;
    ImageFormats imgFormats_; // layout of every slot under the current mode and output kind
};

} // namespace vsk
