/*
 * Turns the QVTOF_EMULATOR text into options and builds from them one host for the process: a
 * temporary sysfs tree, a USB backend and a video backend that describe the same cameras. The
 * host's constructor gives each camera one address and one node number and uses them in all three
 * places, which ties a device found in the tree to its module. The USB backend's module is handed
 * to the video node too, so commands and streaming meet in one object. The tree's directory name
 * carries the process id, by which a later process recognises and removes what a dead one left.
 */
#include "emulator/Emulator.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>

#include "core/ErrLog.h"
#include "emulator/FakeSysfs.h"

namespace vsk::emu {

namespace fs = std::filesystem;

namespace {

// Accepts plain decimal digits only, so signs and spaces fail. The limit of nine digits keeps
// std::stol from throwing on overflow. On a range failure value has already been overwritten.
bool parseInt(const std::string& text, long lo, long hi, long& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stol(text);
    return value >= lo && value <= hi;
}

// Assigns v only once all three parts have passed, so a rejected text leaves the previous version
// in place.
bool parseVersion(const std::string& text, VersionInfo& v) {
    std::istringstream in(text);
    std::string part[3];
    long n[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (!std::getline(in, part[i], '.') || !parseInt(part[i], 0, i < 2 ? 255 : 65535, n[i])) {
            return false;
        }
    }
    if (in.peek() != std::char_traits<char>::eof()) {
        return false;
    }
    v = {static_cast<std::uint8_t>(n[0]), static_cast<std::uint8_t>(n[1]), static_cast<std::uint16_t>(n[2])};
    return true;
}

} // namespace

// The return value and enabled answer different questions: a bad option gives false with enabled
// still true, so a caller decides on enabled whether to emulate. Only the first bad option is
// reported.
bool parseEmulatorOptions(const std::string& text, EmulatorOptions& options, bool& enabled, std::string& error) {
    error.clear();
    if (text.empty() || text == "0" || text == "off" || text == "no" || text == "false") {
        enabled = false;
        return false;
    }
    enabled = true;
    if (text == "1" || text == "on" || text == "yes" || text == "true") {
        return true;
    }
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::size_t eq = item.find('=');
        // Without an equals sign eq is npos and the key is the whole item.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long n = 0;
        bool ok = false;
        if (key == "cameras") {
            ok = parseInt(value, 1, 8, n);
            if (ok) {
                options.cameras = static_cast<int>(n);
            }
        } else if (key == "standby") {
            ok = parseInt(value, 0, 3600000, n);
            if (ok) {
                options.standby = std::chrono::milliseconds(n);
            }
        } else if (key == "firmware") {
            ok = parseVersion(value, options.firmware);
        } else if (key == "webcam" && eq == std::string::npos) {
            // A flag takes no value: "webcam=1" fails this branch's test and ends up as an invalid
            // option.
            ok = true;
            options.webcam = true;
        } else if (key == "unpaced" && eq == std::string::npos) {
            ok = true;
            options.unpaced = true;
        } else if ((key == "state" || key == "faults") && !value.empty()) {
            ok = true;
            (key == "state" ? options.stateFile : options.faultFile) = value;
        } else if (item.empty()) {
            // Empty items, as in "cameras=2,,webcam", are tolerated.
            ok = true;
        }
        if (!ok && error.empty()) {
            error = "unknown or invalid option \"" + item + "\"";
        }
    }
    return error.empty();
}

void removeStaleTrees(const fs::path& tmp) {
    static const std::string prefix = "qvtof-emu-";
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        long pid = 0;
        // For "qvtof-emu-4711-99" the digits before the dash give process 4711. The lower bound of
        // 1 matters because kill() takes 0 to mean the caller's whole process group.
        if (dash == std::string::npos || !parseInt(rest.substr(0, dash), 1, 999999999, pid)) {
            continue;
        }
        // Only a process that is gone for sure (ESRCH) gives its tree up; one of another user
        // answers EPERM and keeps it.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            // A separate error code, so that a tree that cannot be removed does not end the loop,
            // which stops once ec is set.
            std::error_code removeEc;
            fs::remove_all(it->path(), removeEc);
        }
    }
}

EmulatedHost::EmulatedHost(const EmulatorOptions& options) : EmulatedHost(options, defaultModuleConfig()) {}

EmulatedHost::EmulatedHost(const EmulatorOptions& options, ModuleConfig base) {
    video_.setPacing(options.unpaced ? Pacing::Unpaced : Pacing::RealTime);
    std::random_device rd;
    removeStaleTrees(fs::temp_directory_path());
    // The random suffix keeps apart several hosts built in one process.
    base_ = fs::temp_directory_path() /
            ("qvtof-emu-" + std::to_string(::getpid()) + "-" + std::to_string(rd() & 0xFFFFFFu));
    FakeSysfs tree(base_);
    sysfsRoot_ = tree.root();
    std::uint16_t node = 0;
    if (options.webcam) {
        tree.addVideoDevice(1, 1, 0x046d, 0x0825, 2, node);
        EmuUsbDevice webcam;
        webcam.bus = 1;
        webcam.address = 2;
        webcam.vendor = 0x046d;
        webcam.product = 0x0825;
        webcam.productName = "Webcam C270";
        usb_.addDevice(webcam);
        node = 2;
    }
    for (int i = 0; i < options.cameras; ++i) {
        // Address 1 belongs to the root hub, so devices sit at port + 1. With a webcam and two
        // cameras, the webcam has port 1, address 2, node 0, and the cameras have ports 2 and 3,
        // addresses 3 and 4, nodes 2 and 4.
        const auto port = static_cast<std::uint8_t>(i + (options.webcam ? 2 : 1));
        const auto address = static_cast<std::uint8_t>(port + 1);
        tree.addVideoDevice(1, port, 0x14D7, 0x1000, address, node);
        ModuleConfig config = base;
        config.standby = options.standby;
        config.info.firm_ver = options.firmware;
        config.info.serial_no += static_cast<std::uint32_t>(i);
        // Camera 0 keeps the given name and camera 1 gets "FILE.1", so modules do not share a
        // file. An empty path stays empty.
        const auto perCamera = [i](const fs::path& file) {
            return file.empty() || i == 0 ? file : fs::path(file.string() + "." + std::to_string(i));
        };
        config.stateFile = perCamera(options.stateFile);
        config.faultFile = perCamera(options.faultFile);
        EmuUsbDevice& cam = usb_.addCamera(1, address, config);
        video_.addNode("/dev/video" + std::to_string(node), cam.module);
        if (options.cameras > 1) {
            cam.productName += " #" + std::to_string(i + 1);
        }
        nodes_.push_back(node);
        // Steps by two because addVideoDevice also puts a metadata node at node + 1.
        node = static_cast<std::uint16_t>(node + 2);
    }
}

EmulatedHost::~EmulatedHost() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base_, ec);
}

std::shared_ptr<EmuModule> EmulatedHost::module(std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < usb_.deviceCount(); ++i) {
        EmuUsbDevice& d = usb_.device(i);
        // The count advances only for devices with a module, so others on the bus do not shift the
        // camera index.
        if (d.module && seen++ == index) {
            return d.module;
        }
    }
    return nullptr;
}

// An index out of range gives 0, which is also a valid node number, so callers must check the
// index themselves.
std::uint16_t EmulatedHost::captureNode(std::size_t index) const {
    return index < nodes_.size() ? nodes_[index] : 0;
}

EmulatedHost* emulatedHost() {
    static std::once_flag once;
    static std::unique_ptr<EmulatedHost> host;
    // The outcome, null included, is fixed by the first call; later changes to the variable have
    // no effect. Concurrent first callers wait for the build.
    std::call_once(once, [] {
        const char* env = std::getenv("QVTOF_EMULATOR");
        EmulatorOptions options;
        bool enabled = false;
        std::string error;
        if (!parseEmulatorOptions(env != nullptr ? env : "", options, enabled, error) && !error.empty()) {
            VSK_ERR("QVTOF_EMULATOR : %s\n", error.c_str());
        }
        if (!enabled) {
            return;
        }
        // An exception leaving the lambda would make call_once run it again on the next call;
        // caught here, the failure is logged once and host stays null.
        try {
            host = std::make_unique<EmulatedHost>(options);
        } catch (const std::exception& e) {
            VSK_ERR("QVTOF_EMULATOR : cannot build the emulated bus : %s\n", e.what());
        }
    });
    return host.get();
}

} // namespace vsk::emu
