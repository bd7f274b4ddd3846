// The viewer program's window, image windows, point cloud, configuration and ending, on a
// virtual X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "ViewerGuiFixture.h"
#include "app/ViewerConfig.h"
#include "display/ColorTable.h"
#include "display/Rgba.h"
#include "emulator/EmuModule.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/Version.h"
#include "support/Recordings.h"

namespace vsk::gui {
namespace {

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

// The user resizes the window: the pictures grow with it, keeping their shape, and the next
// start opens the window at that size.
TEST_F(ViewerProgram, AResizedWindowScalesThePicturesAndIsKept) {
    writeConfig();
    start();
    openCameraAndStart();
    ASSERT_TRUE(trace_.waitFor("window 1612 600 image0 308 27 640 480 image1 964 27 640 480"));
    std::system(("xdotool windowsize --sync " + std::to_string(window_) + " 2200 1000").c_str());
    // Each image window is 950 x 916 (its content 934 x 881): a 640 x 480 picture fits as 934 x 700,
    // centred below the title.
    ASSERT_TRUE(trace_.waitFor("window 2200 1000 image0 308 117 934 700 image1 1258 117 934 700"));
    EXPECT_TRUE(windowIs(2200, 1000));
    // On the screen: the depth picture fills its rectangle (many colours at its edges, as the
    // scene reaches them) and the strip above it is the window's plain background.
    const auto colours = [&](int x, int y, int w, int h) {
        const Screen::Image img = screen_->grab(x, y, w, h);
        return std::set<std::uint32_t>(img.pixels.begin(), img.pixels.end()).size();
    };
    EXPECT_TRUE(test::pollFor([&] { return colours(308, 117 + 600, 934, 95) > 20; })) << "the picture's bottom";
    EXPECT_TRUE(test::pollFor([&] { return colours(308 + 840, 117, 94, 700) > 8; })) << "the picture's right side";
    EXPECT_LE(colours(308, 40, 934, 60), 2u) << "above the picture";
    Screen::savePng(screen_->grab(0, 0, 2200, 1000), dir_ / "resized.png");
    screen_->requestClose(window_);
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_EQ(saved.windowWidth, 2200);
    EXPECT_EQ(saved.windowHeight, 1000);

    std::filesystem::remove(dir_ / "trace.txt"); // the second run's lines only
    start();
    EXPECT_TRUE(trace_.waitFor("window 2200 1000 ", true));
    EXPECT_TRUE(windowIs(2200, 1000));
    // Without the panel the window may be narrower; the panel's return widens it again.
    ASSERT_TRUE(clickItem("Hide"));
    ASSERT_TRUE(trace_.waitFor("window 2200 1000 image0 8 ", true));
    std::system(("xdotool windowsize --sync " + std::to_string(window_) + " 1000 500").c_str());
    ASSERT_TRUE(trace_.waitFor("window 1000 500 ", true));
    ASSERT_TRUE(clickItem("Show"));
    EXPECT_TRUE(trace_.waitFor("window 1260 500 image0 308 ", true));
    EXPECT_TRUE(windowIs(1260, 500));
    screen_->requestClose(window_);
    ASSERT_EQ(viewer_->wait(), 0);

    // A size kept from a larger screen opens no larger than this one (3400 x 1300).
    writeConfig([](ViewerConfig& c) {
        c.windowWidth = 4000;
        c.windowHeight = 2500;
    });
    std::filesystem::remove(dir_ / "trace.txt");
    start();
    EXPECT_TRUE(trace_.waitFor("window 3400 1300 ", true));
    EXPECT_TRUE(windowIs(3400, 1300));
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerProgram, VirtualCameraShowsDepthInFalseColourAndIrInGrey) {
    writeConfig();
    start();
    EXPECT_TRUE(trace_.waitFor("targets Please select target|0 : QV ToF Camera (emulated)|PlayBack"));
    openCameraAndStart();
    ASSERT_TRUE(trace_.waitFor("window 1612 600 image0 308 27 640 480 image1 964 27 640 480"));
    // Frames arrive: the receive rate shows a number (how close it comes to the mode's 30 frames
    // per second is measured by bench_viewer, not here).
    const std::string rate = trace_.waitLine(
        [&](const std::string& l) { return l.rfind("rate ", 0) == 0 && std::atof(l.c_str() + 5) > 0.0; });
    EXPECT_FALSE(rate.empty()) << "no frame arrived";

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

TEST_F(ViewerProgram, RawWindowBesideTheMainOneAndTheLegendFollowingTheRange) {
    const auto rec = test::writeSceneRecording(dir_.path(), 900, 160, 120, 3000, OUT_DEPTH_IR_RAW);
    writeConfig();
    start({"--playback", rec.string(), "--start"});
    // The raw window opens shown, to the right of the main window (at the screen's origin here,
    // with no window manager), one 160 x 120 cell per raw slot.
    const std::string shown =
        trace_.waitLine([](const std::string& l) { return l.rfind("raw-window shown ", 0) == 0; });
    ASSERT_FALSE(shown.empty()) << "no raw window";
    std::istringstream in(shown.substr(17));
    int x = 0, y = 0, w = 0, h = 0, mx = -1, my = -1;
    std::string word;
    in >> x >> y >> w >> h >> word >> mx >> my;
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_GE(x, mx + 1612) << shown << ": over the main window";
    // Each cell carries its slot's label: white ink in the top-left corners.
    ASSERT_TRUE(test::pollFor([&] {
        for (const auto& [cx, cy] : {std::pair{0, 0}, {160, 0}, {0, 120}, {160, 120}}) {
            const Screen::Image label = screen_->grab(x + cx + 2, y + cy + 2, 24, 16);
            if (std::count_if(label.pixels.begin(), label.pixels.end(),
                              [](std::uint32_t p) { return red(p) == 255 && green(p) == 255 && blue(p) == 255; }) < 10)
                return false;
        }
        return true;
    })) << "no G1..G4 labels on the raw window";

    // Hidden and shown again with "RAW Images".
    toggle("View Setting", "Depth Color");
    toggle("View Setting/View Image", "RAW Images");
    std::size_t from = mark();
    ASSERT_TRUE(clickItem("View Setting/View Image/RAW Images"));
    EXPECT_FALSE(waitAfter(from, "raw-window hidden ").empty());
    from = mark();
    ASSERT_TRUE(clickItem("View Setting/View Image/RAW Images"));
    EXPECT_FALSE(waitAfter(from, "raw-window shown ").empty());

    // The colour bar's labels are the colour range in force.
    toggle("View Setting/Depth Color", "Legend Min");
    const std::string before = waitAfter(0, "legend ");
    ASSERT_FALSE(before.empty());
    from = mark();
    typeInto("View Setting/Depth Color/Depth Color Max", "4500", true);
    // (The bar follows each typed digit; the value the box ends with counts.)
    const std::string expected = before.substr(0, before.rfind(' ')) + " 4500";
    EXPECT_EQ(waitAfter(from, expected), expected);

    // One version: the status row's is the library's.
    EXPECT_TRUE(placeOf("SDK Version " QVTOF_VERSION_STRING).has_value());

    // Ctrl+Q typed into the raw window ends the program as from the main one.
    const unsigned long raw = screen_->findWindow("RAW Images");
    ASSERT_NE(raw, 0u);
    std::system(("xdotool windowfocus --sync " + std::to_string(raw) + " key ctrl+q").c_str());
    EXPECT_EQ(viewer_->wait(), 0);
    EXPECT_TRUE(trace_.waitFor("closed"));
}

TEST_F(ViewerProgram, RecordingFromTheConfigurationPlaysToItsEnd) {
    const auto rec = test::writeSceneRecording(dir_.path(), 45, 320, 240, 3000);
    writeConfig([&](ViewerConfig& c) { c.playbackDir = rec; });
    start();
    chooseTarget(2);
    ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the playback device did not open";
    Screen::click(kStartPlayback.x, kStartPlayback.y);
    ASSERT_TRUE(trace_.waitFor("status Streaming|record Stopped|snapshot Stopped|views 0 1"));
    // QVGA pictures fill their windows, twice their size.
    EXPECT_TRUE(trace_.waitFor("window 1612 600 image0 308 27 640 480 image1 964 27 640 480"));
    // Frames arrive, the recording ends after 1.5 s: capture stops and the user is told.
    EXPECT_TRUE(trace_.waitFor("rate ", true));
    ASSERT_TRUE(trace_.waitFor("message Attention: Reached End of record file"));
    EXPECT_TRUE(trace_.waitFor("status Stopped|record Stopped|snapshot Stopped|views 0 1"));
    // The last frame that arrived stays on screen, numbered. (The end notice can overtake the
    // recording's very last frame on its way through the stages.)
    std::string last;
    for (const std::string& l : trace_.lines())
        if (l.rfind("frame ", 0) == 0)
            last = l;
    EXPECT_GE(std::atoi(last.c_str() + 6), 40) << last;
    EXPECT_NE(last.find("/45"), std::string::npos) << last;
    const auto colours = [&] {
        const Screen::Image now = screen_->grab(kImage0.x, kImage0.y, 320, 240);
        return std::set<std::uint32_t>(now.pixels.begin(), now.pixels.end()).size();
    };
    EXPECT_TRUE(test::pollFor([&] { return colours() > 50; })) << "the depth window went blank";
    closeMessage();
    EXPECT_GT(colours(), 50u) << "the depth window went blank";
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

    // "Fit" frames the whole cloud: it covers several times the pixels it did at the default view.
    const std::size_t before = coloured(grabCloud());
    toggle("View Setting/Point Cloud", "Auxiliary line");
    toggle("View Setting/Point Cloud/View Point", "Front");
    ASSERT_TRUE(clickItem("View Setting/Point Cloud/View Point/Fit"));
    EXPECT_TRUE(test::pollFor([&] { return coloured(grabCloud()) > 3 * before; }))
        << before << " coloured pixels before, " << coloured(grabCloud()) << " after";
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
    toggle("View Setting", "Depth Color");
    toggle("View Setting/Grayscale Color", "Gain");
    typeInto("View Setting/Grayscale Color/Gain", "12.5", true);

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
    quitWithCtrlQ();
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_EQ(saved, ViewerConfig{}) << configText(saved);
}

// A settings file nested deep enough to overflow a recursive parser's stack: the viewer starts,
// says the file cannot be read, keeps it beside and saves its defaults at the end.
TEST_F(ViewerProgram, ADeeplyNestedConfigurationIsKeptAndTheViewerStarts) {
    const std::string nested(80 * 1024, '[');
    std::ofstream(dir_ / kViewerConfigFile, std::ios::binary) << nested;
    start();
    EXPECT_TRUE(
        trace_.waitFor("message Attention: Viewer configuration cannot be read : kept as ViewerConfig.json.bad"));
    quitWithCtrlQ();
    ASSERT_EQ(viewer_->wait(), 0);
    EXPECT_NE(viewer_->err().find("ViewerConfig.json cannot be read (nested deeper than 16 levels)"), std::string::npos)
        << viewer_->err();
    std::stringstream kept;
    kept << std::ifstream(dir_ / (std::string(kViewerConfigFile) + ".bad"), std::ios::binary).rdbuf();
    EXPECT_EQ(kept.str(), nested);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_EQ(saved, ViewerConfig{}) << configText(saved);
}

// --camera N opens the camera the device list shows as "N : ..." (its device number, as qvtof
// list prints it), not the N-th entry; a number no camera has is said in a popup and on stderr.
TEST_F(ViewerProgram, CameraOptionTakesTheListedDeviceNumber) {
    emulator_ = "cameras=3";
    writeConfig();
    start({"--camera", "2", "--start"});
    ASSERT_TRUE(trace_.waitFor("status Streaming", true));
    EXPECT_TRUE(trace_.contains("target 2 : QV ToF Camera (emulated) #2")) << "another camera was opened";
    quitWithCtrlQ();
    ASSERT_EQ(viewer_->wait(), 0);

    std::filesystem::remove(dir_ / "trace.txt");
    start({"--camera", "1", "--start"});
    EXPECT_TRUE(trace_.waitFor("message Warning: Camera device is not connected"));
    quitWithCtrlQ();
    ASSERT_EQ(viewer_->wait(), 0);
    EXPECT_NE(viewer_->err().find("Camera 1 is not connected"), std::string::npos) << viewer_->err();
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

// Started where there is no display: it says so and exits with 1, writing nothing (no
// configuration, no trace).
TEST(ViewerCommandLine, WithoutADisplayItSaysSoAndWritesNothing) {
    test::TempDir dir;
    const std::string run = "cd '" + dir.path().string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY QVTOF_EMULATOR=1 '" +
                            QVTOF_VIEWER_EXE + "' 2>'" + (dir.path() / "err").string() + "'";
    const int status = std::system(run.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream err(dir.path() / "err");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("cannot open a window: no display\n"), std::string::npos) << text;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"err"});

    // --version: the program's version and the library's, one and the same.
    std::FILE* p = ::popen((std::string("'") + QVTOF_VIEWER_EXE + "' --version").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    EXPECT_EQ(::pclose(p), 0);
    ASSERT_TRUE(got);
    EXPECT_STREQ(line, "viewer " QVTOF_VERSION_STRING " (libQvTofSdk " QVTOF_VERSION_STRING ")\n");
}

} // namespace
} // namespace vsk::gui
