/*
 * Turns device records, status numbers and frame counts into the strings the viewer shows, without
 * keeping state of its own. Frame rates and angles arrive as hundredths in integers and are split
 * by division and remainder, so no floating point rounding occurs. The information table is filled
 * in two steps, device rows and mode rows, and both write by fixed index into the order given by
 * InfoTable::names(). Play times are worked out from frame counts and the mode's rate.
 */
#include "SessionText.h"

#include <bitset>
#include <cstdio>

namespace vsk::view {

namespace {

// Output longer than 63 characters is cut. The arguments go through C varargs, so they must be
// plain numbers or C strings that match the format; a std::string cannot be passed.
template <typename... Args> std::string format(const char* fmt, Args... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string versionText(const VersionInfo& v) {
    return format("%d.%d.%d", v.major, v.minor, v.revision);
}

// 9005 becomes "90.05 (deg)"; without the zero padding it would read 90.5.
std::string fovText(std::uint16_t hundredths) {
    return format("%u.%02u (deg)", hundredths / 100u, hundredths % 100u);
}

} // namespace

// The texts stand in the order of CaptureStatus, whose value is the index. A new status needs a
// text here and a higher bound.
const char* captureStatusText(std::uint8_t status) {
    static const char* const texts[] = {"Closed", "Stopped", "Streaming", "Pause", "Fast", "Slow", "Stopping(Timeout)"};
    return status < 7 ? texts[status] : "Unknown";
}

const char* recordStatusText(std::uint8_t status) {
    static const char* const texts[] = {"Stopped", "Recording", "Finished", "Failed(Disk full)"};
    return status < 4 ? texts[status] : "Unknown";
}

std::string rateText(std::uint16_t fps) {
    // 0xFFFF marks a rate that is not measured. The dashes are seven characters, as wide as
    // "%4u.%02u", so the text keeps its width.
    if (fps == 0xFFFF)
        return "-------";
    return format("%4u.%02u", fps / 100u, fps % 100u);
}

std::string fpsText(std::uint16_t fps) {
    return format("%u.%02u", fps / 100u, fps % 100u);
}

// The position of a name is the row index used in setDeviceRows() and setModeRows(). Inserting a
// name shifts all later rows, and a missing one would leave a null pointer at the end.
const std::array<const char*, kInfoRows>& InfoTable::names() {
    static const std::array<const char*, kInfoRows> n = {
        "HW kind(HEX)",
        "Serial No.",
        "Map Version",
        "Adjust No.",
        "Firm Version",
        "LD wave",
        "Number of LDs",
        "Correct Calib Rev",
        "Field of View(H)",
        "Field of View(V)",
        "Camera Median Filter",
        "Camera Bilateral Filter",
        "Camera Flying Pixel Filt",
        "Camera Dist",
        "Lens Calib Rev",
        "Distance Range (Min)",
        "Distance Range (Max)",
        "Framerate",
        "Thinning out(H)",
        "Thinning out(V)",
        "Crop start(X,Y)",
        "Range Calib Rev",
    };
    return n;
}

void setDeviceRows(InfoTable& t, const DeviceInfo* dev, const CamFov* fov, const CamPostFilt* filt,
                   const LensInfo* lens) {
    auto& v = t.values;
    if (dev) {
        v[0] = format("%x", dev->hw_kind);
        v[1] = format("%u", dev->serial_no);
        v[2] = versionText(dev->map_ver);
        v[3] = format("%u", dev->adjust_no);
        v[4] = versionText(dev->firm_ver);
        v[5] = format("%d (nm)", dev->ld_wave);
        // Shows the number of set bits, then the mask in hex: 0x000b gives "3(b)". Only the low 16
        // bits are counted.
        v[6] = format("%d(%x)", static_cast<int>(std::bitset<16>(dev->ld_enable).count()), dev->ld_enable);
        v[7] = format("%d", dev->correct_calib);
    }
    if (fov) {
        v[8] = fovText(fov->horz);
        v[9] = fovText(fov->vert);
    }
    if (filt) {
        v[10] = format("%d", filt->cam_med_filt ? 1 : 0);
        v[11] = format("%d", filt->cam_bil_filt ? 1 : 0);
        v[12] = format("%d", filt->cam_fly_p_filt ? 1 : 0);
    }
    if (lens) {
        v[13] = format("%d", lens->cam_dist ? 1 : 0);
        v[14] = format("%d", lens->lens_calib);
    }
}

void setModeRows(InfoTable& t, const ModeInfo& m) {
    auto& v = t.values;
    v[15] = format("%d (mm)", m.range.min);
    v[16] = format("%d (mm)", m.range.max);
    v[17] = fpsText(m.fps) + " (fps)";
    v[18] = format("1 / %d", m.thin_w);
    v[19] = format("1 / %d", m.thin_h);
    v[20] = format("(%d, %d)", m.crop_x, m.crop_y);
    v[21] = format("%d", m.range_calib);
}

// The rate is in hundredths, hence the factor 100: 4500 frames at 3000 give 450000 / 3000 = 150
// seconds. The product is formed in 64 bits because it passes 32 bits from about 43 million frames
// on.
std::uint64_t framesToSeconds(std::uint32_t frames, std::uint16_t fps) {
    return fps == 0 ? 0 : std::uint64_t{frames} * 100u / fps;
}

void updatePlayTime(PlayTimeText& out, std::uint32_t current, std::uint32_t total, std::uint16_t fps, bool withTotal) {
    const std::uint64_t c = framesToSeconds(current, fps);
    const std::uint64_t t = framesToSeconds(total, fps);
    // Hours are not wrapped, minutes and seconds are: 3725 seconds give 1, 2 and 5.
    const auto h = [](std::uint64_t s) { return static_cast<unsigned>(s / 3600); };
    const auto m = [](std::uint64_t s) { return static_cast<unsigned>((s / 60) % 60); };
    const auto s = [](std::uint64_t x) { return static_cast<unsigned long>(x % 60); };
    char buf[96];
    std::snprintf(buf, sizeof buf, "%4u : %2u : %2lu / %4u : %2u : %2lu", h(c), m(c), s(c), h(t), m(t), s(t));
    out.text = buf;
    // Multiplied before dividing, so that 50 of 200 gives 25 and not 0. An empty recording counts
    // as 0 percent.
    out.percent = total == 0 ? 0 : static_cast<int>(std::uint64_t{current} * 100u / total);
    if (withTotal) {
        out.totalHours = format("%u", h(t));
        out.totalMinutes = format("%u", m(t));
        out.totalSeconds = format("%lu", s(t));
    }
}

} // namespace vsk::view
