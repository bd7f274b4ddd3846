// The part of libusb that the camera's command transport and discovery use, behind an interface
// so that tests and the emulated camera can stand in for the bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vsk::usb {

// Handles of the backend; opaque to the SDK.
struct UsbContext;
struct UsbDevice;
struct UsbHandle;

// The fields of a USB device descriptor the SDK reads.
struct UsbDeviceDescriptor {
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint8_t iProduct = 0;
};

// libusb error codes the SDK tells apart.
inline constexpr int USB_SUCCESS = 0;
inline constexpr int USB_ERROR_TIMEOUT = -7;

// Results are libusb's: 0 or a positive count on success, a negative error code on failure.
class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    virtual int init(UsbContext** ctx) = 0;
    virtual void exit(UsbContext* ctx) = 0;
    // Fills `devices` with referenced devices and returns their count (or an error).
    virtual long getDeviceList(UsbContext* ctx, std::vector<UsbDevice*>& devices) = 0;
    // Drops the references taken by getDeviceList.
    virtual void freeDeviceList(std::vector<UsbDevice*>& devices) = 0;
    virtual std::uint8_t getBusNumber(UsbDevice* dev) = 0;
    virtual std::uint8_t getDeviceAddress(UsbDevice* dev) = 0;
    virtual int getDeviceDescriptor(UsbDevice* dev, UsbDeviceDescriptor& desc) = 0;
    virtual int open(UsbDevice* dev, UsbHandle** handle) = 0;
    virtual void close(UsbHandle* handle) = 0;
    // A synchronous control transfer; the number of bytes moved or an error.
    virtual int controlTransfer(UsbHandle* handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                                unsigned int timeoutMs) = 0;
    virtual int getStringDescriptorAscii(UsbHandle* handle, std::uint8_t index, std::string& text) = 0;
    virtual const char* errorName(int code) = 0;
};

// The backend of the real bus, on libusb-1.0.
UsbBackend& libusbBackend();

} // namespace vsk::usb
