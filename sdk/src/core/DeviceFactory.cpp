/*
 * Builds the device behind a Camera from its type and an untyped parameter. Parameters are checked
 * first, then either the replacement maker or the built-in constructor runs, and the outcome is
 * normalised so that a device is returned exactly when the result is RES_SUCCESS.
 */
#include "core/DeviceFactory.h"

#include "core/ErrLog.h"
#include "record/PlayBack.h"
#include "usb/VskEsUsb.h"

namespace vsk {

namespace {

// Guards deviceMaker(); taken alone.
std::mutex& makerMutex() {
    static std::mutex m;
    return m;
}

DeviceMaker& deviceMaker() {
    static DeviceMaker maker;
    return maker;
}

// Returns a copy so that the lock is released before the maker runs; a maker may therefore call
// setDeviceMaker() without deadlock.
DeviceMaker currentMaker() {
    std::lock_guard<std::mutex> lock(makerMutex());
    return deviceMaker();
}

std::unique_ptr<CameraBase> makeUsb(const OpInfo& op, std::recursive_mutex& apiLock, Result& result) {
    return std::make_unique<VskEsUsb>(op, &apiLock, result);
}

std::unique_ptr<CameraBase> makePlayBack(const PlayBack::ConfigParam& param, Result& result) {
    // The constructor below reports no Result, so a failure there can only surface as an
    // exception.
    result = RES_SUCCESS;
    return std::make_unique<PlayBack::PlayBack>(&param);
}

} // namespace

void setDeviceMaker(DeviceMaker maker) {
    std::lock_guard<std::mutex> lock(makerMutex());
    deviceMaker() = std::move(maker);
}

std::unique_ptr<CameraBase> createDevice(CameraType type, const void* param, std::recursive_mutex& apiLock,
                                         Result& result) {
    const DeviceMaker maker = currentMaker();
    std::unique_ptr<CameraBase> device;
    result = RES_SUCCESS;
    switch (type) {
    case CAMERA_USB: {
        // USB can do without a parameter: null becomes a default OpInfo, and a maker sees a
        // pointer to this local copy, valid only during the call.
        const OpInfo op = param != nullptr ? *static_cast<const OpInfo*>(param) : OpInfo{};
        device = maker ? maker(type, &op, apiLock, result) : makeUsb(op, apiLock, result);
        break;
    }
    case CAMERA_PLAYBACK:
        if (param == nullptr) {
            VSK_ERR("Invalid Argument(nullptr)\n");
            result = RES_INVALID_ARG;
            return nullptr;
        }
        device = maker ? maker(type, param, apiLock, result)
                       : makePlayBack(*static_cast<const PlayBack::ConfigParam*>(param), result);
        break;
    default:
        VSK_ERR("Invalid CameraType=%d\n", static_cast<int>(type));
        result = RES_OUT_OF_RANGE;
        return nullptr;
    }
    // A constructor may finish and still report an error; that device is destroyed here. The
    // reverse, success without a device, becomes RES_FAILED.
    if (result != RES_SUCCESS) {
        device.reset();
    } else if (!device) {
        result = RES_FAILED;
    }
    return device;
}

} // namespace vsk
