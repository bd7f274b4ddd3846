// Fuzzes the reader of the viewer's "ViewerConfig.json": any text must give a record whose every
// field is in range, and a record it accepts must come back the same through the writer.
#include <cmath>
#include <cstdint>
#include <string>

#include "app/ViewerConfig.h"

namespace {

bool inRange(const vsk::ViewerConfig& c) {
    const auto finite3 = [](const std::array<float, 3>& r) {
        for (const float v : r) {
            if (!std::isfinite(v) || v < -180.0f || v > 180.0f) {
                return false;
            }
        }
        return true;
    };
    return c.recordPacking >= 1 && c.jumpTime >= 1 && c.pcdCoord <= 1 && finite3(c.rotation) &&
           std::isfinite(c.sigmaDepth) && std::isfinite(c.sigmaIr) && std::isfinite(c.sigmaSpace) && c.gain >= 0.1f &&
           c.gain <= 50.0f && c.gamma >= 0.1f && c.gamma <= 5.0f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vsk::ViewerConfig defaults;
    vsk::ViewerConfig out;
    const vsk::Result r = vsk::readConfigText(text, defaults, out);
    if (r != vsk::RES_SUCCESS) {
        if (r != vsk::RES_NOT_FOUND || out != defaults) {
            __builtin_trap();
        }
        return 0;
    }
    if (!inRange(out)) {
        __builtin_trap();
    }
    vsk::ViewerConfig back;
    if (vsk::readConfigText(vsk::configText(out), defaults, back) != vsk::RES_SUCCESS || back != out) {
        __builtin_trap();
    }
    return 0;
}
