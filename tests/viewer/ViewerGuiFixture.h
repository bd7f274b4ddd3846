// The viewer program on a virtual X server, driven as a person would: clicks and keys on the
// real window, the screen read back, and the program's state trace (QVTOF_VIEWER_TRACE) to know
// when what it shows has changed and where it drew its items.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ViewerConfig.h"
#include "support/GuiDriver.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"

namespace vsk::gui {

using test::LineFile;
using test::Screen;

// Positions on the screen (the window sits at the screen's origin), in Default size.
struct Pos {
    int x, y;
};
inline constexpr Pos kStartCapture{94, 127};  // "Control" of an open camera
inline constexpr Pos kStartPlayback{94, 166}; // ... of the playback device, under "Target Path"
inline constexpr Pos kCloseDevice{94, 63};
inline constexpr Pos kViewSettingClosed{80, 155};     // "View Setting" with no device open
inline constexpr Pos kViewSettingOpenCamera{80, 314}; // ... with the camera open
inline constexpr Pos kHide{1353, 572};                // "Hide" in the "Other" window
inline constexpr Pos kShow{1053, 572};                // "Show" once the panel is hidden
// The first image window's content and the second's.
inline constexpr Pos kImage0{308, 27};
inline constexpr Pos kImage1{964, 27};
inline constexpr const char* kTitle = "QUIRVA ToF Viewer";

inline std::uint8_t red(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 16);
}
inline std::uint8_t green(std::uint32_t p) {
    return static_cast<std::uint8_t>(p >> 8);
}
inline std::uint8_t blue(std::uint32_t p) {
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
            std::error_code ec;
            std::filesystem::copy_file(dir_ / "trace.txt", shot.string() + ".trace.txt",
                                       std::filesystem::copy_options::overwrite_existing, ec);
            if (!ec)
                std::cerr << "the viewer's trace: " << shot.string() << ".trace.txt\n";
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
        std::vector<std::string> env = extraEnv_;
        env.push_back("QVTOF_EMULATOR=" + emulator_);
        env.push_back("QVTOF_VIEWER_TRACE=" + (dir_ / "trace.txt").string());
        viewer_ = std::make_unique<test::Process>(QVTOF_VIEWER_EXE, args, env, dir_.path());
        ASSERT_TRUE(viewer_->started());
        ASSERT_TRUE(trace_.waitFor("window ", true)) << "the viewer drew no frame";
        ASSERT_TRUE(test::pollFor([&] { return (window_ = screen_->findWindow(kTitle)) != 0; }));
        // The trace is written before the frame is shown: the screen has the panel once a frame
        // is on it (until then a comparison of pixels would see the first frame arrive).
        ASSERT_TRUE(test::pollFor([&] {
            const Screen::Image p = panel();
            return std::set<std::uint32_t>(p.pixels.begin(), p.pixels.end()).size() > 8;
        })) << "no frame on the screen";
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
        click(p.x, p.y);
        ASSERT_TRUE(test::pollFor([&] { return below().pixels != before.pixels; }))
            << "nothing opened after the click at " << p.x << ", " << p.y;
    }

    // Chooses entry `k` of the device combo (as the trace's "targets" line lists them): the
    // entry is clicked where the open combo shows it.
    void chooseTarget(int k) {
        std::string targets;
        ASSERT_TRUE(test::pollFor([&] {
            for (const std::string& l : trace_.lines())
                if (l.rfind("targets ", 0) == 0)
                    targets = l.substr(8);
            return !targets.empty();
        }));
        std::vector<std::string> entries;
        std::istringstream in(targets);
        for (std::string e; std::getline(in, e, '|');)
            entries.push_back(e);
        ASSERT_LT(static_cast<std::size_t>(k), entries.size()) << targets;
        ASSERT_TRUE(clickItem("Target Device/Target Device"));
        ASSERT_TRUE(clickItem("Target Device/Target Device/" + entries[static_cast<std::size_t>(k)]));
    }

    void openCameraAndStart() {
        chooseTarget(1);
        ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the camera did not open";
        click(kStartCapture.x, kStartCapture.y);
        ASSERT_TRUE(trace_.waitFor("status Streaming", true)) << "capture did not start";
    }

    bool windowIs(int w, int h) {
        return test::pollFor([&] {
            int ww = 0, hh = 0;
            return screen_->windowSize(window_, ww, hh) && ww == w && hh == h;
        });
    }

    // ---- items by name: where the viewer last drew them ("item NAME|x y w h" in the trace) ----
    struct Box {
        int x = 0, y = 0, w = 0, h = 0;
        bool disabled = false;
        bool active = false;   // holding the mouse or the keyboard
        bool selected = false; // its text selected
    };

    // Where `name` is drawn now, if it is.
    std::optional<Box> placeOf(const std::string& name) const {
        const std::string key = "item " + name + "|";
        std::optional<Box> found;
        for (const std::string& l : trace_.lines()) {
            if (l.rfind(key, 0) != 0)
                continue;
            const std::string v = l.substr(key.size());
            if (v == "-") {
                found.reset();
            } else {
                Box b;
                std::istringstream in(v);
                in >> b.x >> b.y >> b.w >> b.h;
                for (std::string flag; in >> flag;) {
                    b.disabled |= flag == "disabled";
                    b.active |= flag == "active";
                    b.selected |= flag == "selected";
                }
                found = b;
            }
        }
        return found;
    }

    // Waits until `name` is drawn, scrolls the panel until it is inside it, and gives its place.
    std::optional<Box> showItem(const std::string& name) {
        std::optional<Box> b;
        if (!test::pollFor([&] { return (b = placeOf(name)).has_value(); })) {
            ADD_FAILURE() << "the viewer does not draw \"" << name << "\"";
            return std::nullopt;
        }
        const std::optional<Box> panel = placeOf("panel");
        if (!panel || b->x + b->w > panel->x + panel->w)
            return b; // not in the panel
        for (int i = 0; i < 60; ++i) {
            const bool above = b->y < panel->y + 2;
            const bool below = b->y + b->h > panel->y + panel->h - 2;
            if (!above && !below)
                return b;
            const int before = b->y;
            Screen::click(panel->x + panel->w / 2, panel->y + panel->h / 2, above ? 4 : 5);
            (void)test::pollFor([&] { return (b = placeOf(name)).has_value() && b->y != before; },
                                std::chrono::seconds(2));
            if (!b)
                break;
        }
        ADD_FAILURE() << "\"" << name << "\" cannot be scrolled into the panel";
        return std::nullopt;
    }

    // Waits until item `name` is drawn enabled (or disabled).
    bool enabled(const std::string& name, bool on = true) const {
        return test::pollFor([&] {
            const std::optional<Box> b = placeOf(name);
            return b && b->disabled != on;
        });
    }

    // Clicks the middle of item `name` once it is enabled (or at once, when `evenDisabled`).
    bool clickItem(const std::string& name, bool evenDisabled = false) {
        if (!evenDisabled && !enabled(name)) {
            ADD_FAILURE() << "\"" << name << "\" stays disabled";
            return false;
        }
        const std::optional<Box> b = showItem(name);
        if (b)
            click(b->x + b->w / 2, b->y + b->h / 2);
        return b.has_value();
    }

    // Opens (or closes) tree node or header `name` and waits until its first item `child` is
    // drawn (or gone).
    void toggle(const std::string& name, const std::string& child, bool open = true) {
        ASSERT_TRUE(clickItem(name));
        ASSERT_TRUE(test::pollFor([&] { return placeOf(name + "/" + child).has_value() == open; }))
            << name << (open ? " did not open" : " did not close");
    }

    // What text box `name` last held while typed into, in the trace's lines from `from` on.
    std::string typedInto(const std::string& name, std::size_t from) const {
        const std::string key = "typed " + name + "|";
        const std::vector<std::string> lines = trace_.lines();
        std::string found;
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(key, 0) == 0)
                found = lines[i].substr(key.size());
        return found;
    }

    // Types `text` into item `name` and presses Return: a slider takes typed values after a
    // Ctrl+click, a text box after a click.
    void typeInto(const std::string& name, const std::string& text, bool slider) {
        const std::optional<Box> b = showItem(name);
        ASSERT_TRUE(b.has_value());
        const int x = b->x + b->w / 2, y = b->y + b->h / 2;
        const std::size_t from = mark();
        // Keys are held until the viewer has seen them: a key pressed and released between two of
        // a slow viewer's frames is not seen, and characters that arrive with a Ctrl press and
        // release in one frame are lost. Ctrl is held until the slider has turned into a text box
        // (a plain click drags it).
        std::size_t keys = mark();
        if (slider)
            std::system(
                ("xdotool keydown ctrl mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str());
        else
            click(x, y);
        // Typing starts once the box has the keyboard: the viewer takes no characters in the frame
        // that activates a box, and its picture changes already when the pointer hovers it.
        const bool active = test::pollFor([&] {
            const std::optional<Box> now = placeOf(name);
            return now && now->active;
        });
        const auto released = [&] {
            keys = mark();
            std::system("xdotool keyup ctrl+a");
            return !waitAfter(keys, "keys none").empty();
        };
        if (slider) {
            ASSERT_TRUE(released()) << "the viewer does not see Ctrl released";
        }
        ASSERT_TRUE(active) << "\"" << name << "\" does not take the keyboard";
        // Ctrl+A until the box shows its text selected, then the text; again if the box does not
        // hold it then.
        std::string typed;
        for (int attempt = 0; attempt < 3 && typed != text; ++attempt) {
            keys = mark();
            std::system(("xdotool windowfocus " + std::to_string(window_) + " keydown ctrl+a").c_str());
            const bool selected = !waitAfter(keys, "keys ctrl").empty() && test::pollFor([&] {
                const std::optional<Box> now = placeOf(name);
                return now && now->selected;
            });
            ASSERT_TRUE(released()) << "the viewer does not see Ctrl released";
            ASSERT_TRUE(selected) << "Ctrl+A does not select the text of \"" << name << "\"";
            Screen::type(window_, text);
            (void)test::pollFor([&] { return (typed = typedInto(name, from)) == text; }, std::chrono::seconds(5));
        }
        ASSERT_EQ(typed, text) << "what \"" << name << "\" holds after typing";
        // A key pressed and released between two of a slow viewer's frames is not seen: Return
        // is pressed until the box lets the keyboard go.
        for (int i = 0; i < 5; ++i) {
            Screen::key(window_, "Return");
            if (test::pollFor(
                    [&] {
                        const std::optional<Box> now = placeOf(name);
                        return now && !now->active;
                    },
                    std::chrono::seconds(3)))
                return;
        }
        ADD_FAILURE() << "\"" << name << "\" keeps the keyboard after Return";
    }

    // A left click at (x, y) on the main window, seen whole by the viewer (pressed in a frame,
    // released in a later one) before anything else is sent: two clicks within one frame of a
    // slow viewer are taken as one.
    void click(int x, int y) {
        const std::size_t from = mark();
        Screen::click(x, y);
        (void)test::pollFor([&] {
            const std::vector<std::string> lines = trace_.lines();
            bool down = false;
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i] == "closed")
                    return true;
                down = down || lines[i] == "mouse down";
                if (down && lines[i] == "mouse up")
                    return true;
            }
            return false;
        });
    }

    // Ctrl+Q, held until the viewer has seen Ctrl and then until it closes.
    void quitWithCtrlQ() {
        const std::size_t from = mark();
        std::system(("xdotool windowfocus " + std::to_string(window_) + " keydown ctrl").c_str());
        const bool ctrl = !waitAfter(from, "keys ctrl").empty();
        std::system("xdotool keydown q");
        const bool closed = ctrl && !waitAfter(from, "closed").empty();
        std::system("xdotool keyup q keyup ctrl");
        EXPECT_TRUE(ctrl) << "the viewer does not see Ctrl";
        EXPECT_TRUE(closed) << "Ctrl+Q does not close the viewer";
    }

    // The trace's length now: waits below look only at lines written after such a mark.
    std::size_t mark() const {
        return trace_.lines().size();
    }
    // Waits for a line written after `from` that starts with `prefix`; the line, or empty.
    std::string waitAfter(std::size_t from, const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::string found;
        (void)test::pollFor(
            [&] {
                const std::vector<std::string> lines = trace_.lines();
                for (std::size_t i = from; i < lines.size(); ++i)
                    if (lines[i].rfind(prefix, 0) == 0) {
                        found = lines[i];
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    // Waits for the popup with `text` (shown after `from`) and closes it.
    void expectMessage(std::size_t from, const std::string& text) {
        const std::string line = waitAfter(from, "message ");
        ASSERT_FALSE(line.empty()) << "no message; expected " << text;
        ASSERT_EQ(line.substr(line.find(": ") + 2), text) << line;
        closeMessage();
    }
    void closeMessage() {
        ASSERT_TRUE(clickItem("Close"));
        ASSERT_TRUE(test::pollFor([&] { return !placeOf("Close").has_value(); })) << "the popup stays";
    }

    inline static std::unique_ptr<test::Xvfb> server_;
    std::string emulator_ = "1";        // QVTOF_EMULATOR for the viewer
    std::vector<std::string> extraEnv_; // more of the viewer's environment
    test::TempDir dir_;
    LineFile trace_{dir_ / "trace.txt"};
    std::unique_ptr<Screen> screen_;
    std::unique_ptr<test::Process> viewer_;
    unsigned long window_ = 0;
    ViewerConfig config_;
};

} // namespace vsk::gui
