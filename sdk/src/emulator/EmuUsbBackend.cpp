/*
 * Answers the SDK's libusb-style calls from a list of devices held in memory. Device pointers
 * given out are the addresses of the stored EmuUsbDevice objects, and handles are addresses of
 * Handle records that remain allocated after closing. A control transfer first has its handle
 * checked, then goes to the device's module if it fits the extension unit, and can be recorded
 * with its result. Contexts, handles and device references are counted up and down, so that a
 * balance other than zero shows what a caller still holds. One mutex guards this state, but is not
 * held while a module carries out a transfer.
 */
#include "emulator/EmuUsbBackend.h"

#include <cstdio>
#include <cstdlib>

namespace vsk::emu {

namespace {

// These are libusb's own values, so callers and errorName() treat them like results of the real
// library.
constexpr int kErrorIo = -1;
constexpr int kErrorNoDevice = -4;
constexpr int kErrorPipe = -9;

// Contexts are only counted; every context is this one object.
int contextTag = 0;

} // namespace

// The device pointer needs no ownership: devices_ only grows, so the device lives as long as the
// backend.
struct EmuUsbBackend::Handle {
    EmuUsbDevice* device = nullptr;
    bool closed = false;
};

EmuUsbBackend::Handle& EmuUsbBackend::liveHandle(usb::UsbHandle* handle, const char* operation) {
    auto* h = reinterpret_cast<Handle*>(handle);
    bool known = false;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known = knownHandles_.count(h) != 0;
        // The closed mark is read only once the address was found among the known handles, so a
        // stray pointer is compared but never dereferenced.
        closed = known && h->closed;
    }
    if (h == nullptr || !known || closed) {
        std::fprintf(stderr, "emulated USB bus: %s on a %s device handle\n", operation,
                     h == nullptr ? "null"
                     : known      ? "closed"
                                  : "unknown");
        std::abort();
    }
    return *h;
}

EmuUsbBackend::EmuUsbBackend() = default;
EmuUsbBackend::~EmuUsbBackend() = default;

EmuUsbDevice& EmuUsbBackend::addDevice(EmuUsbDevice device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each device has its own allocation, so the returned reference and the pointers from
    // getDeviceList() survive growth of the vector.
    devices_.push_back(std::make_unique<EmuUsbDevice>(std::move(device)));
    return *devices_.back();
}

EmuUsbDevice& EmuUsbBackend::addCamera(std::uint8_t bus, std::uint8_t address, ModuleConfig config) {
    EmuUsbDevice d;
    d.bus = bus;
    d.address = address;
    d.module = std::make_shared<EmuModule>(std::move(config));
    return addDevice(std::move(d));
}

std::size_t EmuUsbBackend::deviceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.size();
}

EmuUsbDevice& EmuUsbBackend::device(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index out of range throws std::out_of_range. The lock covers the lookup only, not later
    // use of the returned device.
    return *devices_.at(index);
}

void EmuUsbBackend::setInitError(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    initError_ = code;
}

void EmuUsbBackend::setListError(long code) {
    std::lock_guard<std::mutex> lock(mutex_);
    listError_ = code;
}

void EmuUsbBackend::recordTransfers(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

std::vector<EmuTransfer> EmuUsbBackend::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

void EmuUsbBackend::clearTransfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.clear();
}

int EmuUsbBackend::openContexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_;
}

int EmuUsbBackend::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_;
}

int EmuUsbBackend::deviceRefs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refs_;
}

int EmuUsbBackend::inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
}

int EmuUsbBackend::init(usb::UsbContext** ctx) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the error check, so inits_ includes failed attempts while contexts_ does not.
    ++inits_;
    if (initError_ != 0) {
        *ctx = nullptr;
        return initError_;
    }
    ++contexts_;
    *ctx = reinterpret_cast<usb::UsbContext*>(&contextTag);
    return 0;
}

void EmuUsbBackend::exit(usb::UsbContext* ctx) {
    if (ctx == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --contexts_;
}

long EmuUsbBackend::getDeviceList(usb::UsbContext* /*ctx*/, std::vector<usb::UsbDevice*>& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptied first, so that after a list error freeDeviceList() has nothing to subtract.
    devices.clear();
    if (listError_ != 0) {
        return listError_;
    }
    for (const auto& d : devices_) {
        // An unplugged camera drops out of the enumeration; a device without a module is always
        // listed.
        if (d->module && !d->module->plugged()) {
            continue;
        }
        devices.push_back(reinterpret_cast<usb::UsbDevice*>(d.get()));
        // One reference per entry, taken back by freeDeviceList() from the size of the list. The
        // caller must hand the list back unchanged for the count to balance: with three devices
        // and one unplugged, two go on and two come off.
        ++refs_;
    }
    return static_cast<long>(devices.size());
}

void EmuUsbBackend::freeDeviceList(std::vector<usb::UsbDevice*>& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    refs_ -= static_cast<int>(devices.size());
    devices.clear();
}

EmuUsbDevice* EmuUsbBackend::deviceOf(usb::UsbDevice* dev) const {
    // A plain cast without a lookup: the pointer must have come from getDeviceList().
    return reinterpret_cast<EmuUsbDevice*>(dev);
}

std::uint8_t EmuUsbBackend::getBusNumber(usb::UsbDevice* dev) {
    return deviceOf(dev)->bus;
}

std::uint8_t EmuUsbBackend::getDeviceAddress(usb::UsbDevice* dev) {
    return deviceOf(dev)->address;
}

int EmuUsbBackend::getDeviceDescriptor(usb::UsbDevice* dev, usb::UsbDeviceDescriptor& desc) {
    const EmuUsbDevice* d = deviceOf(dev);
    if (d->descriptorError != 0) {
        return d->descriptorError;
    }
    desc.idVendor = d->vendor;
    desc.idProduct = d->product;
    desc.iProduct = d->iProduct;
    return 0;
}

int EmuUsbBackend::open(usb::UsbDevice* dev, usb::UsbHandle** handle) {
    EmuUsbDevice* d = deviceOf(dev);
    *handle = nullptr;
    // A configured open error wins over the unplugged state, and neither failure counts a handle.
    if (d->openError != 0) {
        return d->openError;
    }
    if (d->module && !d->module->plugged()) {
        return kErrorNoDevice;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++handles_;
    handleStore_.push_back(std::make_unique<Handle>(Handle{d, false}));
    knownHandles_.insert(handleStore_.back().get());
    *handle = reinterpret_cast<usb::UsbHandle*>(handleStore_.back().get());
    return 0;
}

void EmuUsbBackend::close(usb::UsbHandle* handle) {
    if (handle == nullptr) {
        return; // libusb_close(NULL) does nothing
    }
    // liveHandle() locks mutex_ itself, so it has to run before the lock below; std::mutex is not
    // recursive.
    Handle& h = liveHandle(handle, "close");
    std::lock_guard<std::mutex> lock(mutex_);
    h.closed = true;
    --handles_;
}

int EmuUsbBackend::controlTransfer(usb::UsbHandle* handle, std::uint8_t requestType, std::uint8_t request,
                                   std::uint16_t value, std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                                   unsigned int timeoutMs) {
    EmuUsbDevice* d = liveHandle(handle, "control transfer").device;
    // Only these two pairs of request type and request reach the module, one as a request packet
    // and the other as a reply read. Others end with the pipe error.
    const bool write = requestType == 0x20 && request == 0x01;
    const bool read = requestType == 0xA0 && request == 0x81;
    // The selector is the high byte of the value and the low byte must be zero: 0x0200 addresses
    // selector 2, 0x0201 is refused.
    const std::uint8_t selector = static_cast<std::uint8_t>(value >> 8);
    int result = kErrorPipe;
    if (!d->module) {
        result = kErrorPipe; // no extension unit
    } else if (!d->module->plugged()) {
        result = kErrorNoDevice;
    } else if ((write || read) && index == 0x0300 && (value & 0xFF) == 0 && data != nullptr) {
        result = write ? d->module->write(selector, data, length) : d->module->read(selector, data, length);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_) {
        EmuTransfer t{d->bus, d->address, requestType, request, value, index, length, timeoutMs, {}, result};
        // Written bytes are kept even if the transfer failed, read bytes only on success. The copy
        // has the requested length, not the number of bytes moved.
        if (data != nullptr && (write || result >= 0)) {
            t.data.assign(data, data + length);
        }
        transfers_.push_back(std::move(t));
    }
    return result;
}

int EmuUsbBackend::getStringDescriptorAscii(usb::UsbHandle* handle, std::uint8_t index, std::string& text) {
    const EmuUsbDevice* d = liveHandle(handle, "string descriptor read").device;
    if (d->stringError != 0) {
        return d->stringError;
    }
    // Only the product string exists. Index 0 means "no string" in USB, so a device with iProduct
    // 0 has no readable name.
    if (index == 0 || index != d->iProduct) {
        return kErrorIo;
    }
    text = d->productName;
    return static_cast<int>(text.size());
}

const char* EmuUsbBackend::errorName(int code) {
    switch (code) {
    case 0:
        return "LIBUSB_SUCCESS";
    case -1:
        return "LIBUSB_ERROR_IO";
    case -2:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case -3:
        return "LIBUSB_ERROR_ACCESS";
    case -4:
        return "LIBUSB_ERROR_NO_DEVICE";
    case -5:
        return "LIBUSB_ERROR_NOT_FOUND";
    case -6:
        return "LIBUSB_ERROR_BUSY";
    case -7:
        return "LIBUSB_ERROR_TIMEOUT";
    case -8:
        return "LIBUSB_ERROR_OVERFLOW";
    case -9:
        return "LIBUSB_ERROR_PIPE";
    case -10:
        return "LIBUSB_ERROR_INTERRUPTED";
    case -11:
        return "LIBUSB_ERROR_NO_MEM";
    case -12:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    default:
        return "LIBUSB_ERROR_OTHER";
    }
}

} // namespace vsk::emu
