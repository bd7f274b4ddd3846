// The only place in the SDK that calls libusb.
#include <libusb.h>

#include "usb/UsbBackend.h"

namespace vsk::usb {

namespace {

// The opaque types are libusb's own pointers under another name. These casts are the way back and
// are valid only for pointers this backend handed out.
libusb_context* lc(UsbContext* c) {
    return reinterpret_cast<libusb_context*>(c);
}
libusb_device* ld(UsbDevice* d) {
    return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* lh(UsbHandle* h) {
    return reinterpret_cast<libusb_device_handle*>(h);
}

// Holds no state of its own: contexts, devices and handles belong to the caller, who has to give
// them back through exit, freeDeviceList and close.
class LibusbBackend final : public UsbBackend {
public:
    int init(UsbContext** ctx) override {
        libusb_context* c = nullptr;
        const int r = libusb_init(&c);
        *ctx = reinterpret_cast<UsbContext*>(c);
        return r;
    }
    void exit(UsbContext* ctx) override {
        libusb_exit(lc(ctx));
    }
    long getDeviceList(UsbContext* ctx, std::vector<UsbDevice*>& devices) override {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(lc(ctx), &list);
        // Emptied before the error check, so a failed listing leaves no devices from an earlier
        // call. References still held in the vector are not dropped here; freeDeviceList has to
        // come first.
        devices.clear();
        if (n < 0) {
            return static_cast<long>(n);
        }
        for (ssize_t i = 0; i < n; ++i) {
            // The extra reference keeps the device alive once the list is freed below.
            devices.push_back(reinterpret_cast<UsbDevice*>(libusb_ref_device(list[i])));
        }
        // The 1 drops the list's own reference on each device, leaving the one taken above for
        // freeDeviceList to drop.
        libusb_free_device_list(list, 1);
        return static_cast<long>(n);
    }
    void freeDeviceList(std::vector<UsbDevice*>& devices) override {
        for (UsbDevice* d : devices) {
            libusb_unref_device(ld(d));
        }
        devices.clear();
    }
    std::uint8_t getBusNumber(UsbDevice* dev) override {
        return libusb_get_bus_number(ld(dev));
    }
    std::uint8_t getDeviceAddress(UsbDevice* dev) override {
        return libusb_get_device_address(ld(dev));
    }
    int getDeviceDescriptor(UsbDevice* dev, UsbDeviceDescriptor& desc) override {
        libusb_device_descriptor d{};
        const int r = libusb_get_device_descriptor(ld(dev), &d);
        // On failure the caller's descriptor keeps what it held.
        if (r == 0) {
            desc.idVendor = d.idVendor;
            desc.idProduct = d.idProduct;
            desc.iProduct = d.iProduct;
        }
        return r;
    }
    int open(UsbDevice* dev, UsbHandle** handle) override {
        libusb_device_handle* h = nullptr;
        const int r = libusb_open(ld(dev), &h);
        *handle = reinterpret_cast<UsbHandle*>(h);
        return r;
    }
    void close(UsbHandle* handle) override {
        libusb_close(lh(handle));
    }
    int controlTransfer(UsbHandle* handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                        unsigned int timeoutMs) override {
        return libusb_control_transfer(lh(handle), requestType, request, value, index, data, length, timeoutMs);
    }
    int getStringDescriptorAscii(UsbHandle* handle, std::uint8_t index, std::string& text) override {
        unsigned char buf[512];
        const int r = libusb_get_string_descriptor_ascii(lh(handle), index, buf, sizeof(buf));
        // The result is the text's length in bytes, which is used instead of searching for a
        // terminator. On an error the text stays unchanged.
        if (r >= 0) {
            text.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
        }
        return r;
    }
    const char* errorName(int code) override {
        return libusb_error_name(code);
    }
};

} // namespace

// One instance, built on first use, serves every caller.
UsbBackend& libusbBackend() {
    static LibusbBackend backend;
    return backend;
}

} // namespace vsk::usb
