#include "usb/VskEsUsb.h"

#include <chrono>

#include "core/ErrLog.h"
#include "emulator/Emulator.h"
#include "usb/CapLnx.h"
#include "usb/CtrlLnx.h"

namespace vsk {

namespace {

// Ten polls of 20 ms make startCapture pause for about 200 ms at most, besides the time the state
// queries take.
constexpr unsigned kStartPolls = 10;
constexpr unsigned kStartPollMs = 20;

// Module output kinds 0..4 are the SDK's; 5 has no equivalent.
bool convImgOutKindToSdk(usb::ModOutKind mod, ImgOutKind& kind) {
    if (mod > OUT_RAW) {
        return false;
    }
    kind = static_cast<ImgOutKind>(mod);
    return true;
}

usb::ModOutKind convImgOutKindToMod(ImgOutKind kind) {
    // A kind outside 0 to 4 becomes module kind 2. setImgKinds checks the kind against the mode
    // before it converts.
    return kind < 5 ? static_cast<usb::ModOutKind>(kind) : usb::ModOutKind{2};
}

} // namespace

std::shared_ptr<CtrlBase> makeUsbTransport() {
    // An emulated host replaces the bus and the sysfs tree below the transport, so the same
    // transport code runs either way. makeUsbCapture makes the same choice, which keeps commands
    // and frames on the same camera.
    if (emu::EmulatedHost* host = emu::emulatedHost()) {
        return std::make_shared<CtrlLnx>(host->usb(), host->sysfsRoot());
    }
    return std::make_shared<CtrlLnx>();
}

std::unique_ptr<CapBase> makeUsbCapture() {
    if (emu::EmulatedHost* host = emu::emulatedHost()) {
        return std::make_unique<CapLnx>(host->video());
    }
    return std::make_unique<CapLnx>();
}

// Gives the number setInitOpMode sends to the module and recognises in its answer: 3 for
// calibration, 1 for anything else.
std::uint8_t VskEsUsb::convOpModeToMod(OperationMode mode) {
    return mode == OP_CALIB ? 3 : 1;
}

VskEsUsb::VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, Result& result)
    : VskEsUsb(op, apiLock, makeUsbTransport(), makeUsbCapture(), result) {}

// A constructor cannot return a code, so an invalid mode is reported through `result`. The object
// exists even then, and the caller has to look at `result` before using it.
VskEsUsb::VskEsUsb(const OpInfo& op, std::recursive_mutex* apiLock, std::shared_ptr<CtrlBase> ctrl,
                   std::unique_ptr<CapBase> cap, Result& result)
    : op_(op), apiLock_(apiLock), cap_(std::move(cap)), ctrl_(std::move(ctrl)) {
    result = RES_SUCCESS;
    // Read as signed, so 0 and values with the top bit set pass, while 1 to 0x7FFFFFFF are
    // refused.
    if (static_cast<std::int32_t>(op_.op_mode) > 0) {
        VSK_ERR("Invalid Operation Mode(%u)\n", static_cast<unsigned>(op_.op_mode));
        result = RES_INVALID_PARAM;
    }
}

VskEsUsb::~VskEsUsb() {
    // closeDevice() normally ran; a worker left running would outlive this object.
    stopWorker();
}

Result VskEsUsb::getDeviceList(std::vector<ConnDevice>& list) {
    return ctrl_->getDeviceList(list);
}

// ---- opening ----

void VskEsUsb::abandonOpen() {
    // Closes in the reverse of the opening order. Both results are dropped, because the caller
    // returns the error that made it give up.
    cap_->closeDevice();
    ctrl_->closeDevice();
}

// Each step depends on the one before, and a failure closes what was opened so far, so a failed
// open leaves no worker and can be tried again.
Result VskEsUsb::openDevice(unsigned short id) {
    Result r = ctrl_->openDevice(id);
    if (r != RES_SUCCESS) {
        return r;
    }
    r = cap_->openDevice(id);
    if (r != RES_SUCCESS) {
        // The capture side did not open, so just the transport is closed here; later failures go
        // through abandonOpen, which closes both.
        ctrl_->closeDevice();
        return r;
    }
    usb::ModState state = usb::MOD_STANDBY;
    r = ctrl_->getModState(state);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to get Module state\n");
        abandonOpen();
        return r;
    }
    if (state == usb::MOD_STANDBY) {
        VSK_ERR("Module is still standby\n");
        abandonOpen();
        return RES_NOT_FOUND;
    }
    // A module found streaming is stopped first, before its operation mode is set and its settings
    // are read.
    if (state == usb::MOD_STREAMING && cap_->stopStream() != RES_SUCCESS) {
        abandonOpen();
        return RES_FAILED;
    }
    r = setInitOpMode();
    if (r == RES_SUCCESS) {
        r = updateDeviceInfo();
    }
    if (r != RES_SUCCESS) {
        abandonOpen();
        return r;
    }
    // Started last, when the mode list and AE values are complete, so the error paths above have
    // no thread to join. The thread uses this object through `this` and has to be joined before
    // the object goes.
    worker_ = std::make_shared<std::thread>([this] { backCmdThread(); });
    return RES_SUCCESS;
}

// Compares the module's present operation mode with the wanted one and makes the allowed
// transitions: 0 to either mode, and 3 to 1 by way of 0. Other combinations end in
// RES_INVALID_STATE.
Result VskEsUsb::setInitOpMode() {
    usb::ModProcMode current = 0;
    Result r = ctrl_->getOperationMode(current);
    if (r != RES_SUCCESS) {
        return r;
    }
    const std::uint8_t wanted = convOpModeToMod(op_.op_mode);
    switch (current) {
    case 0:
        r = ctrl_->getDevInfo(devInfo_);
        if (r != RES_SUCCESS) {
            return r;
        }
        // The firmware is checked while the module is still in mode 0, so an unsupported one is
        // refused before its mode is changed.
        r = checkFirmVersion();
        if (r != RES_SUCCESS) {
            return r;
        }
        return ctrl_->setOperationMode(wanted);
    // A module already in mode 1 is never switched to calibration; the open fails instead.
    case 1:
        return op_.op_mode == OP_NORMAL ? RES_SUCCESS : RES_INVALID_STATE;
    case 3:
        if (op_.op_mode == OP_CALIB) {
            return RES_SUCCESS;
        }
        // Mode 3 is left through mode 0, so two commands are sent. If the second fails, the module
        // stays in mode 0, which the next open accepts.
        r = ctrl_->setOperationMode(0);
        if (r != RES_SUCCESS) {
            return r;
        }
        return ctrl_->setOperationMode(wanted);
    default:
        return RES_INVALID_STATE;
    }
}

// Accepts 3.1 with any revision: 3.1.7 passes, 3.0.9 and 3.2.0 do not.
Result VskEsUsb::checkFirmVersion() {
    const VersionInfo& v = devInfo_.firm_ver;
    if (v.major != 3 || v.minor != 1) {
        VSK_ERR("This firm is not supported(%u.%u.%u)\n", static_cast<unsigned>(v.major),
                static_cast<unsigned>(v.minor), static_cast<unsigned>(v.revision));
        return RES_NOT_SUPPORTED;
    }
    return RES_SUCCESS;
}

// Reads everything that holds for the whole device, then lets updateModeList read the modes. The
// order matters, because the filter flag and the invalid and zero depth values found here are
// copied into each mode there.
Result VskEsUsb::updateDeviceInfo() {
    modeIndex_.clear();
    Result r = ctrl_->getHwKind(devInfo_.hw_kind);
    if (r == RES_SUCCESS) {
        // Read here even if setInitOpMode already did, since that reads it only for a module found
        // in mode 0.
        r = ctrl_->getDevInfo(devInfo_);
    }
    if (r != RES_SUCCESS) {
        return r;
    }
    // Tests bits 20 to 25 of the serial number. 0xE00000 gives 14 and sets the flag; so does
    // 0x4E00000, whose bit 26 is masked off.
    postFilt_.cam_med_filt = ((devInfo_.serial_no >> 20) & 0x3F) == 14;
    r = checkFirmVersion();
    if (r != RES_SUCCESS) {
        return r;
    }
    usb::Point2d point;
    std::uint16_t value = 0;
    std::uint64_t dist1[4] = {};
    std::uint64_t dist2[5] = {};
    // The chain stops at the first command that fails, and r then holds that command's error.
    if ((r = ctrl_->getLdInfo(devInfo_)) != RES_SUCCESS ||
        (r = ctrl_->getSensInfo(lens_.sens_w, lens_.sens_h, point, value)) != RES_SUCCESS ||
        (r = ctrl_->getFovInfo(fov_)) != RES_SUCCESS || (r = ctrl_->getFocalLength(lens_.focal_len)) != RES_SUCCESS ||
        (r = ctrl_->getDistPrm1(dist1)) != RES_SUCCESS || (r = ctrl_->getDistPrm2(dist2)) != RES_SUCCESS) {
        return r;
    }
    // The two sets end up in one array of nine: the first at 0 to 3, the second at 4 to 8.
    for (std::size_t i = 0; i < 4; ++i) {
        lens_.dist[i] = dist1[i];
    }
    for (std::size_t i = 0; i < 5; ++i) {
        lens_.dist[4 + i] = dist2[i];
    }
    lens_.cam_dist = false;
    r = ctrl_->getDepthInvalid(depthInvalid_, depthZero_);
    if (r != RES_SUCCESS) {
        return r;
    }
    std::vector<std::uint8_t> enabled;
    r = ctrl_->getModeEnables(enabled);
    if (r != RES_SUCCESS) {
        return r;
    }
    // Maps a mode number to its position in modeList_ and motionList_. With modes 2, 5 and 7
    // enabled, mode 5 is found at position 1.
    for (std::size_t i = 0; i < enabled.size(); ++i) {
        modeIndex_[enabled[i]] = static_cast<std::uint8_t>(i);
    }
    bool ae = false;
    AEIntervalInfo interval;
    std::uint8_t intervalValue = 0;
    if ((r = ctrl_->getAEState(ae)) != RES_SUCCESS || (r = ctrl_->getAEIntervalInfo(interval)) != RES_SUCCESS ||
        (r = ctrl_->getAEInterval(intervalValue)) != RES_SUCCESS) {
        return r;
    }
    // Kept here so that capture and the setters can decide without a command to the module.
    // Whatever changes these values on the module has to update the copies too.
    aeEnabled_ = ae;
    aeIntervalMin_ = interval.min;
    aeIntervalMax_ = interval.max;
    aeIntervalValue_ = intervalValue;
    r = updateModeList();
    if (r != RES_SUCCESS) {
        modeIndex_.clear();
    }
    return r;
}

// Fills the two mode lists from the module, then takes over its current mode, output kind, trigger
// type and light times. modeIndex_ must be filled before, as it decides which modes are asked for
// and where they are stored.
Result VskEsUsb::updateModeList() {
    // A failure empties the lists and the index together, so motionOf finds no mode instead of a
    // half-filled one.
    const auto fail = [this](Result r) {
        modeList_.clear();
        motionList_.clear();
        modeIndex_.clear();
        return r;
    };
    modeList_.assign(modeIndex_.size(), ModeInfo{});
    motionList_.assign(modeIndex_.size(), MotionInfo{});
    for (const auto& [number, position] : modeIndex_) {
        ModeInfo& mode = modeList_[position];
        MotionInfo& m = motionList_[position];
        mode.id = number;
        Result r = ctrl_->getModeInfo(number, mode, m.depth_scale, m.light_times, m.raw_sat_th, m.ir_dark_th);
        if (r == RES_SUCCESS) {
            r = ctrl_->getIntSuppModeInfo(number, m.int_supp);
        }
        if (r == RES_SUCCESS) {
            r = ctrl_->getModeDescription(number, mode.description);
        }
        if (r != RES_SUCCESS) {
            return fail(r);
        }
        // Equal limits mean the light times are fixed. The light-time and AE setters make the same
        // test before they accept a change.
        mode.lt_adjustable = m.light_times.min != m.light_times.max;
        std::uint8_t step = 0;
        std::uint8_t drive = 0;
        if ((r = ctrl_->getIrLowLv(number, m.ir_low_level)) != RES_SUCCESS ||
            (r = ctrl_->getTofDrive(number, step, drive)) != RES_SUCCESS ||
            (r = ctrl_->getImgThinCrop(number, mode)) != RES_SUCCESS) {
            return fail(r);
        }
        // The module counts from 0 and the SDK from 1, so a step of 0 is stored as 1.
        m.frame_step = static_cast<std::uint8_t>(step + 1);
        // Drive 1 becomes 4, drive 0 becomes 3, and an unknown drive becomes 0 without failing the
        // mode.
        m.drive_kind = drive == 1 ? 4 : drive == 0 ? 3 : 0;
        std::vector<usb::ModOutKind> kinds;
        r = ctrl_->getPsblImgKind(number, kinds);
        if (r != RES_SUCCESS) {
            return fail(r);
        }
        mode.out_kinds.clear();
        for (usb::ModOutKind k : kinds) {
            ImgOutKind sdk = OUT_DEPTH;
            // Kinds the SDK has no equivalent for are left out quietly. If that leaves a mode with
            // no kind, the check further down fails the whole list.
            if (convImgOutKindToSdk(k, sdk)) {
                mode.out_kinds.push_back(sdk);
            }
        }
        m.cam_med_filt = postFilt_.cam_med_filt ? 1 : 0;
        if (mode.out_kinds.empty()) {
            VSK_ERR("Output image kind is empty\n");
            return fail(RES_NOT_FOUND);
        }
        m.range = mode.range;
        m.fps = mode.fps;
        // One pair of values for the whole device, repeated in each mode because the depth
        // conversion is built from a single MotionInfo.
        m.depth_invalid_raw = depthInvalid_;
        m.depth_zero_raw = depthZero_;
    }
    std::uint8_t current = 0;
    usb::ModOutKind kind = 0;
    std::uint32_t lightTimes = 0;
    ExtTriggerType trg = TRG_SLAVE;
    Result r = ctrl_->getMode(current);
    if (r == RES_SUCCESS) {
        r = ctrl_->getImgOutKind(kind);
    }
    if (r != RES_SUCCESS) {
        return fail(r);
    }
    ImgOutKind sdkKind = OUT_DEPTH;
    if (!convImgOutKindToSdk(kind, sdkKind)) {
        VSK_ERR("Current Output kind is not supported\n");
        return fail(RES_NOT_SUPPORTED);
    }
    if ((r = ctrl_->getLightTimes(lightTimes)) != RES_SUCCESS || (r = ctrl_->getExtTrgType(trg)) != RES_SUCCESS) {
        return fail(r);
    }
    // The module may report a current mode that is not among the enabled ones; without its limits
    // and scale no frame could be converted, so the open fails.
    const MotionInfo* motion = motionOf(current);
    if (motion == nullptr) {
        VSK_ERR("Current mode %u is not an enabled mode\n", static_cast<unsigned>(current));
        return fail(RES_NOT_FOUND);
    }
    // Set before updateImageFormat, which works from outKind_ and the capture side's present mode
    // rather than from arguments.
    mode_ = current;
    outKind_ = sdkKind;
    extTrgType_ = static_cast<std::uint8_t>(trg);
    cap_->setMotionInfo(*motion);
    // The value the module reports now, which may differ from the mode's listed one that setMode
    // uses.
    cap_->setLightTimes(lightTimes);
    r = updateImageFormat();
    if (r != RES_SUCCESS) {
        return fail(r);
    }
    updateLensPrm(current);
    return RES_SUCCESS;
}

// The pointer leads into motionList_ and is void once updateModeList fills or clears that list, so
// it should not be kept beyond a call. Null means the mode is not enabled.
const MotionInfo* VskEsUsb::motionOf(std::uint8_t mode) const {
    const auto it = modeIndex_.find(mode);
    if (it == modeIndex_.end() || it->second >= motionList_.size()) {
        return nullptr;
    }
    return &motionList_[it->second];
}

const MotionInfo* VskEsUsb::currentMotion() const {
    return motionOf(mode_);
}

// Asks the module for the formats the current output kind needs and passes them to the capture
// side. OUT_DEPTH_IR, for example, asks for formats 0 and 1 and leaves the raw planes empty.
Result VskEsUsb::updateImageFormat() {
    const ImgOutKind k = outKind_;
    const bool depth = k == OUT_DEPTH || k == OUT_DEPTH_IR || k == OUT_DEPTH_IR_RAW;
    const bool ir = k == OUT_IR || k == OUT_DEPTH_IR || k == OUT_DEPTH_IR_RAW;
    const bool raw = k == OUT_DEPTH_IR_RAW || k == OUT_RAW;
    if (k > OUT_RAW) {
        return RES_NOT_SUPPORTED;
    }
    // Starts zeroed, because a width of 0 is how decideImgFmt recognises an image that is not
    // delivered.
    RcvImgFmts formats{};
    Result r = RES_SUCCESS;
    if (depth && (r = ctrl_->getImgFmt(0, formats[IMG_DEPTH])) != RES_SUCCESS) {
        return r;
    }
    if (ir && (r = ctrl_->getImgFmt(1, formats[IMG_IR])) != RES_SUCCESS) {
        return r;
    }
    if (raw) {
        usb::RcvImgFmt f;
        if ((r = ctrl_->getImgFmt(2, f)) != RES_SUCCESS) {
            return r;
        }
        // The raw format is asked for once and shared by the raw planes, whose number comes from
        // the capture side.
        for (unsigned i = 0; i < cap_->rawCount(); ++i) {
            formats[IMG_RAW_G1 + i] = f;
        }
    }
    // Overwrites imgFormats_ before the capture side has accepted the formats, so a caller that
    // sees a failure cannot count on the old ones still being there.
    decideImgFmt(formats);
    return cap_->setRcvImgFmt(k, formats);
}

void VskEsUsb::decideImgFmt(const RcvImgFmts& formats) {
    // Images the new kind does not deliver must go back to 0 pixels, or capture would go on
    // demanding buffers for them.
    imgFormats_ = ImageFormats{};
    const auto fill = [this](std::size_t k, std::uint16_t w, std::uint16_t h, std::uint16_t x, std::uint16_t y,
                             std::uint16_t aw, std::uint16_t ah) {
        ImageFormat& f = imgFormats_[k];
        f.width = w;
        f.height = h;
        f.active_start[0] = x;
        f.active_start[1] = y;
        f.active_w = aw;
        f.active_h = ah;
        // Samples are 2 bytes: 640 x 480 gives 307200 pixels and a size of 614400. The casts come
        // before the multiplications so that these are done in the wider type.
        f.pixels = static_cast<std::uint32_t>(w) * h;
        f.bpp = 2;
        f.size = static_cast<std::uint64_t>(f.pixels) * 2;
    };
    for (std::size_t k = IMG_DEPTH; k <= IMG_IR; ++k) {
        const usb::RcvImgFmt& r = formats[k];
        if (r.width != 0) {
            // Depth and IR are described by their active area alone, so the image has that size
            // and starts at 0, 0.
            fill(k, r.activeW, r.activeH, 0, 0, r.activeW, r.activeH);
        }
    }
    for (std::size_t k = IMG_RAW_G1; k <= IMG_RAW_G4; ++k) {
        const usb::RcvImgFmt& r = formats[k];
        if (r.width != 0) {
            // Raw planes keep their full size, and the active area is given as an offset and size
            // within it.
            fill(k, r.width, r.height, r.activeX, r.activeY, r.activeW, r.activeH);
        }
    }
}

// Copies the thinning and crop of a mode into the lens parameters, which must follow each mode
// change. An unknown mode leaves them as they were.
void VskEsUsb::updateLensPrm(std::uint8_t mode) {
    const auto it = modeIndex_.find(mode);
    if (it == modeIndex_.end() || it->second >= modeList_.size()) {
        return;
    }
    const ModeInfo& m = modeList_[it->second];
    lens_.thin_w = m.thin_w;
    lens_.thin_h = m.thin_h;
    lens_.crop_x = m.crop_x;
    lens_.crop_y = m.crop_y;
}

// ---- mode and output kind ----

Result VskEsUsb::setMode(unsigned char id) {
    // Looked up before anything is sent, so a mode that is not enabled never reaches the module.
    const MotionInfo* next = motionOf(id);
    if (next == nullptr) {
        VSK_ERR("Invalid Motion Mode(%u)\n", static_cast<unsigned>(id));
        return RES_OUT_OF_RANGE;
    }
    Result r = ctrl_->setMode(id);
    if (r != RES_SUCCESS) {
        return r;
    }
    bool ae = false;
    std::uint8_t interval = 0;
    // Read again after the switch, because capture and the light-time check rely on the copies and
    // must follow the module's state in the new mode.
    r = ctrl_->getAEState(ae);
    if (r == RES_SUCCESS) {
        r = ctrl_->getAEInterval(interval);
    }
    if (r != RES_SUCCESS) {
        // mode_ still names the old mode here, so this asks the module to go back to it. The
        // caller gets the error of the failed read, whatever comes of this command.
        ctrl_->setMode(mode_);
        return r;
    }
    aeEnabled_ = ae;
    aeIntervalValue_ = interval;
    usb::ModOutKind kind = 0;
    r = ctrl_->getImgOutKind(kind);
    if (r != RES_SUCCESS) {
        return r;
    }
    ImgOutKind sdkKind = OUT_DEPTH;
    if (!convImgOutKindToSdk(kind, sdkKind)) {
        VSK_ERR("Current Output kind is not supported\n");
        return RES_NOT_SUPPORTED;
    }
    const ImgOutKind previousKind = outKind_;
    // Kind and motion go in before updateImageFormat, which depends on them; the old kind is kept
    // for the way back.
    outKind_ = sdkKind;
    cap_->setMotionInfo(*next);
    cap_->setLightTimes(next->light_times.value);
    r = updateImageFormat();
    if (r != RES_SUCCESS) {
        // mode_ has not changed yet, so currentMotion still gives the mode being left.
        if (const MotionInfo* previous = currentMotion()) {
            cap_->setMotionInfo(*previous);
            cap_->setLightTimes(previous->light_times.value);
        }
        outKind_ = previousKind;
        VSK_ERR("Failed to update image format\n");
        return r;
    }
    updateLensPrm(id);
    // Changed last, since the error path above needs the old value.
    mode_ = id;
    return RES_SUCCESS;
}

Result VskEsUsb::setImgKinds(ImgOutKind kind) {
    // The kind must be one the current mode offers, so the answer can change after setMode.
    if (!IsSupportImgKinds(kind)) {
        VSK_ERR("Invalid Output images(%d)\n", static_cast<int>(kind));
        return RES_OUT_OF_RANGE;
    }
    Result r = ctrl_->setImgOutKind(convImgOutKindToMod(kind));
    if (r != RES_SUCCESS) {
        return r;
    }
    const ImgOutKind previous = outKind_;
    outKind_ = kind;
    r = updateImageFormat();
    if (r != RES_SUCCESS) {
        outKind_ = previous;
        // Derives the formats of the old kind again, as the failed attempt may have overwritten
        // them. Its result is dropped and the first error returned.
        updateImageFormat();
    }
    return r;
}

// ---- validated settings ----

Result VskEsUsb::getLightTimes(LightTimesInfo& info) {
    std::uint32_t value = 0;
    const Result r = ctrl_->getLightTimes(value);
    if (r != RES_SUCCESS) {
        return r;
    }
    // The limits come from the mode and the value from the module. Without a current mode the
    // caller's limits stay as they are.
    if (const MotionInfo* m = currentMotion()) {
        info.min = m->light_times.min;
        info.max = m->light_times.max;
    }
    info.value = value;
    return RES_SUCCESS;
}

// Checks that the mode allows a change, that AE is not in control, and that the value lies within
// the mode's limits, both ends included. Nothing is sent before these checks pass.
Result VskEsUsb::setLightTimes(unsigned int value) {
    const MotionInfo* m = currentMotion();
    if (m == nullptr || m->light_times.min == m->light_times.max) {
        VSK_ERR("Changing light times is disabled\n");
        return RES_NOT_SUPPORTED;
    }
    if (aeEnabled_) {
        VSK_ERR("Changing light times is disabled while AE is enabled\n");
        return RES_INVALID_STATE;
    }
    if (value > m->light_times.max) {
        VSK_ERR("light times is over [max:%u/set:%u]\n", m->light_times.max, value);
        return RES_OUT_OF_RANGE;
    }
    if (value < m->light_times.min) {
        VSK_ERR("light times is under [min:%u/set:%u]\n", m->light_times.min, value);
        return RES_OUT_OF_RANGE;
    }
    Result r = ctrl_->setLightTimes(value);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to set light times : %d\n", static_cast<int>(r));
        return r;
    }
    // The temperature correction is told separately and has to get the same value. If this fails,
    // the new light times are already set on the module, but the capture side keeps the old ones.
    r = ctrl_->setTmpCrctLT(value);
    if (r != RES_SUCCESS) {
        VSK_ERR("Failed to set light times for temperature correction : %d\n", static_cast<int>(r));
        return r;
    }
    cap_->setLightTimes(value);
    return RES_SUCCESS;
}

Result VskEsUsb::getAEState(bool& on) {
    return ctrl_->getAEState(on);
}

Result VskEsUsb::setAEState(bool on) {
    const MotionInfo* m = currentMotion();
    // AE works by changing the light times, so a mode where they are fixed has nothing for it to
    // adjust. That also refuses switching it off there.
    if (m == nullptr || m->light_times.min == m->light_times.max) {
        VSK_ERR("Set AE state is disabled\n");
        return RES_NOT_SUPPORTED;
    }
    const Result r = ctrl_->setAEState(on);
    if (r == RES_SUCCESS) {
        // Follows the module only after it accepted the change, since this copy decides whether
        // setLightTimes is allowed and whether frames are counted.
        aeEnabled_ = on;
    }
    return r;
}

Result VskEsUsb::getAEInterval(AEIntervalInfo& info) {
    std::uint8_t value = 0;
    const Result r = ctrl_->getAEInterval(value);
    if (r != RES_SUCCESS) {
        return r;
    }
    // The limits were read at opening; only the value is fetched now. On failure the caller's
    // structure stays untouched.
    info.min = aeIntervalMin_;
    info.max = aeIntervalMax_;
    info.value = value;
    return RES_SUCCESS;
}

Result VskEsUsb::setAEInterval(unsigned char value) {
    const MotionInfo* m = currentMotion();
    if (m == nullptr || m->light_times.min == m->light_times.max) {
        VSK_ERR("Changing AE interval is disabled\n");
        return RES_NOT_SUPPORTED;
    }
    if (value > aeIntervalMax_) {
        VSK_ERR("AE interval is over [max:%u/set:%u]\n", static_cast<unsigned>(aeIntervalMax_),
                static_cast<unsigned>(value));
        return RES_OUT_OF_RANGE;
    }
    if (value < aeIntervalMin_) {
        VSK_ERR("AE interval is under [min:%u/set:%u]\n", static_cast<unsigned>(aeIntervalMin_),
                static_cast<unsigned>(value));
        return RES_OUT_OF_RANGE;
    }
    const Result r = ctrl_->setAEInterval(value);
    if (r == RES_SUCCESS) {
        // Takes effect with the next captured frame, where the running count is compared with it.
        aeIntervalValue_ = value;
    }
    return r;
}

Result VskEsUsb::getRawSatTh(SignalThresholdInfo& info) {
    std::uint16_t value = 0;
    const Result r = ctrl_->getRawSatTh(value);
    if (r != RES_SUCCESS) {
        return r;
    }
    if (const MotionInfo* m = currentMotion()) {
        // Copies the mode's whole entry, including its listed value, so the module's present value
        // has to be written after it.
        info = m->raw_sat_th;
    }
    info.value = value;
    return RES_SUCCESS;
}

Result VskEsUsb::setRawSatTh(unsigned short value) {
    const MotionInfo* m = currentMotion();
    if (m == nullptr) {
        VSK_ERR("No current mode\n");
        return RES_INVALID_STATE;
    }
    // The limits are those of the current mode, and a value equal to either is accepted.
    if (value > m->raw_sat_th.max) {
        VSK_ERR("RAW Saturation Threshold is over [max:%u/set:%u]\n", static_cast<unsigned>(m->raw_sat_th.max),
                static_cast<unsigned>(value));
        return RES_OUT_OF_RANGE;
    }
    if (value < m->raw_sat_th.min) {
        VSK_ERR("RAW Saturation Threshold is under [min:%u/set:%u]\n", static_cast<unsigned>(m->raw_sat_th.min),
                static_cast<unsigned>(value));
        return RES_OUT_OF_RANGE;
    }
    return ctrl_->setRawSatTh(value);
}

Result VskEsUsb::getIrDarkTh(SignalThresholdInfo& info) {
    std::uint16_t value = 0;
    const Result r = ctrl_->getIrDarkTh(value);
    if (r != RES_SUCCESS) {
        return r;
    }
    if (const MotionInfo* m = currentMotion()) {
        // As with the saturation threshold, the copy must come before the present value is filled
        // in.
        info = m->ir_dark_th;
    }
    info.value = value;
    return RES_SUCCESS;
}

Result VskEsUsb::setIrDarkTh(unsigned short value) {
    const MotionInfo* m = currentMotion();
    if (m == nullptr) {
        VSK_ERR("No current mode\n");
        return RES_INVALID_STATE;
    }
    if (value > m->ir_dark_th.max) {
        VSK_ERR("IR Dark Threshold is over [max:%u/set:%u]\n", static_cast<unsigned>(m->ir_dark_th.max),
                static_cast<unsigned>(value));
        return RES_OUT_OF_RANGE;
    }
    if (value < m->ir_dark_th.min) {
        VSK_ERR("IR Dark Threshold is under [min:%u/set:%u]\n", static_cast<unsigned>(m->ir_dark_th.min),
                static_cast<unsigned>(value));
        return RES_OUT_OF_RANGE;
    }
    return ctrl_->setIrDarkTh(value);
}

Result VskEsUsb::getIntSuppInfo(IntSuppInfo& info) {
    // Works on a copy that starts with the mode's limits, to which the transport adds what it
    // reads. The caller's structure changes only when the command succeeds.
    IntSuppInfo read = info;
    if (const MotionInfo* m = currentMotion()) {
        read = m->int_supp;
    }
    const Result r = ctrl_->getIntSuppInfo(read);
    if (r == RES_SUCCESS) {
        info = read;
    }
    return r;
}

Result VskEsUsb::setIntSuppInfo(const IntSuppInfo& info) {
    const MotionInfo* m = currentMotion();
    if (m == nullptr) {
        VSK_ERR("No current mode\n");
        return RES_INVALID_STATE;
    }
    if (info.mode > 2) {
        VSK_ERR("Interference Suppression Info mode is out of range [max:%u/set:%u]\n", 2u,
                static_cast<unsigned>(info.mode));
        return RES_OUT_OF_RANGE;
    }
    // The two arrays run in the same order, manual first, so index i also serves as the number of
    // the auto parameter in the message. The four values are checked whichever mode is chosen.
    const IntSuppParam* limits[4] = {&m->int_supp.manual, &m->int_supp.auto1, &m->int_supp.auto2, &m->int_supp.auto3};
    const IntSuppParam* values[4] = {&info.manual, &info.auto1, &info.auto2, &info.auto3};
    for (int i = 0; i < 4; ++i) {
        const unsigned v = values[i]->value;
        if (v < limits[i]->min || v > limits[i]->max) {
            if (i == 0) {
                VSK_ERR("Interference Suppression Info manual parameter is out of range [min:%u/max:%u/set:%u]\n",
                        static_cast<unsigned>(limits[i]->min), static_cast<unsigned>(limits[i]->max), v);
            } else {
                VSK_ERR("Interference Suppression Info auto parameter %d is out of range [min:%u/max:%u/set:%u]\n", i,
                        static_cast<unsigned>(limits[i]->min), static_cast<unsigned>(limits[i]->max), v);
            }
            return RES_OUT_OF_RANGE;
        }
    }
    return ctrl_->setIntSuppInfo(info);
}

Result VskEsUsb::getExtTrgType(ExtTriggerType& type) {
    return ctrl_->getExtTrgType(type);
}

Result VskEsUsb::setExtTrgType(ExtTriggerType type) {
    // As unsigned, a negative value turns into a large one and fails the same range check.
    const auto t = static_cast<unsigned>(type);
    if (t < 1 || t > 3) {
        VSK_ERR("Invalid External Trigger Mode(%u)\n", t);
        return RES_OUT_OF_RANGE;
    }
    // Type 2 cannot be left through this method, and even asking for 2 again is refused. The copy
    // is read afresh from the module at the next open.
    if (extTrgType_ == 2) {
        VSK_ERR("Invalid External Trigger Mode Transition(cur:%u/set:%u)\n", static_cast<unsigned>(extTrgType_), t);
        return RES_INVALID_STATE;
    }
    const Result r = ctrl_->setExtTrgType(type);
    if (r == RES_SUCCESS) {
        extTrgType_ = static_cast<std::uint8_t>(t);
    }
    return r;
}

Result VskEsUsb::getExtTrgOffset(unsigned char& offset) {
    return ctrl_->getExtTrgOffset(offset);
}

Result VskEsUsb::setExtTrgOffset(unsigned char offset) {
    return ctrl_->setExtTrgOffset(offset);
}

// ---- streaming ----

Result VskEsUsb::startCapture() {
    // With AE on, the module's present light times are handed to AE before the stream starts. A
    // failure in either command leaves the stream unstarted.
    if (aeEnabled_) {
        std::uint32_t lightTimes = 0;
        Result r = ctrl_->getLightTimes(lightTimes);
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to get current light times : %d\n", static_cast<int>(r));
            return r;
        }
        r = ctrl_->setAELightTimes(lightTimes);
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed to set light times for AE : %d\n", static_cast<int>(r));
            return r;
        }
    }
    aeFrameCounter_ = 0;
    Result r = cap_->startCapture();
    if (r != RES_SUCCESS) {
        return r;
    }
    // Waits for the module to report streaming. A failed query ends the capture again, but a
    // module that has not reported it by the last poll still counts as started.
    for (unsigned i = 0; i < kStartPolls; ++i) {
        CtrlBase::pause(kStartPollMs);
        usb::ModState state = usb::MOD_STANDBY;
        r = ctrl_->getModState(state);
        if (r != RES_SUCCESS) {
            cap_->stopCapture();
            return RES_FAILED;
        }
        if (state == usb::MOD_STREAMING) {
            break;
        }
    }
    return RES_SUCCESS;
}

Result VskEsUsb::stopCapture() {
    const Result r = cap_->stopCapture();
    // If stopping fails, the frame count is kept and goes on with the next captured frame.
    if (r == RES_SUCCESS) {
        aeFrameCounter_ = 0;
    }
    return r;
}

Result VskEsUsb::cancel() {
    return cap_->cancel();
}

bool VskEsUsb::writesEverySample(const Frame& frame) {
    return cap_->writesEverySample(frame);
}

Result VskEsUsb::capture(Frame& frame, std::recursive_mutex& lock, bool wait) {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        // Images not delivered have 0 pixels, so their empty buffers pass. The check needs
        // imgFormats_ to match the current kind, and stops an undersized buffer before it is
        // filled.
        if (frame.images[k].data.size() < imgFormats_[k].pixels) {
            VSK_ERR("Image[%zu] buffer is empty\n", k);
            return RES_NO_DATA;
        }
    }
    const Result r = cap_->capture(frame, lock, wait);
    if (r == RES_SUCCESS && aeEnabled_) {
        // With an interval of 3 the first two frames just count, and the third resets the count
        // and queues an AE step. Intervals 0 and 1 queue one for every frame.
        const std::uint8_t count = static_cast<std::uint8_t>(aeFrameCounter_ + 1);
        if (count >= aeIntervalValue_) {
            aeFrameCounter_ = 0;
            // Queued rather than done here, so the capture call does not wait for the command to
            // the module.
            sendBackMsg(BACK_EXEC_AE);
        } else {
            aeFrameCounter_ = count;
        }
    }
    return r;
}

// ---- the worker ----

void VskEsUsb::sendBackMsg(BackMsg msg) {
    {
        std::lock_guard<std::mutex> lock(backMutex_);
        backQueue_.push_back(msg);
    }
    // Notified after the mutex is released, so that the woken worker does not run straight into
    // it.
    backCv_.notify_one();
}

VskEsUsb::BackMsg VskEsUsb::recvBackMsg() {
    std::unique_lock<std::mutex> lock(backMutex_);
    // The condition is checked before waiting too, so a message queued earlier is not missed, and
    // a spurious wake-up goes back to waiting.
    backCv_.wait(lock, [this] { return !backQueue_.empty() || closing_; });
    // Closing comes before the queue, so steps still waiting are dropped instead of delaying the
    // join.
    if (closing_) {
        return BACK_EXIT;
    }
    const std::uint8_t msg = backQueue_.front();
    backQueue_.pop_front();
    return static_cast<BackMsg>(msg);
}

// Handles messages one at a time in the order queued, until recvBackMsg reports closing.
void VskEsUsb::backCmdThread() {
    for (;;) {
        const BackMsg msg = recvBackMsg();
        switch (msg) {
        case BACK_EXEC_AE:
            execAE();
            break;
        case BACK_EXIT:
            return;
        default:
            VSK_ERR("Unknown command : %u\n", static_cast<unsigned>(msg));
            break;
        }
    }
}

void VskEsUsb::execAE() {
    // The thread closing the device holds the API lock while it stops this worker, so the lock is
    // only tried, and the step abandoned once closing begins.
    constexpr auto kRetry = std::chrono::milliseconds(1);
    // Starts without a mutex, for the case where no API lock was given. Once taken, the lock is
    // released on every way out of the function.
    std::unique_lock<std::recursive_mutex> lock;
    if (apiLock_ != nullptr) {
        lock = std::unique_lock<std::recursive_mutex>(*apiLock_, std::defer_lock);
        while (!lock.try_lock()) {
            std::unique_lock<std::mutex> queue(backMutex_);
            // Waits 1 ms between tries, and closing wakes it sooner. The wait gives up backMutex_,
            // so stopWorker can set the flag meanwhile.
            if (backCv_.wait_for(queue, kRetry, [this] { return closing_.load(); })) {
                return;
            }
        }
    }
    // Closing may have begun just as the lock was obtained, so it is checked once more before the
    // command is sent.
    if (closing_) {
        return;
    }
    std::uint32_t lightTimes = 0;
    // If the read fails, the capture side keeps its light times and the next interval tries again.
    if (ctrl_->getAELightTimes(lightTimes) == RES_SUCCESS) {
        cap_->setLightTimes(lightTimes);
    }
}

void VskEsUsb::stopWorker() {
    // With no worker there is nothing to do, so closeDevice and the destructor can both call this.
    if (!worker_) {
        return;
    }
    {
        // Under the queue's mutex, so that a worker about to wait on backCv_ cannot miss it.
        std::lock_guard<std::mutex> lock(backMutex_);
        closing_ = true;
    }
    backCv_.notify_all();
    // Waits for a step already under way to end. It must not be called from the worker itself,
    // which would be waiting for its own end.
    worker_->join();
    worker_.reset();
    // Steps the worker left behind belong to this session, not to the next open.
    std::lock_guard<std::mutex> lock(backMutex_);
    backQueue_.clear();
    // Cleared only after the join; left set, it would make the worker of the next open exit at
    // once.
    closing_ = false;
}

// If the capture side fails to close, the worker and the transport are left running, so the caller
// can try to close again.
Result VskEsUsb::closeDevice() {
    const Result r = cap_->closeDevice();
    if (r != RES_SUCCESS) {
        return r;
    }
    // The worker goes before the command channel, so that a late AE step never sends on it.
    stopWorker();
    return ctrl_->closeDevice();
}

} // namespace vsk
