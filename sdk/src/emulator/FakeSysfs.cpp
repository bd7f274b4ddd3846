/*
 * Writes the directories, uevent files and symbolic links that a walk over USB devices in sysfs
 * reads. Hubs, devices and interfaces get a real directory below sys/devices and then a link in
 * root(), while video nodes exist only inside their interface. addVideoDevice chains the other
 * steps from device to nodes, and the root hub is made on demand.
 */
#include "emulator/FakeSysfs.h"

#include <cstdio>
#include <fstream>

namespace vsk::emu {

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // A stream reports a failed open or write only through its state, so it is turned into an
    // exception here.
    if (!out) {
        throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
    }
}

} // namespace

FakeSysfs::FakeSysfs(fs::path base) : base_(std::move(base)) {
    fs::create_directories(root());
    fs::create_directories(base_ / "sys/devices/platform/emu-hcd");
}

fs::path FakeSysfs::root() const {
    return base_ / "sys/bus/usb/devices";
}

std::string FakeSysfs::uevent(std::uint16_t vendor, std::uint16_t product, std::uint8_t bus, std::uint8_t address) {
    char text[256];
    // Minor numbers run 128 to a bus, with bus and address both counted from 1: bus 1, address 3
    // gives minor 2 and bus/usb/001/003. PRODUCT is lower-case hex without leading zeros, so
    // vendor 0x046d appears as 46d.
    std::snprintf(text, sizeof(text),
                  "MAJOR=189\nMINOR=%u\nDEVNAME=bus/usb/%03u/%03u\nDEVTYPE=usb_device\nDRIVER=usb\n"
                  "PRODUCT=%x/%x/100\nTYPE=239/2/1\nBUSNUM=%03u\nDEVNUM=%03u\n",
                  static_cast<unsigned>((bus - 1) * 128 + address - 1), static_cast<unsigned>(bus),
                  static_cast<unsigned>(address), static_cast<unsigned>(vendor), static_cast<unsigned>(product),
                  static_cast<unsigned>(bus), static_cast<unsigned>(address));
    return text;
}

fs::path FakeSysfs::busDir(std::uint8_t bus) {
    return base_ / "sys/devices/platform/emu-hcd" / ("usb" + std::to_string(bus));
}

void FakeSysfs::link(const fs::path& target, const std::string& name) {
    const fs::path at = root() / name;
    std::error_code ec;
    // Creating a link fails where one exists, so an old one goes first and a device can be added
    // again. The target is stored as given, so a relative base would not resolve from root().
    fs::remove(at, ec);
    fs::create_directory_symlink(target, at);
}

fs::path FakeSysfs::addRootHub(std::uint8_t bus) {
    const fs::path dir = busDir(bus);
    fs::create_directories(dir);
    writeFile(dir / "uevent", uevent(0x1d6b, 0x0002, bus, 1));
    link(dir, "usb" + std::to_string(bus));
    return dir;
}

fs::path FakeSysfs::addDevice(const std::string& name, std::uint8_t bus, const std::string& ueventText) {
    if (!fs::exists(busDir(bus))) {
        addRootHub(bus);
    }
    const fs::path dir = busDir(bus) / name;
    fs::create_directories(dir);
    if (!ueventText.empty()) {
        writeFile(dir / "uevent", ueventText);
    }
    link(dir, name);
    return dir;
}

fs::path FakeSysfs::addInterface(const fs::path& device, const std::string& name) {
    const fs::path dir = device / name;
    fs::create_directories(dir);
    writeFile(dir / "uevent", "DEVTYPE=usb_interface\nDRIVER=uvcvideo\nINTERFACE=14/1/0\n");
    link(dir, name);
    return dir;
}

void FakeSysfs::addVideoNode(const fs::path& interface, std::uint16_t number) {
    const fs::path dir = interface / "video4linux" / ("video" + std::to_string(number));
    fs::create_directories(dir);
    writeFile(dir / "uevent",
              "MAJOR=81\nMINOR=" + std::to_string(number) + "\nDEVNAME=video" + std::to_string(number) + "\n");
}

// Bus 1, port 2, node 2 gives device "1-2", interface "1-2:1.0" and nodes video2 and video3.
// Callers adding several devices must leave room for the metadata node and keep address 1 for the
// hub.
fs::path FakeSysfs::addVideoDevice(std::uint8_t bus, std::uint8_t port, std::uint16_t vendor, std::uint16_t product,
                                   std::uint8_t address, std::uint16_t captureNode, bool metadataNode) {
    const std::string name = std::to_string(bus) + "-" + std::to_string(port);
    const fs::path dev = addDevice(name, bus, uevent(vendor, product, bus, address));
    const fs::path intf = addInterface(dev, name + ":1.0");
    addVideoNode(intf, captureNode);
    if (metadataNode) {
        addVideoNode(intf, static_cast<std::uint16_t>(captureNode + 1));
    }
    return dev;
}

} // namespace vsk::emu
