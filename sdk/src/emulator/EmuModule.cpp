/*
 * Plays the camera module's side of the control protocol: a request written to an odd selector is
 * carried out at once and its answer is kept for the host to read. write applies injected faults,
 * checks the request's length and the standby time, lets execute do the work and stores the
 * outcome in reply_, which read then serves after any busy answers. There is one reply slot, so a
 * new answer replaces an unread one. The public methods lock the mutex that guards state, faults
 * and reply; helpers such as slot, enterMode, faultFor and execute expect it to be held already.
 */
#include "emulator/EmuModule.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulator/SyntheticScene.h"
#include "usb/UsbBackend.h"

namespace vsk::emu {

using namespace vsk::usb;

namespace {

constexpr int kErrorPipe = -9;     // the unit stalls a transfer it does not expect
constexpr int kErrorNoDevice = -4; // the camera is gone

// Multi-byte values travel low byte first whatever the host's own order: 0x1234 is stored as 34
// 12.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
    // The upper half is widened before the shift, since shifting a promoted int could run into its
    // sign bit.
    return get16(p) | (static_cast<std::uint32_t>(get16(p + 2)) << 16);
}

// The packet length of a selector's control.
std::uint8_t lengthOf(std::uint8_t selector) {
    // Odd selectors take requests and even ones give replies, in pairs of equal length. 0 marks a
    // selector that does not exist, which write answers with a stall.
    switch (selector) {
    case 1:
    case 2:
        return XU_SHORT;
    case 3:
    case 4:
        return XU_LONG;
    case 5:
    case 6:
        return XU_MIDDLE;
    default:
        return 0;
    }
}

// The even selector whose length in lengthOf matches; a length that is neither long nor middle
// falls to the short one, 2.
std::uint8_t readSelectorOf(std::uint8_t length) {
    return length == XU_LONG ? 4 : length == XU_MIDDLE ? 6 : 2;
}

// Reply length of each getter; setters answer with an 8-byte status on selector 1.
std::uint8_t replyLength(std::uint8_t cmd) {
    switch (cmd) {
    case XU_GET_DEV_INFO:
    case XU_GET_DIST_PRM1:
    case XU_GET_DIST_PRM2:
    case XU_GET_MODE_ENABLES:
    case XU_GET_MODE_INFO:
    case XU_GET_IMG_FMT:
    case XU_GET_MODE_DESCRIPTION:
        return XU_LONG;
    case XU_GET_SENS_INFO:
    case XU_GET_INT_SUPP_MODE_INFO:
        return XU_MIDDLE;
    default:
        return XU_SHORT;
    }
}

// Decides where the answer is read: a setter's status comes back on selector 1, a getter's data on
// an even selector. A new setter has to be listed here as well as handled in execute.
bool isSetter(std::uint8_t cmd) {
    switch (cmd) {
    case XU_SET_AE_STATE:
    case XU_SET_AE_INTERVAL:
    case XU_SET_LIGHT_TIMES:
    case XU_SET_EXT_TRG_TYPE:
    case XU_SET_EXT_TRG_OFFSET:
    case XU_SET_TMP_CRCT_LT:
    case XU_SET_MODE:
    case XU_SET_IMG_OUT_KIND:
    case XU_SET_RAW_SAT_TH:
    case XU_SET_IR_DARK_TH:
    case XU_SET_INT_SUPP_INFO:
    case XU_SET_OPERATION_MODE:
    case XU_SET_CALB_OP_INFO:
        return true;
    default:
        return false;
    }
}

// Lists the getters and leaves the setters to isSetter. A command missing from both is refused
// before it reaches execute, even if execute has a case for it.
bool isKnown(std::uint8_t cmd) {
    switch (cmd) {
    case XU_GET_MOD_STATE:
    case XU_GET_HW_KIND:
    case XU_GET_DEV_INFO:
    case XU_GET_LD_INFO:
    case XU_GET_SENS_INFO:
    case XU_GET_FOV_INFO:
    case XU_GET_FOCAL_LENGTH:
    case XU_GET_DIST_PRM1:
    case XU_GET_DIST_PRM2:
    case XU_GET_DEPTH_INVALID:
    case XU_GET_MODE_ENABLES:
    case XU_GET_AE_STATE:
    case XU_GET_AE_INTERVAL_INFO:
    case XU_GET_AE_INTERVAL:
    case XU_GET_AE_LIGHT_TIMES:
    case XU_GET_EXT_TRG_TYPE:
    case XU_GET_EXT_TRG_OFFSET:
    case XU_GET_MODE_INFO:
    case XU_GET_IR_LOW_LV:
    case XU_GET_TOF_DRIVE:
    case XU_GET_IMG_THIN_CROP:
    case XU_GET_MODE:
    case XU_GET_LIGHT_TIMES:
    case XU_GET_PSBL_IMG_KIND:
    case XU_GET_IMG_OUT_KIND:
    case XU_GET_IMG_FMT:
    case XU_GET_MODE_DESCRIPTION:
    case XU_GET_RAW_SAT_TH:
    case XU_GET_IR_DARK_TH:
    case XU_GET_INT_SUPP_MODE_INFO:
    case XU_GET_INT_SUPP_INFO:
    case XU_GET_OPERATION_MODE:
        return true;
    default:
        return isSetter(cmd);
    }
}

// Both ends are included. Callers pass 8-, 16- and 32-bit values, which all widen to 32 bits
// without loss.
bool within(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v >= lo && v <= hi;
}

} // namespace

// Takes identity, lens and field of view from a synthetic scene with default settings, so that
// what the module reports agrees with that scene.
ModuleConfig defaultModuleConfig() {
    SceneConfig scene;
    SyntheticScene view(scene);
    ModuleConfig c;
    c.info = view.deviceInfo();
    c.info.firm_ver = {3, 1, 5};
    c.lens = view.lensInfo();
    c.lens.lens_calib = 0; // the module does not report it
    c.fov = view.fov();

    EmuMode vga;
    vga.description = "VGA Depth/IR/Raw 30fps";
    vga.range = {100, 7000};
    // Bit k allows output kind k: 0x1F allows kinds 0 to 4. The default kind's bit has to be set
    // too, as enterMode falls back to that kind without checking it.
    vga.outKinds = 0x1F;
    vga.defaultOutKind = 2;

    // The other modes start as copies of the first, so a change to that one reaches every field
    // they do not set themselves.
    EmuMode thinned = vga;
    thinned.description = "QVGA thinned Depth/IR 60fps";
    // Frame rates are in hundredths of a frame per second: 6000 is 60 fps.
    thinned.fps = 6000;
    thinned.thinW = 2;
    thinned.thinH = 2;
    thinned.width = 320;
    thinned.height = 240;
    thinned.outKinds = 0x07;
    thinned.lightTimes = {100, 500, 300};

    EmuMode cropped = vga;
    cropped.description = "Center crop 320x240 Depth/IR/Raw";
    // Centers the window in a 640 x 480 image: (640 - 320) / 2 = 160 and (480 - 240) / 2 = 120.
    cropped.cropX = 160;
    cropped.cropY = 120;
    cropped.width = 320;
    cropped.height = 240;
    cropped.frameStep = 2;
    cropped.outKinds = 0x0F;

    EmuMode fourRaw = vga;
    fourRaw.description = "VGA 4 raw groups 15fps";
    fourRaw.fps = 1500;
    fourRaw.rawGroups = 4;
    fourRaw.outKinds = 0x3C; // depth+IR, depth+IR+raw, raw, and the module-only kind 5
    fourRaw.defaultOutKind = 3;

    EmuMode fixedLight = vga;
    fixedLight.description = "VGA long range fixed exposure 10fps";
    fixedLight.fps = 1000;
    fixedLight.range = {500, 12000};
    fixedLight.depthScale = 32;
    // With minimum and maximum equal, the exposure counts as fixed: enterMode turns auto exposure
    // off, and requests to set it or the light times are refused.
    fixedLight.lightTimes = {800, 800, 800};
    fixedLight.outKinds = 0x07;

    EmuMode disabled;
    disabled.enabled = false;
    disabled.description = "reserved";

    // A mode's number is its position here, so the disabled entries hold places 3, 6 and 7;
    // removing the first would renumber the modes after it.
    c.modes = {vga, thinned, cropped, disabled, fourRaw, fixedLight, disabled, disabled};
    return c;
}

EmuModule::EmuModule(ModuleConfig config) : config_(std::move(config)) {
    powerUp();
}

// Returns the settings to their power-on values, drops any pending reply and restarts the standby
// time. Injected faults and request counts survive, so a test can set them up before plugging in
// again.
void EmuModule::powerUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    poweredUp_ = std::chrono::steady_clock::now();
    s_ = ModuleState{};
    s_.procMode = config_.processingMode;
    s_.aeInterval = config_.aeInterval.value;
    reply_ = Reply{};
    // An initial mode that is out of range or disabled gives way to mode 0. That one may be
    // unusable as well, hence the null check below.
    enterMode(slot(config_.initialMode) != nullptr ? config_.initialMode : 0);
    const EmuMode* m = slot(s_.mode);
    if (m != nullptr) {
        // enterMode keeps the current output kind when the mode allows it, which at this point is
        // just the fresh state's value; power-up wants the mode's own default.
        s_.outKind = m->defaultOutKind;
    }
}

// Loads the mode's defaults over the current settings, so light times, thresholds and interference
// settings do not carry over from the previous mode. For an unusable mode it stores the number and
// nothing else.
void EmuModule::enterMode(std::uint8_t mode) {
    s_.mode = mode;
    const EmuMode* m = slot(mode);
    if (m == nullptr) {
        return;
    }
    // The output kind survives a mode change if the new mode allows it. Going from kind 3 to a
    // mode with mask 0x07, the test is 0x07 & 0x08 = 0, so the default is taken.
    if ((m->outKinds & (1u << s_.outKind)) == 0) {
        s_.outKind = m->defaultOutKind;
    }
    s_.lightTimes = m->lightTimes.value;
    s_.aeLightTimes = m->lightTimes.value;
    s_.rawSatTh = m->rawSat.value;
    s_.irDarkTh = m->irDark.value;
    s_.intSupp = m->intSupp;
    // There is nothing to regulate at a fixed exposure. Moving on to a mode with a range does not
    // turn auto exposure back on; the host has to ask for it.
    if (m->lightTimes.min == m->lightTimes.max) {
        s_.aeOn = false;
    }
}

// Null for a number past the table and for a disabled mode, so one check covers both. The pointer
// refers into config_ and is used under the lock.
const EmuMode* EmuModule::slot(std::uint8_t mode) const {
    if (mode >= config_.modes.size() || !config_.modes[mode].enabled) {
        return nullptr;
    }
    return &config_.modes[mode];
}

// A standby time of zero means ready at once, as the elapsed time is never below it.
bool EmuModule::inStandby() const {
    return std::chrono::steady_clock::now() - poweredUp_ < config_.standby;
}

void EmuModule::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    plugged_ = false;
    s_.streaming = false;
}

// The lock is released before powerUp, which takes the same non-recursive mutex and would
// otherwise deadlock.
void EmuModule::plugIn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_ = true;
    }
    powerUp();
}

bool EmuModule::plugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

// The flag is what makes execute refuse changes of mode, output kind and processing mode.
void EmuModule::setStreaming(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.streaming = on;
}

ModuleState EmuModule::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ModuleState s = s_;
    // Worked out at the time of the call, because standby ends by the clock and not by an event.
    // Standby outranks streaming, as in the XU_GET_MOD_STATE reply.
    s.state = inStandby() ? MOD_STANDBY : s_.streaming ? MOD_STREAMING : MOD_READY;
    return s;
}

EmuMode EmuModule::currentMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EmuMode* m = slot(s_.mode);
    // A copy, so the caller holds no pointer into the table after the lock is gone; an unusable
    // mode gives a default-constructed one.
    return m != nullptr ? *m : EmuMode{};
}

void EmuModule::stepAutoExposure() {
    std::lock_guard<std::mutex> lock(mutex_);
    const EmuMode* m = slot(s_.mode);
    if (!s_.aeOn || m == nullptr || m->lightTimes.max <= m->lightTimes.min) {
        return;
    }
    // A slow triangle over the mode's range, as a scene with changing brightness would cause.
    const std::uint32_t span = m->lightTimes.max - m->lightTimes.min;
    // One round takes 40 calls. With a range of 100 to 500, phase 0 gives 100, phase 10 gives 300,
    // phase 20 the peak of 500, and phase 30 is back at 300.
    const std::uint32_t phase = aeStep_++ % 40;
    const std::uint32_t pos = phase < 20 ? phase : 40 - phase;
    s_.aeLightTimes = m->lightTimes.min + span * pos / 20;
    // The light times in force follow, so both light time getters report the same value.
    s_.lightTimes = s_.aeLightTimes;
}

void EmuModule::injectFault(usb::XuCmd cmd, const CommandFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[cmd] = fault;
}

// Applies to commands without a fault of their own; faultFor looks for those first.
void EmuModule::injectFaultAll(const CommandFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faultAll_ = true;
    allFault_ = fault;
}

// A reply already prepared keeps its busy count and read error, which write copied into it.
void EmuModule::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    faultAll_ = false;
}

int EmuModule::requests(usb::XuCmd cmd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = requests_.find(cmd);
    return it == requests_.end() ? 0 : it->second;
}

// Returns the stored fault itself, not a copy, so that write can count down its uses. Erasing the
// entry ends the pointer's life.
CommandFault* EmuModule::faultFor(std::uint8_t cmd) {
    const auto it = faults_.find(cmd);
    if (it != faults_.end()) {
        return &it->second;
    }
    return faultAll_ ? &allFault_ : nullptr;
}

// Returns the number of bytes taken, or a negative error when the transfer itself fails. A command
// the module refuses still counts as a successful transfer; the refusal is in the reply's flag
// byte.
int EmuModule::write(std::uint8_t selector, const std::uint8_t* data, std::uint16_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return kErrorNoDevice;
    }
    if (selector % 2 == 0 || lengthOf(selector) == 0 || length != lengthOf(selector)) {
        return kErrorPipe;
    }
    const std::uint8_t cmd = data[0];
    // Counted before any fault applies, so requests that are made to fail show up in requests()
    // too.
    ++requests_[cmd];
    if (!config_.faultFile.empty()) {
        // Looked at on each request, so another process can change the faults while the emulator
        // runs.
        readFaultFile();
    }
    // Copied before the countdown, which may erase the stored one. A count of 2 affects two
    // requests and is then removed; zero or a negative count lasts until cleared.
    CommandFault fault;
    if (CommandFault* f = faultFor(cmd)) {
        fault = *f;
        if (f->times > 0 && --f->times == 0) {
            if (f == &allFault_) {
                faultAll_ = false;
            } else {
                faults_.erase(cmd);
            }
        }
    }
    // The request is lost before the module sees it: nothing is executed, and the previous reply
    // stays readable.
    if (fault.writeError != 0) {
        return fault.writeError;
    }
    if (fault.disconnect) {
        plugged_ = false;
        s_.streaming = false;
        return kErrorNoDevice;
    }

    Reply r;
    const bool setter = isSetter(cmd);
    std::uint8_t flag = XU_FLG_OK;
    r.length = isKnown(cmd) && !setter ? replyLength(cmd) : XU_SHORT;
    // The order decides which flag wins. An injected flag comes first and keeps the command from
    // running, so a forced refusal leaves the settings untouched.
    if (fault.flag != XU_FLG_OK) {
        flag = fault.flag;
    } else if (!isKnown(cmd)) {
        // Requests use the short packet even when their reply is long; XU_SET_CALB_OP_INFO is the
        // one that needs the middle size.
        flag = XU_FLG_INVALID_XU_COMM;
    } else if (length != (cmd == XU_SET_CALB_OP_INFO ? XU_MIDDLE : XU_SHORT)) {
        // The state query is answered during standby too, so a host can poll it to learn when the
        // module is ready.
        flag = XU_FLG_INVALID_XU_SPEC;
    } else if (cmd != XU_GET_MOD_STATE && inStandby()) {
        flag = XU_FLG_INVALID_STATE;
    } else {
        flag = execute(data, r.bytes.data());
    }
    // A refusal carries no data. The first two bytes are left out because the echo and the flag
    // are written just below.
    if (flag != XU_FLG_OK) {
        std::fill(r.bytes.begin() + 2, r.bytes.end(), std::uint8_t{0});
    }
    // Inverting all bits guarantees a mismatch: command 0x12 is echoed as 0xED. The command itself
    // has still been carried out.
    r.bytes[0] = fault.wrongEcho ? static_cast<std::uint8_t>(cmd ^ 0xFF) : cmd;
    r.bytes[1] = flag;
    r.selector = setter ? 1 : readSelectorOf(r.length);
    r.busy = fault.busyReplies;
    // Imitates slow switching: the new setting is already in force, but the host must poll through
    // this many busy answers to see the result. They come on top of injected ones.
    if ((cmd == XU_SET_MODE || cmd == XU_SET_OPERATION_MODE) && fault.flag == XU_FLG_OK) {
        r.busy += config_.slowBusyReads;
    }
    r.readError = fault.readError;
    r.valid = true;
    reply_ = r;
    // Written after the command has run, so the file shows its effect. A change made through
    // setStreaming appears with the next answered request.
    if (!config_.stateFile.empty()) {
        writeStateFile();
    }
    return length;
}

void EmuModule::readFaultFile() {
    std::string text;
    if (std::ifstream in(config_.faultFile); in) {
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // Unchanged text leaves everything alone, including faults injected by calls. Changed text
    // replaces them all, and a missing file reads as empty text.
    if (text == faultText_) {
        return;
    }
    faultText_ = text;
    faults_.clear();
    faultAll_ = false;
    std::istringstream in(text);
    std::string key;
    int value = 0;
    CommandFault fault;
    // Negative, so the countdown in write skips it and the fault stays until the file's text
    // changes.
    fault.times = -1;
    // Reads pairs of a word and a number, such as "busy 3", and stops at the first pair that does
    // not fit. Unknown words are skipped with their number.
    while (in >> key >> value) {
        if (key == "flag") {
            fault.flag = static_cast<std::uint8_t>(value);
        } else if (key == "busy") {
            fault.busyReplies = value;
        }
    }
    if (fault.flag != XU_FLG_OK || fault.busyReplies != 0) {
        allFault_ = fault;
        faultAll_ = true;
    }
}

void EmuModule::writeStateFile() const {
    std::ostringstream out;
    // The braces turn byte-sized fields into int; a stream would print them as characters.
    out << "mode " << int{s_.mode} << "\nlight " << s_.lightTimes << "\nae " << int{s_.aeOn} << "\ninterval "
        << int{s_.aeInterval} << "\ndark " << s_.irDarkTh << "\nsaturation " << s_.rawSatTh << "\ntrigger "
        << int{s_.trgType} << "\noffset " << int{s_.trgOffset} << "\nintsupp " << int{s_.intSupp.mode} << ' '
        << int{s_.intSupp.manual.value} << "\nstreaming " << int{s_.streaming} << '\n';
    // Written aside and renamed, so that a reader never sees half a file.
    const std::filesystem::path part = config_.stateFile.string() + ".part";
    {
        std::ofstream f(part, std::ios::trunc);
        f << out.str();
        if (!f) {
            return;
        }
    }
    // The error code overload does not throw, so a failed rename goes unreported and the request
    // carries on.
    std::error_code ec;
    std::filesystem::rename(part, config_.stateFile, ec);
}

// Reading does not use up the reply: once busy answers and a read error are spent, the same bytes
// can be read again until another request replaces them.
int EmuModule::read(std::uint8_t selector, std::uint8_t* data, std::uint16_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return kErrorNoDevice;
    }
    // Without a request to answer, any selector gives zeros and an invalid-command flag. The
    // length check protects the write to the second byte.
    if (!reply_.valid) {
        if (length < 2) {
            return kErrorPipe;
        }
        std::memset(data, 0, length);
        data[1] = XU_FLG_INVALID_XU_COMM;
        return length;
    }
    if (reply_.readError != 0) {
        const int e = reply_.readError;
        // Reported once; the next read goes on to the reply, so a host that retries succeeds.
        reply_.readError = 0;
        return e;
    }
    // The host must read on the selector that belongs to the command and ask for the exact length.
    // A stall leaves the reply in place for a correct read.
    if (selector != reply_.selector || length != reply_.length) {
        return kErrorPipe;
    }
    // With a count of 2, two reads get the echo and the busy flag without data, and the third gets
    // the real reply.
    if (reply_.busy > 0) {
        --reply_.busy;
        std::memset(data, 0, length);
        data[0] = reply_.bytes[0];
        data[1] = XU_FLG_BUSY;
        return length;
    }
    std::memcpy(data, reply_.bytes.data(), length);
    return length;
}

// Carries out one checked request and returns its flag. The command is in byte 0 of the request
// and its argument starts at byte 2; reply data starts at byte 2 as well. Setters check everything
// before they store, so a refused one changes nothing.
std::uint8_t EmuModule::execute(const std::uint8_t* req, std::uint8_t* out) {
    const std::uint8_t cmd = req[0];
    const std::uint8_t arg = req[2];
    const EmuMode* cur = slot(s_.mode);
    // Reads the argument as a mode number, which has meaning just for the commands that take one;
    // the others ignore it.
    const EmuMode* asked = slot(arg);
    std::uint8_t* d = out + 2;
    const auto perMode = [&]() { return asked != nullptr; };
    switch (cmd) {
    case XU_GET_MOD_STATE:
        d[0] = inStandby() ? MOD_STANDBY : s_.streaming ? MOD_STREAMING : MOD_READY;
        return XU_FLG_OK;
    case XU_GET_HW_KIND:
        // The upper half goes first, unlike in put32: 0x12345678 is sent as 34 12 78 56.
        put16(d, static_cast<std::uint16_t>(config_.hwKind >> 16));
        put16(d + 2, static_cast<std::uint16_t>(config_.hwKind));
        return XU_FLG_OK;
    case XU_GET_DEV_INFO: {
        const DeviceInfo& i = config_.info;
        put32(d, i.serial_no);
        d[4] = i.map_ver.major;
        d[5] = i.map_ver.minor;
        put16(d + 6, i.map_ver.revision);
        put32(d + 8, i.adjust_no);
        d[12] = i.firm_ver.major;
        d[13] = i.firm_ver.minor;
        put16(d + 14, i.firm_ver.revision);
        put16(d + 16, i.correct_calib);
        return XU_FLG_OK;
    }
    case XU_GET_LD_INFO:
        put16(d, config_.info.ld_wave);
        put16(d + 2, config_.info.ld_enable);
        return XU_FLG_OK;
    case XU_GET_SENS_INFO:
        put16(d, config_.lens.sens_w);
        put16(d + 2, config_.lens.sens_h);
        put16(d + 4, config_.sensPoint.x);
        put16(d + 6, config_.sensPoint.y);
        put16(d + 8, config_.sensValue);
        return XU_FLG_OK;
    case XU_GET_FOV_INFO:
        put16(d, config_.fov.horz);
        put16(d + 2, config_.fov.vert);
        return XU_FLG_OK;
    case XU_GET_FOCAL_LENGTH:
        put32(d, config_.lens.focal_len);
        return XU_FLG_OK;
    case XU_GET_DIST_PRM1:
        // The nine 64-bit lens values are split over two replies, four here and five in the next
        // command, so a host needs both.
        for (int i = 0; i < 4; ++i) {
            put64(d + 8 * i, config_.lens.dist[static_cast<std::size_t>(i)]);
        }
        return XU_FLG_OK;
    case XU_GET_DIST_PRM2:
        for (int i = 0; i < 5; ++i) {
            put64(d + 8 * i, config_.lens.dist[static_cast<std::size_t>(4 + i)]);
        }
        return XU_FLG_OK;
    case XU_GET_DEPTH_INVALID:
        put16(d, config_.depthZeroRaw);
        put16(d + 2, config_.depthInvalidRaw);
        return XU_FLG_OK;
    case XU_GET_MODE_ENABLES: {
        // Disabled modes are counted and listed as 0, which keeps each position equal to its mode
        // number. A longer table is cut at 43 entries.
        const std::size_t n = std::min<std::size_t>(config_.modes.size(), 43);
        d[0] = static_cast<std::uint8_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            d[1 + i] = config_.modes[i].enabled ? 1 : 0;
        }
        return XU_FLG_OK;
    }
    case XU_GET_AE_STATE:
        d[0] = s_.aeOn ? 1 : 0;
        return XU_FLG_OK;
    case XU_SET_AE_STATE:
        if (arg > 1) {
            return XU_FLG_INVALID_PARAM;
        }
        // At a fixed exposure even switching auto exposure off is refused, although it is off
        // already.
        if (cur == nullptr || cur->lightTimes.min == cur->lightTimes.max) {
            return XU_FLG_INVALID_STATE;
        }
        s_.aeOn = arg == 1;
        return XU_FLG_OK;
    case XU_GET_AE_INTERVAL_INFO:
        d[0] = config_.aeInterval.min;
        // The middle value is the interval now in force, not the configured default.
        d[1] = s_.aeInterval;
        d[2] = config_.aeInterval.max;
        return XU_FLG_OK;
    case XU_GET_AE_INTERVAL:
        d[0] = s_.aeInterval;
        return XU_FLG_OK;
    case XU_SET_AE_INTERVAL:
        if (!within(arg, config_.aeInterval.min, config_.aeInterval.max)) {
            return XU_FLG_INVALID_PARAM;
        }
        s_.aeInterval = arg;
        return XU_FLG_OK;
    case XU_GET_AE_LIGHT_TIMES:
        put32(d, s_.aeLightTimes);
        return XU_FLG_OK;
    case XU_GET_EXT_TRG_TYPE:
        d[0] = s_.trgType;
        return XU_FLG_OK;
    case XU_SET_EXT_TRG_TYPE:
        if (!within(arg, 1, 3)) {
            return XU_FLG_INVALID_PARAM;
        }
        s_.trgType = arg;
        return XU_FLG_OK;
    case XU_GET_EXT_TRG_OFFSET:
        d[0] = s_.trgOffset;
        return XU_FLG_OK;
    case XU_SET_EXT_TRG_OFFSET:
        s_.trgOffset = arg;
        return XU_FLG_OK;
    case XU_SET_TMP_CRCT_LT:
        s_.tmpCrctLightTimes = get32(req + 2);
        return XU_FLG_OK;
    case XU_GET_MODE_INFO: {
        d[0] = arg;
        // An unusable mode is a normal answer here, so a host can probe any number; the other
        // per-mode getters refuse it as a bad parameter.
        if (asked == nullptr) {
            d[1] = 0; // not a valid mode
            return XU_FLG_OK;
        }
        d[1] = 1;
        put16(d + 2, asked->rangeCalib);
        put16(d + 4, asked->range.min);
        put16(d + 6, asked->range.max);
        put32(d + 8, asked->lightTimes.min);
        // The mode's default, whatever the light times are set to now. The thresholds below are
        // defaults as well.
        put32(d + 12, asked->lightTimes.value);
        put32(d + 16, asked->lightTimes.max);
        d[21] = asked->depthScale;
        put16(d + 22, asked->fps);
        put16(d + 24, asked->rawSat.min);
        put16(d + 26, asked->rawSat.value);
        put16(d + 28, asked->rawSat.max);
        put16(d + 32, asked->irDark.min);
        put16(d + 34, asked->irDark.value);
        put16(d + 36, asked->irDark.max);
        return XU_FLG_OK;
    }
    case XU_GET_IR_LOW_LV:
        if (!perMode()) {
            return XU_FLG_INVALID_PARAM;
        }
        put16(d, asked->irLowLevel);
        return XU_FLG_OK;
    case XU_GET_TOF_DRIVE:
        if (!perMode()) {
            return XU_FLG_INVALID_PARAM;
        }
        // Sent as the number of frames skipped between two used ones: a step of 2 goes out as 1.
        d[0] = static_cast<std::uint8_t>(asked->frameStep - 1);
        d[1] = asked->rawGroups == 4 ? 1 : 0;
        return XU_FLG_OK;
    case XU_GET_IMG_THIN_CROP:
        if (!perMode()) {
            return XU_FLG_INVALID_PARAM;
        }
        d[0] = asked->thinW;
        d[1] = asked->thinH;
        put16(d + 2, asked->cropX);
        put16(d + 4, asked->cropY);
        return XU_FLG_OK;
    case XU_GET_MODE:
        d[0] = s_.mode;
        return XU_FLG_OK;
    case XU_SET_MODE:
        // The mode is checked before the streaming state, so an unusable number is reported as a
        // bad parameter even while streaming.
        if (asked == nullptr) {
            return XU_FLG_INVALID_PARAM;
        }
        if (s_.streaming) {
            return XU_FLG_INVALID_STATE;
        }
        enterMode(arg);
        return XU_FLG_OK;
    case XU_GET_LIGHT_TIMES:
        put32(d, s_.lightTimes);
        return XU_FLG_OK;
    case XU_SET_LIGHT_TIMES: {
        const std::uint32_t v = get32(req + 2);
        // A fixed exposure is refused as a state error before the range check, even when the value
        // asked for equals the fixed one.
        if (cur == nullptr || cur->lightTimes.min == cur->lightTimes.max) {
            return XU_FLG_INVALID_STATE;
        }
        if (!within(v, cur->lightTimes.min, cur->lightTimes.max)) {
            return XU_FLG_INVALID_PARAM;
        }
        s_.lightTimes = v;
        s_.aeLightTimes = v; // auto exposure goes on from here
        return XU_FLG_OK;
    }
    case XU_GET_PSBL_IMG_KIND:
        if (!perMode()) {
            return XU_FLG_INVALID_PARAM;
        }
        // One byte per output kind: a mask of 0x3C goes out as 0 0 1 1 1 1.
        for (int k = 0; k < 6; ++k) {
            d[k] = (asked->outKinds >> k) & 1u;
        }
        return XU_FLG_OK;
    case XU_GET_IMG_OUT_KIND:
        d[0] = s_.outKind;
        return XU_FLG_OK;
    case XU_SET_IMG_OUT_KIND:
        // The bound comes first because the argument can be as large as 255, and shifting a 32-bit
        // value that far is undefined.
        if (arg > 5 || cur == nullptr || (cur->outKinds & (1u << arg)) == 0) {
            return XU_FLG_INVALID_PARAM;
        }
        if (s_.streaming) {
            return XU_FLG_INVALID_STATE;
        }
        s_.outKind = arg;
        return XU_FLG_OK;
    case XU_GET_IMG_FMT: {
        if (arg > 2 || cur == nullptr) {
            return XU_FLG_INVALID_PARAM;
        }
        const EmuHeader& h = config_.header;
        const std::uint16_t height = static_cast<std::uint16_t>(cur->height + h.lines);
        put16(d, cur->width);
        put16(d + 2, height);
        put16(d + 4, 0);
        put16(d + 6, h.lines);
        put16(d + 8, cur->width);
        put16(d + 10, cur->height);
        for (int i = 0; i < 5; ++i) {
            d[18 + i] = h.column[static_cast<std::size_t>(i)];
        }
        return XU_FLG_OK;
    }
    case XU_GET_MODE_DESCRIPTION: {
        if (!perMode()) {
            return XU_FLG_INVALID_PARAM;
        }
        // Leaves room for the echo, the flag and the closing zero; a longer description is cut.
        const std::size_t n = std::min<std::size_t>(asked->description.size(), XU_LONG - 3);
        std::memcpy(d, asked->description.data(), n);
        d[n] = 0;
        return XU_FLG_OK;
    }
    case XU_GET_RAW_SAT_TH:
        put16(d, s_.rawSatTh);
        return XU_FLG_OK;
    case XU_SET_RAW_SAT_TH: {
        const std::uint16_t v = get16(req + 2);
        // This threshold takes two bytes, so it is read from the request directly; arg holds just
        // the low one.
        if (cur == nullptr || !within(v, cur->rawSat.min, cur->rawSat.max)) {
            return XU_FLG_INVALID_PARAM;
        }
        s_.rawSatTh = v;
        return XU_FLG_OK;
    }
    case XU_GET_IR_DARK_TH:
        put16(d, s_.irDarkTh);
        return XU_FLG_OK;
    case XU_SET_IR_DARK_TH: {
        const std::uint16_t v = get16(req + 2);
        if (cur == nullptr || !within(v, cur->irDark.min, cur->irDark.max)) {
            return XU_FLG_INVALID_PARAM;
        }
        s_.irDarkTh = v;
        return XU_FLG_OK;
    }
    case XU_GET_INT_SUPP_MODE_INFO: {
        if (!perMode()) {
            return XU_FLG_INVALID_PARAM;
        }
        const IntSuppInfo& i = asked->intSupp;
        // Sent grouped by kind, not by parameter: four values, then four minimums, then four
        // maximums, each in this order.
        const IntSuppParam* p[4] = {&i.manual, &i.auto1, &i.auto2, &i.auto3};
        d[0] = i.mode;
        for (int k = 0; k < 4; ++k) {
            d[1 + k] = p[k]->value;
            d[5 + k] = p[k]->min;
            d[9 + k] = p[k]->max;
        }
        return XU_FLG_OK;
    }
    case XU_GET_INT_SUPP_INFO: {
        const IntSuppInfo& i = s_.intSupp;
        d[0] = i.mode;
        d[1] = i.manual.value;
        d[2] = i.auto1.value;
        d[3] = i.auto2.value;
        d[4] = i.auto3.value;
        return XU_FLG_OK;
    }
    case XU_SET_INT_SUPP_INFO: {
        if (cur == nullptr || arg > 2) {
            return XU_FLG_INVALID_PARAM;
        }
        const IntSuppInfo& lim = cur->intSupp;
        const IntSuppParam* p[4] = {&lim.manual, &lim.auto1, &lim.auto2, &lim.auto3};
        // All four are checked before the first is stored, so one bad value leaves the whole
        // setting as it was. The limits are those of the current mode.
        for (int k = 0; k < 4; ++k) {
            if (!within(req[3 + k], p[k]->min, p[k]->max)) {
                return XU_FLG_INVALID_PARAM;
            }
        }
        s_.intSupp.mode = arg;
        s_.intSupp.manual.value = req[3];
        s_.intSupp.auto1.value = req[4];
        s_.intSupp.auto2.value = req[5];
        s_.intSupp.auto3.value = req[6];
        return XU_FLG_OK;
    }
    case XU_GET_OPERATION_MODE:
        d[0] = s_.procMode;
        return XU_FLG_OK;
    case XU_SET_OPERATION_MODE:
        if (arg != 0 && arg != 1 && arg != 3) {
            return XU_FLG_INVALID_PARAM;
        }
        // From 1, a request for 3 is refused, while 0 or 1 again is accepted. During streaming
        // every change is refused, 0 included.
        if (s_.streaming || (arg != 0 && s_.procMode != 0 && s_.procMode != arg)) {
            return XU_FLG_INVALID_STATE; // a set processing mode is left through 0 only
        }
        s_.procMode = arg;
        return XU_FLG_OK;
    case XU_SET_CALB_OP_INFO:
        // The argument is checked and then dropped; no state depends on it.
        return arg > 5 ? XU_FLG_INVALID_PARAM : XU_FLG_OK;
    default:
        return XU_FLG_INVALID_XU_COMM;
    }
}

} // namespace vsk::emu
