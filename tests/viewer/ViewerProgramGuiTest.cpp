// The viewer program on a virtual X server, driven as a person would: clicks and keys on the
// real window at the fixed layout's positions, the screen read back, and the program's state
// trace (QVTOF_VIEWER_TRACE) to know when what it shows has changed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/ViewerConfig.h"
#include "display/ColorTable.h"
#include "display/Rgba.h"
#include "emulator/EmuModule.h"
#include "emulator/SyntheticScene.h"
#include "support/GuiDriver.h"
#include "support/Recordings.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

namespace vsk {
namespace {

using test::LineFile;
using test::Screen;

// Positions on the screen (the window sits at the screen's origin), in Default size.
struct Pos {
    int x, y;
};
constexpr Pos kTargetCombo{110, 41};
constexpr int kComboEntryY[3] = {64, 81, 99}; // "Please select target", the camera, "PlayBack"
constexpr Pos kStartCapture{94, 127};         // "Control" of an open camera
constexpr Pos kStartPlayback{94, 166};        // ... of the playback device, under "Target Path"
constexpr Pos kCloseDevice{94, 63};
constexpr Pos kViewSettingClosed{80, 155};     // "View Setting" with no device open
constexpr Pos kViewSettingOpenCamera{80, 314}; // ... with the camera open
constexpr Pos kHide{1353, 572};                // "Hide" in the "Other" window
constexpr Pos kShow{1053, 572};                // "Show" once the panel is hidden
// The first image window's content and the second's.
constexpr Pos kImage0{308, 27};
constexpr Pos kImage1{964, 27};
constexpr const char* kTitle = "QUIRVA ToF Viewer";

std::uint8_t red(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 16);
}
std::uint8_t green(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 8);
}
std::uint8_t blue(std::uint32_t p) {
    return static_cast<std::uint8_t>(p);
}

class ViewerProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Large enough for the Double size window (3224 x 1200).
        server_ = std::make_unique<test::Xvfb>(3400, 1300);
    }
    static void TearDownTestSuite() {
        server_.reset();
    }

    void SetUp() override {
        if (!server_->running())
            GTEST_SKIP() << "no X server could start: " << server_->error();
        screen_ = std::make_unique<Screen>();
        ASSERT_TRUE(screen_->open()) << "cannot connect to " << server_->display();
    }

    void TearDown() override {
        if (HasFailure() && screen_ && screen_->open()) {
            const auto shot = std::filesystem::path(::testing::TempDir()) /
                              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png");
            Screen::savePng(screen_->grab(0, 0, 3400, 1300), shot);
            std::cerr << "screen at the failure: " << shot << "\n";
            if (viewer_)
                std::cerr << "viewer's standard error:\n" << viewer_->err() << "\n";
        }
        viewer_.reset();
    }

    // A configuration file for the test: no distortion correction and no flying-pixel filter,
    // so that the screen shows the camera's samples as they are.
    void writeConfig(const std::function<void(ViewerConfig&)>& change = {}) {
        ViewerConfig c;
        c.distortion = false;
        c.flyingEnable = false;
        if (change)
            change(c);
        config_ = c;
        ASSERT_EQ(writeConfigFile(c, dir_ / kViewerConfigFile), RES_SUCCESS);
    }

    // Starts the viewer in the test's directory on the virtual camera and waits for its window.
    void start(const std::vector<std::string>& args = {}) {
        viewer_ = std::make_unique<test::Process>(
            QVTOF_VIEWER_EXE, args,
            std::vector<std::string>{"QVTOF_EMULATOR=1", "QVTOF_VIEWER_TRACE=" + (dir_ / "trace.txt").string()},
            dir_.path());
        ASSERT_TRUE(viewer_->started());
        ASSERT_TRUE(trace_.waitFor("window ", true)) << "the viewer drew no frame";
        ASSERT_TRUE(test::pollFor([&] { return (window_ = screen_->findWindow(kTitle)) != 0; }));
    }

    // The panel's pixels: what a click on the panel changes.
    Screen::Image panel() {
        return screen_->grab(0, 0, 300, 600);
    }

    // Clicks a header, a tree node or a combo of the panel and waits until the panel below it
    // shows something else (what opened); the clicked row itself also changes when the mouse
    // merely hovers over it.
    void clickPanel(Pos p) {
        const int top = p.y + 12;
        const auto below = [&] { return screen_->grab(0, top, 300, 600 - top); };
        const Screen::Image before = below();
        Screen::click(p.x, p.y);
        ASSERT_TRUE(test::pollFor([&] { return below().pixels != before.pixels; }))
            << "nothing opened after the click at " << p.x << ", " << p.y;
    }

    // Chooses entry `k` of the device combo.
    void chooseTarget(int k) {
        clickPanel(kTargetCombo);
        Screen::click(kTargetCombo.x, kComboEntryY[k]);
    }

    void openCameraAndStart() {
        chooseTarget(1);
        ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the camera did not open";
        Screen::click(kStartCapture.x, kStartCapture.y);
        ASSERT_TRUE(trace_.waitFor("status Streaming", true)) << "capture did not start";
    }

    bool windowIs(int w, int h) {
        return test::pollFor([&] {
            int ww = 0, hh = 0;
            return screen_->windowSize(window_, ww, hh) && ww == w && hh == h;
        });
    }

    static std::unique_ptr<test::Xvfb> server_;
    test::TempDir dir_;
    LineFile trace_{dir_ / "trace.txt"};
    std::unique_ptr<Screen> screen_;
    std::unique_ptr<test::Process> viewer_;
    unsigned long window_ = 0;
    ViewerConfig config_;
};

std::unique_ptr<test::Xvfb> ViewerProgram::server_;

TEST_F(ViewerProgram, WindowSizeFollowsThePanelInBothSizes) {
    writeConfig();
    start();
    EXPECT_TRUE(windowIs(1612, 600));
    // Each step waits for the frame laid out at the new size (the windows' contents move).
    Screen::click(kHide.x, kHide.y);
    ASSERT_TRUE(trace_.waitFor("window 1312 600 image0 8 27", true));
    EXPECT_TRUE(windowIs(1312, 600));
    Screen::click(kShow.x, kShow.y);
    ASSERT_TRUE(trace_.waitFor("window 1612 600 image0 308", true));
    EXPECT_TRUE(windowIs(1612, 600));

    // Double size: "View Setting", "Window Size", "Double Size".
    clickPanel(kViewSettingClosed);
    clickPanel({70, kViewSettingClosed.y + 88});
    Screen::click(40, kViewSettingClosed.y + 130);
    ASSERT_TRUE(trace_.waitFor("window 3224 1200 image0 608 40", true));
    EXPECT_TRUE(windowIs(3224, 1200));
    // "Hide": the font is twice as large, the window padding is not.
    Screen::click(2708, 1122);
    ASSERT_TRUE(trace_.waitFor("window 2624 1200", true));
    EXPECT_TRUE(windowIs(2624, 1200));

    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerProgram, VirtualCameraShowsDepthInFalseColourAndIrInGrey) {
    writeConfig();
    start();
    EXPECT_TRUE(trace_.waitFor("targets Please select target|0 : QV ToF Camera (emulated)|PlayBack"));
    openCameraAndStart();
    ASSERT_TRUE(trace_.waitFor("window 1612 600 image0 308 27 640 480 image1 964 27 640 480"));
    // The receive rate approaches the mode's 30 frames per second.
#ifdef QVTOF_SANITIZED
    const double enough = 15.0; // everything runs several times slower
#else
    const double enough = 27.0;
#endif
    const std::string rate = trace_.waitLine(
        [&](const std::string& l) { return l.rfind("rate ", 0) == 0 && std::atof(l.c_str() + 5) >= enough; });
    EXPECT_FALSE(rate.empty()) << "the receive rate stayed below " << enough << " fps";

    // The depth window shows the colour table of the mode's range applied to the scene's depth.
    // Checked where the scene does not move (the ball swings), away from edges, with the
    // camera's noise allowed for.
    const emu::EmuMode mode = emu::defaultModuleConfig().modes[0];
    emu::SceneConfig sc;
    sc.width = mode.width;
    sc.height = mode.height;
    sc.fps = mode.fps;
    sc.rawGroups = mode.rawGroups;
    emu::SyntheticScene scene(sc);
    ColorTable colours;
    colours.update(mode.range.min, mode.range.max);
    // The rendered frame tells where the signal is too weak or saturated for a depth.
    const ImageFormats formats = scene.formats(OUT_DEPTH_IR);
    Frame rendered;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k)
        rendered.images[k].data.assign(formats[k].pixels, 0);
    scene.render(0, formats, rendered);
    const auto measured = [&](std::uint16_t x, std::uint16_t y) {
        const std::uint16_t v = rendered.images[IMG_DEPTH].data[static_cast<std::size_t>(y) * mode.width + x];
        return v != emu::DEPTH_WEAK && v != emu::DEPTH_SATURATED;
    };

    const Screen::Image depth = screen_->grab(kImage0.x, kImage0.y, 640, 480);
    int checked = 0, matched = 0;
    for (std::uint16_t y = 8; y < 472; y += 12) {
        for (std::uint16_t x = 8; x < 632; x += 12) {
            const double d = scene.trueDepth(0, x, y);
            bool still = measured(x, y) && d > mode.range.min + 100 && d < mode.range.max - 200;
            for (std::uint32_t f = 0; still && f < 240; f += 7)
                still = std::abs(scene.trueDepth(f, x, y) - d) < 1.0 &&
                        std::abs(scene.trueDepth(f, static_cast<std::uint16_t>(x + 3), y) - d) < 0.03 * d &&
                        std::abs(scene.trueDepth(f, x, static_cast<std::uint16_t>(y + 3)) - d) < 0.03 * d &&
                        std::abs(scene.trueDepth(f, static_cast<std::uint16_t>(x - 3), y) - d) < 0.03 * d &&
                        std::abs(scene.trueDepth(f, x, static_cast<std::uint16_t>(y - 3)) - d) < 0.03 * d;
            if (!still)
                continue;
            ++checked;
            const std::uint32_t shown = depth.at(x, y);
            const int tolerance = static_cast<int>(0.03 * d) + 10;
            for (int e = -tolerance; e <= tolerance; ++e) {
                const std::uint32_t c = colours.entry(static_cast<std::uint16_t>(d + e));
                if (vsk::red(c) == red(shown) && vsk::green(c) == green(shown) && vsk::blue(c) == blue(shown)) {
                    ++matched;
                    break;
                }
            }
        }
    }
    ASSERT_GT(checked, 300);
    EXPECT_GE(matched, checked * 97 / 100) << matched << " of " << checked << " depth pixels in the table's colour";

    // IR in grey levels, not all one level.
    const Screen::Image ir = screen_->grab(kImage1.x, kImage1.y, 640, 480);
    std::set<std::uint32_t> levels;
    for (std::size_t i = 0; i < ir.pixels.size(); i += 97) {
        const std::uint32_t p = ir.pixels[i];
        ASSERT_EQ(red(p), green(p));
        ASSERT_EQ(red(p), blue(p));
        levels.insert(red(p));
    }
    EXPECT_GT(levels.size(), 20u);

    // Closing the device empties both windows.
    Screen::click(kCloseDevice.x, kCloseDevice.y);
    EXPECT_TRUE(trace_.waitFor("status Closed|record Stopped|snapshot Stopped|views 4 4"));
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerProgram, RecordingFromTheConfigurationPlaysToItsEnd) {
    const auto rec = test::writeSceneRecording(dir_.path(), 45, 320, 240, 3000);
    writeConfig([&](ViewerConfig& c) { c.playbackDir = rec; });
    start();
    chooseTarget(2);
    ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the playback device did not open";
    Screen::click(kStartPlayback.x, kStartPlayback.y);
    ASSERT_TRUE(trace_.waitFor("status Streaming|record Stopped|snapshot Stopped|views 0 1"));
    EXPECT_TRUE(trace_.waitFor("window 1612 600 image0 308 27 320 240 image1 964 27 320 240"));
    // Frames arrive, the recording ends after 1.5 s: capture stops and the user is told.
    EXPECT_TRUE(trace_.waitFor("rate ", true));
    ASSERT_TRUE(trace_.waitFor("message Attention: Reached End of record file"));
    EXPECT_TRUE(trace_.waitFor("status Stopped|record Stopped|snapshot Stopped|views 0 1"));
    // The windows are cleared to black.
    EXPECT_TRUE(test::pollFor([&] {
        const Screen::Image now = screen_->grab(kImage0.x, kImage0.y, 320, 240);
        for (std::uint32_t p : now.pixels)
            if (p != 0)
                return false;
        return true;
    }));
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

// The light grey pixels of the point cloud window: the grid's white lines, smoothed.
std::vector<bool> whiteMask(const Screen::Image& img) {
    std::vector<bool> mask(img.pixels.size());
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        const std::uint32_t p = img.pixels[i];
        mask[i] = red(p) == green(p) && green(p) == blue(p) && red(p) > 96;
    }
    return mask;
}

double overlap(const std::vector<bool>& a, const std::vector<bool>& b) {
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        both += a[i] && b[i];
        either += a[i] || b[i];
    }
    return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

TEST_F(ViewerProgram, PointCloudDrawsPointsAndGridAndTurnsWithTheMouse) {
    writeConfig();
    start();
    openCameraAndStart();
    // "View Setting", "View Image", its combo, "Depth + Point Cloud".
    clickPanel(kViewSettingOpenCamera);
    clickPanel({63, kViewSettingOpenCamera.y + 54});
    clickPanel({150, kViewSettingOpenCamera.y + 75});
    Screen::click(100, kViewSettingOpenCamera.y + 116);
    ASSERT_TRUE(trace_.waitFor("status Streaming|record Stopped|snapshot Stopped|views 0 2"));

    const auto grabCloud = [&] { return screen_->grab(kImage1.x, kImage1.y, 640, 480); };
    const auto coloured = [](const Screen::Image& img) {
        std::size_t n = 0;
        for (std::uint32_t p : img.pixels)
            n += !(red(p) == green(p) && green(p) == blue(p));
        return n;
    };
    Screen::Image first;
    ASSERT_TRUE(test::pollFor([&] {
        first = grabCloud();
        return coloured(first) > 2000;
    })) << "no points drawn";
    const std::vector<bool> grid = whiteMask(first);
    ASSERT_GT(std::count(grid.begin(), grid.end(), true), 2000) << "no grid drawn";

    // A drag with the left button turns the view: the grid moves.
    Screen::move(1280, 300);
    Screen::press(1);
    for (int i = 0; i < 15; ++i) {
        Screen::move(1280 + 4 * i, 300 + 6 * i);
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // input at a hand's pace
    }
    Screen::release(1);
    EXPECT_TRUE(test::pollFor([&] { return overlap(whiteMask(grabCloud()), grid) < 0.3; })) << "the view did not turn";

    // The middle button puts it back.
    Screen::click(1280, 300, 2);
    EXPECT_TRUE(test::pollFor([&] { return overlap(whiteMask(grabCloud()), grid) > 0.8; }))
        << "the view did not go back";
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerProgram, ClosingTheWindowSavesTheSettingsInForce) {
    writeConfig([](ViewerConfig& c) {
        c.cameraMode = 0;
        c.jumpTime = 20;
        c.recordPacking = 30;
        c.offset = {10, -20, 30};
        c.rotation = {30.0f, 0.0f, -45.5f};
        c.medianEnable = true;
        c.medianKsize = 5;
        c.flyingThreshold = 250;
        c.gamma = 1.5f;
        c.pcdCoord = 1;
    });
    start();
    // The gain typed into its slider: "View Setting", "Grayscale Color", Ctrl+click, "12.5".
    clickPanel(kViewSettingClosed);
    clickPanel({60, kViewSettingClosed.y + 36});
    const Screen::Image before = panel();
    std::system(
        ("xdotool keydown ctrl mousemove 150 " + std::to_string(kViewSettingClosed.y + 57) + " click 1 keyup ctrl")
            .c_str());
    ASSERT_TRUE(test::pollFor([&] { return panel().pixels != before.pixels; }));
    Screen::key(window_, "ctrl+a");
    Screen::type(window_, "12.5");
    Screen::key(window_, "Return");
    // Another click elsewhere, so that the slider has surely taken the value.
    clickPanel({60, kViewSettingClosed.y + 36});

    screen_->requestClose(window_);
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    ViewerConfig expected = config_;
    expected.gain = 12.5f;
    EXPECT_EQ(saved, expected) << configText(saved);
    EXPECT_TRUE(trace_.contains("closed"));
}

TEST_F(ViewerProgram, MissingConfigurationIsReportedAndCtrlQSavesTheDefaults) {
    start();
    EXPECT_TRUE(trace_.waitFor("message Attention: Viewer configuration is not exist"));
    Screen::key(window_, "ctrl+q");
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_EQ(saved, ViewerConfig{}) << configText(saved);
}

TEST_F(ViewerProgram, InterruptWhileStreamingEndsWithoutSaving) {
    start({"--camera", "0", "--start"});
    ASSERT_TRUE(trace_.waitFor("status Streaming", true));
    ASSERT_TRUE(trace_.waitFor("rate ", true));
    viewer_->signal(SIGINT);
    EXPECT_EQ(viewer_->wait(), 1);
    const std::string err = viewer_->err();
    EXPECT_NE(err.find("[ERR][killHandler:"), std::string::npos) << err;
    EXPECT_NE(err.find("] Abort(signal:2)\n"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / kViewerConfigFile));
    EXPECT_TRUE(trace_.contains("closed")); // the GUI and the pipelines were shut down
}

} // namespace
} // namespace vsk
