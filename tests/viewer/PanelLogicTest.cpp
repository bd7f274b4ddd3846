// The panels' rules: text boxes, record requests, jumps, the position slider and value limits.
#include <gtest/gtest.h>

#include <fstream>

#include "app/FrameStepper.h"
#include "app/PanelLogic.h"
#include "app/WorkProgress.h"
#include "support/TempDir.h"

namespace vsk::view {
namespace {

// Runs the two steps in order: the typed text is first normalised to what the box shows, and the
// number is then parsed from that shown text. Zero or empty input becomes 1, and anything above
// the 32-bit maximum becomes 4294967295 instead of wrapping.
TEST(PanelLogic, LengthBox) {
    const struct {
        const char* typed;
        const char* shown;
        std::uint32_t value;
    } cases[] = {
        {"0", "1", 1},
        {"", "1", 1},
        {"00", "1", 1},
        {"1", "1", 1},
        {"3600", "3600", 3600},
        {"4294967295", "4294967295", 4294967295u},
        {"4294967296", "4294967295", 4294967295u},
        {"9999999999", "4294967295", 4294967295u},
    };
    for (const auto& c : cases) {
        const std::string shown = normaliseLengthText(c.typed);
        EXPECT_EQ(shown, c.shown) << c.typed;
        EXPECT_EQ(parseLength(shown), c.value) << c.typed;
    }
    // Parsing alone does not raise empty text to 1; it yields 0, the length that planRecord
    // answers with LENGTH_ZERO.
    EXPECT_EQ(parseLength(""), 0u);
}

// Rates are in hundredths of a frame per second, so both counts are seconds x fps / 100, rounded
// down: 10 s at 2997 gives 299 frames, and packing of 1 s gives 29 frames per file. The rows on
// either side of a limit differ by one second: 218 x 300 = 65400 fits in 16 bits, 219 x 300 =
// 65700 does not.
TEST(PanelLogic, RecordRequests) {
    const struct {
        std::uint32_t length;
        std::uint16_t fps;
        std::uint8_t packing;
        RecordPlan::Verdict verdict;
        std::uint32_t frames;
        std::uint16_t packingFrames;
    } cases[] = {
        {2, 3000, 60, RecordPlan::OK, 60, 1800},
        {10, 2997, 1, RecordPlan::OK, 299, 29},
        {0, 3000, 60, RecordPlan::LENGTH_ZERO, 0, 0},
        // length x fps beyond 429496729599: the frames would not fit in 32 bits
        {143165577, 3000, 60, RecordPlan::LENGTH_OVER, 0, 0},
        {143165576, 3000, 60, RecordPlan::OK, 4294967280u, 1800},
        // the length is tested first
        {4294967295u, 65535, 255, RecordPlan::LENGTH_OVER, 0, 0},
        // packing x fps beyond 6553599: frames per file would not fit in 16 bits
        {1, 30000, 219, RecordPlan::PACKING_OVER, 0, 0},
        {1, 30000, 218, RecordPlan::OK, 300, 65400},
    };
    // A refused request reports zero for both counts, even when only one of them was out of range.
    for (const auto& c : cases) {
        const RecordPlan p = planRecord(c.length, c.fps, c.packing);
        EXPECT_EQ(p.verdict, c.verdict) << c.length << " s at " << c.fps;
        EXPECT_EQ(p.frames, c.frames) << c.length << " s at " << c.fps;
        EXPECT_EQ(p.packingFrames, c.packingFrames) << c.length << " s at " << c.fps;
    }
}

// Minutes and seconds out of range fall back to "0" instead of being cut to 59, while the hour box
// takes large numbers as typed.
TEST(PanelLogic, JumpBoxesAndTargets) {
    EXPECT_EQ(normaliseMinSecText("61"), "0");
    EXPECT_EQ(normaliseMinSecText("0"), "0");
    EXPECT_EQ(normaliseMinSecText(""), "0");
    EXPECT_EQ(normaliseMinSecText("59"), "59");
    EXPECT_EQ(normaliseMinSecText("1"), "1");
    EXPECT_EQ(normaliseHourText(""), "0");
    EXPECT_EQ(normaliseHourText("0"), "0");
    EXPECT_EQ(normaliseHourText("12345678"), "12345678");

    // 600 frames at 30.00 fps: 20 s.
    std::uint32_t frame = 7;
    // 20 s x 30 fps is frame 600, one past the last index, so a jump to the very end lands on 599.
    EXPECT_TRUE(jumpFrame(0, 0, 20, 3000, 600, frame));
    EXPECT_EQ(frame, 599u);
    EXPECT_TRUE(jumpFrame(0, 0, 10, 3000, 600, frame));
    EXPECT_EQ(frame, 300u);
    // Put back to 7 so that the check after the refused jump can tell an untouched frame from a
    // rewritten one.
    frame = 7;
    EXPECT_FALSE(jumpFrame(0, 0, 21, 3000, 600, frame));
    EXPECT_EQ(frame, 7u);
    EXPECT_FALSE(jumpFrame(1, 0, 0, 3000, 600, frame));
    // 1:01:01 is 3661 s, or frame 109830; the total is one more than that, which makes the target
    // exactly the last frame.
    EXPECT_TRUE(jumpFrame(1, 1, 1, 3000, 30u * 3661u + 1u, frame));
    EXPECT_EQ(frame, 30u * 3661u);
    EXPECT_EQ(jumpStepFrames(3000, 10), 300u);
    // 2997 x 255 / 100 is 7642.35, rounded down.
    EXPECT_EQ(jumpStepFrames(2997, 255), 7642u);
}

// A percentage maps to frames x percent / 100, so 12 % of 600 is 72, held to the last index at 100
// % and to 0 for an empty recording. A flying threshold outside the range goes to 8000 from either
// side, so -1 does not become 0. Offsets are limited to the signed 16-bit range.
TEST(PanelLogic, PositionSliderAndLimits) {
    EXPECT_EQ(frameAtPercent(600, 12), 72u);
    EXPECT_EQ(frameAtPercent(600, 100), 599u);
    EXPECT_EQ(frameAtPercent(600, 0), 0u);
    EXPECT_EQ(frameAtPercent(0, 50), 0u);
    EXPECT_EQ(flyingThreshold(-1), 8000);
    EXPECT_EQ(flyingThreshold(8001), 8000);
    EXPECT_EQ(flyingThreshold(8000), 8000);
    EXPECT_EQ(flyingThreshold(130), 130);
    EXPECT_EQ(clampOffset(40000), 32767);
    EXPECT_EQ(clampOffset(-40000), -32768);
    EXPECT_EQ(clampOffset(-5), -5);
}

} // namespace
} // namespace vsk::view

namespace vsk {
namespace {

// Because current is one past the frame on screen, a step forward targets current itself and a
// step back targets current - 2: with current 5, frame 4 is shown and the targets are 5 and 3.
TEST(FrameStepper, TargetsStayInsideTheRecording) {
    using S = FrameStepper;
    struct Case {
        S::Action action;
        std::uint32_t current, total; // current: the index after the frame on screen
        // Empty when the action calls for no move, either because the position is already at that
        // end or because the action is not a jump.
        std::optional<std::uint32_t> to;
    };
    const Case cases[] = {
        {S::STEP_FORWARD, 5, 10, 5}, // frame 4 on screen: frame 5 next
        {S::STEP_BACK, 5, 10, 3},
        {S::STEP_BACK, 1, 10, std::nullopt},     // the first frame on screen
        {S::STEP_FORWARD, 10, 10, std::nullopt}, // the last
        {S::FIRST, 5, 10, 0},
        {S::FIRST, 1, 10, std::nullopt}, // already there
        {S::LAST, 5, 10, 9},
        {S::LAST, 10, 10, std::nullopt},
        {S::STEP_FORWARD, 0, 10, 0}, // nothing shown yet: the first
        {S::STEP_FORWARD, 0, 0, std::nullopt},
        {S::TOGGLE_PAUSE, 5, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        // PlayTime takes the total first and the current index second, the reverse of the order in
        // Case.
        EXPECT_EQ(S::target(c.action, PlayBack::PlayTime{c.total, c.current}), c.to)
            << "action " << int(c.action) << " at " << c.current << " of " << c.total;
    }
    // The index after the shown frame doubles as its number counted from one, so 0 means that
    // nothing is shown and prints a dash.
    EXPECT_EQ(S::frameText(0, 300), "Frame - / 300");
    EXPECT_EQ(S::frameText(12, 300), "Frame 12 / 300");
    EXPECT_EQ(S::actionForKey(' '), S::TOGGLE_PAUSE);
    EXPECT_EQ(S::actionForKey('A'), S::NONE);
}

} // namespace
} // namespace vsk

namespace vsk {
namespace {

// Sizes use decimal units and are rounded, so 1500 bytes read as 2 kB. The snapshot count is held
// to its total: 130 of 128 shows as 128.
TEST(WorkProgress, TextsAndMeters) {
    EXPECT_EQ(WorkProgress::recordText(65, 1950, 1'210'000'000), "Recording 0:01:05, 1950 frames, 1.21 GB");
    EXPECT_EQ(WorkProgress::recordText(3600, 30, 36'944'276), "Recording 1:00:00, 30 frames, 36.9 MB");
    EXPECT_EQ(WorkProgress::recordText(0, 0, 1500), "Recording 0:00:00, 0 frames, 2 kB");
    EXPECT_EQ(WorkProgress::snapshotText(12, 128), "Snapshot: 12 / 128 frames");
    EXPECT_EQ(WorkProgress::snapshotText(130, 128), "Snapshot: 128 / 128 frames");

    // The GUI's rate over whole seconds, on a clock of our own.
    WorkProgress p;
    const WorkProgress::Clock::time_point t0{std::chrono::seconds(100)};
    // Draws 51 frames 20 ms apart. The check comes before each draw, so the last one follows the
    // frame at 980 ms, and only the final draw, at 1000 ms, completes the second.
    for (int i = 0; i <= 50; ++i) {
        EXPECT_EQ(p.guiRateUpdates(), 0u) << "before a second has passed";
        p.frameDrawn(t0 + std::chrono::milliseconds(20 * i));
    }
    EXPECT_NEAR(p.guiRate(), 50.0, 1.0);
    EXPECT_EQ(p.guiRateUpdates(), 1u);

    // The recording's size comes from its directory, at most once a second.
    test::TempDir dir;
    // The temporary stream closes at the end of the statement, so all the bytes are in the file
    // before its size is taken.
    std::ofstream(dir.path() / "a.raw") << std::string(1000, 'x');
    p.recordStarted(t0);
    p.recordUpdate(t0 + std::chrono::milliseconds(100), dir.path(), 3);
    EXPECT_EQ(p.recordBytes(), 1000u);
    std::ofstream(dir.path() / "b.raw") << std::string(500, 'x');
    p.recordUpdate(t0 + std::chrono::milliseconds(600), dir.path(), 18);
    // Only 500 ms have passed since the directory was sized, so the new file is not counted yet,
    // while the frame count is taken on each update.
    EXPECT_EQ(p.recordBytes(), 1000u) << "sized again within the second";
    EXPECT_EQ(p.recordFrames(), 18u);
    p.recordUpdate(t0 + std::chrono::milliseconds(2200), dir.path(), 66);
    // 2100 ms after the first sizing the directory is read again, giving 1000 + 500 bytes. The
    // elapsed 2200 ms count as 2 whole seconds.
    EXPECT_EQ(p.recordBytes(), 1500u);
    EXPECT_EQ(p.recordSeconds(), 2u);
    EXPECT_EQ(WorkProgress::directoryBytes(dir.path() / "missing"), 0u);
}

} // namespace
} // namespace vsk
