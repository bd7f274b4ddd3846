// The command transport over the USB bus.
#pragma once

#include <cstdint>
#include <vector>

#include "usb/CtrlBase.h"
#include "usb/UsbBackend.h"

namespace vsk {

// Carries extension-unit packets with class-specific control transfers: requests with SET_CUR on
// the write selector of their length, replies with GET_CUR on the read selector of theirs (or on
// selector 1 for setters), re-reading busy replies. Owns its USB context and device handle.
class CtrlLnx : public CtrlBase {
public:
    // A supported camera found by discovery: its capture node number and where it sits on the bus.
    struct UsbVideo {
        std::uint16_t videoNo = 0;
        std::uint8_t bus = 0;
        std::uint8_t address = 0;
    };

    static constexpr std::uint16_t VENDOR_ID = 0x14D7;
    static constexpr std::uint16_t PRODUCT_ID = 0x1000;

    explicit CtrlLnx(usb::UsbBackend& backend = usb::libusbBackend());
    ~CtrlLnx() override;
    CtrlLnx(const CtrlLnx&) = delete;
    CtrlLnx& operator=(const CtrlLnx&) = delete;

    Result getDeviceList(std::vector<ConnDevice>& list) override;
    Result openDevice(std::uint16_t devId) override;
    Result closeDevice() override;
    Result sendExtensionUnit(usb::XuCmd cmd, std::uint8_t sendSize, std::uint8_t recvSize, bool hasReply,
                             std::uint8_t* buf) override;
    bool isUsbConnected() override;

    // The cameras discovery found (its result, until discovery is part of the transport).
    void setVideoList(std::vector<UsbVideo> list) {
        videoList_ = std::move(list);
    }
    const std::vector<UsbVideo>& videoList() const {
        return videoList_;
    }
    bool isOpen() const {
        return handle_ != nullptr;
    }

private:
    // One transfer; the libusb result.
    int transfer(bool write, std::uint8_t selector, std::uint8_t* buf, std::uint8_t size);
    // Reports a failed transfer and maps it: a time-out to RES_TIMEOUT, anything else RES_FAILED.
    Result transferError(const char* func, int line, bool write, usb::XuCmd cmd, int code);

    usb::UsbBackend& backend_;
    const std::uint8_t setRequestType_ = 0x20;
    const std::uint8_t getRequestType_ = 0xA0;
    const std::uint16_t unitIndex_ = 0x0300;
    const unsigned int timeoutMs_ = 5000;
    usb::UsbContext* context_ = nullptr;
    usb::UsbHandle* handle_ = nullptr;
    std::vector<UsbVideo> videoList_;
};

} // namespace vsk
