// The one place where device kinds are created.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/CameraBase.h"

namespace vsk {

// Builds the device of kind `type`. `param` is the caller's construction parameter as handed to
// Camera (may be null). `apiLock` is the facade's API lock, lent to devices that run threads of
// their own. On failure `result` is non-zero and the pointer is null.
std::unique_ptr<CameraBase> createDevice(CameraType type, const void* param, std::recursive_mutex& apiLock,
                                         Result& result);

// Replaces the construction of the USB and playback kinds, after their parameters have been
// checked: `param` is then an OpInfo (never null) or a PlayBack::ConfigParam. An empty function
// restores the built-in kinds. For tests that drive the facade through a scripted device.
using DeviceMaker = std::function<std::unique_ptr<CameraBase>(CameraType type, const void* param,
                                                              std::recursive_mutex& apiLock, Result& result)>;
void setDeviceMaker(DeviceMaker maker);

} // namespace vsk
