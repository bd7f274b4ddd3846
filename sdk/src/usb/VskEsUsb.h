// The USB time-of-flight camera.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/CameraBase.h"
#include "usb/CapBase.h"
#include "usb/CtrlBase.h"

namespace vsk {

// The device behind a Camera of type CAMERA_USB: the command channel (CtrlLnx) and the video
// capture (CapLnx) of one camera. It reads the module's identity, calibration and per-mode limits
// at open, keeps the decoder configured for the current mode and output kind, validates settings
// against the current mode's limits before sending them, and follows the module's auto exposure
// on a worker thread so that frames report the light times in use.
class VskEsUsb : public CameraBase {
public:
    enum BackMsg : std::uint8_t { BACK_EXEC_AE = 0, BACK_EXIT = 1 };

    // On the real bus, or on the emulated one when QVTOF_EMULATOR asks for it.
    VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, Result& result);
    // On a transport and capture of the caller's choosing (tests).
    VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, std::shared_ptr<CtrlBase> ctrl,
             std::unique_ptr<CapBase> cap, Result& result);
    ~VskEsUsb() override;

    Result getDeviceList(std::vector<ConnDevice>& list) override;
    Result openDevice(unsigned short id) override;
    Result closeDevice() override;
    Result startCapture() override;
    Result stopCapture() override;
    Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) override;
    Result cancel() override;
    // As its capture object does.
    bool writesEverySample(const Frame& frame) override;
    Result getExtTrgType(ExtTriggerType& type) override;
    Result setExtTrgType(ExtTriggerType type) override;
    Result getExtTrgOffset(unsigned char& offset) override;
    Result setExtTrgOffset(unsigned char offset) override;
    Result setMode(unsigned char id) override;
    Result setImgKinds(ImgOutKind kind) override;
    Result getLightTimes(LightTimesInfo& info) override;
    Result setLightTimes(unsigned int value) override;
    Result getAEState(bool& on) override;
    Result setAEState(bool on) override;
    Result getAEInterval(AEIntervalInfo& info) override;
    Result setAEInterval(unsigned char value) override;
    Result getRawSatTh(SignalThresholdInfo& info) override;
    Result setRawSatTh(unsigned short value) override;
    Result getIrDarkTh(SignalThresholdInfo& info) override;
    Result setIrDarkTh(unsigned short value) override;
    Result getIntSuppInfo(IntSuppInfo& info) override;
    Result setIntSuppInfo(const IntSuppInfo& info) override;

    // ---- what the device knows (tests, tools) ----
    const DeviceInfo& deviceInfo() const {
        return devInfo_;
    }
    const std::vector<ModeInfo>& modeList() const {
        return modeList_;
    }
    const std::vector<MotionInfo>& motionList() const {
        return motionList_;
    }
    unsigned char currentMode() const {
        return mode_;
    }
    ImgOutKind currentOutKind() const {
        return outKind_;
    }
    const ImageFormats& imageFormats() const {
        return imgFormats_;
    }
    const LensInfo& lensInfo() const {
        return lens_;
    }
    const CamFov& camFov() const {
        return fov_;
    }
    const CamPostFilt& postFilter() const {
        return postFilt_;
    }
    CapBase& capBase() {
        return *cap_;
    }
    bool workerRunning() const {
        return worker_ != nullptr;
    }
    // Messages posted to the worker and not yet taken.
    std::size_t queuedBackMsgs() {
        std::lock_guard<std::mutex> lock(backMutex_);
        return backQueue_.size();
    }

    // The module's value of an operation mode.
    static std::uint8_t convOpModeToMod(OperationMode mode);

private:
    Result setInitOpMode();
    Result checkFirmVersion();
    Result updateDeviceInfo();
    Result updateModeList();
    Result updateImageFormat();
    void decideImgFmt(const RcvImgFmts& formats);
    void updateLensPrm(std::uint8_t mode);
    // The current mode's record; null when the mode is unknown.
    const MotionInfo* currentMotion() const;
    const MotionInfo* motionOf(std::uint8_t mode) const;
    // Closes the channel and the capture after a failed open.
    void abandonOpen();

    void backCmdThread();
    void sendBackMsg(BackMsg msg);
    BackMsg recvBackMsg();
    void execAE();
    // Ends and joins the worker. The caller may hold the API lock: a worker waiting for it gives
    // up once the closing flag is set, so that closing never waits on itself.
    void stopWorker();

    OpInfo op_;
    std::recursive_mutex* apiLock_;
    std::unique_ptr<CapBase> cap_;
    std::shared_ptr<CtrlBase> ctrl_;
    // Guards backQueue_ and orders closing_ with the worker's waits on backCv_. A leaf lock: the
    // worker never holds it while it waits for the API lock or talks to the module.
    std::mutex backMutex_;
    std::condition_variable backCv_;
    std::deque<std::uint8_t> backQueue_;
    // Set while the worker is being stopped: pending AE steps are dropped and one waiting for the
    // API lock gives up.
    std::atomic<bool> closing_{false};
    std::shared_ptr<std::thread> worker_;
    std::unordered_map<std::uint8_t, std::uint8_t> modeIndex_;
    std::vector<MotionInfo> motionList_;
    std::uint16_t depthInvalid_ = 0xFFFF;
    std::uint16_t depthZero_ = 0;
    std::atomic<bool> aeEnabled_{false};
    std::atomic<std::uint8_t> aeFrameCounter_{0};
    std::uint8_t aeIntervalMin_ = 0;
    std::uint8_t aeIntervalMax_ = 255;
    std::atomic<std::uint8_t> aeIntervalValue_{0};
    std::uint8_t extTrgType_ = 1;
};

// The command transport and the capture of a new device: on the emulated bus when QVTOF_EMULATOR
// asks for it, else on the real one.
std::shared_ptr<CtrlBase> makeUsbTransport();
std::unique_ptr<CapBase> makeUsbCapture();

} // namespace vsk
