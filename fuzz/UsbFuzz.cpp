// Arbitrary module replies to every getter, through the real command transport, and arbitrary
// uevent files to the discovery parser.
//
// Input: byte 0 picks the operation (the last one parses the rest as a uevent file), byte 1 is the
// mode number of per-mode getters, and the rest is the byte stream the module answers with: each
// reply read takes the next bytes of it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzUsb.h"
#include "core/ErrLog.h"
#include "usb/CtrlLnx.h"
#include "usb/Uevent.h"

namespace {

using namespace vsk;

class ReplyStream final : public usb::UsbBackend {
public:
    ReplyStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int init(usb::UsbContext** ctx) override {
        *ctx = reinterpret_cast<usb::UsbContext*>(this);
        return 0;
    }
    void exit(usb::UsbContext*) override {}
    long getDeviceList(usb::UsbContext*, std::vector<usb::UsbDevice*>& devices) override {
        devices = {reinterpret_cast<usb::UsbDevice*>(this)};
        return 1;
    }
    void freeDeviceList(std::vector<usb::UsbDevice*>& devices) override {
        devices.clear();
    }
    std::uint8_t getBusNumber(usb::UsbDevice*) override {
        return 1;
    }
    std::uint8_t getDeviceAddress(usb::UsbDevice*) override {
        return 2;
    }
    int getDeviceDescriptor(usb::UsbDevice*, usb::UsbDeviceDescriptor& desc) override {
        desc.idVendor = CtrlLnx::VENDOR_ID;
        desc.idProduct = CtrlLnx::PRODUCT_ID;
        return 0;
    }
    int open(usb::UsbDevice*, usb::UsbHandle** handle) override {
        *handle = reinterpret_cast<usb::UsbHandle*>(this);
        return 0;
    }
    void close(usb::UsbHandle*) override {}
    int controlTransfer(usb::UsbHandle*, std::uint8_t requestType, std::uint8_t, std::uint16_t, std::uint16_t,
                        std::uint8_t* data, std::uint16_t length, unsigned) override {
        if ((requestType & 0x80) == 0) {
            return length;
        }
        if (pos_ >= size_) {
            return -7; // the module has nothing more to say
        }
        const std::size_t n = std::min<std::size_t>(length, size_ - pos_);
        std::memcpy(data, data_ + pos_, n);
        std::memset(data + n, 0, length - n);
        pos_ += n;
        return length;
    }
    int getStringDescriptorAscii(usb::UsbHandle*, std::uint8_t, std::string&) override {
        return -1;
    }
    const char* errorName(int) override {
        return "LIBUSB_ERROR";
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    vsk::setErrLogFile(devnull);
    vsk::CtrlBase::setSleeper([](unsigned) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int op = data[0] % qvtof::fuzz::USB_OPS;
    if (op == qvtof::fuzz::USB_UEVENT_OP) {
        const vsk::usb::UeventIds ids =
            vsk::usb::parseUevent(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                                  CtrlLnx::VENDOR_ID, CtrlLnx::PRODUCT_ID);
        if (!ids.ok && (ids.bus != 0 || ids.dev != 0)) {
            __builtin_trap(); // bus and address only come with a match
        }
        return 0;
    }
    ReplyStream stream(data + 2, size - 2);
    CtrlLnx ctrl(stream);
    ctrl.setVideoList({{0, 1, 2}});
    if (ctrl.openDevice(0) != RES_SUCCESS) {
        __builtin_trap();
    }
    qvtof::fuzz::runUsbOp(ctrl, op, data[1]);
    return 0;
}
