#include "qvtof/Camera.h"

#include <atomic>
#include <mutex>

#include "core/ApiGuard.h"
#include "core/CameraAccess.h"
#include "core/CameraBase.h"
#include "core/DeviceFactory.h"
#include "core/ErrLog.h"

namespace vsk {

// The session behind a Camera: the device, its state and the two locks that serialise calls.
//
// Lock order: captureLock_ first, then apiLock_; no operation takes them the other way round.
// Both are recursive because closing runs the stop path under the same locks.
class Camera::CameraPriv {
public:
    CameraPriv(CameraType type, const void* param, Result& result) {
        device_ = createDevice(type, param, apiLock_, result);
    }

    ~CameraPriv() {
        closeDevice();
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        device_.reset();
    }

    Result getDeviceList(std::vector<ConnDevice>& list) {
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        return device_->getDeviceList(list);
    }

    Result openDevice(unsigned short id) {
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_ || state_ != CAM_CLOSED) {
            return RES_INVALID_STATE;
        }
        const Result r = device_->openDevice(id);
        if (r == RES_SUCCESS) {
            state_ = CAM_OPENED;
        }
        return r;
    }

    Result startCapture() {
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        switch (state_.load()) {
        case CAM_CAPTURING:
            return RES_SUCCESS;
        case CAM_OPENED: {
            const Result r = device_->startCapture();
            if (r == RES_SUCCESS) {
                state_ = CAM_CAPTURING;
            }
            return r;
        }
        default:
            return notOpened(__func__, __LINE__);
        }
    }

    Result stopCapture() {
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        switch (state_.load()) {
        case CAM_OPENED:
            return RES_SUCCESS;
        case CAM_CAPTURING: {
            const Result r = device_->stopCapture();
            if (r == RES_SUCCESS) {
                state_ = CAM_OPENED;
            }
            return r;
        }
        default:
            return notOpened(__func__, __LINE__);
        }
    }

    Result closeDevice() {
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        if (state_ == CAM_CLOSED) {
            return RES_SUCCESS;
        }
        if (state_ == CAM_CAPTURING) {
            // A failed stop must not keep the device open: closing tears the stream down anyway.
            (void)stopCapture();
        }
        const Result r = device_->closeDevice();
        if (r == RES_SUCCESS) {
            state_ = CAM_CLOSED;
        }
        return r;
    }

    Result getProperty(unsigned short id, void* data) {
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        const CamState state = state_;
        if (state == CAM_CLOSED) {
            return notOpened(__func__, __LINE__);
        }
        return device_->getProperty(id, state, data);
    }

    Result setProperty(unsigned short id, const void* data) {
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        const CamState state = state_;
        if (state == CAM_CLOSED) {
            return notOpened(__func__, __LINE__);
        }
        return device_->setProperty(id, state, data);
    }

    // Takes no lock of its own: the device holds the capture lock only around its own state
    // changes and frame reads, so property calls and cancel() stay free while it waits.
    Result capture(Frame& frame, bool wait) {
        if (!device_) {
            return RES_INVALID_STATE;
        }
        if (state_ == CAM_CLOSED) {
            return notOpened(__func__, __LINE__);
        }
        return device_->capture(frame, captureLock_, wait);
    }

    // Under the API lock, like every read of the device's description data: the image formats
    // it compares the frame with change under that lock.
    bool writesEverySample(const Frame& frame) {
        std::lock_guard<std::recursive_mutex> api(apiLock_);
        return device_ && device_->writesEverySample(frame);
    }

    Result cancel() {
        std::lock_guard<std::recursive_mutex> cap(captureLock_);
        if (!device_) {
            return RES_INVALID_STATE;
        }
        const CamState state = state_;
        if (state != CAM_OPENED && state != CAM_CAPTURING) {
            return RES_INVALID_STATE;
        }
        return device_->cancel();
    }

    CamState getState() const {
        return state_;
    }

private:
    static Result notOpened(const char* func, int line) {
        errLog(func, line, "Not Opened\n");
        return RES_INVALID_STATE;
    }

    // Taken first. Lent to the device's capture(), which holds it only around buffer handling.
    std::recursive_mutex captureLock_;
    // Taken second, by every call but capture() and cancel(); lent to the device, whose
    // background threads take it alone.
    std::recursive_mutex apiLock_;
    // Set once at construction; null when the device could not be built.
    std::unique_ptr<CameraBase> device_;
    // Written under both locks; read without them by capture() and getState().
    std::atomic<CamState> state_{CAM_CLOSED};
};

Camera::Camera(CameraType type, const void* param, Result& result) {
    result = RES_SUCCESS;
    try {
        auto priv = std::make_unique<CameraPriv>(type, param, result);
        if (result == RES_SUCCESS) {
            priv_ = std::move(priv);
        }
    } catch (...) {
        result = apiFailed(__func__, __LINE__);
    }
}

Camera::~Camera() = default;

Result Camera::getDeviceList(std::vector<ConnDevice>& list) try {
    return priv_ ? priv_->getDeviceList(list) : RES_NOT_FOUND;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::openDevice(unsigned short id) try {
    return priv_ ? priv_->openDevice(id) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::closeDevice() try { return priv_ ? priv_->closeDevice() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::getProperty(unsigned short id, void* data) try {
    return priv_ ? priv_->getProperty(id, data) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::setProperty(unsigned short id, const void* data) try {
    return priv_ ? priv_->setProperty(id, data) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::startCapture() try { return priv_ ? priv_->startCapture() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::stopCapture() try { return priv_ ? priv_->stopCapture() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::capture(Frame& frame, bool wait) try {
    return priv_ ? priv_->capture(frame, wait) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Camera::cancel() try { return priv_ ? priv_->cancel() : RES_INVALID_STATE; } catch (...) {
    return apiFailed(__func__, __LINE__);
}

CamState Camera::getState() const {
    return priv_ ? priv_->getState() : CAM_CLOSED;
}

bool CameraAccess::writesEverySample(Camera& camera, const Frame& frame) {
    return camera.priv_ && camera.priv_->writesEverySample(frame);
}

} // namespace vsk
