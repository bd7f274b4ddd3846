// The application object: construction, the GUI's start and end, the main loop, the fixed
// layout, the message popup and the image windows.
#include "ViewerApp.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include "ViewerLog.h"

namespace vsk {

// The key callbacks hand GLFW's action numbers to keyLatch_ untranslated, and frame() passes the
// latch's events on to ImGui's back end the same way. Differing values would turn a press into a
// release without any error, so the build stops instead.
static_assert(KeyLatch::RELEASE == GLFW_RELEASE && KeyLatch::PRESS == GLFW_PRESS && KeyLatch::REPEAT == GLFW_REPEAT,
              "the latch speaks GLFW's key actions");

namespace {

constexpr const char* kWindowTitle = "QUIRVA ToF Viewer";
constexpr const char* kJapaneseFont = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
// Used for the control panel and the status row, whose place and size are set anew each frame from
// the computed layout. The image windows' flags differ only in keeping the title bar, which tells
// live pictures from snapshots.
constexpr ImGuiWindowFlags kFixedFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoCollapse;
constexpr ImGuiWindowFlags kImageFlags =
    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse;

// Indexed by imageKind_ after drawImageWindows has limited it to view::WIN_NONE, so the order here
// must follow the view::WIN_ constants. The snapshot titles must keep the same order, since one
// index serves both arrays.
const char* const kTitles[5] = {"Depth Image", "IR Image", "Point Cloud", "RAW Image", "None Image"};
const char* const kSnapshotTitles[5] = {"Depth Image (Snapshot)", "IR Image (Snapshot)", "Point Cloud (Snapshot)",
                                        "RAW Image (Snapshot)", "None Image"};

// About 16.7 ms, in seconds as glfwGetTime counts them.
constexpr double kMinFrameInterval = 1.0 / 60.0;

// Drops the library's error texts. The code here judges GLFW by its return values and prints or
// logs a message of its own.
void ignoreGlfwError(int, const char*) {}

} // namespace

// Class-wide state, written by the two onRawCursor callbacks at the end of the file. GLFW
// callbacks are plain functions that receive a window and no object, so there is no instance to
// store these in.
bool ViewerApp::rawCursorInside_ = false;
std::uint16_t ViewerApp::rawCursorX_ = 0;
std::uint16_t ViewerApp::rawCursorY_ = 0;

// Runs without a window, a GL context or an ImGui context, so nothing called from here may need
// one. applyWindowSize tests window_ and imguiReady_ for that reason, and createWindow calls it
// again once both exist.
ViewerApp::ViewerApp()
    : browser_(DirBrowser::SELECT_DIRECTORY | DirBrowser::ENTER_NEW_FILENAME | DirBrowser::NO_STATUS_BAR |
               DirBrowser::CLOSE_ON_ESC) {
    browser_.setTitle("Directory browser##Default");
    // The browser draws its own items, so it reports each one here for the trace. The path is
    // reset to one entry, which gives names such as "Directory browser/" followed by the label,
    // whatever header was open before. The lambda holds this, so the object must stay where it is
    // while the browser may draw.
    browser_.setItemNote([this](const char* label) {
        trace_.path.assign(1, "Directory browser");
        noteItem(label);
    });
    // Three shades of one green, for a button at rest, under the mouse and held down, in the order
    // drawButton reads them. The first works out at about 0.24, 0.60, 0.45 in RGB.
    const float hue = 3.0f / 7.0f;
    const float sv[3][2] = {{0.6f, 0.6f}, {0.7f, 0.7f}, {0.8f, 0.8f}};
    for (int i = 0; i < 3; ++i) {
        ImGui::ColorConvertHSVtoRGB(hue, sv[i][0], sv[i][1], buttonColours_[i][0], buttonColours_[i][1],
                                    buttonColours_[i][2]);
        buttonColours_[i][3] = 1.0f;
    }
    // Tables come before the drawers that take them, and drawers before displayRaw_, which takes
    // the raw ones. The colour table is shared by the depth image and the point cloud, the grey
    // table by the IR image, the raw images and the cloud, so a change to a table concerns each
    // drawer that holds it.
    colorTable_ = std::make_shared<ColorTable>();
    grayTable_ = std::make_shared<GrayTable>();
    drawDepth_ = std::make_shared<DrawDepth>(colorTable_);
    drawGray_ = std::make_shared<DrawGray>(grayTable_);
    for (int i = 0; i < 4; ++i)
        drawRaw_[i] = std::make_shared<DrawRaw>(i, grayTable_);
    drawPcd_ = std::make_shared<DrawPcd>(colorTable_, grayTable_);
    displayRaw_ = std::make_shared<DisplayRaw>(drawRaw_);
    // The drawers that applyWindowSize gives a new scale. A drawer left out of this list would
    // keep its old scale when the window size mode changes.
    windows_ = {drawDepth_, drawGray_, drawRaw_[0], drawRaw_[1], drawRaw_[2], drawRaw_[3], drawPcd_};
    // The choices and their labels are separate lists that start with one matching entry each,
    // "None". They have to be in place before applyWindowSize below works out the views.
    viewChoices_ = {view::ViewChoice{"None", -1}};
    viewLabels_ = {"None"};
    setDepthRange(0, 65534);
    // The layout is known before any window exists (the session and the tests use it).
    applyWindowSize();
}

// Drops users before what they use: the raw composer, then the drawers, then the tables, and last
// the pipelines. The GUI is not ended here; run() calls terminateGui on each way out once GLFW has
// started.
ViewerApp::~ViewerApp() {
    displayRaw_.reset();
    drawPcd_.reset();
    for (auto& r : drawRaw_)
        r.reset();
    drawGray_.reset();
    drawDepth_.reset();
    grayTable_.reset();
    colorTable_.reset();
    // Deleting a pipeline shuts it down: a recording being written is closed and stays playable.
    playPl_.reset();
    camPl_.reset();
}

// Keeps the directory twice: as a path for the program and as characters for the text box. The
// buffer is zeroed first so that a shorter path leaves no tail of the old one and stays
// terminated. A path of 511 bytes or more leaves the text empty, while playbackDir_ still holds it
// whole.
void ViewerApp::setPlaybackDir(const std::filesystem::path& dir) {
    playbackDir_ = dir;
    const std::string s = dir.string();
    std::memset(playbackText_, 0, sizeof playbackText_);
    if (s.size() <= 510)
        std::memcpy(playbackText_, s.data(), s.size());
}

// ---------------------------------------------------------------------------------------------
// Start-up, main loop, exit
// ---------------------------------------------------------------------------------------------

int ViewerApp::run(const StartOptions& options, const volatile std::sig_atomic_t* quit) {
    // Without a display there is nothing to show: say so before anything is read or written.
    glfwSetErrorCallback(ignoreGlfwError);
    if (!glfwInit()) {
        std::fputs("cannot open a window: no display\n", stderr);
        return 1;
    }
    // Set by hand because GLFW was started here and not in initGui. It keeps initGui from starting
    // it again and lets terminateGui do its work, which it otherwise refuses.
    glfwReady_ = true;
    loadConfig();
    // After loadConfig, so that a directory given at the start is the last one set, and before
    // initDevice, so that it already holds when the devices are set up.
    if (options.playback && !options.playbackDir.empty())
        setPlaybackDir(options.playbackDir);
    if (!initDevice()) {
        terminateGui();
        std::fputs("cannot start: the device layer failed to initialise\n", stderr);
        return 1;
    }
    // initGui may fail halfway. terminateGui copes with that because it looks at glfwReady_,
    // imguiReady_ and window_ separately.
    running_ = initGui();
    if (!running_) {
        terminateGui();
        std::fputs("cannot open a window: the display refused it\n", stderr);
        return 1;
    }
    applyStartOptions(options);
    // The signal flag is looked at once per frame, so a signal ends the loop after the frame in
    // progress. quit may be null, in which case the window's close flag and running_ decide.
    while (running_ && !glfwWindowShouldClose(window_) && !(quit && *quit))
        frame();
    // Read once, before the teardown. A signal that arrives while the GUI is closing after a
    // normal exit therefore doesn't stop the configuration from being saved.
    const bool interrupted = quit && *quit;
    terminateGui();
    running_ = false;
    if (interrupted)
        return 0; // ended by a signal: the configuration is left as it was
    // A failed save is logged but doesn't change the exit code, which stays 0.
    if (!saveConfig())
        VIEWER_ERR("Failed to save Viewer configuration\n");
    return 0;
}

// Turns the start options into an entry of the target list, selects it and, if asked, starts it. A
// camera number takes precedence over playback when both are given. With neither, nothing is
// selected and the start option has no effect.
void ViewerApp::applyStartOptions(const StartOptions& options) {
    std::uint16_t entry = 0;
    if (options.camera >= 0) {
        // The number the device list shows (and qvtof list), not a place in the list.
        std::size_t at = 0;
        // A search by id, since ids may have gaps. With ids 0 and 2 connected, camera 2 is found
        // at place 1 and becomes entry 2, because entry 0 of the target list comes before the
        // cameras.
        while (at < camList_.size() && camList_[at].id != options.camera)
            ++at;
        if (at == camList_.size()) {
            VIEWER_ERR("Camera %d is not connected\n", options.camera);
            showMessage(MSG_WARNING, "Camera device is not connected");
            return;
        }
        entry = static_cast<std::uint16_t>(at + 1);
    } else if (options.playback) {
        // Playback is the last entry of the target list, after however many cameras there are:
        // with four entries it is entry 3. With nothing to play back, the warning is shown and the
        // target stays unselected.
        entry = static_cast<std::uint16_t>(targetList_.size() - 1);
        if (playList_.empty()) {
            showMessage(MSG_WARNING, "Failed to access target device");
            return;
        }
    } else {
        return;
    }
    // selectTarget can refuse, and then nothing may be started. Without the start option the
    // target is left selected but idle.
    if (!selectTarget(entry) || !options.start)
        return;
    if (playbackSelected())
        startPlayback();
    else
        startCapture();
}

// Can be called whether or not GLFW is already running. On failure it leaves whatever was started
// for terminateGui to undo.
bool ViewerApp::initGui() {
    glfwSetErrorCallback(ignoreGlfwError);
    if (!glfwReady_) {
        if (!glfwInit())
            return false;
        glfwReady_ = true;
    }
    return createWindow();
}

// Builds the GUI in an order that matters: window, current context, ImGui context, key callbacks,
// back ends, then textures and fonts. It returns false only before the ImGui context exists, so a
// failed start leaves no ImGui state behind.
bool ViewerApp::createWindow() {
    // OpenGL 3.0 goes with the GLSL version 130 given to ImGui's renderer below. The two must be
    // changed together.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
    window_ = glfwCreateWindow(winW_, winH_, kWindowTitle, nullptr, nullptr);
    if (window_ == nullptr) {
        VIEWER_ERR("failed to CreateWindow\n");
        return false;
    }
    // Tracing is off unless the variable names a file. Lines are appended, so several runs can
    // share one file. If it can't be opened, trace_.file stays null and the program runs on
    // without a trace.
    if (const char* tracePath = std::getenv("QVTOF_VIEWER_TRACE"); tracePath != nullptr && *tracePath != '\0') {
        trace_.file = std::fopen(tracePath, "a");
        if (trace_.file == nullptr)
            VIEWER_ERR("Cannot open the trace file %s\n", tracePath);
    }
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    // The swap interval belongs to the current context, and the GL calls further down need one
    // too, so this comes before them.
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);

    // The program is built against Debian's Dear ImGui 1.86 (16-bit draw indices); refuse a
    // library of another version or layout rather than crash in it.
    static_assert(sizeof(ImDrawIdx) == 2 || sizeof(ImDrawIdx) == 4, "unexpected ImGui index type");
    // Checked before CreateContext, so a mismatch leaves only the window to undo. window_ is set
    // to null after that, or terminateGui would destroy it a second time.
    if (std::strcmp(ImGui::GetVersion(), IMGUI_VERSION) != 0 ||
        !ImGui::DebugCheckVersionAndDataLayout(IMGUI_VERSION, sizeof(ImGuiIO), sizeof(ImGuiStyle), sizeof(ImVec2),
                                               sizeof(ImVec4), sizeof(ImDrawVert), sizeof(ImDrawIdx))) {
        VIEWER_ERR("Dear ImGui %s does not match the version built against (%s)\n", ImGui::GetVersion(), IMGUI_VERSION);
        glfwDestroyWindow(window_);
        window_ = nullptr;
        return false;
    }
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    // Ctrl+Q is taken from the key events themselves (ImGui's back end chains to this callback):
    // a press and release within one frame, as a quick tap or a remote keyboard may give, leaves
    // no key down for ImGui to see at the next frame.
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int, int action, int mods) {
        if (key == GLFW_KEY_Q && action == GLFW_PRESS && (mods & GLFW_MOD_CONTROL) != 0)
            glfwSetWindowShouldClose(w, GLFW_TRUE);
    });
    // With true, the back end installs its own callbacks and remembers the key callback set just
    // above, which it calls after its own work. That is why the order is first callback, back end,
    // then the replacement below.
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    // Key events reach the back end (which passes them on to the callback above) through the
    // latch, so that no frame misses a key tapped between two frames.
    glfwSetWindowUserPointer(window_, this);
    // A key event travels from here to shortcutKey, then through the latch to ImGui's callback and
    // from there to the Ctrl+Q callback. When the latch holds an event back, frame() delivers it
    // later. shortcutKey runs before the latch, so it sees each event once and without delay.
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        auto* self = static_cast<ViewerApp*>(glfwGetWindowUserPointer(w));
        if (self != nullptr)
            self->shortcutKey(key, action, mods);
        if (self == nullptr || self->keyLatch_.pass({key, scancode, action, mods}))
            ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    });
    ImGui_ImplOpenGL3_Init("#version 130");
    // Set only now that both back ends are running, because terminateGui takes it as leave to shut
    // them down, and applyWindowSize and shortcutKey take it as leave to use ImGui's IO.
    imguiReady_ = true;
    // The raw window opens beside this one, and its keys count as this window's shortcuts.
    displayRaw_->placeBeside(window_);
    // Keys of the raw window go neither through the latch nor to ImGui, so Ctrl+Q is tested here
    // again. It closes the main window, which ends the program. The handler uses window_, so
    // terminateGui removes it.
    displayRaw_->setKeyHandler([this](int key, int action, int mods) {
        if (key == GLFW_KEY_Q && action == GLFW_PRESS && (mods & GLFW_MOD_CONTROL) != 0)
            glfwSetWindowShouldClose(window_, GLFW_TRUE);
        shortcutKey(key, action, mods);
    });

    // showTexture takes the texture whose index is its image window's, 0 or 1. terminateGui
    // deletes the same count, so the two calls must agree.
    glGenTextures(3, textures_);
    loadFonts();
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
        doubleFits_ = w <= 0 || h <= 0 || view::doubleFits(w, h); // an unknown screen: offered
        // A size kept from a larger screen: no larger than this one's work area.
        if (userSized_ && w > 0 && h > 0 && (winW_ > w || winH_ > h)) {
            // Shrinks to the work area but never below the least size the layout needs. With a
            // work area 1920 wide, a kept width of 2560 becomes 1920. With one only 800 wide and a
            // least width of 1000, the result is 1000 and the window overhangs the screen.
            const view::WindowSize least = view::minimumWindowSize(scale(), panelHidden_);
            winW_ = std::max(std::min(winW_, w), least.width);
            winH_ = std::max(std::min(winH_, h), least.height);
            glfwSetWindowSize(window_, winW_, winH_);
        }
    }
    // The constructor's call could only work out numbers. This one also sets the font scale, the
    // window's size and its limits.
    applyWindowSize();
    return true;
}

// Turns a key of either window into a player action. It only leaves the action with stepper_; the
// next frame() takes it and performs it, so no playback work is done inside a GLFW callback.
void ViewerApp::shortcutKey(int key, int action, int mods) {
    // Keys typed into a text box are text; with a modifier they are someone else's shortcut.
    if (action == GLFW_RELEASE || (mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) != 0 ||
        (imguiReady_ && ImGui::GetIO().WantTextInput))
        return;
    // Only the first press clears the measurement, not the repeats of a held key.
    if (key == GLFW_KEY_ESCAPE && action == GLFW_PRESS)
        measure_.clear();
    // Repeats are let through for the other actions, so holding such a key goes on stepping.
    const FrameStepper::Action a = FrameStepper::actionForKey(key);
    // A held Space would toggle on every repeat.
    if (a != FrameStepper::NONE && !(a == FrameStepper::TOGGLE_PAUSE && action == GLFW_REPEAT))
        stepper_.press(a);
}

// The default font must be added first: MergeMode puts the Japanese glyphs into the font added
// last, so one font serves both scripts. The file is looked for beforehand because ImGui treats a
// font it can't load as a programming error. Without the file, the default glyphs remain.
void ViewerApp::loadFonts() {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->AddFontDefault();
    struct stat st {};
    if (::stat(kJapaneseFont, &st) == 0 && S_ISREG(st.st_mode)) {
        ImFontConfig cfg;
        cfg.MergeMode = true;
        io.Fonts->AddFontFromFileTTF(kJapaneseFont, 9.0f, &cfg, io.Fonts->GetGlyphRangesJapanese());
    }
}

// Undoes as much of the start as was reached, and a second call does nothing because glfwReady_ is
// cleared. What lives in the GL context goes first, while the main window still holds it:
// renderer, back ends, textures. Then come the windows, and glfwTerminate after them.
void ViewerApp::terminateGui() {
    if (!glfwReady_)
        return;
    glfwSetErrorCallback(nullptr);
    if (imguiReady_) {
        pcdRenderer_.release();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glDeleteTextures(3, textures_);
        imguiReady_ = false;
    }
    displayRaw_->destroyWin();
    displayRaw_->placeBeside(nullptr);
    displayRaw_->setKeyHandler(nullptr);
    if (window_ != nullptr)
        glfwDestroyWindow(window_);
    window_ = nullptr;
    browser_.close();
    browser_.clearSelected();
    glfwTerminate();
    glfwReady_ = false;
    // The last line of a run, which tells whoever reads the trace that the windows are gone.
    if (trace_.file != nullptr) {
        std::fputs("closed\n", trace_.file);
        std::fclose(trace_.file);
        trace_.file = nullptr;
    }
}

// Writes what has changed since the last frame, one line per subject, by comparing each text with
// the copy kept from its last writing. frame() calls it only with a trace file open, after all
// windows are drawn, since noteItem gathers the items during drawing.
void ViewerApp::traceState() {
    std::FILE* f = trace_.file;
    // The serial number is compared, not the text, so the same warning shown twice gives two
    // lines.
    if (messageSerial_ != trace_.messageSerial && message_.open) {
        trace_.messageSerial = messageSerial_;
        std::fprintf(f, "message %s: %s\n", message_.title.c_str(), message_.text.c_str());
    }
    std::string targets;
    for (const std::string& t : targetList_)
        targets += (targets.empty() ? "" : "|") + t;
    if (targets != trace_.targets) {
        trace_.targets = targets;
        std::fprintf(f, "targets %s\n", targets.c_str());
    }
    // An index beyond the list counts as no target and gives an empty name.
    const std::string target = targetIndex_ < targetList_.size() ? targetList_[targetIndex_] : "";
    if (target != trace_.target) {
        trace_.target = target;
        std::fprintf(f, "target %s\n", target.c_str());
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "status %s|record %s|snapshot %s|views %d %d",
                  view::captureStatusText(captureStatus_), view::recordStatusText(recordStatus_),
                  snapshotShown_ ? "Snapshot" : "Stopped", imageKind_[0], imageKind_[1]);
    if (trace_.state != buf) {
        trace_.state = buf;
        std::fprintf(f, "%s\n", buf);
    }
    std::snprintf(buf, sizeof buf, "window %d %d image0 %.0f %.0f %u %u image1 %.0f %.0f %u %u", winW_, winH_,
                  contentX_[0], contentY_[0], imageW_[0], imageH_[0], contentX_[1], contentY_[1], imageW_[1],
                  imageH_[1]);
    if (trace_.layout != buf) {
        trace_.layout = buf;
        std::fprintf(f, "%s\n", buf);
    }
    // The raw window: whether it shows, and where both windows are on the screen.
    if (GLFWwindow* raw = displayRaw_->window()) {
        int rx = 0, ry = 0, rw = 0, rh = 0, mx = 0, my = 0;
        glfwGetWindowPos(raw, &rx, &ry);
        glfwGetWindowSize(raw, &rw, &rh);
        glfwGetWindowPos(window_, &mx, &my);
        std::snprintf(buf, sizeof buf, "raw-window %s %d %d %d %d main %d %d",
                      displayRaw_->hidden() ? "hidden" : "shown", rx, ry, rw, rh, mx, my);
    } else {
        std::snprintf(buf, sizeof buf, "raw-window none");
    }
    if (trace_.raw != buf) {
        trace_.raw = buf;
        std::fprintf(f, "%s\n", buf);
    }
    // What the light-time slider and the play position show.
    std::snprintf(buf, sizeof buf, "light-times %u", lightTimeValue_);
    if (trace_.light != buf) {
        trace_.light = buf;
        std::fprintf(f, "%s\n", buf);
    }
    // ... and the speed steps the player takes from here.
    const std::string play = "play " + playTime_.text + "|" + std::to_string(playTime_.percent) + "%|" + playRateText_ +
                             "|steps" + (canSlower_ ? " slower" : "") + (canFaster_ ? " faster" : "");
    if (trace_.play != play) {
        trace_.play = play;
        std::fprintf(f, "%s\n", play.c_str());
    }
    // An empty readout writes nothing and leaves the last written one in place, so leaving a pixel
    // and coming back to the same value adds no line.
    if (!trace_.readout.empty() && trace_.readout != trace_.readoutWritten) {
        trace_.readoutWritten = trace_.readout;
        std::fprintf(f, "%s\n", trace_.readout.c_str());
    }
    const std::string measure = measure_.traceLine();
    if (measure != trace_.measure) {
        trace_.measure = measure;
        std::fprintf(f, "%s\n", measure.c_str());
    }
    if (trace_.legend != trace_.legendWritten) {
        trace_.legendWritten = trace_.legend;
        std::fprintf(f, "%s\n", trace_.legend.c_str());
    }
    // Stays empty once the snapshot is complete or gone. That change is remembered but not
    // written, so a later snapshot that begins with the same count is still reported. The
    // recording line below works the same way.
    std::string snapshot;
    if (snapshotShown_ && !snapshotComplete_) {
        const DrawImage::StatsProgress p = snapshotProgress();
        snapshot = "snapshot-progress " + std::to_string(p.collected) + "/" + std::to_string(p.target);
    }
    if (snapshot != trace_.snapshot) {
        trace_.snapshot = snapshot;
        if (!snapshot.empty())
            std::fprintf(f, "%s\n", snapshot.c_str());
    }
    const std::string record = progress_.recording() ? "record-progress " + std::to_string(progress_.recordSeconds()) +
                                                           " " + std::to_string(progress_.recordFrames()) + " " +
                                                           std::to_string(progress_.recordBytes())
                                                     : "";
    if (record != trace_.record) {
        trace_.record = record;
        if (!record.empty())
            std::fprintf(f, "%s\n", record.c_str());
    }
    if (playbackSelected() && deviceOpen_) {
        const std::string frame =
            "frame " + std::to_string(stepper_.shownFrame()) + "/" + std::to_string(stepper_.total());
        if (frame != trace_.frame) {
            trace_.frame = frame;
            std::fprintf(f, "%s\n", frame.c_str());
        }
    }
    // Compared as a whole number to keep jitter out of the trace: a change from 29.2 to 29.8
    // writes nothing, one from 29.8 to 30.1 does. A text that begins with a dash counts as -1,
    // which differs from a rate of 0.
    const int rate = rateText_[0] == '-' ? -1 : std::atoi(rateText_.c_str());
    if (rate != trace_.rate) {
        trace_.rate = rate;
        std::fprintf(f, "rate %s\n", rateText_.c_str());
    }
    // The rate the status row shows, each time it is measured again.
    if (progress_.guiRateUpdates() != trace_.guiRateUpdates) {
        trace_.guiRateUpdates = progress_.guiRateUpdates();
        std::fprintf(f, "gui-fps %.1f\n", progress_.guiRate());
    }
    // Items drawn, moved or gone since the last frame: "item NAME|x y w h", "item NAME|-".
    for (const auto& [name, place] : trace_.items) {
        const auto it = trace_.written.find(name);
        if (it == trace_.written.end() || it->second != place)
            std::fprintf(f, "item %s|%s\n", name.c_str(), place.c_str());
    }
    for (const auto& [name, place] : trace_.written)
        if (trace_.items.count(name) == 0)
            std::fprintf(f, "item %s|-\n", name.c_str());
    // The modifier keys and the left button as the frame saw them (a script waits for a release
    // before it types or clicks again).
    const ImGuiIO& io = ImGui::GetIO();
    const std::string keys =
        std::string(io.KeyCtrl ? " ctrl" : "") + (io.KeyShift ? " shift" : "") + (io.KeyAlt ? " alt" : "");
    if (keys != trace_.keys) {
        trace_.keys = keys;
        std::fprintf(f, "keys%s\n", keys.empty() ? " none" : keys.c_str());
    }
    if (io.MouseDown[0] != trace_.mouseDown) {
        trace_.mouseDown = io.MouseDown[0];
        std::fprintf(f, "mouse %s\n", trace_.mouseDown ? "down" : "up");
    }
    if (trace_.typed != trace_.typedWritten) {
        trace_.typedWritten = trace_.typed;
        if (!trace_.typed.empty())
            std::fprintf(f, "typed %s\n", trace_.typed.c_str());
    }
    // noteItem fills this again in each frame in which a box is being typed into. Once the box is
    // left it stays empty, so typing the same text later is reported anew.
    trace_.typed.clear();
    // This frame's items become the ones to compare with next time, and the old set is emptied for
    // the next frame to fill.
    trace_.written.swap(trace_.items);
    trace_.items.clear();
    trace_.path.clear();
    // Flushed each frame so that a program following the file sees the lines without waiting for
    // the buffer to fill.
    std::fflush(f);
}

// One turn of the main loop. Input and window size are read first, then snapshot and playback
// state move on, then the windows are drawn from that state, so what was pressed before the poll
// shows in this same frame. Drawing here only gathers ImGui's lists; the GL work on them comes
// after Render.
void ViewerApp::frame() {
    glfwPollEvents();
    followWindowSize();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    checkSnapshotComplete(false);
    // Performs what the keys have asked for since the last frame, before the windows are drawn.
    playbackStep(stepper_.takePending());
    const auto drawnAt = WorkProgress::Clock::now();
    progress_.frameDrawn(drawnAt);
    // The recording's meter follows the recording state, whatever ended it.
    if (recording_ && deviceOpen_) {
        // Starts the meter once per recording; later frames only update it.
        if (!progress_.recording())
            progress_.recordStarted(drawnAt);
        // Each pipeline has its own recording stage: index 0 for targets below kPlaybackKey, the
        // cameras, and 1 for playback.
        const RecordThread& rec = *recordStages_[targetKey_ < kPlaybackKey ? 0 : 1];
        progress_.recordUpdate(drawnAt, rec.getRecDir(), rec.getRecFrames());
    } else {
        progress_.recordStopped();
    }
    if (!panelHidden_)
        drawControlPanel();
    drawImageWindows();
    drawStatusWindows();
    drawMessage();
    browser_.display();
    firstFrame_ = false;
    // Must come before the held-back releases are delivered below, which change the key state that
    // the keys line reads from ImGui's IO.
    if (trace_.file != nullptr)
        traceState();
    // This frame has seen the keys tapped since the last one: their releases count from the next.
    for (const KeyLatch::Event& e : keyLatch_.frameDone())
        ImGui_ImplGlfw_KeyCallback(window_, e.key, e.scancode, e.action, e.mods);

    ImGui::Render();
    // The viewport is in pixels, which can differ from the window's size on a scaled display.
    int fbW = 0, fbH = 0;
    glfwGetFramebufferSize(window_, &fbW, &fbH);
    glViewport(0, 0, fbW, fbH);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);

    // The swap waits for the display's vertical blank. Where nothing does (a virtual or remote X
    // server), the loop would spin as fast as it can draw and take a whole core from the stage
    // threads: then frames are held to 60 per second.
    const double now = glfwGetTime();
    // With the last frame at 10.000 s and the time now 10.004 s, 12.7 ms are left and the thread
    // sleeps. After a swap that waited for a 60 Hz display, nothing or next to nothing is left,
    // and a rest of up to 1 ms is not slept. The time is read again after the sleep, so the
    // interval runs from frame end to frame end.
    const double rest = lastFrame_ + kMinFrameInterval - now;
    if (rest > 0.001)
        std::this_thread::sleep_for(std::chrono::duration<double>(rest));
    lastFrame_ = glfwGetTime();
}

// ---------------------------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------------------------

void ViewerApp::applyWindowSize() {
    // Recomputes what depends on the size mode, the panel and the window's size, and can be called
    // at any time, window or not. winW_ and winH_ must be settled first, because the layout and
    // the browser's place are taken from them.
    const float s = scale();
    if (imguiReady_)
        ImGui::GetIO().FontGlobalScale = s;
    const view::WindowSize least = view::minimumWindowSize(s, panelHidden_);
    if (!userSized_) {
        const view::WindowSize d = view::defaultWindowSize(s, panelHidden_);
        winW_ = d.width;
        winH_ = d.height;
        if (window_ != nullptr)
            glfwSetWindowSize(window_, winW_, winH_);
    } else if (winW_ < least.width || winH_ < least.height) {
        // The panel came back into a window sized without it: the window grows to hold it.
        winW_ = std::max(winW_, least.width);
        winH_ = std::max(winH_, least.height);
        if (window_ != nullptr)
            glfwSetWindowSize(window_, winW_, winH_);
    }
    // Sets only a lower limit, since the layout needs a least size but can fill any larger one.
    if (window_ != nullptr)
        glfwSetWindowSizeLimits(window_, least.width, least.height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    layoutWindows();
    itemWidth_ = 270 * s;
    buttonWidth_ = 130 * s;
    valueColumn_ = 140 * s;

    const bool doubled = sizeMode_ == WIN_SIZE_DOUBLE;
    // ImGui shows nothing from ## on but counts it in the window's identity, so it keeps separate
    // window state for the browser in each size mode.
    browser_.setTitle(std::string("Directory browser##") + (doubled ? "Double" : "Default"));
    browser_.setWindowSize(700 * s, 450 * s);
    if (doubled)
        browser_.setWindowPos(static_cast<float>(winW_) - 700, 150);
    else
        browser_.setWindowPos(static_cast<float>(winW_) / 2 - 350, 75);

    // The drawers scale by whole numbers; any fraction would be cut off here.
    const auto us = static_cast<unsigned short>(s);
    for (const auto& w : windows_)
        w->setScale(us);
    displayRaw_->setScale(us);
    // displayRaw_ has a window and context of its own. The GL work that follows belongs to the
    // main window, so its context is made current again.
    if (window_ != nullptr)
        glfwMakeContextCurrent(window_);
    pointRadius_ = s;
    lineThickness_ = s;
    // The doubled legend is wider than twice the normal one (567 against 534), so its width can't
    // be had by multiplying by the scale.
    legendW_ = doubled ? 567 : 267;
    legendH_ = doubled ? 40 : 20;
    rebuildLegend();
    updateViewSize();
}

void ViewerApp::setWindowSizeMode(WindowSizeMode mode) {
    sizeMode_ = mode;
    userSized_ = false; // each size has its own default window
    applyWindowSize();
}

// Works out all rectangles from the current size, scale and panel state. The drawing methods place
// their windows by them each frame, so a new layout shows in the next windows drawn.
void ViewerApp::layoutWindows() {
    const view::MainLayout l = view::mainLayout(winW_, winH_, scale(), panelHidden_);
    const auto rect = [](const view::Box& b) { return Rect{b.x, b.y, b.w, b.h}; };
    panel_ = rect(l.panel);
    for (int i = 0; i < 2; ++i)
        image_[i] = rect(l.image[static_cast<std::size_t>(i)]);
    for (int i = 0; i < 3; ++i)
        status_[i] = rect(l.status[static_cast<std::size_t>(i)]);
}

// Takes over a size the user or the window manager gave the window. A size of 0, as a minimised
// window may report, is ignored so that the last layout survives. Only the layout is redone;
// setting the window's size from here would work against the user's dragging.
void ViewerApp::followWindowSize() {
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    if (w <= 0 || h <= 0 || (w == winW_ && h == winH_))
        return;
    winW_ = w;
    winH_ = h;
    const view::WindowSize d = view::defaultWindowSize(scale(), panelHidden_);
    // A window dragged back to exactly the default size counts as default again, and follows the
    // default when the panel is hidden or shown.
    userSized_ = w != d.width || h != d.height;
    layoutWindows();
}

// A window of default size takes the default for the new state. One the user has sized keeps its
// size, unless the returning panel needs more room.
void ViewerApp::setPanelHidden(bool hidden) {
    panelHidden_ = hidden;
    applyWindowSize();
}

// ---------------------------------------------------------------------------------------------
// Messages and common widgets
// ---------------------------------------------------------------------------------------------

void ViewerApp::showMessage(MessageKind kind, const std::string& text) {
    static const char* const titles[4] = {"Warning", "Caution", "Attention", "Information"};
    message_.open = true;
    message_.kind = kind;
    message_.closable = kind != MSG_INFORMATION;
    message_.title = titles[kind < 4 ? kind : 0];
    message_.text = text;
    message_.geometry = view::messageGeometry(text.size(), sizeMode_ == WIN_SIZE_DOUBLE, winW_, winH_);
    ++messageSerial_;
}

void ViewerApp::drawMessage() {
    if (!message_.open)
        return;
    const view::PopupGeometry& g = message_.geometry;
    ImGui::SetNextWindowSize(ImVec2(g.width, g.height));
    ImGui::SetNextWindowPos(ImVec2(g.x, g.y));
    // The title is the popup's identity; the text and kind follow in the id so that a new
    // message replaces an open one.
    const std::string id = message_.title + "###message";
    // ImGui takes a popup's identity only from ### on, so "Warning###message" and
    // "Caution###message" are the same popup and a new title or text appears in the one already
    // open. It is opened again in any frame in which message_.open is set but the popup is not up.
    if (!ImGui::IsPopupOpen(id.c_str()))
        ImGui::OpenPopup(id.c_str());
    if (ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text("%s", message_.text.c_str());
        if (message_.closable && drawButton("Close", false, 0.0f)) {
            // Both steps are needed: with message_.open left set, the next frame would open the
            // popup again.
            ImGui::CloseCurrentPopup();
            message_.open = false;
        }
        ImGui::EndPopup();
    }
}

// Headers are the top level of the panel, so the trace path starts afresh here. The header is
// noted before its label joins the path, or it would be listed as lying inside itself.
bool ViewerApp::header(const char* label) {
    trace_.path.clear();
    const bool open = ImGui::CollapsingHeader(label);
    noteItem(label);
    if (open)
        trace_.path.emplace_back(label);
    return open;
}

// Each call that returns true must be matched by treePop(), and one that returns false must not,
// as with ImGui's own pair.
bool ViewerApp::treeNode(const char* label) {
    const bool open = ImGui::TreeNode(label);
    noteItem(label);
    if (open)
        trace_.path.emplace_back(label);
    return open;
}

void ViewerApp::treePop() {
    ImGui::TreePop();
    if (!trace_.path.empty())
        trace_.path.pop_back();
}

// Records the item drawn last, so it must be called directly after that item; another widget in
// between would have its rectangle stored under this label. Without a trace file it returns at
// once.
void ViewerApp::noteItem(const char* label) {
    if (trace_.file == nullptr)
        return;
    // A window that is not shown this frame (a popup's first frame, in which it measures itself
    // at a provisional place) has its items where nothing can click them: they are noted once
    // the window shows.
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    if (window == nullptr || window->Hidden || window->HiddenFramesCanSkipItems > 0 ||
        window->HiddenFramesCannotSkipItems > 0)
        return;
    // The visible part of the label, or the hidden id when nothing is visible.
    std::string name(label);
    const std::size_t hidden = name.find("##");
    if (hidden == 0)
        name.erase(0, 2);
    else if (hidden != std::string::npos)
        name.erase(hidden);
    // Puts the open headers, nodes and combos in front of the name. Under a header "Filter##a",
    // the label "On##b" gives "Filter/On", and a label "##size" gives "Filter/size". Two items
    // with the same full name in one frame share an entry, and the later one stays.
    std::string full;
    for (const std::string& p : trace_.path) {
        const std::size_t h = p.find("##");
        full += (h == 0 ? p.substr(2) : p.substr(0, h)) + "/";
    }
    full += name;
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    // "active": the item holds the mouse or the keyboard (a text box being typed into);
    // "selected": its text is all selected or empty (typing replaces all of it).
    const bool active = ImGui::IsItemActive();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiInputTextState& text = g.InputTextState;
    // The selection's ends come in either order, depending on which way it was made, hence the min
    // and max. In a text of 5 characters, 0 to 5 and 5 to 0 both count as all selected, 1 to 5
    // does not.
    const bool selected = active && text.ID == g.ActiveId &&
                          (text.CurLenW == 0 || (std::min(text.Stb.select_start, text.Stb.select_end) == 0 &&
                                                 std::max(text.Stb.select_start, text.Stb.select_end) == text.CurLenW));
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f %.0f %.0f %.0f%s%s%s", a.x, a.y, b.x - a.x, b.y - a.y,
                  (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0 ? " disabled" : "", active ? " active" : "",
                  selected ? " selected" : "");
    trace_.items[full] = buf;
    // What the box being typed into holds now.
    if (active && text.ID == g.ActiveId) {
        // Characters outside ASCII are written as question marks, so each stays one character and
        // the length still shows.
        std::string typed;
        for (int i = 0; i < text.CurLenW; ++i)
            typed += text.TextW[i] < 0x80 ? static_cast<char>(text.TextW[i]) : '?';
        trace_.typed = full + "|" + typed;
    }
}

// A width of 0 lets ImGui fit the button to its label. The three colours pushed must match the
// count popped below, or the style would leak into later widgets. noteItem still sees the button
// as disabled after EndDisabled, because ImGui keeps the flags with the last item.
bool ViewerApp::drawButton(const char* label, bool disabled, float width) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(buttonColours_[0][0], buttonColours_[0][1], buttonColours_[0][2],
                                                  buttonColours_[0][3]));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(buttonColours_[1][0], buttonColours_[1][1],
                                                         buttonColours_[1][2], buttonColours_[1][3]));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(buttonColours_[2][0], buttonColours_[2][1],
                                                        buttonColours_[2][2], buttonColours_[2][3]));
    if (disabled)
        ImGui::BeginDisabled();
    const bool pressed = ImGui::Button(label, ImVec2(width, 0.0f));
    if (disabled)
        ImGui::EndDisabled();
    ImGui::PopStyleColor(3);
    noteItem(label);
    return pressed && !disabled;
}

// Changes index and returns true only when a different entry is chosen: with index 1, clicking
// entry 3 sets 3 and returns true, while clicking entry 1 again returns false. An index beyond the
// list shows a blank preview and is left as it is.
bool ViewerApp::drawCombo(const char* label, const std::vector<std::string>& items, std::uint16_t& index,
                          bool disabled) {
    bool changed = false;
    if (disabled)
        ImGui::BeginDisabled();
    const char* preview = index < items.size() ? items[index].c_str() : "";
    const bool open = ImGui::BeginCombo(label, preview);
    noteItem(label);
    if (open) {
        // While the list is open its entries are noted under the combo's name; the path is
        // restored before the combo ends.
        trace_.path.emplace_back(label);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const bool current = i == index;
            const bool chosen = ImGui::Selectable(items[i].c_str(), current);
            noteItem(items[i].c_str());
            if (chosen && !current) {
                index = static_cast<std::uint16_t>(i);
                changed = true;
            }
            if (current)
                ImGui::SetItemDefaultFocus();
        }
        trace_.path.pop_back();
        ImGui::EndCombo();
    }
    if (disabled)
        ImGui::EndDisabled();
    return changed;
}

// ---------------------------------------------------------------------------------------------
// Control panel
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawControlPanel() {
    // Position and size are set before Begin on each frame, so the panel follows the layout at
    // once. The order of the draw calls below is the order of the sections on the screen.
    ImGui::SetNextWindowPos(ImVec2(panel_.x, panel_.y));
    ImGui::SetNextWindowSize(ImVec2(panel_.w, panel_.h));
    ImGui::Begin("Control", nullptr, kFixedFlags);
    if (trace_.file != nullptr) {
        // Where the panel shows its items (it scrolls when they do not fit).
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f %.0f %.0f %.0f", ImGui::GetWindowPos().x, ImGui::GetWindowPos().y,
                      ImGui::GetWindowSize().x, ImGui::GetWindowSize().y);
        // Stored directly, because noteItem describes the last widget and this is the window
        // itself.
        trace_.items["panel"] = buf;
    }
    drawTargetDevice();
    drawDevCtrl();
    drawPostFilter();
    drawPostProcess();
    drawViewSetting();
    drawSnapShotLbl();
    // Items of the windows drawn next must not be listed under the panel's last header.
    trace_.path.clear();
    ImGui::End();
}

// ---------------------------------------------------------------------------------------------
// Image windows
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawImageWindows() {
    // takeFrames stands first in the condition so that it runs in each frame, raw window or not.
    // The raw picture is composed only when there is something new to show. Its drawing uses
    // another GL context, so the main one is made current before any texture is uploaded.
    if (takeFrames() && displayRaw_->window() != nullptr) {
        displayRaw_->compose();
        displayRaw_->draw();
        glfwMakeContextCurrent(window_);
    }
    displayRaw_->updateVisible();
    updateMeasure();
    for (int i = 0; i < 2; ++i) {
        // A kind above WIN_NONE is shown as no image, which also keeps the title index within its
        // array.
        const int kind = imageKind_[i] <= view::WIN_NONE ? imageKind_[i] : view::WIN_NONE;
        // The part from ### on fixes the window's identity, so the title can change between live
        // and snapshot, or from one image kind to another, while ImGui goes on treating it as the
        // same window.
        const std::string title =
            std::string(snapshotShown_ ? kSnapshotTitles[kind] : kTitles[kind]) + "###ImageWindow" + std::to_string(i);
        ImGui::SetNextWindowPos(ImVec2(image_[i].x, image_[i].y));
        ImGui::SetNextWindowSize(ImVec2(image_[i].w, image_[i].h));
        ImGui::Begin(title.c_str(), nullptr, kImageFlags);
        // The picture as large as the window holds it, centred (whole multiples where they fit).
        const ImVec2 box = ImGui::GetContentRegionAvail();
        const view::FittedImage fit = view::fitImage(pictureW_[i], pictureH_[i], box.x, box.y);
        ImVec2 origin = ImGui::GetCursorScreenPos();
        origin.x += fit.x;
        origin.y += fit.y;
        ImGui::SetCursorScreenPos(origin);
        // The picture's place and size are kept because the measuring input, the marks, the
        // snapshot progress and the trace all need them after this point.
        imageW_[i] = fit.w;
        imageH_[i] = fit.h;
        contentX_[i] = origin.x;
        contentY_[i] = origin.y;
        switch (imageKind_[i]) {
        case view::WIN_DEPTH:
            showTexture(i, *drawDepth_);
            // Input comes after the picture and before the marks, so a point set in this frame is
            // among the marks drawn over it. Both windows feed the same measure_.
            measure_.input(i, imageArea(i), ImGui::IsWindowHovered());
            measure_.drawMarks(imageArea(i), scale());
            break;
        case view::WIN_IR:
            showTexture(i, *drawGray_);
            measure_.input(i, imageArea(i), ImGui::IsWindowHovered());
            measure_.drawMarks(imageArea(i), scale());
            break;
        case view::WIN_POINT_CLOUD:
            drawPcdView(origin.x, origin.y, false);
            break;
        default:
            break;
        }
        // Drawn last so that it lies over the picture.
        if (snapshotShown_ && !snapshotComplete_ && imageKind_[i] < view::WIN_NONE)
            drawSnapshotProgress(i);
        ImGui::End();
    }
    // A click or drag of this frame: its figures at once (the trace and the next frame see them).
    if (measure_.takeChange())
        updateMeasure();
}

// Describes the picture on the screen and the pixel grid behind it, so that a mouse position can
// be turned into a pixel. The depth format is used where there is one, otherwise the IR format; a
// size of 0 means the current mode has no such image.
MeasurePanel::ImageArea ViewerApp::imageArea(int i) const {
    const ImageFormat& fmt = formats_[IMG_DEPTH].size != 0 ? formats_[IMG_DEPTH] : formats_[IMG_IR];
    return {contentX_[i], contentY_[i], static_cast<float>(imageW_[i]), static_cast<float>(imageH_[i]),
            fmt.width,    fmt.height};
}

// Passes null for what can't be measured at present: no depth drawer without a depth image, no
// cloud unless its grid is that of the depth image.
void ViewerApp::updateMeasure() {
    const ImageFormat& fmt = formats_[IMG_DEPTH].size != 0 ? formats_[IMG_DEPTH] : formats_[IMG_IR];
    measure_.update(fmt.width, fmt.height, formats_[IMG_DEPTH].size != 0 ? drawDepth_.get() : nullptr,
                    cloudMatchesImages() ? drawPcd_.get() : nullptr);
}

bool ViewerApp::cloudMatchesImages() const {
    // The display stage gives the cloud its format when capture starts: until then it may still
    // hold the points of another mode's pixels.
    const ImageFormat c = drawPcd_->format();
    // With depth at 640 by 480 and a cloud still at 320 by 240 this is false, since a pixel's
    // place in one would not be its place in the other.
    return formats_[IMG_DEPTH].size != 0 && c.width == formats_[IMG_DEPTH].width &&
           c.height == formats_[IMG_DEPTH].height;
}

void ViewerApp::drawSnapshotProgress(int i) {
    // Over the window's picture, which stays black until the mean of all the frames is in.
    const DrawImage::StatsProgress p = snapshotProgress();
    const std::string text = WorkProgress::snapshotText(p.collected, p.target);
    // At most 300 units wide at scale 1, and 40 less than the window where that is narrower. In a
    // window 660 wide with a picture 640 wide, the bar is 300 wide and starts 170 to the right of
    // the picture's left edge.
    const float w = std::min(image_[i].w - 40.0f, 300.0f * scale());
    const float x = contentX_[i] + (static_cast<float>(imageW_[i]) - w) / 2.0f;
    const float y = contentY_[i] + static_cast<float>(imageH_[i]) / 2.0f - ImGui::GetTextLineHeight();
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::TextUnformatted(text.c_str());
    ImGui::SetCursorScreenPos(ImVec2(x, y + ImGui::GetTextLineHeightWithSpacing()));
    // A target of 0, before the count is known, shows an empty bar instead of dividing by zero.
    // The empty text keeps ImGui from writing its own percentage on the bar.
    ImGui::ProgressBar(p.target == 0 ? 0.0f : static_cast<float>(p.collected) / static_cast<float>(p.target),
                       ImVec2(w, 0.0f), "");
}

// Each image window needs a texture of its own: ImGui only notes the texture here and samples it
// when frame() renders, so with a shared one both windows would show the picture uploaded last.
void ViewerApp::showTexture(int i, const DrawImage& image) {
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Rows follow each other without gaps. The setting belongs to the context, so another upload
    // may have left a different row length.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    {
        // The view lives only in this block, because glTexImage2D has copied the pixels by the
        // time it returns. With 640 by 480 at scale 2, the buffer must hold 1280 times 960
        // elements. If it holds fewer, the upload is left out and the texture keeps its last
        // picture.
        const DrawImage::View v = image.view();
        const int w = v.format().width * v.scale();
        const int h = v.format().height * v.scale();
        if (w > 0 && h > 0 && v.rgba().size() >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, v.rgba().data());
    }
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(textures_[i])),
                 ImVec2(imageW_[i], imageH_[i]), ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---------------------------------------------------------------------------------------------
// Status row
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawStatusWindows() {
    // These names are also the windows' identities in ImGui, so they must stay distinct from each
    // other and from the other windows' names. The order matches status_ and the branches below.
    const char* const names[3] = {"Status", "Cursor position value", "Other"};
    for (int i = 0; i < 3; ++i) {
        ImGui::SetNextWindowPos(ImVec2(status_[i].x, status_[i].y));
        ImGui::SetNextWindowSize(ImVec2(status_[i].w, status_[i].h));
        ImGui::Begin(names[i], nullptr, kFixedFlags);
        if (i == 0)
            drawStatus();
        else if (i == 1)
            drawCursorMonitor();
        else
            drawOther();
        ImGui::End();
    }
}

// GLFW passes a nonzero value on entering and 0 on leaving. The last position is kept after
// leaving, so rawCursorInside_ tells whether it still counts.
void ViewerApp::onRawCursorEnter(GLFWwindow*, int entered) {
    rawCursorInside_ = entered != 0;
}

// GLFW gives fractions, and values outside the window during a drag. Converting a number that
// doesn't fit 16 bits is undefined in C++, so it is limited first: -3.2 becomes 0, 12.9 becomes 12
// and 70000 becomes 65535.
void ViewerApp::onRawCursorPos(GLFWwindow*, double x, double y) {
    rawCursorX_ = static_cast<std::uint16_t>(x < 0 ? 0 : x > 65535 ? 65535 : x);
    rawCursorY_ = static_cast<std::uint16_t>(y < 0 ? 0 : y > 65535 ? 65535 : y);
}

} // namespace vsk
