// The command transport over the USB bus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
    // Where the kernel lists USB devices and their interfaces.
    static constexpr const char* SYSFS_ROOT = "/sys/bus/usb/devices";
    // The name listed for a camera whose product string cannot be read.
    static constexpr const char* UNNAMED_CAMERA = "ToF camera";

    explicit CtrlLnx(usb::UsbBackend& backend = usb::libusbBackend(), std::filesystem::path sysfsRoot = SYSFS_ROOT);
    ~CtrlLnx() override;
    CtrlLnx(const CtrlLnx&) = delete;
    CtrlLnx& operator=(const CtrlLnx&) = delete;

    Result getDeviceList(std::vector<ConnDevice>& list) override;
    Result openDevice(std::uint16_t devId) override;
    Result closeDevice() override;
    Result sendExtensionUnit(usb::XuCmd cmd, std::uint8_t sendSize, std::uint8_t recvSize, bool hasReply,
                             std::uint8_t* buf) override;
    bool isUsbConnected() override;

    // ---- discovery: pairs the capture nodes found in sysfs with devices on the bus ----
    // Rebuilds the video list from the sysfs tree: RES_NOT_FOUND when the walk fails.
    Result buildUsbVideoList();
    // Adds an entry for every interface of one device directory that has a capture node.
    Result checkOneDir(const std::filesystem::path& dir);
    // Reads a device's uevent file: `ok` with its bus and address when it names a supported camera.
    Result checkUeventFile(const std::filesystem::path& file, bool& ok, std::uint8_t& bus, std::uint8_t& dev);
    // The capture node below one interface directory: the lowest even videoN of its video4linux.
    Result getVideoNo(const std::filesystem::path& dir, bool& found, std::uint16_t& number);

    // Replaces the video list, as if discovery had found these entries.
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
    // The steps of openDevice; a failure may leave the context for openDevice to release.
    Result openHandle(std::uint16_t devId);
    // One transfer; the libusb result.
    int transfer(bool write, std::uint8_t selector, std::uint8_t* buf, std::uint8_t size);
    // The product string of a supported device, or UNNAMED_CAMERA when it cannot be read.
    std::string productName(usb::UsbDevice* device, std::uint8_t index);
    // Reports a failed transfer and maps it: a time-out to RES_TIMEOUT, anything else RES_FAILED.
    Result transferError(const char* func, int line, bool write, usb::XuCmd cmd, int code);

    usb::UsbBackend& backend_;
    const std::filesystem::path sysfsRoot_;
    const std::uint8_t setRequestType_ = 0x20;
    const std::uint8_t getRequestType_ = 0xA0;
    const std::uint16_t unitIndex_ = 0x0300;
    const unsigned int timeoutMs_ = 5000;
    usb::UsbContext* context_ = nullptr;
    usb::UsbHandle* handle_ = nullptr;
    std::vector<UsbVideo> videoList_;
};

} // namespace vsk
