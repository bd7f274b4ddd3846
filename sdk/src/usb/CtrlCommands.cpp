// The extension-unit command catalogue: request bytes and reply decoding of every command.
#include <cstring>

#include "core/ErrLog.h"
#include "usb/CtrlBase.h"

namespace vsk {

namespace {

using namespace usb;

// Assembles sizeof(T) bytes starting with the lowest, so the result depends neither on the host's
// byte order nor on the alignment of p. The bytes 34 12 (hex) read as a 16-bit value give 0x1234.
// The caller must make sure that sizeof(T) bytes can be read at p.
template <typename T> T le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened before the shift: as a plain int it could not be shifted by 32 or
        // more, which the 64-bit reads need.
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return static_cast<T>(v);
}

// The inverse of le: T alone decides how many bytes are written. 0x1234 fills two bytes (34 12) as
// a 16-bit value and four (34 12 00 00) as a 32-bit one.
template <typename T> void putLe(std::uint8_t* p, T value) {
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A packet buffer large enough for every packet length.
struct Packet {
    // Zeroed, so request bytes that a command does not set go out as 0. One buffer serves both
    // directions: the reply overwrites the request.
    std::uint8_t b[XU_LONG] = {};
};

} // namespace

// Every getter: a short request (with the mode in byte 2 when it has one), a reply of `recv`
// bytes; decoded only when the exchange succeeded.
#define QVTOF_GET(cmd, recv, mode)                                                                                     \
    Packet pk;                                                                                                         \
    if ((mode) >= 0) {                                                                                                 \
        pk.b[2] = static_cast<std::uint8_t>(mode);                                                                     \
    }                                                                                                                  \
    const Result r = sendExtensionUnit(cmd, XU_SHORT, recv, true, pk.b);                                               \
    if (r != RES_SUCCESS) {                                                                                            \
        return r;                                                                                                      \
    }                                                                                                                  \
    const std::uint8_t* b = pk.b

// Shows the pattern of the getters: -1 means that no mode byte is sent, and on a failed exchange
// the macro itself returns, leaving the output arguments untouched. Decoding starts at byte 2
// because bytes 0 and 1 carry the command and the status flag.
Result CtrlBase::getModState(ModState& state) {
    QVTOF_GET(XU_GET_MOD_STATE, XU_SHORT, -1);
    state = static_cast<ModState>(b[2]);
    return RES_SUCCESS;
}

Result CtrlBase::getHwKind(std::uint32_t& kind) {
    QVTOF_GET(XU_GET_HW_KIND, XU_SHORT, -1);
    // The upper half comes first, though each half is itself low byte first. Bytes 2 to 5 of 01 00
    // 02 00 give 1 * 65536 + 2 = 65538; a single 32-bit le read would give 131073 instead.
    kind = static_cast<std::uint32_t>(le<std::uint16_t>(b + 2)) * 65536u + le<std::uint16_t>(b + 4);
    return RES_SUCCESS;
}

// Fills only part of the structure. The ld_ fields come from getLdInfo, so a caller that wants
// both must run both commands on the same object, in either order.
Result CtrlBase::getDevInfo(DeviceInfo& info) {
    QVTOF_GET(XU_GET_DEV_INFO, XU_LONG, -1);
    info.serial_no = le<std::uint32_t>(b + 2);
    // Both versions have the same layout: two single bytes, then a 16-bit number.
    info.map_ver = {b[6], b[7], le<std::uint16_t>(b + 8)};
    info.adjust_no = le<std::uint32_t>(b + 10);
    info.firm_ver = {b[14], b[15], le<std::uint16_t>(b + 16)};
    info.correct_calib = le<std::uint16_t>(b + 18);
    return RES_SUCCESS;
}

Result CtrlBase::getLdInfo(DeviceInfo& info) {
    QVTOF_GET(XU_GET_LD_INFO, XU_SHORT, -1);
    info.ld_wave = le<std::uint16_t>(b + 2);
    info.ld_enable = le<std::uint16_t>(b + 4);
    return RES_SUCCESS;
}

// The payload runs up to byte 11, past the end of an 8-byte short packet, hence the middle reply
// length.
Result CtrlBase::getSensInfo(std::uint16_t& w, std::uint16_t& h, Point2d& point, std::uint16_t& value) {
    QVTOF_GET(XU_GET_SENS_INFO, XU_MIDDLE, -1);
    w = le<std::uint16_t>(b + 2);
    h = le<std::uint16_t>(b + 4);
    point = {le<std::uint16_t>(b + 6), le<std::uint16_t>(b + 8)};
    value = le<std::uint16_t>(b + 10);
    return RES_SUCCESS;
}

Result CtrlBase::getFovInfo(CamFov& fov) {
    QVTOF_GET(XU_GET_FOV_INFO, XU_SHORT, -1);
    fov = {le<std::uint16_t>(b + 2), le<std::uint16_t>(b + 4)};
    return RES_SUCCESS;
}

Result CtrlBase::getFocalLength(std::uint32_t& focal) {
    QVTOF_GET(XU_GET_FOCAL_LENGTH, XU_SHORT, -1);
    focal = le<std::uint32_t>(b + 2);
    return RES_SUCCESS;
}

// The values are handed over as raw 64-bit patterns without conversion. Entry i starts at byte 2 +
// 8 * i, so the last one (i = 3) covers bytes 26 to 33. The array reference makes the compiler
// reject an array of another length.
Result CtrlBase::getDistPrm1(std::uint64_t (&dist)[4]) {
    QVTOF_GET(XU_GET_DIST_PRM1, XU_LONG, -1);
    for (int i = 0; i < 4; ++i) {
        dist[i] = le<std::uint64_t>(b + 2 + 8 * i);
    }
    return RES_SUCCESS;
}

// Same layout as getDistPrm1 with one more entry, which ends at byte 41.
Result CtrlBase::getDistPrm2(std::uint64_t (&dist)[5]) {
    QVTOF_GET(XU_GET_DIST_PRM2, XU_LONG, -1);
    for (int i = 0; i < 5; ++i) {
        dist[i] = le<std::uint64_t>(b + 2 + 8 * i);
    }
    return RES_SUCCESS;
}

// The second output is not called b because the macro declares a local of that name in the
// function body.
Result CtrlBase::getDepthInvalid(std::uint16_t& a, std::uint16_t& bValue) {
    QVTOF_GET(XU_GET_DEPTH_INVALID, XU_SHORT, -1);
    a = le<std::uint16_t>(b + 4);
    bValue = le<std::uint16_t>(b + 2);
    return RES_SUCCESS;
}

// Turns a row of flags into a list of mode numbers: the position of a flag is the mode. A count of
// 4 with the flags 1, 0, 1, 1 gives the modes 0, 2 and 3. A flag other than 1 counts as disabled.
Result CtrlBase::getModeEnables(std::vector<std::uint8_t>& modes) {
    QVTOF_GET(XU_GET_MODE_ENABLES, XU_LONG, -1);
    // The reply holds at most 43 flags (bytes 3 to 45).
    const unsigned count = b[2] < 43 ? b[2] : 43;
    // Reached only after a successful exchange, so a failure leaves the caller's earlier list as
    // it was.
    modes.clear();
    for (unsigned i = 0; i < count; ++i) {
        if (b[3 + i] == 1) {
            modes.push_back(static_cast<std::uint8_t>(i));
        }
    }
    return RES_SUCCESS;
}

Result CtrlBase::getAEState(bool& on) {
    QVTOF_GET(XU_GET_AE_STATE, XU_SHORT, -1);
    on = b[2] == 1;
    return RES_SUCCESS;
}

Result CtrlBase::getAEIntervalInfo(AEIntervalInfo& info) {
    QVTOF_GET(XU_GET_AE_INTERVAL_INFO, XU_SHORT, -1);
    info.min = b[2];
    info.value = b[3];
    info.max = b[4];
    return RES_SUCCESS;
}

Result CtrlBase::getAEInterval(std::uint8_t& interval) {
    QVTOF_GET(XU_GET_AE_INTERVAL, XU_SHORT, -1);
    interval = b[2];
    return RES_SUCCESS;
}

Result CtrlBase::getAELightTimes(std::uint32_t& lightTimes) {
    QVTOF_GET(XU_GET_AE_LIGHT_TIMES, XU_SHORT, -1);
    lightTimes = le<std::uint32_t>(b + 2);
    return RES_SUCCESS;
}

Result CtrlBase::getExtTrgType(ExtTriggerType& type) {
    QVTOF_GET(XU_GET_EXT_TRG_TYPE, XU_SHORT, -1);
    // A value outside the known range becomes TRG_STANDALONE and the call still succeeds, so the
    // caller cannot tell this fallback from a real standalone setting.
    type = b[2] >= TRG_STANDALONE && b[2] <= TRG_MASTER ? static_cast<ExtTriggerType>(b[2]) : TRG_STANDALONE;
    return RES_SUCCESS;
}

Result CtrlBase::getExtTrgOffset(std::uint8_t& offset) {
    QVTOF_GET(XU_GET_EXT_TRG_OFFSET, XU_SHORT, -1);
    offset = b[2];
    return RES_SUCCESS;
}

// Checks the reply before decoding, so the outputs are written only when the module answered for
// the requested mode and reports it as valid. The thin and crop fields of info are not set here;
// getImgThinCrop supplies them.
Result CtrlBase::getModeInfo(std::uint8_t mode, ModeInfo& info, std::uint8_t& scale, LightTimesInfo& lightTimes,
                             SignalThresholdInfo& rawSat, SignalThresholdInfo& irDark) {
    QVTOF_GET(XU_GET_MODE_INFO, XU_LONG, mode);
    // Byte 2 held the mode in the request, but the reply has since overwritten the buffer, so this
    // compares the mode the module sent back.
    if (b[2] != mode) {
        VSK_ERR("Receive mode is failed (send:%u, receive:%u)\n", static_cast<unsigned>(mode),
                static_cast<unsigned>(b[2]));
        return RES_FAILED;
    }
    if (b[3] == 0) {
        VSK_ERR("Mode %u is invalid\n", static_cast<unsigned>(mode));
        return RES_INVALID_PARAM;
    }
    info.range_calib = le<std::uint16_t>(b + 4);
    info.range = {le<std::uint16_t>(b + 6), le<std::uint16_t>(b + 8)};
    // The second and third members are taken in swapped order: the reply holds the third member at
    // byte 14 and the second at byte 18. The two threshold triples below follow the same pattern,
    // so keep the offsets tied to the member order of the structures.
    lightTimes = {le<std::uint32_t>(b + 10), le<std::uint32_t>(b + 18), le<std::uint32_t>(b + 14)};
    scale = b[23];
    info.fps = le<std::uint16_t>(b + 24);
    rawSat = {le<std::uint16_t>(b + 26), le<std::uint16_t>(b + 30), le<std::uint16_t>(b + 28)};
    irDark = {le<std::uint16_t>(b + 34), le<std::uint16_t>(b + 38), le<std::uint16_t>(b + 36)};
    return RES_SUCCESS;
}

Result CtrlBase::getIrLowLv(std::uint8_t mode, std::uint16_t& level) {
    QVTOF_GET(XU_GET_IR_LOW_LV, XU_SHORT, mode);
    level = le<std::uint16_t>(b + 2);
    return RES_SUCCESS;
}

Result CtrlBase::getTofDrive(std::uint8_t mode, std::uint8_t& a, std::uint8_t& bValue) {
    QVTOF_GET(XU_GET_TOF_DRIVE, XU_SHORT, mode);
    a = b[2];
    bValue = b[3];
    return RES_SUCCESS;
}

// Completes a ModeInfo by writing only its thin and crop fields; range and fps, which getModeInfo
// sets, stay as they are.
Result CtrlBase::getImgThinCrop(std::uint8_t mode, ModeInfo& info) {
    QVTOF_GET(XU_GET_IMG_THIN_CROP, XU_SHORT, mode);
    info.thin_w = b[2];
    info.thin_h = b[3];
    info.crop_x = le<std::uint16_t>(b + 4);
    info.crop_y = le<std::uint16_t>(b + 6);
    return RES_SUCCESS;
}

Result CtrlBase::getMode(std::uint8_t& mode) {
    QVTOF_GET(XU_GET_MODE, XU_SHORT, -1);
    mode = b[2];
    return RES_SUCCESS;
}

Result CtrlBase::getLightTimes(std::uint32_t& lightTimes) {
    QVTOF_GET(XU_GET_LIGHT_TIMES, XU_SHORT, -1);
    lightTimes = le<std::uint32_t>(b + 2);
    return RES_SUCCESS;
}

// As in getModeEnables, the position of a flag is the value. The flags 1, 1, 0, 0, 0, 1 give the
// kinds 0, 1 and 5. Six flags from byte 2 on exactly fill the 8-byte reply, so a seventh kind
// would need a longer packet.
Result CtrlBase::getPsblImgKind(std::uint8_t mode, std::vector<ModOutKind>& kinds) {
    QVTOF_GET(XU_GET_PSBL_IMG_KIND, XU_SHORT, mode);
    kinds.clear();
    for (std::uint8_t k = 0; k < 6; ++k) {
        if (b[2 + k] == 1) {
            kinds.push_back(k);
        }
    }
    return RES_SUCCESS;
}

Result CtrlBase::getImgOutKind(ModOutKind& kind) {
    QVTOF_GET(XU_GET_IMG_OUT_KIND, XU_SHORT, -1);
    kind = b[2];
    return RES_SUCCESS;
}

// The image kind travels in byte 2, where other getters put the mode.
Result CtrlBase::getImgFmt(ModImgKind kind, RcvImgFmt& format) {
    QVTOF_GET(XU_GET_IMG_FMT, XU_LONG, kind);
    format.width = le<std::uint16_t>(b + 2);
    format.height = le<std::uint16_t>(b + 4);
    // Widened first, because the product of two 16-bit values can exceed a signed int: 65535 *
    // 65535 still fits into 32 unsigned bits.
    format.pixels = static_cast<std::uint32_t>(format.width) * format.height;
    format.activeX = le<std::uint16_t>(b + 6);
    format.activeY = le<std::uint16_t>(b + 8);
    format.activeW = le<std::uint16_t>(b + 10);
    format.activeH = le<std::uint16_t>(b + 12);
    // The module reports just one byte for each header entry (bytes 20 to 24). The other two
    // columns are fixed here, and their order must match the entries of format.header.
    static constexpr std::uint16_t kLines[5] = {0, 0, 0, 1, 1};
    static constexpr std::uint8_t kWords[5] = {1, 3, 4, 1, 1};
    for (int i = 0; i < 5; ++i) {
        format.header[i] = {b[20 + i], kLines[i], kWords[i]};
    }
    return RES_SUCCESS;
}

Result CtrlBase::getModeDescription(std::uint8_t mode, std::string& text) {
    QVTOF_GET(XU_GET_MODE_DESCRIPTION, XU_LONG, mode);
    const char* start = reinterpret_cast<const char*>(b + 2);
    // The text may fill the packet without a terminating zero, so the search stops at the end of
    // the payload, which is two bytes shorter than the packet.
    text.assign(start, strnlen(start, XU_LONG - 2));
    return RES_SUCCESS;
}

Result CtrlBase::getRawSatTh(std::uint16_t& value) {
    QVTOF_GET(XU_GET_RAW_SAT_TH, XU_SHORT, -1);
    value = le<std::uint16_t>(b + 2);
    return RES_SUCCESS;
}

Result CtrlBase::getIrDarkTh(std::uint16_t& value) {
    QVTOF_GET(XU_GET_IR_DARK_TH, XU_SHORT, -1);
    value = le<std::uint16_t>(b + 2);
    return RES_SUCCESS;
}

// The reply is grouped by column, not by parameter: four values (bytes 3 to 6), four minima (7 to
// 10), four maxima (11 to 14). For auto2, at index 2, this reads bytes 5, 9 and 13. The order of
// the pointer array is therefore part of the packet layout.
Result CtrlBase::getIntSuppModeInfo(std::uint8_t mode, IntSuppInfo& info) {
    QVTOF_GET(XU_GET_INT_SUPP_MODE_INFO, XU_MIDDLE, mode);
    info.mode = b[2];
    IntSuppParam* params[4] = {&info.manual, &info.auto1, &info.auto2, &info.auto3};
    for (int i = 0; i < 4; ++i) {
        params[i]->value = b[3 + i];
        params[i]->min = b[7 + i];
        params[i]->max = b[11 + i];
    }
    return RES_SUCCESS;
}

// Reads the current values only; the min and max members of info keep what they held, for example
// from getIntSuppModeInfo.
Result CtrlBase::getIntSuppInfo(IntSuppInfo& info) {
    QVTOF_GET(XU_GET_INT_SUPP_INFO, XU_SHORT, -1);
    info.mode = b[2];
    info.manual.value = b[3];
    info.auto1.value = b[4];
    info.auto2.value = b[5];
    info.auto3.value = b[6];
    return RES_SUCCESS;
}

Result CtrlBase::getOperationMode(ModProcMode& mode) {
    QVTOF_GET(XU_GET_OPERATION_MODE, XU_SHORT, -1);
    mode = b[2];
    return RES_SUCCESS;
}

#undef QVTOF_GET

// ---- setters: the request carries the value; the reply is the 8-byte status from selector 1 ----

namespace {
// Puts the value at byte 2 in the width of T and leaves the rest of the packet zero. With hasReply
// false, sendExtensionUnit reads back a status instead of data, and that status decides the
// result.
template <typename T> Result sendValue(CtrlBase& ctrl, XuCmd cmd, T value) {
    Packet pk;
    putLe<T>(pk.b + 2, value);
    return ctrl.sendExtensionUnit(cmd, XU_SHORT, XU_SHORT, false, pk.b);
}
} // namespace

Result CtrlBase::setAEState(bool on) {
    // The type is given explicitly because the conditional expression would otherwise be deduced
    // as int and written as four bytes.
    return sendValue<std::uint8_t>(*this, XU_SET_AE_STATE, on ? 1 : 0);
}
Result CtrlBase::setAEInterval(std::uint8_t interval) {
    return sendValue(*this, XU_SET_AE_INTERVAL, interval);
}
Result CtrlBase::setAELightTimes(std::uint32_t lightTimes) {
    return sendValue(*this, XU_SET_LIGHT_TIMES, lightTimes);
}
Result CtrlBase::setExtTrgType(ExtTriggerType type) {
    // An enum is not sent in its own width: the explicit type fixes it to one byte.
    return sendValue<std::uint8_t>(*this, XU_SET_EXT_TRG_TYPE, type);
}
Result CtrlBase::setExtTrgOffset(std::uint8_t offset) {
    return sendValue(*this, XU_SET_EXT_TRG_OFFSET, offset);
}
Result CtrlBase::setTmpCrctLT(std::uint32_t lightTimes) {
    return sendValue(*this, XU_SET_TMP_CRCT_LT, lightTimes);
}
Result CtrlBase::setMode(std::uint8_t mode) {
    return sendValue(*this, XU_SET_MODE, mode);
}
Result CtrlBase::setLightTimes(std::uint32_t lightTimes) {
    return sendValue(*this, XU_SET_LIGHT_TIMES, lightTimes);
}
Result CtrlBase::setImgOutKind(ModOutKind kind) {
    return sendValue(*this, XU_SET_IMG_OUT_KIND, kind);
}
Result CtrlBase::setRawSatTh(std::uint16_t value) {
    return sendValue(*this, XU_SET_RAW_SAT_TH, value);
}
Result CtrlBase::setIrDarkTh(std::uint16_t value) {
    return sendValue(*this, XU_SET_IR_DARK_TH, value);
}
Result CtrlBase::setOperationMode(ModProcMode mode) {
    return sendValue(*this, XU_SET_OPERATION_MODE, mode);
}

// Uses the same byte positions as getIntSuppInfo, so the two must change together. The min and max
// members are not sent.
Result CtrlBase::setIntSuppInfo(const IntSuppInfo& info) {
    Packet pk;
    pk.b[2] = info.mode;
    pk.b[3] = info.manual.value;
    pk.b[4] = info.auto1.value;
    pk.b[5] = info.auto2.value;
    pk.b[6] = info.auto3.value;
    return sendExtensionUnit(XU_SET_INT_SUPP_INFO, XU_SHORT, XU_SHORT, false, pk.b);
}

// Byte 3 stays zero, and the 16-bit values sit at bytes 4, 6 and 10. The last one ends at byte 11,
// so the request needs the middle length while the status reply stays short.
Result CtrlBase::setCalbOpInfo(ModOutKind kind, std::uint16_t a, std::uint16_t bValue, std::uint8_t c, std::uint8_t d,
                               std::uint16_t e) {
    Packet pk;
    pk.b[2] = kind;
    putLe(pk.b + 4, a);
    putLe(pk.b + 6, bValue);
    pk.b[8] = c;
    pk.b[9] = d;
    putLe(pk.b + 10, e);
    return sendExtensionUnit(XU_SET_CALB_OP_INFO, XU_MIDDLE, XU_SHORT, false, pk.b);
}

} // namespace vsk
