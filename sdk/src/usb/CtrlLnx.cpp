/*
 * Finds the camera's video nodes in sysfs, matches them to USB devices by bus and address, and
 * exchanges command packets with the opened camera through control transfers. The walk fills
 * videoList_, which both listing and opening search; opening runs the walk itself when the list is
 * empty. A successful open sets context_ and handle_, and commands are refused until then. Each
 * command is written first and its answer read afterwards, with repeated reads while the module
 * reports busy.
 */
#include "usb/CtrlLnx.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/ErrLog.h"
#include "usb/Uevent.h"

namespace vsk {

namespace {

// Request codes of the USB Video Class: one sets the current value of a control, the other reads
// it.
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
    // For any other size both outputs stay untouched, so the caller must check the result before
    // using a selector.
    default:
        return false;
    }
}

} // namespace

// Acquires no USB resource; the context and the handle are created when a device is opened.
CtrlLnx::CtrlLnx(usb::UsbBackend& backend, std::filesystem::path sysfsRoot)
    : backend_(backend), sysfsRoot_(std::move(sysfsRoot)) {}

// May still call the backend to close the handle and the context, so the backend must be usable
// until this object is gone.
CtrlLnx::~CtrlLnx() {
    if (handle_ != nullptr || context_ != nullptr) {
        closeDevice();
    }
}

// Rebuilds the list from scratch. Errors thrown while reading directories, including those from
// checkOneDir, are caught here and become RES_NOT_FOUND; entries gathered before the error stay in
// the list.
Result CtrlLnx::buildUsbVideoList() {
    namespace fs = std::filesystem;
    videoList_.clear();
    try {
        // Sorted by name so that the list, and the first match in it, never depend on the order in
        // which the file system happens to hand out entries.
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(sysfsRoot_)) {
            entries.push_back(entry.path());
        }
        std::sort(entries.begin(), entries.end());
        for (const fs::path& path : entries) {
            // With a root of /sys/bus/usb/devices, the entry usb1 is skipped here while 1-2 is
            // examined.
            if (path.string().find("/devices/usb") != std::string::npos) {
                continue; // a root hub
            }
            const Result r = checkOneDir(path);
            if (r != RES_SUCCESS) {
                VSK_ERR("checkOneDir : result=%d\n", static_cast<int>(r));
                return r;
            }
        }
    } catch (const fs::filesystem_error& e) {
        VSK_ERR("buildUsbVideoList : %s\n", e.what());
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

// Takes one USB device directory: its uevent file gives bus and address, and its subdirectories
// are searched for capture nodes. One device can add several entries, which then share the same
// bus and address.
Result CtrlLnx::checkOneDir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    bool ok = false;
    std::uint8_t bus = 0;
    std::uint8_t dev = 0;
    checkUeventFile(dir / "uevent", ok, bus, dev);
    std::vector<fs::path> subdirs;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        // The link itself is looked at first. Links and entries of unclear type are then resolved
        // with the overload that reports errors through ec, so one broken link does not end the
        // whole walk with an exception.
        fs::file_type type = entry.symlink_status().type();
        if (type == fs::file_type::unknown || type == fs::file_type::symlink || type == fs::file_type::none) {
            std::error_code ec;
            type = fs::status(entry.path(), ec).type(); // a dangling link is no directory
        }
        if (type == fs::file_type::directory) {
            subdirs.push_back(entry.path());
        }
    }
    // Sorted for the same reason as the device directories: when a device has several nodes, the
    // first entry is the one that gets listed.
    std::sort(subdirs.begin(), subdirs.end());
    for (const fs::path& sub : subdirs) {
        bool found = false;
        std::uint16_t number = 0;
        getVideoNo(sub, found, number);
        if (found) {
            videoList_.push_back({number, bus, dev});
        }
    }
    return RES_SUCCESS;
}

// A file that cannot be opened is not an error: the ids are zero, ok is false and the result is
// still RES_SUCCESS.
Result CtrlLnx::checkUeventFile(const std::filesystem::path& file, bool& ok, std::uint8_t& bus, std::uint8_t& dev) {
    ok = false;
    bus = 0;
    dev = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return RES_SUCCESS;
    }
    // A uevent file is one page at most; anything beyond is not a uevent file.
    std::string text(usb::UEVENT_MAX_BYTES, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early, so the text is cut to the bytes actually
    // read; otherwise the parser would also get the zero padding.
    text.resize(static_cast<std::size_t>(in.gcount()));
    const usb::UeventIds ids = usb::parseUevent(text, VENDOR_ID, PRODUCT_ID);
    ok = ids.ok;
    bus = ids.bus;
    dev = ids.dev;
    return RES_SUCCESS;
}

Result CtrlLnx::getVideoNo(const std::filesystem::path& dir, bool& found, std::uint16_t& number) {
    namespace fs = std::filesystem;
    found = false;
    const fs::path v4l = dir / "video4linux";
    std::error_code ec;
    // The overload with ec returns false for a missing directory instead of throwing, and most
    // subdirectories may well lack one.
    if (!fs::is_directory(v4l, ec)) {
        return RES_SUCCESS;
    }
    // A video interface registers a metadata node (odd) after its capture node (even). Of several
    // capture nodes the lowest is taken, whatever the directory order.
    for (const fs::directory_entry& entry : fs::directory_iterator(v4l)) {
        const std::string path = entry.path().string();
        const std::size_t at = path.find("video4linux/video");
        if (at == std::string::npos) {
            continue;
        }
        std::uint16_t n = 0;
        // 17 is the length of "video4linux/video", so a path ending in video4linux/video2 leaves
        // "2". With video0, video1 and video2 present, video1 is dropped as odd and 0 is the
        // result.
        if (!usb::parseDecimal(std::string_view(path).substr(at + 17), 0xFFFF, n) || n % 2 != 0) {
            continue;
        }
        // found is tested first because number holds no valid candidate before the first match.
        if (!found || n < number) {
            number = n;
        }
        found = true;
    }
    return RES_SUCCESS;
}

// Lists a camera only if it appears both in sysfs and on the USB bus. It works with a temporary
// context of its own, so a device already open through context_ and handle_ is not disturbed.
Result CtrlLnx::getDeviceList(std::vector<ConnDevice>& list) {
    list.clear();
    Result r = buildUsbVideoList();
    if (r != RES_SUCCESS) {
        return r; // logged where the walk failed
    }
    if (videoList_.empty()) {
        VSK_ERR("No ToF camera found\n");
        return RES_NOT_FOUND;
    }
    usb::UsbContext* ctx = nullptr;
    int ret = backend_.init(&ctx);
    if (ret < 0) {
        VSK_ERR("libusb_init : ret=%s(%d)\n", backend_.errorName(ret), ret);
        return RES_FAILED;
    }
    std::vector<usb::UsbDevice*> devices;
    const long count = backend_.getDeviceList(ctx, devices);
    // A negative count is an error code and zero means an empty list; both end here. The list is
    // freed before its context is closed, as libusb requires.
    if (count < 1) {
        const int code = static_cast<int>(count);
        VSK_ERR("libusb_get_device : ret=%s(%d)\n", backend_.errorName(code), code);
        backend_.freeDeviceList(devices);
        backend_.exit(ctx);
        return RES_FAILED;
    }
    r = RES_SUCCESS;
    for (usb::UsbDevice* device : devices) {
        usb::UsbDeviceDescriptor desc;
        ret = backend_.getDeviceDescriptor(device, desc);
        if (ret < 0) {
            VSK_ERR("libusb_get_device_descriptor : ret=%s(%d)\n", backend_.errorName(ret), ret);
            // One unreadable descriptor discards the cameras found so far. The loop is left with
            // break, not return, so that the device list and the context are still released below.
            list.clear();
            r = RES_FAILED;
            break;
        }
        if (desc.idVendor != VENDOR_ID || desc.idProduct != PRODUCT_ID) {
            continue;
        }
        const std::uint8_t bus = backend_.getBusNumber(device);
        const std::uint8_t address = backend_.getDeviceAddress(device);
        // Takes the first entry for this bus and address. With nodes 0 and 2 both on bus 1,
        // address 5, the camera is listed once, as 0.
        const auto entry = std::find_if(videoList_.begin(), videoList_.end(),
                                        [&](const UsbVideo& v) { return v.bus == bus && v.address == address; });
        if (entry == videoList_.end()) {
            continue;
        }
        // The name is read while the device list is still held, because productName has to open
        // the device.
        list.push_back({entry->videoNo, productName(device, desc.iProduct)});
    }
    backend_.freeDeviceList(devices);
    backend_.exit(ctx);
    if (r != RES_SUCCESS) {
        return r;
    }
    if (list.empty()) {
        VSK_ERR("No ToF camera found\n");
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

std::string CtrlLnx::productName(usb::UsbDevice* device, std::uint8_t index) {
    // A camera that cannot be opened (typically: no access rights to its device file) or will not
    // tell its name is still listed, under a generic name, so that opening it reports why.
    usb::UsbHandle* handle = nullptr;
    int ret = backend_.open(device, &handle);
    if (ret < 0) {
        VSK_ERR("libusb_open : ret=%s(%d)\n", backend_.errorName(ret), ret);
        return UNNAMED_CAMERA;
    }
    std::string name;
    ret = backend_.getStringDescriptorAscii(handle, index, name);
    // Closed before the result is checked, so the error path releases the handle too.
    backend_.close(handle);
    if (ret < 0) {
        VSK_ERR("libusb_get_string_descriptor_ascii : ret=%s(%d)\n", backend_.errorName(ret), ret);
        return UNNAMED_CAMERA;
    }
    if (name.empty()) {
        return UNNAMED_CAMERA;
    }
    return name;
}

// devId is the number of the video node, as returned by getDeviceList. Any failure, even an
// unknown devId, also closes a device that was open before.
Result CtrlLnx::openDevice(std::uint16_t devId) {
    const Result r = openHandle(devId);
    if (r != RES_SUCCESS) {
        closeDevice(); // a context left by a failed step is released now, not at the next open
    }
    return r;
}

Result CtrlLnx::openHandle(std::uint16_t devId) {
    if (videoList_.empty()) {
        // Opened without listing first: find the capture nodes now (sysfs only, no bus access).
        buildUsbVideoList();
    }
    // entry points into videoList_ and is used until the device is found. closeDevice does not
    // touch that list, so the iterator stays valid.
    const auto entry =
        std::find_if(videoList_.begin(), videoList_.end(), [devId](const UsbVideo& v) { return v.videoNo == devId; });
    if (entry == videoList_.end()) {
        VSK_ERR("Can't found video : dev_id = %d\n", static_cast<int>(devId));
        return RES_NOT_FOUND;
    }
    // What an earlier open left (a context after a failure, or a handle) is released, not leaked.
    closeDevice();
    int r = backend_.init(&context_);
    if (r < 0) {
        VSK_ERR("libusb_init : ret=%s(%d)\n", backend_.errorName(r), r);
        // Reset so that closeDevice does not exit a context that was never created.
        context_ = nullptr;
        return RES_FAILED;
    }
    std::vector<usb::UsbDevice*> devices;
    const long count = backend_.getDeviceList(context_, devices);
    if (count < 1) {
        VSK_ERR("libusb_get_device_list() returns %ld\n", count);
        backend_.freeDeviceList(devices);
        // context_ stays set on this and the later error returns; openDevice releases it.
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
        // The list may date from an earlier walk, and an address can pass to another device after
        // replugging, so the ids are checked again before opening.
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

// The handle is closed before its context, as libusb requires. Both pointers are reset, so
// repeated calls do nothing.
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

// The selector goes into the high byte of the value field: selector 2 becomes 0x0200. A negative
// result is an error code, the only outcome the callers test for. handle_ must not be null.
int CtrlLnx::transfer(bool write, std::uint8_t selector, std::uint8_t* buf, std::uint8_t size) {
    return backend_.controlTransfer(handle_, write ? setRequestType_ : getRequestType_, write ? kSetCur : kGetCur,
                                    static_cast<std::uint16_t>(selector << 8), unitIndex_, buf, size, timeoutMs_);
}

// Takes the caller's function and line so that the log names the failed transfer. A timeout keeps
// its own result code; every other error becomes RES_FAILED.
Result CtrlLnx::transferError(const char* func, int line, bool write, usb::XuCmd cmd, int code) {
    errLog(func, line, "libusb_control_transfer (%s:%x) : ret=%s(%d)\n", write ? "SET" : "GET",
           static_cast<unsigned>(cmd), backend_.errorName(code), code);
    return code == usb::USB_ERROR_TIMEOUT ? RES_TIMEOUT : RES_FAILED;
}

// buf holds the payload from byte 2 on and is overwritten by the reply, so it must have room for
// the larger of sendSize and recvSize. Sizes and handle are checked before anything is sent.
Result CtrlLnx::sendExtensionUnit(usb::XuCmd cmd, std::uint8_t sendSize, std::uint8_t recvSize, bool hasReply,
                                  std::uint8_t* buf) {
    std::uint8_t writeSelector = 0;
    std::uint8_t unused = 0;
    if (!selectorsFor(sendSize, writeSelector, unused)) {
        VSK_ERR("invalid send size=%u\n", static_cast<unsigned>(sendSize));
        return RES_INVALID_PARAM;
    }
    // Without a data reply the status is read back from selector 1, whatever the request length:
    // setCalbOpInfo writes to selector 5 and reads from 1.
    std::uint8_t readSelector = 1;
    if (hasReply && !selectorsFor(recvSize, unused, readSelector)) {
        VSK_ERR("invalid recv size=%u\n", static_cast<unsigned>(recvSize));
        return RES_INVALID_PARAM;
    }
    // libusb would dereference a null handle: a command on a closed channel never reaches it.
    if (handle_ == nullptr) {
        VSK_ERR("Not Opened (command %x)\n", static_cast<unsigned>(cmd));
        return RES_INVALID_STATE;
    }
    // Bytes 0 and 1 are set here for every command, so whatever a caller put there is lost.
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
    // On a first answer that is not busy, the command echoed in byte 0 is checked along with the
    // flag.
    if (buf[1] != usb::XU_FLG_BUSY) {
        return isReqCmdSucceed(cmd, static_cast<usb::XuCmd>(buf[0]), static_cast<usb::XuFlg>(buf[1]));
    }
    // Only the read is repeated; the command is not sent again. If the module is still busy after
    // XU_BUSY_RETRIES attempts, the busy flag itself goes to the final check.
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

// Probes the connection with a harmless state query. Only a failed write counts as disconnected:
// once the module has accepted the request, read errors are logged and the answer stays true.
bool CtrlLnx::isUsbConnected() {
    if (handle_ == nullptr) {
        return false; // nothing to ask: a closed channel reaches no camera
    }
    std::uint8_t buf[usb::XU_SHORT] = {usb::XU_GET_MOD_STATE, 0, 0, 0, 0, 0, 0, 0};
    // Selectors 1 and 2 are the write and read pair that selectorsFor gives for short packets.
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
            // Ends the polling only; the camera still counts as connected, as it does when it
            // stays busy through all attempts.
            break;
        }
        buf[0] = usb::XU_GET_MOD_STATE;
    }
    return true;
}

} // namespace vsk
