// The command transport over a scripted USB backend: selectors, request types, the reply check,
// busy polling with its pause, error mapping, opening by bus and address, and the probe.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "support/LogCapture.h"
#include "usb/CtrlLnx.h"

namespace vsk {
namespace {

using test::LogCapture;

// A bus with scripted devices and scripted transfer results.
class FakeUsb : public usb::UsbBackend {
public:
    struct Transfer {
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        unsigned timeout;
        std::vector<std::uint8_t> data; // as written, for writes
    };
    struct Device {
        std::uint8_t bus, address;
        std::uint16_t vendor, product;
    };
    // The outcome of one transfer: a libusb result, and for reads the reply to copy in.
    struct Outcome {
        int result = 0;
        std::vector<std::uint8_t> reply;
    };

    int init(usb::UsbContext** ctx) override {
        ++inits;
        *ctx = initResult == 0 ? reinterpret_cast<usb::UsbContext*>(this) : nullptr;
        return initResult;
    }
    void exit(usb::UsbContext*) override {
        ++exits;
    }
    long getDeviceList(usb::UsbContext*, std::vector<usb::UsbDevice*>& list) override {
        list.clear();
        for (Device& d : devices) {
            list.push_back(reinterpret_cast<usb::UsbDevice*>(&d));
        }
        ++listRefs;
        return listResult != 0 ? listResult : static_cast<long>(devices.size());
    }
    void freeDeviceList(std::vector<usb::UsbDevice*>& list) override {
        --listRefs;
        list.clear();
    }
    std::uint8_t getBusNumber(usb::UsbDevice* d) override {
        return reinterpret_cast<Device*>(d)->bus;
    }
    std::uint8_t getDeviceAddress(usb::UsbDevice* d) override {
        return reinterpret_cast<Device*>(d)->address;
    }
    int getDeviceDescriptor(usb::UsbDevice* d, usb::UsbDeviceDescriptor& desc) override {
        desc.idVendor = reinterpret_cast<Device*>(d)->vendor;
        desc.idProduct = reinterpret_cast<Device*>(d)->product;
        return 0;
    }
    int open(usb::UsbDevice* d, usb::UsbHandle** h) override {
        opened = reinterpret_cast<Device*>(d);
        *h = reinterpret_cast<usb::UsbHandle*>(d);
        return 0;
    }
    void close(usb::UsbHandle*) override {
        ++closes;
    }
    int controlTransfer(usb::UsbHandle*, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned timeout) override {
        Transfer t{type, request, value, index, length, timeout, {}};
        const bool write = (type & 0x80) == 0;
        if (write) {
            t.data.assign(data, data + length);
        }
        transfers.push_back(t);
        Outcome o;
        if (!outcomes.empty()) {
            o = outcomes.front();
            if (outcomes.size() > 1 || !repeatLast) {
                outcomes.pop_front();
            }
        }
        if (o.result < 0) {
            return o.result;
        }
        if (!write) {
            std::copy(o.reply.begin(), o.reply.end(), data);
        }
        return length;
    }
    int getStringDescriptorAscii(usb::UsbHandle*, std::uint8_t, std::string& text) override {
        text = "camera";
        return 6;
    }
    const char* errorName(int code) override {
        return code == usb::USB_ERROR_TIMEOUT ? "LIBUSB_ERROR_TIMEOUT" : "LIBUSB_ERROR_IO";
    }

    void ok() {
        outcomes.push_back({});
    }
    void reply(std::uint8_t cmd, std::uint8_t flag, std::vector<std::uint8_t> rest = {}) {
        std::vector<std::uint8_t> r = {cmd, flag};
        r.insert(r.end(), rest.begin(), rest.end());
        outcomes.push_back({0, r});
    }
    void fail(int code) {
        outcomes.push_back({code, {}});
    }

    std::vector<Device> devices;
    std::deque<Outcome> outcomes;
    bool repeatLast = false; // the last outcome answers every further transfer
    std::vector<Transfer> transfers;
    int initResult = 0;
    long listResult = 0;
    int inits = 0, exits = 0, closes = 0, listRefs = 0;
    Device* opened = nullptr;
};

class CtrlTest : public testing::Test {
protected:
    void SetUp() override {
        usb.devices = {{1, 4, 0x14D7, 0x1000}, {2, 7, 0x14D7, 0x1000}};
        ctrl.setVideoList({{0, 1, 4}, {3, 2, 7}});
        ASSERT_EQ(ctrl.openDevice(3), RES_SUCCESS);
        CtrlBase::setSleeper([this](unsigned ms) { pauses.push_back(ms); });
    }
    void TearDown() override {
        CtrlBase::setSleeper(nullptr);
    }

    FakeUsb usb;
    CtrlLnx ctrl{usb};
    std::vector<unsigned> pauses;
    std::uint8_t buf[64] = {};
};

TEST_F(CtrlTest, SizesPickSelectors) {
    struct Case {
        std::uint8_t send, recv;
        bool hasReply;
        std::uint16_t writeValue, readValue;
    };
    const Case cases[] = {
        {8, 8, true, 0x0100, 0x0200},   {8, 46, true, 0x0100, 0x0400},  {8, 16, true, 0x0100, 0x0600},
        {46, 8, true, 0x0300, 0x0200},  {16, 16, true, 0x0500, 0x0600}, {8, 8, false, 0x0100, 0x0100},
        {16, 8, false, 0x0500, 0x0100}, {46, 8, false, 0x0300, 0x0100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.send) << "/" << int(c.recv) << " reply " << c.hasReply);
        usb.transfers.clear();
        usb.ok();
        usb.reply(usb::XU_GET_DEV_INFO, 0);
        buf[5] = 0x77;
        ASSERT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_DEV_INFO, c.send, c.recv, c.hasReply, buf), RES_SUCCESS);
        ASSERT_EQ(usb.transfers.size(), 2u);
        const auto& w = usb.transfers[0];
        const auto& r = usb.transfers[1];
        EXPECT_EQ(w.type, 0x20);
        EXPECT_EQ(w.request, 0x01);
        EXPECT_EQ(w.value, c.writeValue);
        EXPECT_EQ(w.index, 0x0300);
        EXPECT_EQ(w.length, c.send);
        EXPECT_EQ(w.timeout, 5000u);
        EXPECT_EQ(w.data[0], usb::XU_GET_DEV_INFO);
        EXPECT_EQ(w.data[1], 0);
        EXPECT_EQ(w.data[5], 0x77) << "parameters travel as the caller wrote them";
        EXPECT_EQ(r.type, 0xA0);
        EXPECT_EQ(r.request, 0x81);
        EXPECT_EQ(r.value, c.readValue);
        EXPECT_EQ(r.length, c.recv);
    }
    LogCapture log;
    usb.transfers.clear();
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 12, 8, true, buf), RES_INVALID_PARAM);
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 8, 9, true, buf), RES_INVALID_PARAM);
    const std::string text = log.take();
    EXPECT_NE(text.find("invalid send size=12\n"), std::string::npos);
    EXPECT_NE(text.find("invalid recv size=9\n"), std::string::npos);
    EXPECT_TRUE(usb.transfers.empty());
}

TEST_F(CtrlTest, ReplyCheck) {
    struct Case {
        std::uint8_t flag;
        Result result;
        const char* message;
    };
    const Case cases[] = {
        {0x00, RES_SUCCESS, ""},
        {0x89, RES_FAILED, "Sensor Hardware Error:flg=137, id=0x55"},
        {0x8A, RES_FAILED, "FPGA Hardware Error:flg=138"},
        {0x91, RES_NOT_SUPPORTED, "Sensor/FPGA Version Error:flg=145"},
        {0x92, RES_NOT_SUPPORTED, "USB Peripheral Controller Firmware Version Error:flg=146"},
        {0x93, RES_NOT_SUPPORTED, "Sensor/FPGA and USB Peripheral Controller Firmware Version Error:flg=147"},
        {0x99, RES_FAILED, "Invalid XU Communication:flg=153"},
        {0x9A, RES_FAILED, "Invalid XU Specification:flg=154"},
        {0xA1, RES_NOT_SUPPORTED, "Firmware-Map Version Error:flg=161"},
        {0xA2, RES_FAILED, "Invalid Camera Parameter:flg=162"},
        {0xA9, RES_INVALID_STATE, "Invalid Command for Current FW state:flg=169"},
        {0xAA, RES_OUT_OF_RANGE, "Invalid param:flg=170"},
        {0x42, RES_FAILED, "Unknown error:flg=66"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flag));
        usb.ok();
        usb.reply(usb::XU_GET_MODE, c.flag);
        LogCapture log;
        EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 8, 8, true, buf), c.result);
        const std::string text = log.take();
        if (*c.message == '\0') {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(text.find(std::string("Receive invalid Flag (") + c.message), std::string::npos) << text;
        }
    }
    usb.ok();
    usb.reply(usb::XU_GET_LIGHT_TIMES, 0);
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 8, 8, true, buf), RES_FAILED);
    EXPECT_NE(log.take().find("Command not match : send=0x55 recv=0x57\n"), std::string::npos);
}

TEST_F(CtrlTest, BusyRepliesAreReadAgain) {
    // Busy, then done: byte 0 of the module's last reply no longer matters.
    usb.ok();
    usb.reply(usb::XU_SET_MODE, usb::XU_FLG_BUSY);
    usb.reply(0x00, usb::XU_FLG_BUSY);
    usb.reply(0x13, usb::XU_FLG_BUSY);
    usb.reply(0x99, 0x00);
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_SET_MODE, 8, 8, false, buf), RES_SUCCESS);
    EXPECT_EQ(pauses, (std::vector<unsigned>{100, 100, 100})) << "the slow command pauses before each re-read";
    EXPECT_EQ(buf[0], usb::XU_SET_MODE);

    // A quick command that stays busy: 6000 re-reads without pause, then the busy report.
    pauses.clear();
    usb.transfers.clear();
    usb.ok();
    usb.reply(usb::XU_GET_MOD_STATE, usb::XU_FLG_BUSY);
    usb.repeatLast = true;
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MOD_STATE, 8, 8, true, buf), RES_FAILED);
    EXPECT_NE(log.take().find("Receive invalid Flag (Busy:flg=171, id=0x1)\n"), std::string::npos);
    EXPECT_EQ(usb.transfers.size(), 1u + 1u + 6000u);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(CtrlTest, TransferFailures) {
    struct Case {
        std::vector<int> results; // of the write, then the reads
        Result expect;
        const char* message;
    };
    const Case cases[] = {
        {{usb::USB_ERROR_TIMEOUT}, RES_TIMEOUT, "libusb_control_transfer (SET:57) : ret=LIBUSB_ERROR_TIMEOUT(-7)\n"},
        {{-1}, RES_FAILED, "libusb_control_transfer (SET:57) : ret=LIBUSB_ERROR_IO(-1)\n"},
        {{0, usb::USB_ERROR_TIMEOUT}, RES_TIMEOUT, "libusb_control_transfer (GET:57) : ret=LIBUSB_ERROR_TIMEOUT(-7)\n"},
        {{0, -4}, RES_FAILED, "libusb_control_transfer (GET:57) : ret=LIBUSB_ERROR_IO(-4)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        usb.outcomes.clear();
        for (int r : c.results) {
            if (r == 0) {
                usb.ok();
            } else {
                usb.fail(r);
            }
        }
        LogCapture log;
        EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_LIGHT_TIMES, 8, 8, true, buf), c.expect);
        EXPECT_NE(log.take().find(c.message), std::string::npos);
    }
    // A read failing while polling a busy reply ends the exchange with its code.
    usb.outcomes.clear();
    usb.ok();
    usb.reply(usb::XU_GET_LIGHT_TIMES, usb::XU_FLG_BUSY);
    usb.fail(usb::USB_ERROR_TIMEOUT);
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_LIGHT_TIMES, 8, 8, true, buf), RES_TIMEOUT);
}

TEST_F(CtrlTest, ConnectionProbe) {
    usb.ok();
    usb.reply(usb::XU_GET_MOD_STATE, 0);
    EXPECT_TRUE(ctrl.isUsbConnected());
    EXPECT_EQ(usb.transfers[0].value, 0x0100);
    EXPECT_EQ(usb.transfers[0].data[0], usb::XU_GET_MOD_STATE);
    EXPECT_EQ(usb.transfers[1].value, 0x0200);
    usb.fail(-4);
    {
        LogCapture log;
        EXPECT_FALSE(ctrl.isUsbConnected()) << "a failed write means the camera is gone";
        EXPECT_EQ(log.take(), "") << "and is not an error worth a log line";
    }
    usb.ok();
    usb.fail(-1);
    LogCapture log;
    EXPECT_TRUE(ctrl.isUsbConnected()) << "only a failed write counts";
    EXPECT_NE(log.take().find("libusb_control_transfer (GET:1)"), std::string::npos);
}

TEST(CtrlOpen, FindsTheCameraByBusAndAddress) {
    FakeUsb usb;
    usb.devices = {{1, 4, 0x1234, 0x1000}, {1, 5, 0x14D7, 0x1000}, {2, 4, 0x14D7, 0x1000}};
    CtrlLnx ctrl(usb);
    ctrl.setVideoList({{2, 1, 4}, {6, 2, 4}});
    {
        LogCapture log;
        EXPECT_EQ(ctrl.openDevice(5), RES_NOT_FOUND);
        EXPECT_NE(log.take().find("Can't found video : dev_id = 5\n"), std::string::npos);
        EXPECT_EQ(usb.inits, 0) << "libusb untouched";
    }
    {
        // Right place, wrong vendor.
        LogCapture log;
        EXPECT_EQ(ctrl.openDevice(2), RES_FAILED);
        EXPECT_NE(log.take().find("Can't found\n"), std::string::npos);
        EXPECT_FALSE(ctrl.isOpen());
    }
    EXPECT_EQ(ctrl.closeDevice(), RES_SUCCESS);
    EXPECT_EQ(usb.exits, 1) << "a failed open left a context to release";
    ASSERT_EQ(ctrl.openDevice(6), RES_SUCCESS);
    ASSERT_NE(usb.opened, nullptr);
    EXPECT_EQ(usb.opened->bus, 2);
    EXPECT_EQ(usb.listRefs, 0) << "the device list is released";
    EXPECT_TRUE(ctrl.isOpen());
    EXPECT_EQ(ctrl.closeDevice(), RES_SUCCESS);
    EXPECT_EQ(usb.closes, 1);
    EXPECT_EQ(usb.exits, 2);

    usb.initResult = -99;
    LogCapture log;
    EXPECT_EQ(ctrl.openDevice(6), RES_FAILED);
    usb.initResult = 0;
    usb.listResult = -3;
    EXPECT_EQ(ctrl.openDevice(6), RES_FAILED);
    const std::string text = log.take();
    EXPECT_NE(text.find("libusb_init : ret="), std::string::npos);
    EXPECT_NE(text.find("libusb_get_device_list() returns -3\n"), std::string::npos);
}

} // namespace
} // namespace vsk
