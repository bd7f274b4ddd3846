/*
 * Turns the status of a module reply into a Result and provides the pauses of the command
 * protocol. The reply check uses only its arguments and keeps no state. The pauses go through one
 * process-wide replaceable function, shared by every transport object and guarded by a mutex;
 * while it is empty, the thread really sleeps.
 */
#include "usb/CtrlBase.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/ErrLog.h"

namespace vsk {

namespace {

// Guards sleeper(); taken alone.
std::mutex& sleeperMutex() {
    static std::mutex m;
    return m;
}

CtrlBase::Sleeper& sleeper() {
    static CtrlBase::Sleeper s;
    return s;
}

// Sleeps the whole time, resuming after signal interruptions.
void sleepMs(unsigned ms) {
    // Split because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the unslept time in `left`, so the next round sleeps only
    // the remainder; any other error ends the wait early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

CtrlBase::~CtrlBase() = default;

void CtrlBase::setSleeper(Sleeper s) {
    std::lock_guard<std::mutex> lock(sleeperMutex());
    sleeper() = std::move(s);
}

void CtrlBase::waitForModuleBusy(usb::XuCmd cmd) {
    if (cmd != usb::XU_SET_MODE && cmd != usb::XU_SET_OPERATION_MODE) {
        return;
    }
    pause(usb::XU_SLOW_PAUSE_MS);
}

void CtrlBase::pause(unsigned milliseconds) {
    // The function is copied under the mutex and called after its release, so a long pause does
    // not block other threads, and a replacement may itself call setSleeper() without deadlock.
    Sleeper replaced;
    {
        std::lock_guard<std::mutex> lock(sleeperMutex());
        replaced = sleeper();
    }
    if (replaced) {
        replaced(milliseconds);
    } else {
        sleepMs(milliseconds);
    }
}

Result CtrlBase::isReqCmdSucceed(usb::XuCmd sent, usb::XuCmd received, usb::XuFlg flag) {
    // The echo is checked first: a reply to another command fails even when its flag is XU_FLG_OK.
    if (sent != received) {
        VSK_ERR("Command not match : send=0x%x recv=0x%x\n", static_cast<unsigned>(sent),
                static_cast<unsigned>(received));
        return RES_FAILED;
    }
    struct Entry {
        std::uint8_t flag;
        const char* what;
        Result result;
    };
    static constexpr Entry kFlags[] = {
        {usb::XU_FLG_SENSOR_HW, "Sensor Hardware Error", RES_FAILED},
        {usb::XU_FLG_FPGA_HW, "FPGA Hardware Error", RES_FAILED},
        {usb::XU_FLG_SENSOR_FPGA_VERSION, "Sensor/FPGA Version Error", RES_NOT_SUPPORTED},
        {usb::XU_FLG_USB_FW_VERSION, "USB Peripheral Controller Firmware Version Error", RES_NOT_SUPPORTED},
        {usb::XU_FLG_ALL_VERSION, "Sensor/FPGA and USB Peripheral Controller Firmware Version Error",
         RES_NOT_SUPPORTED},
        {usb::XU_FLG_INVALID_XU_COMM, "Invalid XU Communication", RES_FAILED},
        {usb::XU_FLG_INVALID_XU_SPEC, "Invalid XU Specification", RES_FAILED},
        {usb::XU_FLG_MAP_VERSION, "Firmware-Map Version Error", RES_NOT_SUPPORTED},
        {usb::XU_FLG_INVALID_CAMERA_PARAM, "Invalid Camera Parameter", RES_FAILED},
        {usb::XU_FLG_INVALID_STATE, "Invalid Command for Current FW state", RES_INVALID_STATE},
        {usb::XU_FLG_INVALID_PARAM, "Invalid param", RES_OUT_OF_RANGE},
        {usb::XU_FLG_BUSY, "Busy", RES_FAILED},
    };
    if (flag == usb::XU_FLG_OK) {
        return RES_SUCCESS;
    }
    // These defaults stand for a flag missing from the table: 0x8B, for example, is logged as
    // unknown and gives RES_FAILED.
    const char* what = "Unknown error";
    Result result = RES_FAILED;
    for (const Entry& e : kFlags) {
        if (e.flag == flag) {
            what = e.what;
            result = e.result;
        }
    }
    VSK_ERR("Receive invalid Flag (%s:flg=%u, id=0x%x)\n", what, static_cast<unsigned>(flag),
            static_cast<unsigned>(sent));
    return result;
}

} // namespace vsk
