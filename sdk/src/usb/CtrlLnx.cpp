#include "usb/CtrlLnx.h"

#include <algorithm>

#include "core/ErrLog.h"

namespace vsk {

namespace {

constexpr std::uint8_t kSetCur = 0x01;
constexpr std::uint8_t kGetCur = 0x81;

// Selectors by packet length: the write selector and the read selector.
bool selectorsFor(std::uint8_t size, std::uint8_t& write, std::uint8_t& read) {
    switch (size) {
    case usb::XU_SHORT:
        write = 1;
        read = 2;
        return true;
    case usb::XU_LONG:
        write = 3;
        read = 4;
        return true;
    case usb::XU_MIDDLE:
        write = 5;
        read = 6;
        return true;
    default:
        return false;
    }
}

} // namespace

CtrlLnx::CtrlLnx(usb::UsbBackend& backend) : backend_(backend) {}

CtrlLnx::~CtrlLnx() {
    if (handle_ != nullptr || context_ != nullptr) {
        closeDevice();
    }
}

Result CtrlLnx::getDeviceList(std::vector<ConnDevice>& list) {
    list.clear();
    for (const UsbVideo& v : videoList_) {
        list.push_back({v.videoNo, "ToF camera"});
    }
    if (list.empty()) {
        VSK_ERR("No camera found\n");
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

Result CtrlLnx::openDevice(std::uint16_t devId) {
    const auto entry =
        std::find_if(videoList_.begin(), videoList_.end(), [devId](const UsbVideo& v) { return v.videoNo == devId; });
    if (entry == videoList_.end()) {
        VSK_ERR("Can't found video : dev_id = %d\n", static_cast<int>(devId));
        return RES_NOT_FOUND;
    }
    int r = backend_.init(&context_);
    if (r < 0) {
        VSK_ERR("libusb_init : ret=%s(%d)\n", backend_.errorName(r), r);
        context_ = nullptr;
        return RES_FAILED;
    }
    std::vector<usb::UsbDevice*> devices;
    const long count = backend_.getDeviceList(context_, devices);
    if (count < 1) {
        VSK_ERR("libusb_get_device_list() returns %ld\n", count);
        backend_.freeDeviceList(devices);
        return RES_FAILED;
    }
    usb::UsbDevice* found = nullptr;
    for (usb::UsbDevice* dev : devices) {
        if (backend_.getBusNumber(dev) != entry->bus || backend_.getDeviceAddress(dev) != entry->address) {
            continue;
        }
        usb::UsbDeviceDescriptor desc;
        r = backend_.getDeviceDescriptor(dev, desc);
        if (r < 0) {
            VSK_ERR("libusb_get_device_descriptor : ret=%s(%d)\n", backend_.errorName(r), r);
            backend_.freeDeviceList(devices);
            return RES_FAILED;
        }
        if (desc.idVendor == VENDOR_ID && desc.idProduct == PRODUCT_ID) {
            found = dev;
            break;
        }
    }
    if (found == nullptr) {
        VSK_ERR("Can't found\n");
        backend_.freeDeviceList(devices);
        return RES_FAILED;
    }
    r = backend_.open(found, &handle_);
    // The open handle keeps its own reference to the device.
    backend_.freeDeviceList(devices);
    if (r < 0) {
        VSK_ERR("libusb_open : ret=%s(%d)\n", backend_.errorName(r), r);
        handle_ = nullptr;
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

Result CtrlLnx::closeDevice() {
    if (handle_ != nullptr) {
        backend_.close(handle_);
        handle_ = nullptr;
    }
    if (context_ != nullptr) {
        backend_.exit(context_);
        context_ = nullptr;
    }
    return RES_SUCCESS;
}

int CtrlLnx::transfer(bool write, std::uint8_t selector, std::uint8_t* buf, std::uint8_t size) {
    return backend_.controlTransfer(handle_, write ? setRequestType_ : getRequestType_, write ? kSetCur : kGetCur,
                                    static_cast<std::uint16_t>(selector << 8), unitIndex_, buf, size, timeoutMs_);
}

Result CtrlLnx::transferError(const char* func, int line, bool write, usb::XuCmd cmd, int code) {
    errLog(func, line, "libusb_control_transfer (%s:%x) : ret=%s(%d)\n", write ? "SET" : "GET",
           static_cast<unsigned>(cmd), backend_.errorName(code), code);
    return code == usb::USB_ERROR_TIMEOUT ? RES_TIMEOUT : RES_FAILED;
}

Result CtrlLnx::sendExtensionUnit(usb::XuCmd cmd, std::uint8_t sendSize, std::uint8_t recvSize, bool hasReply,
                                  std::uint8_t* buf) {
    std::uint8_t writeSelector = 0;
    std::uint8_t unused = 0;
    if (!selectorsFor(sendSize, writeSelector, unused)) {
        VSK_ERR("invalid send size=%u\n", static_cast<unsigned>(sendSize));
        return RES_INVALID_PARAM;
    }
    std::uint8_t readSelector = 1;
    if (hasReply && !selectorsFor(recvSize, unused, readSelector)) {
        VSK_ERR("invalid recv size=%u\n", static_cast<unsigned>(recvSize));
        return RES_INVALID_PARAM;
    }
    buf[0] = cmd;
    buf[1] = 0;
    int r = transfer(true, writeSelector, buf, sendSize);
    if (r < 0) {
        return transferError(__func__, __LINE__, true, cmd, r);
    }
    r = transfer(false, readSelector, buf, recvSize);
    if (r < 0) {
        return transferError(__func__, __LINE__, false, cmd, r);
    }
    if (buf[1] != usb::XU_FLG_BUSY) {
        return isReqCmdSucceed(cmd, static_cast<usb::XuCmd>(buf[0]), static_cast<usb::XuFlg>(buf[1]));
    }
    for (int attempt = 0; attempt < usb::XU_BUSY_RETRIES && buf[1] == usb::XU_FLG_BUSY; ++attempt) {
        waitForModuleBusy(cmd);
        r = transfer(false, readSelector, buf, recvSize);
        if (r < 0) {
            return transferError(__func__, __LINE__, false, cmd, r);
        }
        buf[0] = cmd;
    }
    // After polling only the flag counts: byte 0 was rewritten with the command.
    return isReqCmdSucceed(cmd, cmd, static_cast<usb::XuFlg>(buf[1]));
}

bool CtrlLnx::isUsbConnected() {
    std::uint8_t buf[usb::XU_SHORT] = {usb::XU_GET_MOD_STATE, 0, 0, 0, 0, 0, 0, 0};
    if (transfer(true, 1, buf, usb::XU_SHORT) < 0) {
        return false;
    }
    int r = transfer(false, 2, buf, usb::XU_SHORT);
    if (r < 0) {
        transferError(__func__, __LINE__, false, usb::XU_GET_MOD_STATE, r);
        return true;
    }
    for (int attempt = 0; attempt < usb::XU_BUSY_RETRIES && buf[1] == usb::XU_FLG_BUSY; ++attempt) {
        waitForModuleBusy(usb::XU_GET_MOD_STATE);
        r = transfer(false, 2, buf, usb::XU_SHORT);
        if (r < 0) {
            transferError(__func__, __LINE__, false, usb::XU_GET_MOD_STATE, r);
            break;
        }
        buf[0] = usb::XU_GET_MOD_STATE;
    }
    return true;
}

} // namespace vsk
