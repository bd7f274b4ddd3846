// A sysfs tree of USB devices built in an ordinary directory, laid out as the kernel lays out
// /sys: device directories below their root hub in sys/devices, symbolic links to every device and
// interface in sys/bus/usb/devices, uevent files, and video4linux nodes below interfaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vsk::emu {

class FakeSysfs {
public:
    // Builds the empty tree below `base` (created when missing).
    explicit FakeSysfs(std::filesystem::path base);

    // The directory discovery walks: base/sys/bus/usb/devices.
    std::filesystem::path root() const;

    // The uevent text of a USB device.
    static std::string uevent(std::uint16_t vendor, std::uint16_t product, std::uint8_t bus, std::uint8_t address);

    // The root hub of `bus` ("usbN"), with a uevent naming the Linux root hub.
    std::filesystem::path addRootHub(std::uint8_t bus);
    // A device directory `name` (for example "1-2") below its bus's root hub, with `ueventText` as
    // its uevent file (none when empty), listed in the root.
    std::filesystem::path addDevice(const std::string& name, std::uint8_t bus, const std::string& ueventText);
    // An interface directory ("1-2:1.0") of a device, listed in the root as the kernel does.
    std::filesystem::path addInterface(const std::filesystem::path& device, const std::string& name);
    // A node video4linux/videoN below an interface.
    void addVideoNode(const std::filesystem::path& interface, std::uint16_t number);

    // A USB video device with the usual layout: a device directory named "bus-port", one video
    // interface with capture node `captureNode` and, unless `metadataNode` is false, the metadata
    // node after it. Returns the device directory.
    std::filesystem::path addVideoDevice(std::uint8_t bus, std::uint8_t port, std::uint16_t vendor,
                                         std::uint16_t product, std::uint8_t address, std::uint16_t captureNode,
                                         bool metadataNode = true);

private:
    std::filesystem::path busDir(std::uint8_t bus);
    void link(const std::filesystem::path& target, const std::string& name);

    std::filesystem::path base_;
};

} // namespace vsk::emu
