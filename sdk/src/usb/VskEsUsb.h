// The USB time-of-flight camera.
#pragma once

#include <memory>
#include <mutex>

#include "core/CameraBase.h"
#include "usb/CtrlBase.h"

namespace vsk {

// The device behind a Camera of type CAMERA_USB. It finds cameras through its command transport,
// on the real bus or, with QVTOF_EMULATOR set, on the emulated one.
class VskEsUsb : public CameraBase {
public:
    VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, Result& result);
    // A device on a transport of the caller's choosing (tests).
    VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, std::shared_ptr<CtrlBase> ctrl, Result& result);
    ~VskEsUsb() override;

    Result getDeviceList(std::vector<ConnDevice>& list) override;
    Result openDevice(unsigned short id) override;
    Result closeDevice() override;
    Result startCapture() override;
    Result stopCapture() override;
    Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) override;
    Result cancel() override;

private:
    OpInfo op_;
    std::shared_ptr<CtrlBase> ctrl_;
};

// The command transport of a new device: on the emulated bus when QVTOF_EMULATOR asks for it.
std::shared_ptr<CtrlBase> makeUsbTransport();

} // namespace vsk
