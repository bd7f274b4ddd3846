// The session's texts: status names, frame rates, the information table and the play time.
#include <gtest/gtest.h>

#include "app/SessionText.h"

namespace vsk::view {
namespace {

// Rates are in hundredths, so 2997 reads 29.97. rateText pads to seven characters and shows 0xFFFF
// as seven dashes, which leaves 65534 as the highest rate printed as a number; fpsText does not
// pad.
TEST(SessionText, FrameRates) {
    EXPECT_EQ(rateText(0xFFFF), "-------");
    EXPECT_EQ(rateText(2997), "  29.97");
    EXPECT_EQ(rateText(5), "   0.05");
    EXPECT_EQ(rateText(65534), " 655.34");
    EXPECT_EQ(fpsText(3000), "30.00");
    EXPECT_EQ(fpsText(1), "0.01");
}

// The status code is the position in the array, so the order of the names matters, and each loop
// bound must match the length of its array.
TEST(SessionText, StatusNames) {
    const char* const capture[] = {"Closed", "Stopped", "Streaming", "Pause", "Fast", "Slow", "Stopping(Timeout)"};
    for (std::uint8_t i = 0; i < 7; ++i)
        EXPECT_STREQ(captureStatusText(i), capture[i]);
    const char* const record[] = {"Stopped", "Recording", "Finished", "Failed(Disk full)"};
    for (std::uint8_t i = 0; i < 4; ++i)
        EXPECT_STREQ(recordStatusText(i), record[i]);
}

TEST(SessionText, InformationRowsOfAKnownDevice) {
    DeviceInfo dev;
    dev.hw_kind = 0x0001A0F2;
    dev.serial_no = 4000000001u;
    dev.map_ver = {1, 2, 300};
    dev.adjust_no = 17;
    dev.firm_ver = {3, 1, 5};
    dev.ld_wave = 940;
    dev.ld_enable = 0x0B01; // 4 diodes
    dev.correct_calib = 2;
    // Angles are in hundredths of a degree: 905 must print as 9.05, keeping the zero after the
    // point.
    const CamFov fov{18005, 905};
    CamPostFilt filt;
    filt.cam_bil_filt = true;
    LensInfo lens;
    lens.cam_dist = true;
    lens.lens_calib = 7;
    ModeInfo mode;
    mode.range = {100, 4000};
    mode.fps = 2997;
    mode.thin_w = 2;
    mode.thin_h = 4;
    mode.crop_x = 16;
    mode.crop_y = 8;
    mode.range_calib = 3;

    InfoTable t;
    // The two calls fill one table between them: the device records give rows 0 to 14, the mode
    // gives rows 15 to 21.
    setDeviceRows(t, &dev, &fov, &filt, &lens);
    setModeRows(t, mode);
    const std::array<std::pair<const char*, const char*>, kInfoRows> expected = {{
        {"HW kind(HEX)", "1a0f2"},
        {"Serial No.", "4000000001"},
        {"Map Version", "1.2.300"},
        {"Adjust No.", "17"},
        {"Firm Version", "3.1.5"},
        {"LD wave", "940 (nm)"},
        {"Number of LDs", "4(b01)"},
        {"Correct Calib Rev", "2"},
        {"Field of View(H)", "180.05 (deg)"},
        {"Field of View(V)", "9.05 (deg)"},
        {"Camera Median Filter", "0"},
        {"Camera Bilateral Filter", "1"},
        {"Camera Flying Pixel Filt", "0"},
        {"Camera Dist", "1"},
        {"Lens Calib Rev", "7"},
        {"Distance Range (Min)", "100 (mm)"},
        {"Distance Range (Max)", "4000 (mm)"},
        {"Framerate", "29.97 (fps)"},
        {"Thinning out(H)", "1 / 2"},
        {"Thinning out(V)", "1 / 4"},
        {"Crop start(X,Y)", "(16, 8)"},
        {"Range Calib Rev", "3"},
    }};
    // The position in the table ties a name to its value, so a row added or moved must change in
    // both places and in the expected list.
    for (std::size_t i = 0; i < kInfoRows; ++i) {
        EXPECT_STREQ(InfoTable::names()[i], expected[i].first) << i;
        EXPECT_EQ(t.values[i], expected[i].second) << InfoTable::names()[i];
    }

    // A record that could not be read leaves its rows as they were.
    DeviceInfo other;
    setDeviceRows(t, &other, nullptr, nullptr, nullptr);
    // Row 0 comes from the device record that was passed and is rewritten; rows 8 and 13 come from
    // the field of view and lens records, which were null.
    EXPECT_EQ(t.values[0], "0");
    EXPECT_EQ(t.values[8], "180.05 (deg)");
    EXPECT_EQ(t.values[13], "1");
}

TEST(SessionText, PlayTime) {
    PlayTimeText t;
    // 75 frames at 30 fps are 2.5 s, shown as 2, and 75 of 600 is 12.5 %, shown as 12. The last
    // argument asks for the separate total parts to be written too.
    updatePlayTime(t, 75, 600, 3000, true);
    EXPECT_EQ(t.text, "   0 :  0 :  2 /    0 :  0 : 20");
    EXPECT_EQ(t.percent, 12);
    EXPECT_EQ(t.totalHours, "0");
    EXPECT_EQ(t.totalMinutes, "0");
    EXPECT_EQ(t.totalSeconds, "20");

    // Hours, minutes and seconds of a long recording; the total parts are kept when the position
    // comes without its total.
    updatePlayTime(t, 30u * 3725u, 30u * 90061u, 3000, false);
    // 3725 s is 1:02:05 and 90061 s is 25:01:01, as hours run on past a day. The new total shows
    // in the text, yet totalSeconds still holds the 20 of the first call.
    EXPECT_EQ(t.text, "   1 :  2 :  5 /   25 :  1 :  1");
    EXPECT_EQ(t.totalSeconds, "20");
    EXPECT_EQ(t.percent, 4);

    // No rate, no total.
    updatePlayTime(t, 10, 0, 0, true);
    // A zero rate and a zero total would both be divisors, so this case must give zeros
    // throughout, even with the position at 10.
    EXPECT_EQ(t.text, "   0 :  0 :  0 /    0 :  0 :  0");
    EXPECT_EQ(t.percent, 0);
}

} // namespace
} // namespace vsk::view
