// An emulated camera module as it appears on the extension-unit wire: request packets in, reply
// packets out, answered from a model of the module's state. It also injects faults on request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvtof/Types.h"
#include "usb/CtrlBase.h"

namespace vsk::emu {

// One mode slot of the module.
struct EmuMode {
    bool enabled = true;
    std::string description;
    std::uint16_t rangeCalib = 1;
    RangeInfo range{100, 4000}; // millimetres
    LightTimesInfo lightTimes{100, 1000, 600};
    std::uint8_t depthScale = 16; // raw depth x scale / 16 = millimetres
    std::uint16_t fps = 3000;     // hundredths of a frame per second
    SignalThresholdInfo rawSat{100, 4095, 4000};
    SignalThresholdInfo irDark{0, 1000, 20};
    std::uint16_t irLowLevel = 8;
    std::uint8_t frameStep = 1; // frame counter advance per delivered frame
    std::uint8_t rawGroups = 3; // 3 or 4 raw images per frame
    std::uint8_t thinW = 1;
    std::uint8_t thinH = 1;
    std::uint16_t cropX = 0;
    std::uint16_t cropY = 0;
    std::uint16_t width = 640; // delivered image size
    std::uint16_t height = 480;
    std::uint8_t outKinds = 0x1F; // bit k: module output kind k possible
    usb::ModOutKind defaultOutKind = 2;
    IntSuppInfo intSupp{0, {0, 15, 4}, {1, 10, 3}, {0, 7, 2}, {0, 3, 1}};
};

// Where the header values of each image sit in a received frame.
struct EmuHeader {
    std::uint16_t lines = 2;                           // header lines above the active area
    std::array<std::uint8_t, 5> column{0, 2, 6, 0, 4}; // fields 1..5
};

struct ModuleConfig {
    std::uint32_t hwKind = 0x00010002;
    DeviceInfo info;
    LensInfo lens; // sensor size, focal length and distortion in the camera's fixed-point forms
    usb::Point2d sensPoint{320, 240};
    std::uint16_t sensValue = 10;
    CamFov fov;
    std::uint16_t depthZeroRaw = 0;
    std::uint16_t depthInvalidRaw = 0xFFF0;
    std::vector<EmuMode> modes; // the slots; their count is the mode count the module reports
    std::uint8_t initialMode = 0;
    usb::ModProcMode processingMode = 0; // after power-up: 0, not set yet
    AEIntervalInfo aeInterval{1, 30, 5};
    EmuHeader header;
    // Time in standby after power-up, and reads of a busy reply the two slow commands (set mode,
    // set operation mode) take every time.
    std::chrono::milliseconds standby{0};
    int slowBusyReads = 0;
    // Control from another process (tests driving a program that runs the virtual camera):
    // after every request the module writes its settings to `stateFile` ("key value" lines), and
    // while `faultFile` exists every command meets the fault it names ("flag N", "busy N").
    std::filesystem::path stateFile;
    std::filesystem::path faultFile;
};

// The module the virtual camera emulates: VGA depth+IR+raw at 30 fps and four more modes (thinned,
// cropped, four raw groups, fixed light times) among eight slots; firmware 3.1.x.
ModuleConfig defaultModuleConfig();

// A fault to inject into the exchanges of one command.
struct CommandFault {
    int busyReplies = 0;     // reads answered busy before the answer
    std::uint8_t flag = 0;   // an error flag answered instead of carrying the command out
    bool wrongEcho = false;  // the answer carries another command code
    int writeError = 0;      // libusb error of the request transfer
    int readError = 0;       // libusb error of the first reply read
    bool disconnect = false; // the camera is unplugged when the request arrives
    int times = 1;           // exchanges affected; -1 for all
};

// The module's settings at one moment.
struct ModuleState {
    usb::ModState state = usb::MOD_READY;
    usb::ModProcMode procMode = 0;
    std::uint8_t mode = 0;
    usb::ModOutKind outKind = 0;
    std::uint32_t lightTimes = 0;
    std::uint32_t aeLightTimes = 0;
    std::uint32_t tmpCrctLightTimes = 0;
    bool aeOn = false;
    std::uint8_t aeInterval = 0;
    std::uint8_t trgType = 1;
    std::uint8_t trgOffset = 0;
    std::uint16_t rawSatTh = 0;
    std::uint16_t irDarkTh = 0;
    IntSuppInfo intSupp;
    bool streaming = false;
};

class EmuModule {
public:
    explicit EmuModule(ModuleConfig config = defaultModuleConfig());

    const ModuleConfig& config() const {
        return config_;
    }

    // ---- the wire: libusb-style results (bytes moved, or a negative error) ----
    // A request packet written to `selector`.
    int write(std::uint8_t selector, const std::uint8_t* data, std::uint16_t length);
    // A reply read from `selector`.
    int read(std::uint8_t selector, std::uint8_t* data, std::uint16_t length);

    // ---- the module's life ----
    // Back to the state after power-up: standby for the configured time, then ready, modes and
    // settings at their initial values, faults kept.
    void powerUp();
    void unplug();
    void plugIn();
    bool plugged() const;
    // The stream side starts and stops streaming; the state reads 3 while streaming.
    void setStreaming(bool on);
    ModuleState state() const;
    // The mode slot in use.
    EmuMode currentMode() const;
    // The module's auto exposure picks new light times (called per streamed frame).
    void stepAutoExposure();

    // ---- faults ----
    void injectFault(usb::XuCmd cmd, const CommandFault& fault);
    // The same fault for every command.
    void injectFaultAll(const CommandFault& fault);
    void clearFaults();
    // Requests received per command code.
    int requests(usb::XuCmd cmd) const;

private:
    struct Reply {
        std::array<std::uint8_t, usb::XU_LONG> bytes{};
        std::uint8_t length = 0;   // the length the reply is read with
        std::uint8_t selector = 0; // and its selector
        int busy = 0;              // busy answers before this one
        int readError = 0;
        bool valid = false;
    };
    CommandFault* faultFor(std::uint8_t cmd);
    // Carries out a request; fills reply bytes 2.. and returns the flag.
    std::uint8_t execute(const std::uint8_t* req, std::uint8_t* out);
    bool inStandby() const;
    const EmuMode* slot(std::uint8_t mode) const;
    void enterMode(std::uint8_t mode);
    // The outside control files (caller holds the lock).
    void readFaultFile();
    void writeStateFile() const;

    const ModuleConfig config_;
    // Guards every member below; a leaf lock. The module is called from the transport (any thread
    // sending commands) and from the capture nodes' producer threads.
    mutable std::mutex mutex_;
    ModuleState s_;
    std::chrono::steady_clock::time_point poweredUp_;
    bool plugged_ = true;
    Reply reply_;
    std::map<std::uint8_t, CommandFault> faults_;
    bool faultAll_ = false;
    CommandFault allFault_;
    std::map<std::uint8_t, int> requests_;
    std::uint32_t aeStep_ = 0;
    std::string faultText_; // the fault file's content last applied
};

} // namespace vsk::emu
