// The virtual camera: emulated USB cameras and the sysfs tree that makes them discoverable, used
// instead of the real bus when QVTOF_EMULATOR is set.
//
// QVTOF_EMULATOR takes "1" (or "on", "yes", "true") for one camera, or a comma-separated list of
// options:
//   cameras=N        N emulated cameras (1 to 8), capture nodes 0, 2, 4, ...
//   standby=MS       each module stays in standby for MS milliseconds after power-up
//   firmware=X.Y.Z   the firmware version the modules report
//   webcam           also a webcam (another vendor) on capture node 0, the cameras after it
//   unpaced          frames as fast as they are taken, not at the mode's frame rate
//   state=FILE       each module writes its settings to FILE after every request (camera N > 0
//                    to FILE.N), for tests that drive a program from another process
//   faults=FILE      while FILE (FILE.N) exists, every command meets the fault it names:
//                    "flag N" (an error flag answered) or "busy N" (busy replies first)
// "0", "off", "no", "false" or an empty value leave the real bus in use.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "emulator/EmuUsbBackend.h"
#include "emulator/EmuVideoBackend.h"
#include "qvtof/Types.h"

namespace vsk::emu {

struct EmulatorOptions {
    int cameras = 1;
    std::chrono::milliseconds standby{0};
    VersionInfo firmware{3, 1, 5};
    bool webcam = false;
    bool unpaced = false;
    std::filesystem::path stateFile;
    std::filesystem::path faultFile;
};

// Parses a QVTOF_EMULATOR value. False with `enabled` false for the "off" values; false with an
// error text for an option it does not know (the other options are still applied).
bool parseEmulatorOptions(const std::string& text, EmulatorOptions& options, bool& enabled, std::string& error);

// Emulated cameras on an emulated bus, and a sysfs tree in a temporary directory that lists them
// as the kernel would. The tree is removed again by the destructor.
// Removes the trees that emulated hosts of processes no longer running left in `tmp` (a process
// killed outright never runs the destructor that removes its own). Trees of live processes stay.
void removeStaleTrees(const std::filesystem::path& tmp);

class EmulatedHost {
public:
    explicit EmulatedHost(const EmulatorOptions& options);
    // Cameras whose modules start from `base` (the options' standby and firmware applied to it).
    EmulatedHost(const EmulatorOptions& options, ModuleConfig base);
    ~EmulatedHost();
    EmulatedHost(const EmulatedHost&) = delete;
    EmulatedHost& operator=(const EmulatedHost&) = delete;

    EmuUsbBackend& usb() {
        return usb_;
    }
    // The cameras' capture nodes, at "/dev/videoN".
    EmuVideoBackend& video() {
        return video_;
    }
    const std::filesystem::path& sysfsRoot() const {
        return sysfsRoot_;
    }
    // The module of camera `index` (in bus order), or null.
    std::shared_ptr<EmuModule> module(std::size_t index);
    // The capture node number of camera `index`.
    std::uint16_t captureNode(std::size_t index) const;

private:
    EmuUsbBackend usb_;
    EmuVideoBackend video_;
    std::filesystem::path base_;
    std::filesystem::path sysfsRoot_;
    std::vector<std::uint16_t> nodes_;
};

// The emulated host of this process when QVTOF_EMULATOR asks for one, built on first use; null
// otherwise (or when the tree cannot be built, which is logged).
EmulatedHost* emulatedHost();

} // namespace vsk::emu
