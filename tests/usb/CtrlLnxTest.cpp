// The command transport against the emulated bus, transfer by transfer: selectors, request types,
// the reply check, busy polling with its pause, error mapping, opening by bus and address, and the
// connection probe.
#include <gtest/gtest.h>

#include "emulator/EmuUsbBackend.h"
#include "support/LogCapture.h"
#include "usb/CtrlLnx.h"

namespace vsk {
namespace {

using emu::CommandFault;
using emu::EmuTransfer;
using test::LogCapture;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test an open channel to one of two emulated cameras, with pauses recorded instead of
// slept. Tests inject a fault into module, send a command through ctrl, then compare the result,
// the log and the transfers.
class CtrlTest : public testing::Test {
protected:
    void SetUp() override {
        // A second camera on the bus means that opening has to pick the right one; the faults
        // below are injected into the one at bus 2, address 7.
        usb.addCamera(1, 4);
        module = usb.addCamera(2, 7).module;
        ctrl.setVideoList({{0, 1, 4}, {2, 2, 7}});
        ASSERT_EQ(ctrl.openDevice(2), RES_SUCCESS);
        // Recording starts after the open, so the transfer counts in the tests cover only their
        // own commands.
        usb.recordTransfers(true);
        // The sleeper is set on the class and not on ctrl, and it captures this fixture. TearDown
        // has to remove it, or a later pause would call into a destroyed object.
        CtrlBase::setSleeper([this](unsigned ms) {
            pauses.push_back(ms);
            // Unplugging from inside a pause removes the camera between two reads of one exchange,
            // a moment the test body could not reach by itself.
            if (unplugAfterPauses > 0 && static_cast<int>(pauses.size()) == unplugAfterPauses) {
                module->unplug();
            }
        });
    }
    void TearDown() override {
        CtrlBase::setSleeper(nullptr);
    }
    // Hands over the transfers recorded so far and empties the record, so each call sees only what
    // happened since the one before.
    std::vector<EmuTransfer> take() {
        std::vector<EmuTransfer> t = usb.transfers();
        usb.clearTransfers();
        return t;
    }

    // Has to be declared before ctrl, which is constructed from it.
    emu::EmuUsbBackend usb;
    std::shared_ptr<emu::EmuModule> module;
    CtrlLnx ctrl{usb};
    std::vector<unsigned> pauses;
    // The number of the pause at which the camera is unplugged; 0 leaves it plugged in.
    int unplugAfterPauses = 0;
    std::uint8_t buf[64] = {};
};

TEST_F(CtrlTest, SizesPickSelectorsAndEveryTransferIsFramedAlike) {
    struct Case {
        usb::XuCmd cmd;
        std::uint8_t send, recv;
        bool hasReply;
        std::uint16_t writeValue, readValue;
        Result result; // the module refuses requests of the wrong length
    };
    // The sizes 8, 46 and 16 write to selectors 0x0100, 0x0300 and 0x0500, and replies of those
    // sizes are read from 0x0200, 0x0400 and 0x0600. Without a reply the status is read from
    // 0x0100, whatever the size of the request.
    const Case cases[] = {
        {usb::XU_GET_MODE, 8, 8, true, 0x0100, 0x0200, RES_SUCCESS},
        {usb::XU_GET_DEV_INFO, 8, 46, true, 0x0100, 0x0400, RES_SUCCESS},
        {usb::XU_GET_SENS_INFO, 8, 16, true, 0x0100, 0x0600, RES_SUCCESS},
        {usb::XU_GET_DEV_INFO, 46, 46, true, 0x0300, 0x0400, RES_FAILED},
        {usb::XU_GET_SENS_INFO, 16, 16, true, 0x0500, 0x0600, RES_FAILED},
        {usb::XU_SET_EXT_TRG_OFFSET, 8, 8, false, 0x0100, 0x0100, RES_SUCCESS},
        {usb::XU_SET_CALB_OP_INFO, 16, 8, false, 0x0500, 0x0100, RES_SUCCESS},
        {usb::XU_SET_EXT_TRG_OFFSET, 46, 8, false, 0x0300, 0x0100, RES_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.cmd) << std::dec << " " << int(c.send) << "/"
                                        << int(c.recv) << " reply " << c.hasReply);
        // The buffer still holds the previous case's reply, which would otherwise be sent as
        // parameters.
        std::fill(std::begin(buf), std::end(buf), 0);
        buf[2] = 1;
        buf[5] = 0x77;
        LogCapture log;
        EXPECT_EQ(ctrl.sendExtensionUnit(c.cmd, c.send, c.recv, c.hasReply, buf), c.result);
        // The transport accepts these lengths; the refusal comes from the module as a reply flag.
        // That is why two transfers are expected for these cases as well.
        if (c.result != RES_SUCCESS) {
            EXPECT_TRUE(contains(log.take(), "Invalid XU Specification"));
        }
        const auto t = take();
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].requestType, 0x20);
        EXPECT_EQ(t[0].request, 0x01);
        EXPECT_EQ(t[0].value, c.writeValue);
        EXPECT_EQ(t[0].index, 0x0300);
        EXPECT_EQ(t[0].length, c.send);
        EXPECT_EQ(t[0].timeoutMs, 5000u);
        EXPECT_EQ(t[0].data[0], c.cmd);
        EXPECT_EQ(t[0].data[1], 0);
        EXPECT_EQ(t[0].data[5], 0x77) << "parameters travel as the caller wrote them";
        // 0xA0 is 0x20 with bit 7 set, the USB direction bit for a transfer to the host.
        EXPECT_EQ(t[1].requestType, 0xA0);
        EXPECT_EQ(t[1].request, 0x81);
        EXPECT_EQ(t[1].value, c.readValue);
        EXPECT_EQ(t[1].index, 0x0300);
        EXPECT_EQ(t[1].length, c.recv);
        EXPECT_EQ(t[1].timeoutMs, 5000u);
        EXPECT_EQ(t[1].result, c.recv);
    }
    LogCapture log;
    // Sizes other than 8, 16 and 46 are turned down before anything is sent, which the transfer
    // count at the end relies on.
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 12, 8, true, buf), RES_INVALID_PARAM);
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 5, 8, true, buf), RES_INVALID_PARAM);
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 8, 9, true, buf), RES_INVALID_PARAM);
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_SET_MODE, 8, 9, false, buf), RES_FAILED)
        << "a setter's reply length is not checked: the unit stalls the odd read";
    const std::string text = log.take();
    EXPECT_TRUE(contains(text, "invalid send size=12\n"));
    EXPECT_TRUE(contains(text, "invalid send size=5\n"));
    EXPECT_TRUE(contains(text, "invalid recv size=9\n"));
    EXPECT_TRUE(contains(text, "libusb_control_transfer (GET:56) : ret=LIBUSB_ERROR_PIPE(-9)\n"));
    EXPECT_EQ(take().size(), 2u) << "only the setter reached the bus";
}

// Each flag is injected into the same harmless getter, so the result and the message depend on the
// flag alone. The log prints the flag in decimal and the command in hex: 0x89 appears as flg=137
// with id=0x55.
TEST_F(CtrlTest, ReplyFlags) {
    struct Case {
        std::uint8_t flag;
        Result result;
        const char* message;
    };
    const Case cases[] = {
        {0x00, RES_SUCCESS, ""},
        {0x89, RES_FAILED, "Sensor Hardware Error:flg=137, id=0x55"},
        {0x8A, RES_FAILED, "FPGA Hardware Error:flg=138, id=0x55"},
        {0x91, RES_NOT_SUPPORTED, "Sensor/FPGA Version Error:flg=145, id=0x55"},
        {0x92, RES_NOT_SUPPORTED, "USB Peripheral Controller Firmware Version Error:flg=146, id=0x55"},
        {0x93, RES_NOT_SUPPORTED, "Sensor/FPGA and USB Peripheral Controller Firmware Version Error:flg=147, id=0x55"},
        {0x99, RES_FAILED, "Invalid XU Communication:flg=153, id=0x55"},
        {0x9A, RES_FAILED, "Invalid XU Specification:flg=154, id=0x55"},
        {0xA1, RES_NOT_SUPPORTED, "Firmware-Map Version Error:flg=161, id=0x55"},
        {0xA2, RES_FAILED, "Invalid Camera Parameter:flg=162, id=0x55"},
        {0xA9, RES_INVALID_STATE, "Invalid Command for Current FW state:flg=169, id=0x55"},
        {0xAA, RES_OUT_OF_RANGE, "Invalid param:flg=170, id=0x55"},
        {0x42, RES_FAILED, "Unknown error:flg=66, id=0x55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flag));
        CommandFault f;
        f.flag = c.flag;
        // A fault serves one exchange, so it is injected anew for each case.
        module->injectFault(usb::XU_GET_MODE, f);
        LogCapture log;
        EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MODE, 8, 8, true, buf), c.result);
        const std::string text = log.take();
        // A good reply must leave the log empty, which a search for an empty text could not show.
        if (*c.message == '\0') {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_TRUE(contains(text, std::string("Receive invalid Flag (") + c.message + ")\n")) << text;
        }
    }
    // The flag is good here and only the echoed command differs, so this reaches the comparison
    // that follows the flag check in a getter.
    CommandFault echo;
    echo.wrongEcho = true;
    module->injectFault(usb::XU_GET_LIGHT_TIMES, echo);
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_LIGHT_TIMES, 8, 8, true, buf), RES_FAILED);
    EXPECT_TRUE(contains(log.take(), "Command not match : send=0x57 recv=0xa8\n"));
}

TEST_F(CtrlTest, BusyRepliesAreReadAgain) {
    // The slow command pauses before every re-read; once it is done, another echo is accepted.
    CommandFault busy;
    busy.busyReplies = 3;
    busy.wrongEcho = true;
    module->injectFault(usb::XU_SET_MODE, busy);
    buf[2] = 1;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_SET_MODE, 8, 8, false, buf), RES_SUCCESS);
    // One pause for each of the three busy replies; the good fourth read is followed by none.
    EXPECT_EQ(pauses, (std::vector<unsigned>{100, 100, 100}));
    // The caller's first byte is still the command, in spite of the wrong echo that was asked for.
    EXPECT_EQ(buf[0], usb::XU_SET_MODE);
    EXPECT_EQ(module->state().mode, 1);
    const auto t = take();
    // One write, the first read and three re-reads. Reads 1 to 3 carry the busy flag and read 4
    // the good one, hence the switch at i = 4 below.
    ASSERT_EQ(t.size(), 5u);
    for (std::size_t i = 1; i < t.size(); ++i) {
        EXPECT_EQ(t[i].value, 0x0100) << "every re-read on the status selector";
        EXPECT_EQ(t[i].data[1], i < 4 ? usb::XU_FLG_BUSY : usb::XU_FLG_OK);
    }

    // A quick command that stays busy: 6000 re-reads without pause, then the busy report.
    pauses.clear();
    // Clears wrongEcho as well, so that only the busy flag can make the next exchange fail.
    busy = CommandFault{};
    // More busy replies than the transport is willing to read, so the limit ends the polling and
    // not the module.
    busy.busyReplies = 7000;
    module->injectFault(usb::XU_GET_MOD_STATE, busy);
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MOD_STATE, 8, 8, true, buf), RES_FAILED);
    EXPECT_TRUE(contains(log.take(), "Receive invalid Flag (Busy:flg=171, id=0x1)\n"));
    EXPECT_EQ(take().size(), 1u + 1u + 6000u);
    EXPECT_TRUE(pauses.empty());

    // One busy re-read short of the limit still succeeds.
    busy.busyReplies = 6000;
    module->injectFault(usb::XU_GET_MOD_STATE, busy);
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MOD_STATE, 8, 8, true, buf), RES_SUCCESS);
}

TEST_F(CtrlTest, TransferFailures) {
    // An error of 0 lets that transfer go through, so each case fails in just one direction. A
    // timeout keeps its own result while the other errors become RES_FAILED; SET or GET in the
    // message tells which transfer it was.
    struct Case {
        int writeError, readError;
        Result expect;
        const char* message;
    };
    const Case cases[] = {
        {-7, 0, RES_TIMEOUT, "libusb_control_transfer (SET:57) : ret=LIBUSB_ERROR_TIMEOUT(-7)\n"},
        {-1, 0, RES_FAILED, "libusb_control_transfer (SET:57) : ret=LIBUSB_ERROR_IO(-1)\n"},
        {0, -7, RES_TIMEOUT, "libusb_control_transfer (GET:57) : ret=LIBUSB_ERROR_TIMEOUT(-7)\n"},
        {0, -4, RES_FAILED, "libusb_control_transfer (GET:57) : ret=LIBUSB_ERROR_NO_DEVICE(-4)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CommandFault f;
        f.writeError = c.writeError;
        f.readError = c.readError;
        module->injectFault(usb::XU_GET_LIGHT_TIMES, f);
        LogCapture log;
        EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_LIGHT_TIMES, 8, 8, true, buf), c.expect);
        EXPECT_TRUE(contains(log.take(), c.message));
    }
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_LIGHT_TIMES, 8, 8, true, buf), RES_SUCCESS) << "faults were one-off";

    // The camera goes away while a busy reply is polled: the exchange ends with the read's error.
    CommandFault busy;
    // Five busy replies outlast the two pauses, so the exchange cannot finish before the camera is
    // gone.
    busy.busyReplies = 5;
    module->injectFault(usb::XU_SET_OPERATION_MODE, busy);
    // The first read and one re-read are busy, each followed by a pause. The second pause unplugs
    // the camera, and the next read fails.
    unplugAfterPauses = 2;
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_SET_OPERATION_MODE, 8, 8, false, buf), RES_FAILED);
    EXPECT_TRUE(contains(log.take(), "libusb_control_transfer (GET:e1) : ret=LIBUSB_ERROR_NO_DEVICE(-4)\n"));
    // A third pause would mean that polling went on after the failed read.
    EXPECT_EQ(pauses.size(), 2u);
}

// The probe is an ordinary status exchange, but its answer depends on the write alone. A failed
// read is logged and still counts as connected.
TEST_F(CtrlTest, ConnectionProbe) {
    EXPECT_TRUE(ctrl.isUsbConnected());
    auto t = take();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].value, 0x0100);
    EXPECT_EQ(t[0].data[0], usb::XU_GET_MOD_STATE);
    EXPECT_EQ(t[1].value, 0x0200);

    CommandFault f;
    f.readError = -1;
    module->injectFault(usb::XU_GET_MOD_STATE, f);
    {
        LogCapture log;
        EXPECT_TRUE(ctrl.isUsbConnected()) << "only a failed write counts";
        EXPECT_TRUE(contains(log.take(), "libusb_control_transfer (GET:1) : ret=LIBUSB_ERROR_IO(-1)\n"));
    }
    f = CommandFault{};
    f.busyReplies = 2;
    module->injectFault(usb::XU_GET_MOD_STATE, f);
    // Drops the transfers of the probe before, so the count below starts from zero.
    take();
    EXPECT_TRUE(ctrl.isUsbConnected());
    // One write, the first read and two re-reads.
    EXPECT_EQ(take().size(), 4u) << "busy replies are re-read";
    EXPECT_TRUE(pauses.empty());

    module->unplug();
    LogCapture log;
    EXPECT_FALSE(ctrl.isUsbConnected()) << "a failed write means the camera is gone";
    EXPECT_EQ(log.take(), "") << "and is not an error worth a log line";
}

TEST_F(CtrlTest, AClosedChannelSendsNothing) {
    ASSERT_EQ(ctrl.closeDevice(), RES_SUCCESS);
    // Discards whatever closing put on the bus, so the final check concerns only the calls made on
    // the closed channel.
    take();
    LogCapture log;
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_LIGHT_TIMES, 8, 8, true, buf), RES_INVALID_STATE);
    std::uint32_t lightTimes = 0;
    // The getter passes the transport's own error on to its caller.
    EXPECT_EQ(ctrl.getLightTimes(lightTimes), RES_INVALID_STATE);
    EXPECT_FALSE(ctrl.isUsbConnected());
    EXPECT_TRUE(contains(log.take(), "Not Opened (command 57)\n"));
    EXPECT_TRUE(take().empty()) << "the bus saw no transfer";
}

TEST(EmulatedBusDeathTest, ATransferOnAClosedHandleAborts) {
    // The child runs the test program again, unless an emulator runs it (and could not start
    // it again by itself): then the child is a plain fork.
    if (std::string(QVTOF_TEST_EMULATOR).empty()) {
        // This style starts the program afresh for the child instead of forking in the middle of
        // the test, which matters once other threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    emu::EmuUsbBackend usb;
    usb.addCamera(1, 2);
    std::vector<usb::UsbDevice*> devices;
    ASSERT_EQ(usb.getDeviceList(nullptr, devices), 1);
    usb::UsbHandle* handle = nullptr;
    ASSERT_EQ(usb.open(devices[0], &handle), 0);
    // The list can go as soon as the device is open; the transfer below still works through the
    // handle.
    usb.freeDeviceList(devices);
    std::uint8_t data[8] = {usb::XU_GET_MOD_STATE};
    // The same arguments succeed while the handle is open, so the two deaths below can only come
    // from the handle.
    EXPECT_GE(usb.controlTransfer(handle, 0x20, 0x01, 0x0100, 0x0300, data, 8, 5000), 0);
    usb.close(handle);
    // The abort happens in a child process, so this test goes on to the null handle afterwards.
    EXPECT_DEATH(usb.controlTransfer(handle, 0x20, 0x01, 0x0100, 0x0300, data, 8, 5000),
                 "control transfer on a closed device handle");
    EXPECT_DEATH(usb.controlTransfer(nullptr, 0x20, 0x01, 0x0100, 0x0300, data, 8, 5000),
                 "control transfer on a null device handle");
}

TEST(CtrlOpen, FindsTheCameraByBusAndAddress) {
    emu::EmuUsbBackend usb;
    // The first decoy differs in vendor and the second in product. The first also shares address 4
    // with the real camera on bus 2, so an address without its bus is not enough to tell them
    // apart.
    emu::EmuUsbDevice other;
    other.bus = 1;
    other.address = 4;
    other.vendor = 0x1234;
    usb.addDevice(other);
    emu::EmuUsbDevice otherProduct;
    otherProduct.bus = 1;
    otherProduct.address = 5;
    otherProduct.product = 0x1001;
    usb.addDevice(otherProduct);
    usb.addCamera(2, 4);
    CtrlLnx ctrl(usb);
    // Each entry gives a video id, then the bus and the address: 2 and 4 lead to the decoys, 6 to
    // the camera, and 5 is not listed.
    ctrl.setVideoList({{2, 1, 4}, {4, 1, 5}, {6, 2, 4}});
    {
        LogCapture log;
        EXPECT_EQ(ctrl.openDevice(5), RES_NOT_FOUND);
        EXPECT_TRUE(contains(log.take(), "Can't found video : dev_id = 5\n"));
        EXPECT_EQ(usb.inits(), 0) << "libusb untouched";
    }
    for (std::uint16_t id : {2, 4}) {
        // Right place, wrong vendor or product.
        LogCapture log;
        EXPECT_EQ(ctrl.openDevice(id), RES_FAILED);
        EXPECT_TRUE(contains(log.take(), "Can't found\n"));
        EXPECT_FALSE(ctrl.isOpen());
        EXPECT_EQ(usb.openContexts(), 0) << "a failed open releases its context";
    }
    ASSERT_EQ(ctrl.openDevice(6), RES_SUCCESS);
    EXPECT_EQ(usb.deviceRefs(), 0) << "the device list is released";
    EXPECT_EQ(usb.openHandles(), 1);
    std::uint8_t buf[8] = {};
    EXPECT_EQ(ctrl.sendExtensionUnit(usb::XU_GET_MOD_STATE, 8, 8, true, buf), RES_SUCCESS);
    EXPECT_EQ(ctrl.closeDevice(), RES_SUCCESS);
    EXPECT_EQ(usb.openHandles(), 0);
    EXPECT_EQ(usb.openContexts(), 0);

    // One capture spans three failed opens, each stopped one step later than the last: at init, at
    // the device list and at the open itself. Each of the first two errors is reset before the
    // next is set, or the earlier step would fail again and hide the later one.
    LogCapture log;
    usb.setInitError(-99);
    EXPECT_EQ(ctrl.openDevice(6), RES_FAILED);
    usb.setInitError(0);
    usb.setListError(-3);
    EXPECT_EQ(ctrl.openDevice(6), RES_FAILED);
    usb.setListError(0);
    // Devices are numbered from 0 in the order they were added, so 2 is the camera.
    usb.device(2).openError = -3;
    EXPECT_EQ(ctrl.openDevice(6), RES_FAILED);
    const std::string text = log.take();
    EXPECT_TRUE(contains(text, "libusb_init : ret=LIBUSB_ERROR_OTHER(-99)\n"));
    EXPECT_TRUE(contains(text, "libusb_get_device_list() returns -3\n"));
    EXPECT_TRUE(contains(text, "libusb_open : ret=LIBUSB_ERROR_ACCESS(-3)\n"));
    EXPECT_FALSE(ctrl.isOpen());
    // Closing after nothing but failed opens is allowed, and the counts below show that no context
    // or device reference is left over.
    ctrl.closeDevice();
    EXPECT_EQ(usb.openContexts(), 0);
    EXPECT_EQ(usb.deviceRefs(), 0);
}

} // namespace
} // namespace vsk
