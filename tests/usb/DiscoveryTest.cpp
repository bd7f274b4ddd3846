// Discovery on sysfs trees built in a temporary directory, paired with the emulated bus.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

#include "emulator/EmuUsbBackend.h"
#include "emulator/FakeSysfs.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "usb/CtrlLnx.h"
#include "usb/Uevent.h"

namespace vsk {
namespace {

namespace fs = std::filesystem;
using emu::FakeSysfs;
using test::LogCapture;

// The uevent texts in the Uevent Parsing test spell these two ids out as 14d7/1000, so a change
// here has to be made there too.
constexpr std::uint16_t kVendor = 0x14D7;
constexpr std::uint16_t kProduct = 0x1000;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The video list as plain tuples of video number, bus and address, in list order, so that one
// comparison checks the content and the order together.
std::vector<std::tuple<int, int, int>> entries(const CtrlLnx& ctrl) {
    std::vector<std::tuple<int, int, int>> out;
    for (const CtrlLnx::UsbVideo& v : ctrl.videoList()) {
        out.emplace_back(v.videoNo, v.bus, v.address);
    }
    return out;
}

class DiscoveryTest : public testing::Test {
protected:
    // Runs one discovery and checks after every outcome, failures included, that nothing on the
    // emulated bus is still held. It must not be called while ctrl has a device open, since that
    // handle would count.
    std::vector<ConnDevice> list(Result expect) {
        // The leftover entry makes an empty result meaningful: a getDeviceList that returned early
        // without clearing its output would still show id 99.
        std::vector<ConnDevice> found = {{99, "stale"}};
        EXPECT_EQ(ctrl.getDeviceList(found), expect);
        EXPECT_EQ(usb.openContexts(), 0) << "discovery releases its own context";
        EXPECT_EQ(usb.deviceRefs(), 0);
        EXPECT_EQ(usb.openHandles(), 0);
        return found;
    }

    // The order of these members matters: sysfs needs the path of dir, and ctrl needs usb and the
    // root of sysfs, so each must be built before its user and destroyed after it.
    test::TempDir dir;
    FakeSysfs sysfs{dir.path()};
    emu::EmuUsbBackend usb;
    CtrlLnx ctrl{usb, sysfs.root()};
};

TEST_F(DiscoveryTest, NothingConnected) {
    LogCapture log;
    EXPECT_TRUE(list(RES_NOT_FOUND).empty());
    EXPECT_TRUE(contains(log.take(), "No ToF camera found\n"));
    EXPECT_EQ(usb.inits(), 0) << "no capture node, no need for the bus";
}

TEST_F(DiscoveryTest, AWebcamAndACamera) {
    // The first argument is the bus, the last two are the device address and the video number: the
    // camera below, with 1, 5 and 2, comes back as the entry {2, 1, 5}.
    sysfs.addVideoDevice(1, 1, 0x046d, 0x0825, 3, 0);
    sysfs.addVideoDevice(1, 2, kVendor, kProduct, 5, 2);
    emu::EmuUsbDevice webcam;
    webcam.bus = 1;
    webcam.address = 3;
    webcam.vendor = 0x046d;
    webcam.product = 0x0825;
    webcam.productName = "Webcam";
    usb.addDevice(webcam);
    // Bus and address have to repeat those given to sysfs, because this pair is what links a video
    // node to the USB device that supplies the name.
    usb.addCamera(1, 5).productName = "ToF Module A";

    const auto found = list(RES_SUCCESS);
    // The webcam keeps its place in the video list, but with bus and address 0, and getDeviceList
    // then leaves it out.
    EXPECT_EQ(entries(ctrl), (std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {2, 1, 5}}));
    ASSERT_EQ(found.size(), 1u);
    // The id is the video number, not the position in the list, which would be 0 here.
    EXPECT_EQ(found[0].id, 2);
    EXPECT_EQ(found[0].name, "ToF Module A");

    // The list is what openDevice searches.
    EXPECT_EQ(ctrl.openDevice(2), RES_SUCCESS);
    EXPECT_EQ(ctrl.closeDevice(), RES_SUCCESS);
    LogCapture log;
    EXPECT_EQ(ctrl.openDevice(0), RES_FAILED) << "the webcam has no camera address";
}

TEST_F(DiscoveryTest, TheCaptureNodeIsTheEvenOne) {
    // Both creation orders, so that neither directory order can hide a wrong pick.
    const fs::path a = sysfs.addDevice("1-1", 1, FakeSysfs::uevent(kVendor, kProduct, 1, 4));
    const fs::path ia = sysfs.addInterface(a, "1-1:1.0");
    sysfs.addVideoNode(ia, 3);
    sysfs.addVideoNode(ia, 2);
    const fs::path b = sysfs.addDevice("1-2", 1, FakeSysfs::uevent(kVendor, kProduct, 1, 6));
    const fs::path ib = sysfs.addInterface(b, "1-2:1.0");
    sysfs.addVideoNode(ib, 10);
    sysfs.addVideoNode(ib, 11);
    // A device whose only node is a metadata node contributes nothing.
    const fs::path c = sysfs.addDevice("1-3", 1, FakeSysfs::uevent(kVendor, kProduct, 1, 7));
    sysfs.addVideoNode(sysfs.addInterface(c, "1-3:1.0"), 5);
    ASSERT_EQ(ctrl.buildUsbVideoList(), RES_SUCCESS);
    // Nodes 3, 11 and 5 are odd and leave no entry, although the uevent of the third device is
    // complete and names address 7.
    EXPECT_EQ(entries(ctrl), (std::vector<std::tuple<int, int, int>>{{2, 1, 4}, {10, 1, 6}}));

    bool found = false;
    std::uint16_t number = 0;
    // Finding no node is not an error: the call succeeds and only the flag tells the two cases
    // apart.
    EXPECT_EQ(ctrl.getVideoNo(a, found, number), RES_SUCCESS);
    EXPECT_FALSE(found) << "the node sits below an interface, not the device";
    EXPECT_EQ(ctrl.getVideoNo(ia, found, number), RES_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(number, 2);
}

TEST_F(DiscoveryTest, OneEntryPerInterfaceWithACaptureNode) {
    const fs::path d = sysfs.addDevice("2-1", 2, FakeSysfs::uevent(kVendor, kProduct, 2, 9));
    sysfs.addVideoNode(sysfs.addInterface(d, "2-1:1.0"), 4);
    sysfs.addInterface(d, "2-1:1.1"); // the streaming interface, no node
    sysfs.addVideoNode(sysfs.addInterface(d, "2-1:1.2"), 6);
    ASSERT_EQ(ctrl.buildUsbVideoList(), RES_SUCCESS);
    // Both entries carry address 9 because the uevent belongs to the device, which the two
    // interfaces share.
    EXPECT_EQ(entries(ctrl), (std::vector<std::tuple<int, int, int>>{{4, 2, 9}, {6, 2, 9}}));
}

TEST_F(DiscoveryTest, AnIncompleteUeventListsNoCamera) {
    std::string noDevnum = FakeSysfs::uevent(kVendor, kProduct, 1, 4);
    // Cuts everything from the key to the end of the text. If the key were absent, erase would
    // throw std::out_of_range, so the test cannot pass on a complete uevent.
    noDevnum.erase(noDevnum.find("DEVNUM="));
    const fs::path d = sysfs.addDevice("1-1", 1, noDevnum);
    sysfs.addVideoNode(sysfs.addInterface(d, "1-1:1.0"), 0);
    // A uevent that cannot be read: a link to nowhere.
    const fs::path e = sysfs.addDevice("1-2", 1, "");
    fs::create_symlink(dir.path() / "missing", e / "uevent");
    sysfs.addVideoNode(sysfs.addInterface(e, "1-2:1.0"), 2);
    // And one that is a directory.
    const fs::path f = sysfs.addDevice("1-3", 1, "");
    // On Linux a directory can be opened for reading and fails only at the first read, so this
    // reaches a later step than the dangling link, which fails at the open.
    fs::create_directory(f / "uevent");
    sysfs.addVideoNode(sysfs.addInterface(f, "1-3:1.0"), 4);
    // The bus does have a camera at the address the first device lost, so its presence on the bus
    // alone must not be enough to list it.
    usb.addCamera(1, 4);

    LogCapture log;
    EXPECT_TRUE(list(RES_NOT_FOUND).empty());
    // An unusable uevent costs only the bus and address; the node stays listed and the walk goes
    // on to the next device.
    EXPECT_EQ(entries(ctrl), (std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}));
    EXPECT_TRUE(contains(log.take(), "No ToF camera found\n"));
}

TEST_F(DiscoveryTest, RootHubsAreNeverExamined) {
    // A root hub that would look like a camera if it were examined.
    const fs::path hub = sysfs.addRootHub(1);
    { std::ofstream(hub / "uevent", std::ios::trunc) << FakeSysfs::uevent(kVendor, kProduct, 1, 1); }
    // Node 8 is even, so a hub that was examined would show up as {8, 1, 1}.
    sysfs.addVideoNode(sysfs.addInterface(hub, "1-0:1.0"), 8);
    ASSERT_EQ(ctrl.buildUsbVideoList(), RES_SUCCESS);
    EXPECT_TRUE(ctrl.videoList().empty());
}

TEST_F(DiscoveryTest, TwoCamerasInBusOrder) {
    sysfs.addVideoDevice(1, 1, kVendor, kProduct, 2, 0);
    sysfs.addVideoDevice(3, 1, kVendor, kProduct, 2, 4);
    // Both cameras have address 2, so only the bus tells them apart. They join the emulated bus in
    // the reverse of the sysfs order, and the result follows the bus: id 4 comes before id 0.
    usb.addCamera(3, 2).productName = "Camera on bus 3";
    usb.addCamera(1, 2).productName = "Camera on bus 1";
    const auto found = list(RES_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, 4);
    EXPECT_EQ(found[0].name, "Camera on bus 3");
    EXPECT_EQ(found[1].id, 0);
    EXPECT_EQ(found[1].name, "Camera on bus 1");
}

TEST_F(DiscoveryTest, CamerasThatWillNotNameThemselves) {
    sysfs.addVideoDevice(1, 1, kVendor, kProduct, 2, 0);
    sysfs.addVideoDevice(1, 2, kVendor, kProduct, 3, 2);
    sysfs.addVideoDevice(1, 3, kVendor, kProduct, 4, 4);
    usb.addCamera(1, 2).openError = -3;
    // Here the open succeeds and the string read fails, so the handle must still be closed; list()
    // checks that none is left open. The camera keeps its entry and loses only its name.
    usb.addCamera(1, 3).stringError = -1;
    usb.addCamera(1, 4).productName = "";
    LogCapture log;
    const auto found = list(RES_SUCCESS);
    ASSERT_EQ(found.size(), 3u);
    for (const ConnDevice& d : found) {
        EXPECT_EQ(d.name, CtrlLnx::UNNAMED_CAMERA) << d.id;
    }
    const std::string text = log.take();
    EXPECT_TRUE(contains(text, "libusb_open : ret=LIBUSB_ERROR_ACCESS(-3)\n"));
    EXPECT_TRUE(contains(text, "libusb_get_string_descriptor_ascii : ret=LIBUSB_ERROR_IO(-1)\n"));
}

TEST_F(DiscoveryTest, BusFailures) {
    sysfs.addVideoDevice(1, 1, kVendor, kProduct, 2, 0);
    usb.addCamera(1, 2);
    {
        LogCapture log;
        // Each fault is taken back at the end of its round, because all rounds share one bus and
        // one ctrl, and the last check needs both working.
        usb.setInitError(-1);
        EXPECT_TRUE(list(RES_FAILED).empty());
        EXPECT_TRUE(contains(log.take(), "libusb_init : ret=LIBUSB_ERROR_IO(-1)\n"));
        usb.setInitError(0);
    }
    // Code 0 stands for a listing that succeeds with no devices. Sysfs has named a camera by then,
    // so an empty bus counts as a failure, even though the logged code is LIBUSB_SUCCESS.
    for (long code : {0L, -11L}) {
        LogCapture log;
        usb.setListError(code);
        if (code == 0) {
            usb.device(0).module->unplug(); // an empty bus
        }
        EXPECT_TRUE(list(RES_FAILED).empty());
        const std::string expect = code == 0 ? "libusb_get_device : ret=LIBUSB_SUCCESS(0)\n"
                                             : "libusb_get_device : ret=LIBUSB_ERROR_NO_MEM(-11)\n";
        EXPECT_TRUE(contains(log.take(), expect));
        usb.setListError(0);
        usb.device(0).module->plugIn();
    }
    {
        LogCapture log;
        // Unlike a failed open or string read, which only costs the name, an unreadable descriptor
        // here fails the whole call.
        usb.device(0).descriptorError = -1;
        EXPECT_TRUE(list(RES_FAILED).empty());
        EXPECT_TRUE(contains(log.take(), "libusb_get_device_descriptor : ret=LIBUSB_ERROR_IO(-1)\n"));
        usb.device(0).descriptorError = 0;
    }
    // The same ctrl finds the camera again, so no earlier failure may leave a lasting state
    // behind.
    EXPECT_EQ(list(RES_SUCCESS).size(), 1u);
}

TEST_F(DiscoveryTest, AMissingSysfsIsNotFound) {
    CtrlLnx lost(usb, dir.path() / "no" / "such" / "dir");
    // A list filled beforehand shows that a failed walk still discards the old entries.
    lost.setVideoList({{1, 1, 1}});
    std::vector<ConnDevice> found;
    LogCapture log;
    EXPECT_EQ(lost.getDeviceList(found), RES_NOT_FOUND);
    const std::string text = log.take();
    EXPECT_TRUE(contains(text, "buildUsbVideoList : ")) << text;
    // Each message ends in a line feed, so a count of 1 also rules out the usual "No ToF camera
    // found" line after the walk's own message.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "logged once, where the walk failed: " << text;
    EXPECT_TRUE(lost.videoList().empty()) << "rebuilt from scratch";
}

TEST(Uevent, Parsing) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        int bus, dev;
    };
    const std::string longTail = std::string(260, 'x');
    // An array, so that sizeof counts past the inner NUL. A string built from the bare pointer
    // would end after BUSNUM=1, and the case would fail to parse merely for want of DEVNUM.
    static constexpr char kNul[] = "PRODUCT=14d7/1000/1\nBUSNUM=1\0\nDEVNUM=2\n";
    // Numbers with leading zeros are decimal: DEVNUM=012 gives 12, not octal 10. In "long line
    // tail", X= and 253 times y make exactly 255 characters, so DEVNUM=2 begins at the first
    // character that no longer counts.
    const Case cases[] = {
        {"kernel form", "DEVTYPE=usb_device\nPRODUCT=14d7/1000/100\nBUSNUM=003\nDEVNUM=012\n", true, 3, 12},
        {"upper case, any order", "DEVNUM=7\nBUSNUM=2\nPRODUCT=14D7/1000/0\n", true, 2, 7},
        {"no line end", "PRODUCT=14d7/1000/1\nBUSNUM=1\nDEVNUM=9", true, 1, 9},
        {"other vendor", "PRODUCT=46d/825/1\nBUSNUM=1\nDEVNUM=2\n", false, 0, 0},
        {"other product", "PRODUCT=14d7/1001/1\nBUSNUM=1\nDEVNUM=2\n", false, 0, 0},
        {"product ends reading", "BUSNUM=1\nDEVNUM=2\nPRODUCT=14d7/1001/1\nPRODUCT=14d7/1000/1\n", false, 0, 0},
        {"one field only", "PRODUCT=14d7\nBUSNUM=1\nDEVNUM=2\n", false, 0, 0},
        {"not hexadecimal", "PRODUCT=14g7/1000/1\nBUSNUM=1\nDEVNUM=2\n", false, 0, 0},
        {"no BUSNUM", "PRODUCT=14d7/1000/1\nDEVNUM=2\n", false, 0, 0},
        {"no DEVNUM", "PRODUCT=14d7/1000/1\nBUSNUM=1\n", false, 0, 0},
        {"bus beyond 8 bits", "PRODUCT=14d7/1000/1\nBUSNUM=256\nDEVNUM=2\n", false, 0, 0},
        {"address not a number", "PRODUCT=14d7/1000/1\nBUSNUM=1\nDEVNUM=2a\n", false, 0, 0},
        {"empty", "", false, 0, 0},
        {"keys only at line start", "XPRODUCT=14d7/1000/1\nBUSNUM=1\nDEVNUM=2\n", false, 0, 0},
        // Only the first 255 characters of a line count; the rest is no line of its own.
        {"long line tail", "PRODUCT=14d7/1000/1\nBUSNUM=1\nX=" + std::string(253, 'y') + "DEVNUM=2\n", false, 0, 0},
        {"long product line", "PRODUCT=14d7/1000/" + longTail + "\nBUSNUM=4\nDEVNUM=5\n", true, 4, 5},
        {"long line cut before a key", "PRODUCT=14d7/1000/1\nDEVNUM=2\nX=" + longTail + "\nBUSNUM=4\n", true, 4, 2},
        {"a NUL byte", std::string(kNul, sizeof(kNul) - 1), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const usb::UeventIds ids = usb::parseUevent(c.text, kVendor, kProduct);
        EXPECT_EQ(ids.ok, c.ok);
        // Both numbers are 0 whenever ok is false, even if one was readable: "no DEVNUM" holds
        // BUSNUM=1 and still expects bus 0.
        EXPECT_EQ(ids.bus, c.bus);
        EXPECT_EQ(ids.dev, c.dev);
    }
}

TEST_F(DiscoveryTest, UeventFileOutputs) {
    const fs::path file = dir.path() / "uevent";
    { std::ofstream(file) << "PRODUCT=14d7/1000/1\nBUSNUM=1\nDEVNUM=2\n"; }
    bool ok = false;
    // 9 is neither in the file nor the reset value, so the checks for 1 and 2 prove that both
    // outputs were written.
    std::uint8_t bus = 9;
    std::uint8_t dev = 9;
    EXPECT_EQ(ctrl.checkUeventFile(file, ok, bus, dev), RES_SUCCESS);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bus, 1);
    EXPECT_EQ(dev, 2);
    // A file that cannot be opened still gives RES_SUCCESS, with ok false. The outputs hold 1 and
    // 2 from the call before, which is what makes the reset visible.
    EXPECT_EQ(ctrl.checkUeventFile(dir.path() / "none", ok, bus, dev), RES_SUCCESS);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bus, 0) << "reset when the file cannot be opened";
    EXPECT_EQ(dev, 0);
}

} // namespace
} // namespace vsk
