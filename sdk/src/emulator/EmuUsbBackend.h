// An emulated USB bus: emulated cameras (and other devices) behind the SDK's USB seam.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "emulator/EmuModule.h"
#include "usb/UsbBackend.h"

namespace vsk::emu {

// A device on the emulated bus. Devices with a module are cameras whose extension unit it answers;
// the others only enumerate.
struct EmuUsbDevice {
    std::uint8_t bus = 1;
    std::uint8_t address = 2;
    std::uint16_t vendor = 0x14D7;
    std::uint16_t product = 0x1000;
    std::uint8_t iProduct = 2;
    std::string productName = "QV ToF Camera (emulated)";
    std::shared_ptr<EmuModule> module;
    // Failures of this device (libusb error codes, 0 for none).
    int descriptorError = 0;
    int openError = 0;
    int stringError = 0;
};

// One control transfer as the bus saw it.
struct EmuTransfer {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    unsigned timeoutMs = 0;
    std::vector<std::uint8_t> data; // written, or read back
    int result = 0;
};

class EmuUsbBackend final : public usb::UsbBackend {
public:
    EmuUsbBackend();
    ~EmuUsbBackend() override;

    // Adds a device; returns it for further setting up. Devices are enumerated in the order added.
    EmuUsbDevice& addDevice(EmuUsbDevice device);
    // Adds a camera with a default module at (bus, address).
    EmuUsbDevice& addCamera(std::uint8_t bus, std::uint8_t address, ModuleConfig config = defaultModuleConfig());
    std::size_t deviceCount() const;
    EmuUsbDevice& device(std::size_t index);

    // Failures of the bus itself (libusb error codes, 0 for none).
    void setInitError(int code);
    void setListError(long code);

    // Keeps every control transfer for inspection (off by default).
    void recordTransfers(bool on);
    std::vector<EmuTransfer> transfers() const;
    void clearTransfers();

    // What the SDK holds: contexts, open handles and device references not yet released.
    int openContexts() const;
    int openHandles() const;
    int deviceRefs() const;
    int inits() const;

    // The USB seam.
    int init(usb::UsbContext** ctx) override;
    void exit(usb::UsbContext* ctx) override;
    long getDeviceList(usb::UsbContext* ctx, std::vector<usb::UsbDevice*>& devices) override;
    void freeDeviceList(std::vector<usb::UsbDevice*>& devices) override;
    std::uint8_t getBusNumber(usb::UsbDevice* dev) override;
    std::uint8_t getDeviceAddress(usb::UsbDevice* dev) override;
    int getDeviceDescriptor(usb::UsbDevice* dev, usb::UsbDeviceDescriptor& desc) override;
    int open(usb::UsbDevice* dev, usb::UsbHandle** handle) override;
    void close(usb::UsbHandle* handle) override;
    int controlTransfer(usb::UsbHandle* handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned int timeoutMs) override;
    int getStringDescriptorAscii(usb::UsbHandle* handle, std::uint8_t index, std::string& text) override;
    const char* errorName(int code) override;

private:
    struct Handle;
    EmuUsbDevice* deviceOf(usb::UsbDevice* dev) const;
    // The open handle behind `handle`. A null or closed one aborts the process: real libusb would
    // dereference it, so a caller that gets here has a fault no error code could report.
    Handle& liveHandle(usb::UsbHandle* handle, const char* operation);

    // Guards every member below; a leaf lock, taken alone by every operation.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<EmuUsbDevice>> devices_;
    // Every handle ever opened. Closed ones stay, marked, so that a late use is recognised instead
    // of reading freed memory or a newer handle at the same address.
    std::vector<std::unique_ptr<Handle>> handleStore_;
    std::unordered_set<const Handle*> knownHandles_; // the same handles, to look one up

    int initError_ = 0;
    long listError_ = 0;
    bool recording_ = false;
    std::vector<EmuTransfer> transfers_;
    int contexts_ = 0;
    int handles_ = 0;
    int refs_ = 0;
    int inits_ = 0;
};

} // namespace vsk::emu
