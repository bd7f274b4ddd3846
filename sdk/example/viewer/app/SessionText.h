// The texts of the device session that need no window: status names, frame-rate texts, the
// device information table and the play time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "qvtof/Types.h"

namespace vsk::view {

// Capture status shown in the "Status" window.
enum CaptureStatus : std::uint8_t {
    CAP_CLOSED = 0,
    CAP_STOPPED = 1,
    CAP_STREAMING = 2,
    CAP_PAUSE = 3,
    CAP_FAST = 4,
    CAP_SLOW = 5,
    CAP_TIMEOUT = 6,
};

enum RecordStatus : std::uint8_t {
    REC_STOPPED = 0,
    REC_RECORDING = 1,
    REC_FINISHED = 2,
    REC_DISK_FULL = 3,
};

const char* captureStatusText(std::uint8_t status);
const char* recordStatusText(std::uint8_t status);

// A frame rate in hundredths: "  29.97" ("%4u.%02u"), or "-------" when it is not measured.
std::string rateText(std::uint16_t fps);
// A mode's frame rate in hundredths without padding: "30.00".
std::string fpsText(std::uint16_t fps);

// The device information table: 22 rows of name and value.
inline constexpr std::size_t kInfoRows = 22;
struct InfoTable {
    std::array<std::string, kInfoRows> values;
    static const std::array<const char*, kInfoRows>& names();
};
// Rows 0 to 14 from the device's records; a record that could not be read (null) leaves its rows
// as they are.
void setDeviceRows(InfoTable& table, const DeviceInfo* dev, const CamFov* fov, const CamPostFilt* filt,
                   const LensInfo* lens);
// Rows 15 to 21 from the current mode.
void setModeRows(InfoTable& table, const ModeInfo& mode);

// The play position as text: "hhhh : mm : ss / hhhh : mm : ss" with every number right-aligned,
// its percentage, and the total split into its parts.
struct PlayTimeText {
    std::string text;
    int percent = 0;
    std::string totalHours, totalMinutes, totalSeconds;
};
// Seconds of `frames` at `fps` hundredths (0 without a rate).
std::uint64_t framesToSeconds(std::uint32_t frames, std::uint16_t fps);
// The text of `current` over `total`; the total parts are refreshed only with `withTotal`.
void updatePlayTime(PlayTimeText& out, std::uint32_t current, std::uint32_t total, std::uint16_t fps, bool withTotal);

} // namespace vsk::view
