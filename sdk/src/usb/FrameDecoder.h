// The frame decoder without a device behind it: decodes buffers handed to it.
#pragma once

#include "usb/CapBase.h"

namespace vsk {

// For tests, benchmarks and fuzzing of the decoding; the device operations do nothing.
class FrameDecoder final : public CapBase {
public:
    Result openDevice(std::uint16_t) override {
        return RES_NOT_SUPPORTED;
    }
    Result closeDevice() override {
        return RES_SUCCESS;
    }
    Result startCapture() override {
        restart();
        return RES_SUCCESS;
    }
    Result stopCapture() override {
        return RES_SUCCESS;
    }
    Result capture(Frame&, std::recursive_mutex&, bool) override {
        return RES_NOT_SUPPORTED;
    }
    Result cancel() override {
        return RES_SUCCESS;
    }
    // What a start does to decoding: the next frame is excused from the continuity check.
    void restart() {
        restartSkipping();
    }
};

} // namespace vsk
