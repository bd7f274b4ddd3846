// The operations the USB fuzz target drives: every getter of the command catalogue, a setter and
// the connection probe, by number; shared with the seed writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/CtrlBase.h"

namespace qvtof::fuzz {

// Operations 0 to 33 are commands (and the probe); 34 parses a uevent file.
inline constexpr int USB_OPS = 35;
inline constexpr int USB_UEVENT_OP = 34;

// clang-format off
inline void runUsbOp(vsk::CtrlBase& c, int op, std::uint8_t mode) {
    using namespace vsk;
    DeviceInfo info;
    ModeInfo modeInfo;
    LightTimesInfo lt;
    SignalThresholdInfo sat, dark;
    IntSuppInfo supp;
    AEIntervalInfo interval;
    usb::RcvImgFmt fmt;
    usb::Point2d point;
    CamFov fov;
    ExtTriggerType trg = TRG_SLAVE;
    usb::ModState state = usb::MOD_READY;
    std::vector<std::uint8_t> list;
    std::string text = "old";
    std::uint64_t d1[4] = {};
    std::uint64_t d2[5] = {};
    std::uint32_t u32 = 0;
    std::uint16_t a = 0, b = 0, c16 = 0;
    std::uint8_t u8 = 0, v8 = 0;
    bool on = false;
    switch (op) {
    case 0: c.getModState(state); break;
    case 1: c.getHwKind(u32); break;
    case 2: c.getDevInfo(info); break;
    case 3: c.getLdInfo(info); break;
    case 4: c.getSensInfo(a, b, point, c16); break;
    case 5: c.getFovInfo(fov); break;
    case 6: c.getFocalLength(u32); break;
    case 7: c.getDistPrm1(d1); break;
    case 8: c.getDistPrm2(d2); break;
    case 9: c.getDepthInvalid(a, b); break;
    case 10: c.getModeEnables(list); break;
    case 11: c.getAEState(on); break;
    case 12: c.getAEIntervalInfo(interval); break;
    case 13: c.getAEInterval(u8); break;
    case 14: c.getAELightTimes(u32); break;
    case 15: c.getExtTrgType(trg); break;
    case 16: c.getExtTrgOffset(u8); break;
    case 17: c.getModeInfo(mode, modeInfo, u8, lt, sat, dark); break;
    case 18: c.getIrLowLv(mode, a); break;
    case 19: c.getTofDrive(mode, u8, v8); break;
    case 20: c.getImgThinCrop(mode, modeInfo); break;
    case 21: c.getMode(u8); break;
    case 22: c.getLightTimes(u32); break;
    case 23: c.getPsblImgKind(mode, list); break;
    case 24: c.getImgOutKind(u8); break;
    case 25: c.getImgFmt(mode, fmt); break;
    case 26: c.getModeDescription(mode, text); break;
    case 27: c.getRawSatTh(a); break;
    case 28: c.getIrDarkTh(a); break;
    case 29: c.getIntSuppModeInfo(mode, supp); break;
    case 30: c.getIntSuppInfo(supp); break;
    case 31: c.getOperationMode(u8); break;
    case 32: c.setMode(mode); break; // a setter: status reply and busy polling
    default: c.isUsbConnected(); break;
    }
}
// clang-format on

} // namespace qvtof::fuzz
