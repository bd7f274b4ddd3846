/*
 * Gives result codes a printable name, compares image formats field by field and returns the
 * version string the SDK was built with.
 */
#include "qvtof/Types.h"

#include "qvtof/Version.h"

namespace vsk {

const char* resultName(Result result) {
    static constexpr const char* names[] = {
        "RES_SUCCESS",       "RES_CANCELED",      "RES_END",       "RES_INVALID_ARG", "RES_OUT_OF_RANGE",
        "RES_INVALID_PARAM", "RES_INVALID_STATE", "RES_NOT_FOUND", "RES_TIMEOUT",     "RES_NO_DATA",
        "RES_FULL",          "RES_NOT_SUPPORTED", "RES_FAILED",
    };
    // The names stand in the order of the codes' values. As unsigned, a negative code becomes a
    // huge index, so one bound check catches both ends.
    const auto index = static_cast<unsigned>(result);
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "RES_?";
}

bool operator==(const ImageFormat& a, const ImageFormat& b) {
    return a.width == b.width && a.height == b.height && a.active_start[0] == b.active_start[0] &&
           a.active_start[1] == b.active_start[1] && a.active_w == b.active_w && a.active_h == b.active_h &&
           a.pixels == b.pixels && a.bpp == b.bpp && a.size == b.size;
}

const char* sdkVersion() {
    return QVTOF_VERSION_STRING;
}

} // namespace vsk
