// The viewer's settings file, "ViewerConfig.json" in the working directory: the record and the
// two functions that move it to and from the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "qvtof/Types.h"

namespace vsk {

// The file's name, in the viewer's working directory.
inline constexpr const char* kViewerConfigFile = "ViewerConfig.json";

// Every field of a record the reader returns is within its range (see readConfigFile).
struct ViewerConfig {
    struct Version {
        std::uint8_t major = 1;
        std::uint8_t minor = 1;
        std::uint16_t revision = 0;
    } version;
    std::uint8_t cameraMode = 0;
    std::filesystem::path recordDir;
    std::uint8_t recordPacking = 60; // seconds of recording per image file, 1 to 255
    std::filesystem::path playbackDir;
    std::uint8_t jumpTime = 10; // seconds per playback jump, 1 to 255
    bool medianEnable = false;
    std::uint8_t medianKsize = 3;
    bool flyingEnable = true;
    std::uint8_t flyingKsize = 3;
    bool flyingLogEval = true;
    std::uint16_t flyingThreshold = 130;
    bool flyingFastProc = true;
    bool bilateralEnable = false;
    std::uint8_t bilateralKsize = 3;
    double sigmaDepth = 500.0;
    double sigmaIr = 100.0;
    double sigmaSpace = 1.0;
    bool distortion = true;
    std::uint8_t pcdCoord = 0;                      // 0 camera origin, 1 world origin
    std::array<std::int16_t, 3> offset = {0, 0, 0}; // x, y, z, millimetres
    std::array<float, 3> rotation = {0, 0, 0};      // x, y, z, degrees, -180 to 180
    float gain = 20.0f;                             // 0.1 to 50
    float gamma = 2.0f;                             // 0.1 to 5
    // The main window's size as the user left it, pixels; 0 x 0 for the default size. Written
    // after the keys above ("Window.width", "Window.height"), so that files without them read.
    std::uint16_t windowWidth = 0;  // 0 to 16384
    std::uint16_t windowHeight = 0; // 0 to 16384
};

bool operator==(const ViewerConfig& a, const ViewerConfig& b);
inline bool operator!=(const ViewerConfig& a, const ViewerConfig& b) {
    return !(a == b);
}

// The file's text for `config`: every key, version 1.1.0, in the file's order.
std::string configText(const ViewerConfig& config);

// Fills `out` from a file's text, as readConfigFile does.
Result readConfigText(const std::string& text, const ViewerConfig& defaults, ViewerConfig& out,
                      std::string* unreadable = nullptr);

// Writes every key of `config` (version 1.1.0) to `file`, replacing it: RES_SUCCESS, or
// RES_FAILED when the file cannot be written.
Result writeConfigFile(const ViewerConfig& config, const std::filesystem::path& file = kViewerConfigFile);

// Fills `out` from `file`, field by field; a missing key or a value that does not parse or lies
// outside its range gives that field of `defaults` (values are never clamped). The post-filter
// fields are held to the filter stage's bounds (PostFilterThread::validKernelSize and friends).
// RES_NOT_FOUND, with `out` = `defaults`, when the file is missing, cannot be read or has another
// version than 1.1.0. A file that exists but cannot be read (not a regular file, larger or nested
// deeper than any settings file, not JSON) also sets `unreadable` to the reason, so that the
// caller can keep it before the next write replaces it; `unreadable` is untouched otherwise.
Result readConfigFile(const ViewerConfig& defaults, ViewerConfig& out,
                      const std::filesystem::path& file = kViewerConfigFile, std::string* unreadable = nullptr);

// Moves an unreadable settings file aside, to `file` + ".bad" (replacing an older one), so that
// the user's text survives the next write. Returns the new path, or an empty one (logged) when
// the file could not be moved.
std::filesystem::path keepUnreadableConfig(const std::filesystem::path& file = kViewerConfigFile);

} // namespace vsk
