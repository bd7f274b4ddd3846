// What the SDK's own stages ask of a Camera beyond its public interface.
#pragma once

#include "qvtof/Camera.h"

namespace vsk {

struct CameraAccess {
    // Whether the camera's device writes every sample of `frame` when it captures into it (see
    // CameraBase). For the capturing thread, right before a capture; takes the API lock.
    static bool writesEverySample(Camera& camera, const Frame& frame);
};

} // namespace vsk
