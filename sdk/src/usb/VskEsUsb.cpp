#include "usb/VskEsUsb.h"

#include "core/ErrLog.h"
#include "emulator/Emulator.h"
#include "usb/CtrlLnx.h"

namespace vsk {

std::shared_ptr<CtrlBase> makeUsbTransport() {
    if (emu::EmulatedHost* host = emu::emulatedHost()) {
        return std::make_shared<CtrlLnx>(host->usb(), host->sysfsRoot());
    }
    return std::make_shared<CtrlLnx>();
}

VskEsUsb::VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, Result& result)
    : VskEsUsb(op, apiLock, makeUsbTransport(), result) {}

VskEsUsb::VskEsUsb(const OpInfo& op, std::recursive_mutex* /*apiLock*/, std::shared_ptr<CtrlBase> ctrl, Result& result)
    : op_(op), ctrl_(std::move(ctrl)) {
    result = RES_SUCCESS;
    if (static_cast<std::int32_t>(op_.op_mode) > 0) {
        VSK_ERR("Invalid Operation Mode(%u)\n", static_cast<unsigned>(op_.op_mode));
        result = RES_INVALID_PARAM;
    }
}

VskEsUsb::~VskEsUsb() = default;

Result VskEsUsb::getDeviceList(std::vector<ConnDevice>& list) {
    return ctrl_->getDeviceList(list);
}

Result VskEsUsb::openDevice(unsigned short /*id*/) {
    VSK_ERR("Streaming from USB cameras is not available in this build\n");
    return RES_NOT_SUPPORTED;
}

Result VskEsUsb::closeDevice() {
    return ctrl_->closeDevice();
}

Result VskEsUsb::startCapture() {
    return RES_NOT_SUPPORTED;
}

Result VskEsUsb::stopCapture() {
    return RES_NOT_SUPPORTED;
}

Result VskEsUsb::capture(Frame& /*frame*/, std::recursive_mutex& /*lock*/, bool /*wait*/) {
    return RES_NOT_SUPPORTED;
}

Result VskEsUsb::cancel() {
    return RES_NOT_SUPPORTED;
}

} // namespace vsk
