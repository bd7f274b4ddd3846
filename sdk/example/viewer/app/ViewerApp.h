// The viewer application: one object per process that holds the GUI, the two device pipelines,
// the display windows and every setting, and runs the main loop.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameStepper.h"
#include "KeyLatch.h"
#include "MeasurePanel.h"
#include "PanelLogic.h"
#include "ReadoutPanel.h"
#include "SessionText.h"
#include "ViewLogic.h"
#include "ViewerConfig.h"
#include "WorkProgress.h"
#include "browser/DirBrowser.h"
#include "display/ColorTable.h"
#include "display/DisplayRaw.h"
#include "display/DrawDepth.h"
#include "display/DrawGray.h"
#include "display/DrawPcd.h"
#include "display/DrawRaw.h"
#include "display/DrawThread.h"
#include "display/GrayTable.h"
#include "display/PcdRenderer.h"
#include "qvtof/PlFw.h"
#include "qvtof/PostFilterThread.h"
#include "qvtof/RecordThread.h"

struct GLFWwindow;

namespace vsk {

enum WindowSizeMode : std::uint8_t { WIN_SIZE_DEFAULT = 0, WIN_SIZE_DOUBLE = 1 };

enum MessageKind : std::uint8_t { MSG_WARNING = 0, MSG_CAUTION = 1, MSG_ATTENTION = 2, MSG_INFORMATION = 3 };

// Positions in each pipeline's stageIds of the stages after the camera stage.
enum StageSlot : std::size_t { SLOT_FILTER = 0, SLOT_LENS = 1, SLOT_RECORD = 2, SLOT_DISPLAY = 3 };

// Popup texts shown from more than one place.
inline constexpr const char* kFilterRefused = "Failed to set Post Filter parameters";
inline constexpr const char* kConfigMissing = "Viewer configuration is not exist";
inline constexpr const char* kConfigUnreadable = "Viewer configuration cannot be read";

// targetKey of the playback device; smaller keys index the camera list.
inline constexpr std::uint32_t kPlaybackKey = 0x10000;

// What the command line asks for at start, beyond the plain program.
struct StartOptions {
    int camera = -1;                   // camera list entry to open, -1 none
    bool playback = false;             // open the playback device
    std::filesystem::path playbackDir; // with `playback`: the recording directory, empty keeps the configured one
    bool start = false;                // start capture once the device is open
};

// A message of the popup (also kept for tests and the log of what the user was told).
struct Message {
    bool open = false;
    bool closable = true;
    MessageKind kind = MSG_WARNING;
    std::string title;
    std::string text;
    view::PopupGeometry geometry;
};

class ViewerApp {
public:
    ViewerApp();
    ~ViewerApp();
    ViewerApp(const ViewerApp&) = delete;
    ViewerApp& operator=(const ViewerApp&) = delete;

    // Start-up, main loop and exit; returns the program's exit status. `quit`, when given, is
    // polled every frame: once it is non-zero the loop ends without saving the configuration (a
    // signal asked the program to end). Without a display, or when the window or the device
    // layer cannot be set up, it says so on standard error and returns 1, writing nothing.
    int run(const StartOptions& options = {}, const volatile std::sig_atomic_t* quit = nullptr);

    // --- message popup ---
    void showMessage(MessageKind kind, const std::string& text);
    const Message& message() const {
        return message_;
    }

    // --- device session (no window needed) ---
    bool initDevice();
    void reloadDevice();
    // Chooses entry `k` of the target list (0 = nothing) and opens it, as the device combo does.
    bool selectTarget(std::uint16_t k);
    bool openDevice();
    void closeDevice();
    void startCapture();
    // Stops capture; the windows are cleared unless `keepPictures` (a recording's end keeps its
    // last frame on screen).
    void stopCapture(bool keepPictures = false);
    // The playback panel's start: the directory box becomes the playback target, then capture starts.
    void startPlayback();
    // Handles at most one pipeline event; true when a frame arrived.
    bool updateCapture(bool wait);
    // One pass of the main loop: the frames that arrived since the last pass (a few at most), so
    // that a GUI drawing more slowly than the camera sends does not fall ever further behind the
    // pictures the display stage shows; a notice ends the pass. True when a frame arrived.
    bool takeFrames();
    void updatePlayInfo(bool withPosition);
    void updateImgKind();
    bool getDeviceProperty(unsigned short id, void* data);
    bool setDeviceProperty(unsigned short id, const void* data);

    // --- view settings ---
    void setDepthRange(std::uint16_t min, std::uint16_t max);
    void updateViewSize();
    void loadConfig();
    bool saveConfig();
    void applyWindowSize();
    // Places the panel, the image windows and the status row in the window's size.
    void layoutWindows();
    // Takes a size the user gave the window.
    void followWindowSize();
    void setWindowSizeMode(WindowSizeMode mode);
    void setPanelHidden(bool hidden);

    // --- state, for the panels and for tests ---
    std::uint8_t captureStatus() const {
        return captureStatus_;
    }
    std::uint8_t recordStatus() const {
        return recordStatus_;
    }
    const std::vector<std::string>& targetList() const {
        return targetList_;
    }
    std::uint32_t targetKey() const {
        return targetKey_;
    }
    bool deviceOpen() const {
        return deviceOpen_;
    }
    bool playbackSelected() const {
        return targetKey_ >= kPlaybackKey;
    }
    const std::string& rateText() const {
        return rateText_;
    }
    const view::InfoTable& info() const {
        return info_;
    }
    const view::PlayTimeText& playTime() const {
        return playTime_;
    }
    std::array<view::WindowKind, 2> windowKinds() const {
        return {imageKind_[0], imageKind_[1]};
    }
    const std::vector<view::ViewChoice>& viewChoices() const {
        return viewChoices_;
    }
    const view::DepthColours& depthColours() const {
        return depth_;
    }
    const ViewerConfig& config() const {
        return config_;
    }
    ViewerConfig& config() {
        return config_;
    }
    const ModeInfo* currentMode() const {
        return curMode_;
    }
    int windowWidth() const {
        return winW_;
    }
    int windowHeight() const {
        return winH_;
    }
    const std::filesystem::path& playbackDir() const {
        return playbackDir_;
    }
    void setPlaybackDir(const std::filesystem::path& dir);

    // --- snapshots (the "Snapshot Setting" section's commands) ---
    void chooseSnapshot(std::uint16_t frameCountIndex, const std::filesystem::path& dir, int fileFormat);
    void takeSnapshot();
    void leaveSnapshot();
    void saveSnapshot();
    // "Save PNG": the image windows as shown and the depth samples (16-bit); "Save PLY": the
    // point cloud shown. Into the snapshot directory; exported() lists the files written.
    // The snapshot directory exists (else the user is told).
    bool snapshotDirReady();
    void savePictures();
    void saveCloud();
    const std::vector<std::filesystem::path>& exported() const {
        return exported_;
    }
    // --- what the panels' controls do ---
    void changeMode(std::size_t index);
    void setLightTimes(std::uint32_t value);
    void setAutoExposure(bool on);
    void setAeInterval(std::uint8_t frames);
    void setThresholds(std::uint16_t irDark);
    void setExtTrigger(std::uint8_t type);
    void setExtTriggerOffset(float microseconds);
    void setInterferenceSuppression(std::uint8_t mode, std::uint8_t manual);
    void setRecordDirectory(const std::filesystem::path& dir);
    void setRecordLengthText(const std::string& text);
    void startRecord();
    void stopRecord();
    // CMD_PLAY_PAUSE, _SLOW, _FAST, _JUMP_BWD or _JUMP_FWD, as their buttons send them.
    void playCommand(unsigned short id);
    void jumpToTime(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds);
    void seekPercent(int percent);
    // What a playback key or step button does: pause/resume, one frame back or forward while
    // paused, the first or last frame.
    void playbackStep(FrameStepper::Action action);
    // The frame on screen (1-based, 0 before the first) and the recording's frames.
    const FrameStepper& stepper() const {
        return stepper_;
    }
    void setFilterEnable(unsigned char filter, bool on); // 0 median, 1 bilateral, 2 flying pixel
    // A new parameter set for the post filter: sent to the stage of an open device, or held to
    // the stage's bounds while none is open. A set the stage refuses is not taken (the panel goes
    // on showing what the stage filters with) and a popup says so.
    bool setFilterParams(const PostFilterPrm& prm);
    void setFilterSize(unsigned char filter, std::uint8_t ksize); // 0 median, 1 bilateral, 2 flying pixel
    void setFlyingThreshold(int typed);
    void setDistortion(bool on);
    void setPcdOrigin(int origin);
    void setOffset(int axis, int millimetres);
    const PostFilterPrm& filterParams() const {
        return filterPrm_;
    }
    // The post-filter stage of the active pipeline (tests read what it filters with while no
    // frame flows).
    const PostFilterThread* filterStage() const {
        return filterStages_[targetKey_ < kPlaybackKey ? 0 : 1].get();
    }
    std::uint32_t lightTimeValue() const {
        return lightTimeValue_;
    }
    const char* recordLengthText() const {
        return recordLengthText_;
    }
    const std::vector<ModeInfo>& modes() const {
        return modes_;
    }

    bool snapshotShown() const {
        return snapshotShown_;
    }
    bool snapshotSavable() const {
        return snapshotComplete_;
    }
    bool snapshotTakable() const {
        return !takeDisabled_;
    }
    const WorkProgress& progress() const {
        return progress_;
    }
    // The shown snapshot's frames collected so far (of the depth window, which counts every frame).
    DrawImage::StatsProgress snapshotProgress() const {
        return drawDepth_->statsProgress();
    }
    const std::filesystem::path& lastSnapshot() const {
        return lastSnapshot_;
    }

private:
    PlFw* activePl();
    std::array<unsigned short, 4>& activeIds();
    float scale() const {
        return sizeMode_ == WIN_SIZE_DOUBLE ? 2.0f : 1.0f;
    }

    // GUI
    bool initGui();
    bool createWindow();
    void loadFonts();
    void terminateGui();
    void frame();
    void drawMessage();
    bool drawButton(const char* label, bool disabled, float width);
    bool drawCombo(const char* label, const std::vector<std::string>& items, std::uint16_t& index, bool disabled);
    // Collapsing headers and tree nodes that keep the trace's item names ("Header/Node/Item").
    bool header(const char* label);
    bool treeNode(const char* label);
    void treePop();
    // With the trace on: the last drawn item's place, under `label` within the open headers and
    // nodes (what a script clicks).
    void noteItem(const char* label);
    // `result` of the item just drawn under `label`, noted.
    bool noted(const char* label, bool result) {
        noteItem(label);
        return result;
    }
    void drawControlPanel();
    void drawTargetDevice();
    void drawDevCtrl();
    void drawDevCtrlCam();
    void drawDevCtrlPlay();
    void drawViewSetting();
    // The colours of "no measurement" and "saturated" samples below the depth legend.
    void drawLegendSwatches();
    void drawImageWindows();
    void showTexture(int i, const DrawImage& image);
    // The frames a snapshot has collected, over image window i while it runs.
    void drawSnapshotProgress(int i);
    void drawPcdView(float originX, float originY, bool reset);
    // Image window i's picture on the screen, for the measuring tool and the readout.
    MeasurePanel::ImageArea imageArea(int i) const;
    void updateMeasure();
    // The point cloud's points are of the pixels the image windows show.
    bool cloudMatchesImages() const;
    void drawStatusWindows();
    void drawStatus();
    void drawCursorMonitor();
    void drawOther();
    void applyStartOptions(const StartOptions& options);
    // A key pressed in the main or the raw window, outside text boxes.
    void shortcutKey(int key, int action, int mods);
    void rebuildLegend();
    void recolorPaused(bool depth, bool gray);
    void clearDisplays();

    // device control, playback and processing panels
    void drawInformation(const char* node);
    // The "Directory" button and its read-only box for the directory browser's `owner` (record 1,
    // playback 2, snapshot 4); true when a chosen directory was accepted into `path` and `text`.
    bool chooseDirectory(int owner, const char* id, std::filesystem::path& path, char (&text)[512], bool disabled,
                         const char* func);
    void drawPostFilter();
    void drawPostProcess();
    void sendPcdTransform();
    PosOrgRotation placement() const;

    // snapshot
    void drawSnapShotLbl();
    // Whether every display window holds the complete result of the snapshot shown.
    bool snapshotResultReady() const;
    // Follows the shown snapshot: `notified` when the display stage reported a completion (which
    // may be an earlier snapshot's). Save is enabled only while a complete result is shown.
    void checkSnapshotComplete(bool notified);
    // "Take Snapshot" is enabled while frames arrive and no recording runs.
    void updateTakeEnable();

    // session helpers
    void refreshDeviceInfo();
    void refreshModeInfo();
    void queryAvailability();
    void sendStageSettings();
    Result notify(unsigned short stage, unsigned char event, void* arg);

    // The state trace: with QVTOF_VIEWER_TRACE naming a file, one line is appended for every
    // change of what the user sees in the status row, the popup, the device list, the window and
    // the image windows, and the GUI's frame rate once a second (for scripts and tests that
    // drive the program).
    void traceState();

    static void onRawCursorEnter(GLFWwindow* w, int entered);
    static void onRawCursorPos(GLFWwindow* w, double x, double y);

    // --- GUI ---
    bool running_ = false;
    GLFWwindow* window_ = nullptr;
    unsigned textures_[3] = {0, 0, 0};
    bool glfwReady_ = false;
    bool imguiReady_ = false;
    DirBrowser browser_;
    int browserOwner_ = 0;  // record 1, playback 2, snapshot 4
    KeyLatch keyLatch_;     // key events on their way to the GUI (GUI thread only)
    FrameStepper stepper_;  // playback keys and the frame on screen
    WorkProgress progress_; // the recording's and the GUI's progress
    bool firstFrame_ = true;
    double lastFrame_ = 0.0;   // glfwGetTime at the end of the last frame
    bool openDevCtrl_ = false; // force "Device Control" open on the next frame

    // --- layout ---
    int winW_ = 1612;
    int winH_ = 600;
    bool userSized_ = false; // the user gave the window a size other than the default
    bool doubleFits_ = true; // the screen holds the double-size window
    // The pictures' own sizes (unscaled) of the two image windows.
    std::array<std::uint16_t, 2> pictureW_{}, pictureH_{};
    WindowSizeMode sizeMode_ = WIN_SIZE_DEFAULT;
    bool panelHidden_ = false;
    struct Rect {
        float x = 0, y = 0, w = 0, h = 0;
    };
    Rect panel_, image_[2], status_[3];
    float itemWidth_ = 0, buttonWidth_ = 0, valueColumn_ = 0;
    std::array<float, 2> contentX_{}, contentY_{}; // image windows' content origins

    Message message_;
    std::uint32_t messageSerial_ = 0; // counts showMessage calls

    struct Trace {
        std::FILE* file = nullptr;
        std::uint32_t messageSerial = 0;
        std::string state;
        std::string layout;
        std::string raw;
        std::string targets;
        std::string target;
        std::string light;
        std::string play;
        std::string frame;
        std::string readout, readoutWritten; // "readout PX PY X Y Z" under the mouse, or "readout -"
        std::string snapshot;                // "snapshot-progress K/N" of a snapshot being taken
        std::string record;                  // "record-progress SECONDS FRAMES BYTES" while recording
        std::string legend, legendWritten;   // the colour bar's end labels as drawn ("legend MIN MAX")
        std::string measure;                 // "measure distance ..." / "measure region ..." / "measure -"
        int rate = -1;
        // Drawn items' places ("x y w h") by name, this frame's and as last written.
        std::map<std::string, std::string> items, written;
        std::vector<std::string> path; // the open headers and nodes
        // The text box being typed into and its text ("NAME|text"), this frame's and as last written.
        std::string typed, typedWritten;
        std::string keys;                 // the modifier keys held, as last written
        bool mouseDown = false;           // the left button, as last written
        std::uint32_t guiRateUpdates = 0; // of the GUI rate last written ("gui-fps N")
    } trace_;
    float buttonColours_[3][4] = {}; // button, hovered, active: RGBA

    // --- device ---
    std::unique_ptr<PlFw> camPl_;
    std::unique_ptr<PlFw> playPl_;
    std::array<unsigned short, 4> camIds_{};
    std::array<unsigned short, 4> playIds_{};
    std::vector<ConnDevice> camList_;
    std::vector<ConnDevice> playList_;
    std::vector<std::string> targetList_;
    std::uint16_t targetIndex_ = 0;
    std::uint32_t targetKey_ = 0;
    std::uint8_t captureStatus_ = view::CAP_CLOSED;
    std::uint8_t recordStatus_ = view::REC_STOPPED;
    bool deviceOpen_ = false;
    bool camCapturing_ = false;
    bool playing_ = false;
    bool paused_ = false;
    bool canSlower_ = false, canFaster_ = false; // the player takes a step slower / faster
    bool recording_ = false;
    bool snapshotShown_ = false;
    bool snapshotComplete_ = false; // the display stage finished the shown snapshot
    std::vector<ModeInfo> modes_;
    std::vector<std::string> modeNames_;
    std::size_t modeIndex_ = 0;
    const ModeInfo* curMode_ = nullptr;
    std::uint16_t outKindIndex_ = 0;
    ImgOutKind outKind_ = OUT_DEPTH_IR;
    ImageFormats formats_{};
    std::string rateText_ = "-------";
    std::string playRateText_ = "-------";
    view::PlayTimeText playTime_;
    view::InfoTable info_;
    view::LightTimeImage lightTimeImage_ = view::LT_DEPTH;
    bool lightTimesAvailable_ = false;
    LightTimesInfo lightTimes_{};
    std::uint32_t lightTimeValue_ = 0;
    bool aeOn_ = false;
    AEIntervalInfo aeInterval_{};
    SignalThresholdInfo rawSatTh_{};
    SignalThresholdInfo irDarkTh_{};
    std::uint8_t extTrgType_ = TRG_STANDALONE;
    bool extTrgSlave_ = false;
    float extTrgOffset_ = 0.0f;
    IntSuppInfo intSupp_{};
    std::uint32_t jumpStep_ = 0;
    bool forceNodesOpen_ = false; // "Control" (and "Target Path") open with "Device Control"
    char recordLengthText_[11] = "1";
    char hourText_[9] = "0";
    char minText_[3] = "0";
    char secText_[3] = "0";

    // snapshot
    bool takeDisabled_ = true, exitDisabled_ = true;
    std::uint16_t frameCountIndex_ = 0;
    std::uint8_t frameCount_ = 1;
    std::filesystem::path snapshotDir_;
    char snapshotText_[512] = {};
    int imageFileFormat_ = 0;                     // 0 binary, 1 CSV
    std::filesystem::path lastSnapshot_;          // the directory the last save created
    std::vector<std::filesystem::path> exported_; // the files the last Save PNG or Save PLY wrote
    CamFov fov_{};

    // settings (post filter, post process)
    bool medianOn_ = false, bilateralOn_ = false, flyingOn_ = true, distortionOn_ = true;
    bool medianNa_ = false, bilateralNa_ = false, flyingNa_ = false, distortionNa_ = false;
    PostFilterPrm filterPrm_{};
    std::int32_t pcdCoord_ = 0;
    std::array<std::int32_t, 3> offset_{};
    std::array<float, 3> rotation_{}; // radians
    std::filesystem::path recordDir_;
    std::filesystem::path playbackDir_;
    std::filesystem::path deviceTarget_; // the recording the playback device was last given
    char playbackText_[512] = {};
    char recordText_[512] = {};

    // --- display ---
    // The post-filter stages of the camera and the playback pipeline, which own them.
    std::array<std::shared_ptr<PostFilterThread>, 2> filterStages_;
    // ... and their record stages (the recording's directory and frames while it runs).
    std::array<std::shared_ptr<RecordThread>, 2> recordStages_;
    std::shared_ptr<ColorTable> colorTable_;
    std::shared_ptr<GrayTable> grayTable_;
    std::shared_ptr<DrawDepth> drawDepth_;
    std::shared_ptr<DrawGray> drawGray_;
    std::array<std::shared_ptr<DrawRaw>, 4> drawRaw_;
    std::shared_ptr<DrawPcd> drawPcd_;
    std::shared_ptr<DisplayRaw> displayRaw_;
    DrawThread::Windows windows_;
    std::array<view::WindowKind, 2> imageKind_ = {view::WIN_NONE, view::WIN_NONE};
    std::array<std::uint16_t, 2> imageW_{}, imageH_{};
    std::vector<view::ViewChoice> viewChoices_;
    std::vector<std::string> viewLabels_;
    std::uint16_t viewIndex_ = 0;

    // --- view settings ---
    view::DepthColours depth_;
    std::vector<std::uint32_t> legend_;
    unsigned legendW_ = 267, legendH_ = 20;
    bool gridShown_ = true;
    std::uint32_t gridInterval_ = 1000;
    std::int32_t gridMode_ = 0;
    std::int32_t pointColour_ = 0;
    bool interleave_ = true;
    std::int32_t interleaveDist_ = 0;
    std::int32_t interleaveStep_ = 2;
    float pointRadius_ = 1.0f, lineThickness_ = 1.0f;
    bool rotating_ = false, panning_ = false, wheelMoved_ = false;
    bool forceProject_ = false;       // re-project on the next draw (the cloud was cleared)
    std::array<float, 4> viewport_{}; // the point cloud view's rectangle last given to DrawPcd
    std::vector<Point3d> pcdColored_, pcdProjected_;
    std::vector<DrawPcd::Line> gridLines_;
    // The measuring tool of the image windows and the cloud point under the mouse.
    MeasurePanel measure_;
    PcdRenderer pcdRenderer_;

    // --- configuration ---
    ViewerConfig config_;
    std::uint8_t cameraMode_ = 0; // the configured mode (the configuration's "Camera.mode")

    // the raw window's cursor, reported by its callbacks
    static bool rawCursorInside_;
    static std::uint16_t rawCursorX_, rawCursorY_;
};

} // namespace vsk
