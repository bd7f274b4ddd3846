// The command catalogue over a transport that records requests and answers scripted replies.
#include <gtest/gtest.h>

#include <cstring>

#include "support/LogCapture.h"
#include "usb/CtrlBase.h"

namespace vsk {
namespace {

using namespace usb;

// Stands in for the USB transport so that the inherited getters and setters run without a device.
// Each test scripts a reply or a failure, calls a command, then checks the decoded values or the
// recorded request.
class ScriptedCtrl : public CtrlBase {
public:
    struct Sent {
        XuCmd cmd;
        std::uint8_t send, recv;
        bool hasReply;
        std::vector<std::uint8_t> request;
    };
    Result getDeviceList(std::vector<ConnDevice>&) override {
        return RES_SUCCESS;
    }
    Result openDevice(std::uint16_t) override {
        return RES_SUCCESS;
    }
    Result closeDevice() override {
        return RES_SUCCESS;
    }
    bool isUsbConnected() override {
        return true;
    }
    // One buffer carries the request in and the reply out, so the request has to be copied before
    // the reply is written over it. The exchange is recorded before the result is looked at, so
    // failed ones appear in sent too.
    Result sendExtensionUnit(XuCmd cmd, std::uint8_t send, std::uint8_t recv, bool hasReply,
                             std::uint8_t* buf) override {
        buf[0] = cmd;
        buf[1] = 0;
        sent.push_back({cmd, send, recv, hasReply, std::vector<std::uint8_t>(buf, buf + send)});
        if (result != RES_SUCCESS) {
            return result;
        }
        // Bytes the script does not supply read as zero, whatever the request left in the buffer.
        std::memset(buf, 0, recv);
        buf[0] = cmd;
        // The script may hold at most recv - 2 bytes, because bytes 0 and 1 belong to the echo and
        // the flag.
        for (std::size_t i = 0; i < reply.size(); ++i) {
            buf[2 + i] = reply[i];
        }
        return RES_SUCCESS;
    }
    std::vector<std::uint8_t> reply; // data bytes from byte 2
    // Any value other than RES_SUCCESS ends the exchange without a reply, leaving the request
    // bytes in the buffer.
    Result result = RES_SUCCESS;
    std::vector<Sent> sent;
};

TEST(CtrlCommands, Decoding) {
    ScriptedCtrl c;
    std::uint32_t kind = 0;
    // The high 16 bits come first, each half with its low byte first: 0x34 0x12 gives 0x1234 and
    // 0x78 0x56 gives 0x5678.
    c.reply = {0x34, 0x12, 0x78, 0x56};
    ASSERT_EQ(c.getHwKind(kind), RES_SUCCESS);
    EXPECT_EQ(kind, 0x12345678u);

    std::vector<std::uint8_t> modes = {9};
    // The first byte counts the flags that follow. With a count of 4 the flags 1, 0, 1, 1 enable
    // modes 0, 2 and 3, and the fifth flag is ignored although it is set. The old entry 9 must go,
    // since the list is replaced and not extended.
    c.reply = {4, 1, 0, 1, 1, 1};
    ASSERT_EQ(c.getModeEnables(modes), RES_SUCCESS);
    EXPECT_EQ(modes, (std::vector<std::uint8_t>{0, 2, 3}));

    ExtTriggerType trg = TRG_MASTER;
    // A reply of 7 is not an error: it decodes to the same type as 0.
    for (std::uint8_t v : {0, 7}) {
        c.reply = {v};
        ASSERT_EQ(c.getExtTrgType(trg), RES_SUCCESS);
        EXPECT_EQ(trg, TRG_STANDALONE);
    }
    c.reply = {2};
    ASSERT_EQ(c.getExtTrgType(trg), RES_SUCCESS);
    EXPECT_EQ(trg, TRG_SLAVE);

    AEIntervalInfo ae;
    c.reply = {1, 5, 30};
    ASSERT_EQ(c.getAEIntervalInfo(ae), RES_SUCCESS);
    EXPECT_EQ(ae.min, 1);
    EXPECT_EQ(ae.value, 5);
    EXPECT_EQ(ae.max, 30);

    std::vector<ModOutKind> kinds = {9};
    // These flags have no count in front, so the position itself is the kind: ones at 0, 3 and 5.
    c.reply = {1, 0, 0, 1, 0, 1};
    ASSERT_EQ(c.getPsblImgKind(2, kinds), RES_SUCCESS);
    EXPECT_EQ(kinds, (std::vector<ModOutKind>{0, 3, 5}));
    EXPECT_EQ(c.sent.back().request[2], 2) << "the mode in byte 2";

    RcvImgFmt fmt;
    c.reply = std::vector<std::uint8_t>(44, 0);
    c.reply[0] = 0x80; // width 640
    c.reply[1] = 0x02;
    c.reply[2] = 0xE2; // height 482
    c.reply[3] = 0x01;
    c.reply[8] = 100; // active width 100
    c.reply[19] = 7;  // header field 2 (frame counter) column
    c.reply[21] = 9;  // header field 4 (temperature) column
    ASSERT_EQ(c.getImgFmt(1, fmt), RES_SUCCESS);
    EXPECT_EQ(fmt.pixels, 640u * 482u) << "the whole received image, not the active area";
    EXPECT_EQ(fmt.activeW, 100);
    EXPECT_EQ(fmt.header[1].column, 7);
    EXPECT_EQ(fmt.header[1].words, 3);
    EXPECT_EQ(fmt.header[3].column, 9);
    EXPECT_EQ(fmt.header[3].line, 1);
    EXPECT_EQ(c.sent.back().recv, XU_LONG);

    DeviceInfo dev;
    // The serial number runs low byte first over all 32 bits, unlike the hardware kind above,
    // which starts with its high half.
    c.reply = {0x78, 0x56, 0x34, 0x12, 1, 2, 3, 0, 9, 0, 0, 0, 3, 1, 0x2A, 0, 5, 0};
    ASSERT_EQ(c.getDevInfo(dev), RES_SUCCESS);
    EXPECT_EQ(dev.serial_no, 0x12345678u);
    EXPECT_EQ(dev.map_ver.minor, 2);
    EXPECT_EQ(dev.map_ver.revision, 3);
    EXPECT_EQ(dev.adjust_no, 9u);
    EXPECT_EQ(dev.firm_ver.major, 3);
    EXPECT_EQ(dev.firm_ver.revision, 42);
    EXPECT_EQ(dev.correct_calib, 5);

    std::string text = "old";
    // The text ends at the first zero byte, so the x behind it must not show up.
    c.reply = {'V', 'G', 'A', 0, 'x'};
    ASSERT_EQ(c.getModeDescription(1, text), RES_SUCCESS);
    EXPECT_EQ(text, "VGA");

    IntSuppInfo is;
    // After the mode come four values, four minima and four maxima. auto2 is third in each group,
    // hence 12, 3 and 22.
    c.reply = {2, 10, 11, 12, 13, 1, 2, 3, 4, 20, 21, 22, 23};
    ASSERT_EQ(c.getIntSuppModeInfo(0, is), RES_SUCCESS);
    EXPECT_EQ(is.mode, 2);
    EXPECT_EQ(is.auto2.value, 12);
    EXPECT_EQ(is.auto2.min, 3);
    EXPECT_EQ(is.auto2.max, 22);
}

TEST(CtrlCommands, ModeInformationIsCheckedBeforeAnythingIsStored) {
    ScriptedCtrl c;
    ModeInfo info;
    // This and the other preset values let the test see whether a refused reply was stored.
    info.fps = 1234;
    std::uint8_t scale = 7;
    LightTimesInfo lt{1, 2, 3};
    SignalThresholdInfo sat{}, dark{};
    std::vector<std::uint8_t> r(44, 0);
    r[0] = 4; // echo of another mode
    r[1] = 1;
    // 0x0BB8 is 3000, a usable rate that must still be dropped because the echoed mode is wrong.
    r[22] = 0xB8; // fps 3000
    r[23] = 0x0B;
    c.reply = r;
    {
        test::LogCapture log;
        EXPECT_EQ(c.getModeInfo(5, info, scale, lt, sat, dark), RES_FAILED);
        EXPECT_NE(log.take().find("Receive mode is failed (send:5, receive:4)\n"), std::string::npos);
        EXPECT_EQ(info.fps, 1234);
    }
    r[0] = 5;
    // The echo now matches, but a zero here marks the mode as invalid, which gives a different
    // result from a wrong echo.
    r[1] = 0;
    c.reply = r;
    {
        test::LogCapture log;
        EXPECT_EQ(c.getModeInfo(5, info, scale, lt, sat, dark), RES_INVALID_PARAM);
        EXPECT_NE(log.take().find("Mode 5 is invalid\n"), std::string::npos);
        EXPECT_EQ(scale, 7);
    }
    r[1] = 1;
    r[4] = 100; // range min 100
    r[8] = 10;  // light times min 10 (bytes 10..13)
    r[12] = 50; // value 50 (bytes 14..17)
    r[16] = 90; // max 90 (bytes 18..21)
    r[21] = 16; // scale
    c.reply = r;
    ASSERT_EQ(c.getModeInfo(5, info, scale, lt, sat, dark), RES_SUCCESS);
    EXPECT_EQ(info.fps, 3000);
    EXPECT_EQ(info.range.min, 100);
    EXPECT_EQ(lt.min, 10u);
    EXPECT_EQ(lt.value, 50u);
    EXPECT_EQ(lt.max, 90u);
    EXPECT_EQ(scale, 16);
}

TEST(CtrlCommands, RequestsOfSetters) {
    ScriptedCtrl c;
    ASSERT_EQ(c.setLightTimes(0x01020304), RES_SUCCESS);
    ASSERT_EQ(c.setAELightTimes(7), RES_SUCCESS);
    ASSERT_EQ(c.setMode(6), RES_SUCCESS);
    ASSERT_EQ(c.setRawSatTh(0x0A0B), RES_SUCCESS);
    IntSuppInfo is;
    is.mode = 1;
    is.manual.value = 4;
    is.auto3.value = 9;
    ASSERT_EQ(c.setIntSuppInfo(is), RES_SUCCESS);
    ASSERT_EQ(c.setCalbOpInfo(3, 0x1122, 0x3344, 5, 6, 0x7788), RES_SUCCESS);
    ASSERT_EQ(c.sent.size(), 6u);
    // The last request is left out because it is the one sent with the middle size.
    for (std::size_t i = 0; i + 1 < c.sent.size(); ++i) {
        EXPECT_FALSE(c.sent[i].hasReply);
        EXPECT_EQ(c.sent[i].send, XU_SHORT);
        EXPECT_EQ(c.sent[i].recv, XU_SHORT);
    }
    EXPECT_EQ(c.sent[0].cmd, XU_SET_LIGHT_TIMES);
    EXPECT_EQ(c.sent[0].request, (std::vector<std::uint8_t>{0x58, 0, 4, 3, 2, 1, 0, 0}));
    EXPECT_EQ(c.sent[1].cmd, 0x58) << "the same code as setLightTimes";
    EXPECT_EQ(c.sent[2].request[2], 6);
    EXPECT_EQ(c.sent[3].request[2], 0x0B);
    EXPECT_EQ(c.sent[3].request[3], 0x0A);
    // Only the mode and the four values travel, one byte each; the two that were not set go out as
    // 0.
    EXPECT_EQ(c.sent[4].request, (std::vector<std::uint8_t>{0x64, 0, 1, 4, 0, 0, 9, 0}));
    EXPECT_EQ(c.sent[5].send, XU_MIDDLE);
    // The 16-bit arguments go low byte first, 5 and 6 take one byte each, and zeros fill the
    // request up to 16 bytes.
    EXPECT_EQ(c.sent[5].request,
              (std::vector<std::uint8_t>{0xE2, 0, 3, 0, 0x22, 0x11, 0x44, 0x33, 5, 6, 0x88, 0x77, 0, 0, 0, 0}));
}

// The presets are nonzero, so a getter that cleared or decoded its output in spite of the timeout
// would be noticed.
TEST(CtrlCommands, FailedExchangesLeaveTheCallersValues) {
    ScriptedCtrl c;
    c.result = RES_TIMEOUT;
    std::uint32_t lt = 77;
    CamFov fov{1, 2};
    std::vector<std::uint8_t> modes = {4};
    EXPECT_EQ(c.getLightTimes(lt), RES_TIMEOUT);
    EXPECT_EQ(c.getFovInfo(fov), RES_TIMEOUT);
    EXPECT_EQ(c.getModeEnables(modes), RES_TIMEOUT);
    EXPECT_EQ(lt, 77u);
    EXPECT_EQ(fov.horz, 1);
    EXPECT_EQ(modes, std::vector<std::uint8_t>{4});
    EXPECT_EQ(c.setMode(2), RES_TIMEOUT);
}

} // namespace
} // namespace vsk
