// The device session: the two pipelines, the device list, opening and closing, capture, and the
// per-frame handling of what the pipeline reports.
#include <algorithm>
#include <cstring>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "ViewerApp.h"
#include "ViewerLog.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/RecordThread.h"

namespace vsk {

// Keys below kPlaybackKey are indexes into camList_ and select the camera pipeline, others select
// playback. The result is null when initDevice() could not create that pipeline, and the property
// helpers and notify() turn that into RES_INVALID_STATE.
PlFw* ViewerApp::activePl() {
    return targetKey_ < kPlaybackKey ? camPl_.get() : playPl_.get();
}

// Uses the same test as activePl(), and the two must stay in step: addPlProc() fills a separate id
// array for each pipeline, so ids of one must not be sent to the other.
std::array<unsigned short, 4>& ViewerApp::activeIds() {
    return targetKey_ < kPlaybackKey ? camIds_ : playIds_;
}

// A pipeline that does not exist is handled like a refused read: logged, and false returned.
// Callers test the result before using what `data` points to, or set a default first. The pointer
// is untyped, so its target must have the type that belongs to `id`.
bool ViewerApp::getDeviceProperty(unsigned short id, void* data) {
    PlFw* pl = activePl();
    const Result r = pl ? pl->getCamProperty(id, data) : RES_INVALID_STATE;
    if (r != RES_SUCCESS) {
        VIEWER_ERR("Failed to get Property(%u) : %d\n", id, r);
        return false;
    }
    return true;
}

bool ViewerApp::setDeviceProperty(unsigned short id, const void* data) {
    PlFw* pl = activePl();
    const Result r = pl ? pl->setCamProperty(id, data) : RES_INVALID_STATE;
    if (r != RES_SUCCESS) {
        VIEWER_ERR("Failed to set Property(%u) : %d\n", id, r);
        return false;
    }
    return true;
}

// Hands the stage's result back, so that sendStageSettings() can tell the user about refused
// filter parameters. `arg` is untyped and works both ways: queryAvailability() reads its answer
// from it as soon as this returns.
Result ViewerApp::notify(unsigned short stage, unsigned char event, void* arg) {
    PlFw* pl = activePl();
    if (pl == nullptr)
        return RES_INVALID_STATE;
    const Result r = pl->notifyEvent(stage, event, arg);
    if (r != RES_SUCCESS)
        VIEWER_ERR("Stage %u refused event %u : %d\n", stage, event, r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Pipelines and device list
// ---------------------------------------------------------------------------------------------

bool ViewerApp::initDevice() {
    PlayBack::ConfigParam playParam;
    playParam.target = playbackDir_;
    // Remembers which recording the playback device was created with. startPlayback() compares
    // against it to decide whether mode, formats and length have to be read again.
    deviceTarget_ = playbackDir_;
    Result r = RES_SUCCESS;
    // The constructor reports failure through `r`, so an object exists even then. It is dropped,
    // which makes activePl() return null instead of a pipeline that did not start.
    camPl_ = std::make_unique<PlFw>(CAMERA_USB, nullptr, r);
    if (r != RES_SUCCESS) {
        VIEWER_ERR("Failed to create Camera\n");
        camPl_.reset();
        showMessage(MSG_WARNING, "Failed to initialization");
        return false;
    }
    playPl_ = std::make_unique<PlFw>(CAMERA_PLAYBACK, &playParam, r);
    if (r != RES_SUCCESS) {
        VIEWER_ERR("Failed to create PlayBack\n");
        playPl_.reset();
        showMessage(MSG_WARNING, "Failed to initialization");
        return false;
    }
    // Each pipeline gets its own filter, lens, record and draw stages, but both draw stages are
    // given the same windows_, so camera and playback pictures appear in the same place.
    for (int p = 0; p < 2; ++p) {
        PlFw& pl = p == 0 ? *camPl_ : *playPl_;
        std::array<unsigned short, 4>& ids = p == 0 ? camIds_ : playIds_;
        filterStages_[p] = std::make_shared<PostFilterThread>(medianOn_, bilateralOn_, flyingOn_);
        recordStages_[p] = std::make_shared<RecordThread>();
        // The position in this array is the slot under which the stage's id is stored below. It
        // has to agree with the SLOT_ constants that index activeIds(), so a stage cannot be moved
        // here alone.
        std::shared_ptr<EvtThread> stages[4] = {
            filterStages_[p],
            std::make_shared<LensConvThread>(true, distortionOn_),
            recordStages_[p],
            std::make_shared<DrawThread>(windows_),
        };
        for (int s = 0; s < 4; ++s)
            (void)pl.addPlProc(stages[s], 0, ids[s]);
    }
    reloadDevice();
    return true;
}

// Builds the list in a fixed order that selectTarget() relies on: the prompt at index 0, then the
// cameras in camList_ order, then at most one playback entry. If one of the two queries fails, its
// entries are missing but the other's are still listed.
void ViewerApp::reloadDevice() {
    targetList_.assign(1, "Please select target");
    camList_.clear();
    Result r = camPl_->getCamDeviceList(camList_);
    if (r == RES_SUCCESS) {
        for (const ConnDevice& d : camList_)
            targetList_.push_back(std::to_string(d.id) + " : " + d.name);
    } else {
        VIEWER_ERR("Camera::getDeviceList : %d\n", r);
    }
    playList_.clear();
    r = playPl_->getCamDeviceList(playList_);
    if (r == RES_SUCCESS) {
        if (!playList_.empty())
            targetList_.push_back(playList_.front().name);
    } else {
        VIEWER_ERR("PlayBack::getDeviceList : %d\n", r);
    }
}

// Index 0 is the prompt and is refused, as is an index past the list or any choice while a device
// is open. After a failed open the selection returns to the prompt.
bool ViewerApp::selectTarget(std::uint16_t k) {
    if (k == 0 || k >= targetList_.size() || deviceOpen_)
        return false;
    targetIndex_ = k;
    // Entry k belongs to camera k - 1, and what follows the cameras is playback. With two cameras,
    // k = 2 gives key 1, while k = 3 gives 2, which is not below 2 and so becomes kPlaybackKey.
    // The key must be set before openDevice(), which finds its pipeline through it.
    targetKey_ = static_cast<std::uint32_t>(k - 1) < camList_.size() ? static_cast<std::uint32_t>(k - 1) : kPlaybackKey;
    if (!openDevice()) {
        showMessage(MSG_WARNING, "Failed to access target device");
        targetIndex_ = 0;
        targetKey_ = 0;
        return false;
    }
    // Set only after openDevice() has returned. While the device is being opened,
    // queryAvailability() therefore sends no settings to the stages, and sendStageSettings() sends
    // them once at the end of openDevice().
    deviceOpen_ = true;
    captureStatus_ = view::CAP_STOPPED;
    openDevCtrl_ = true;
    return true;
}

void ViewerApp::drawTargetDevice() {
    if (firstFrame_)
        ImGui::SetNextItemOpen(true);
    if (!header("Target Device"))
        return;
    ImGui::SetNextItemWidth(itemWidth_);
    // A copy, so that targetIndex_ changes only when selectTarget() accepts the choice.
    std::uint16_t index = targetIndex_;
    if (drawCombo("##Target Device", targetList_, index, deviceOpen_) && index > 0)
        selectTarget(index);
    ImGui::Indent();
    if (!deviceOpen_) {
        if (drawButton("Reload", false, buttonWidth_)) {
            reloadDevice();
            if (camList_.empty())
                showMessage(MSG_WARNING, "Camera device is not connected");
        }
    } else if (drawButton("Close Device", false, buttonWidth_)) {
        closeDevice();
    }
    ImGui::Unindent();
}

// ---------------------------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------------------------

bool ViewerApp::openDevice() {
    const bool playback = playbackSelected();
    // The lists may have been reloaded since the key was chosen, so the key is checked again
    // before it indexes camList_.
    if (playback ? playList_.empty() : targetKey_ >= camList_.size())
        return false;
    // The pipeline is woken with the id the device reported, which need not equal its position in
    // the list.
    const unsigned short number = playback ? playList_.front().id : camList_[targetKey_].id;
    const Result r = activePl()->wakeupPl(number, false, nullptr);
    if (r != RES_SUCCESS) {
        VIEWER_ERR("failed to openDevice : %d\n", r);
        return false;
    }
    // Has to come before the mode check and sendStageSettings(): it fills modes_ and curMode_, and
    // sets the flags that tell which settings the stages can take.
    refreshDeviceInfo();
    if (!playback) {
        camCapturing_ = false;
        std::uint8_t current = curMode_ ? curMode_->id : 0;
        const bool known =
            std::any_of(modes_.begin(), modes_.end(), [&](const ModeInfo& m) { return m.id == cameraMode_; });
        // Brings back the mode the camera had when it was last closed. If cameraMode_ is 3 and the
        // device reports 1, mode 3 is set only when the device lists it, and the mode data is then
        // read again. If it is not listed or is refused, cameraMode_ becomes 1. The set call
        // stands last so that the device is touched only when the other tests pass.
        if (curMode_ && cameraMode_ != current && known && setDeviceProperty(CMD_MODE, &cameraMode_)) {
            refreshModeInfo();
            current = cameraMode_;
        }
        cameraMode_ = current;
    } else {
        playing_ = false;
        captureStatus_ = view::CAP_STOPPED;
    }
    sendStageSettings();
    return true;
}

// Brings the stages of the active pipeline in line with the viewer's settings. Correction and
// filters marked unavailable are left out; the remaining settings are sent each time.
void ViewerApp::sendStageSettings() {
    const auto& ids = activeIds();
    if (!distortionNa_) {
        // The event argument is untyped, so the compiler does not check it against the stage.
        // Correction and world go as bool, while the IR and filter switches go as one byte; keep
        // these types when changing a line.
        bool on = distortionOn_;
        notify(ids[SLOT_LENS], LensConvThread::EVENT_CORRECT, &on);
    }
    bool world = pcdCoord_ == 1;
    notify(ids[SLOT_LENS], LensConvThread::EVENT_WORLD, &world);
    PosOrgRotation place = placement();
    notify(ids[SLOT_LENS], LensConvThread::EVENT_PLACEMENT, &place);
    std::uint8_t gray = pointColour_ == 1;
    notify(ids[SLOT_LENS], LensConvThread::EVENT_ATTACH_IR, &gray);
    std::uint8_t flag = medianOn_;
    if (!medianNa_)
        notify(ids[SLOT_FILTER], PostFilterThread::EVENT_MEDIAN, &flag);
    flag = bilateralOn_;
    if (!bilateralNa_)
        notify(ids[SLOT_FILTER], PostFilterThread::EVENT_BILATERAL, &flag);
    flag = flyingOn_;
    if (!flyingNa_)
        notify(ids[SLOT_FILTER], PostFilterThread::EVENT_FLYING, &flag);
    // The parameters go out even when no filter is on. This is the one refusal the user gets to
    // see; the others are only logged by notify().
    if (notify(ids[SLOT_FILTER], PostFilterThread::EVENT_PARAMS, &filterPrm_) != RES_SUCCESS)
        showMessage(MSG_CAUTION, kFilterRefused);
}

void ViewerApp::refreshDeviceInfo() {
    modes_.clear();
    modeNames_.clear();
    // curMode_ points into modes_, so it must not outlive the clear above.
    curMode_ = nullptr;

    DeviceInfo dev;
    CamPostFilt filt;
    LensInfo lens;
    const bool haveDev = getDeviceProperty(CMD_DEV_INFO, &dev);
    const bool haveFov = getDeviceProperty(CMD_FOV, &fov_);
    const bool haveFilt = getDeviceProperty(CMD_POST_FILT, &filt);
    const bool haveLens = getDeviceProperty(CMD_LENS_INFO, &lens);
    // Each record is read on its own. A null pointer for a failed one keeps the rest of the table
    // up to date.
    view::setDeviceRows(info_, haveDev ? &dev : nullptr, haveFov ? &fov_ : nullptr, haveFilt ? &filt : nullptr,
                        haveLens ? &lens : nullptr);

    if (!playbackSelected()) {
        ExtTriggerType type = TRG_STANDALONE;
        if (getDeviceProperty(CMD_EXT_TRG_TYPE, &type)) {
            extTrgType_ = type;
            extTrgSlave_ = type == TRG_SLAVE;
        }
        std::uint8_t offset = 0;
        // The device counts the offset in tenths: a reading of 25 becomes 2.5.
        if (getDeviceProperty(CMD_EXT_TRG_OFFSET, &offset))
            extTrgOffset_ = static_cast<float>(offset) / 10.0f;
    }
    queryAvailability();

    // The list must be complete before refreshModeInfo() runs, because that keeps a pointer to one
    // of its elements and a later change of the vector could leave it dangling.
    if (getDeviceProperty(CMD_MODE_LIST, &modes_)) {
        for (const ModeInfo& m : modes_)
            modeNames_.push_back(std::to_string(m.id) + " : " + m.description);
    }
    refreshModeInfo();
    if (haveFov) {
        // The angle is in hundredths of a degree, so this is true for a view wider than 180
        // degrees.
        if (fov_.horz > 18000)
            gridMode_ = 2;
        drawPcd_->setFov(fov_.horz);
    }
}

// Asks the stages what they can do and sets the matching unavailable flags. The flags are only
// ever raised here; closeDevice() lowers them for the next device.
void ViewerApp::queryAvailability() {
    const auto& ids = activeIds();
    bool canCorrect = false;
    notify(ids[SLOT_LENS], LensConvThread::EVENT_CAN_CORRECT, &canCorrect);
    // Without correction in the lens stage, correction is shown as on but not selectable, and the
    // three filters become unavailable too. The loop below then takes its second branch for each
    // of them.
    if (!canCorrect) {
        distortionNa_ = true;
        distortionOn_ = true;
        medianNa_ = bilateralNa_ = flyingNa_ = true;
    } else if (deviceOpen_) {
        bool on = distortionOn_;
        notify(ids[SLOT_LENS], LensConvThread::EVENT_CORRECT, &on);
    }

    // Each filter in turn: one the camera already applies is marked unavailable (and so are the
    // filters that would run after it) and shown as enabled.
    struct Filter {
        unsigned char query, enable;
        bool* na;
        bool* on;
        bool* alsoNa[2];
    };
    // The order matters: an entry marks the entries after it through alsoNa, and these must be
    // handled later to see the mark.
    const Filter filters[3] = {
        {PostFilterThread::EVENT_CAN_FLYING,
         PostFilterThread::EVENT_FLYING,
         &flyingNa_,
         &flyingOn_,
         {&bilateralNa_, &medianNa_}},
        {PostFilterThread::EVENT_CAN_BILATERAL,
         PostFilterThread::EVENT_BILATERAL,
         &bilateralNa_,
         &bilateralOn_,
         {&medianNa_, nullptr}},
        {PostFilterThread::EVENT_CAN_MEDIAN,
         PostFilterThread::EVENT_MEDIAN,
         &medianNa_,
         &medianOn_,
         {nullptr, nullptr}},
    };
    // Suppose flying and median answer 1 and bilateral answers 0. Flying stays selectable.
    // Bilateral becomes unavailable and is shown as on, and it marks median. Median then takes the
    // second branch: unavailable and, since its answer is 1, shown as off.
    for (const Filter& f : filters) {
        // Stays 0 when the stage refuses the query, which then counts as a filter that cannot be
        // switched here.
        std::uint8_t answer = 0;
        notify(ids[SLOT_FILTER], f.query, &answer);
        if (!*f.na) {
            if (!answer) {
                *f.na = true;
                for (bool* also : f.alsoNa)
                    if (also)
                        *also = true;
                *f.on = true;
            } else if (deviceOpen_) {
                std::uint8_t on = *f.on;
                notify(ids[SLOT_FILTER], f.enable, &on);
            }
        } else {
            *f.on = !answer;
            // `on` is 0 at this point: a filter the stage could run but the user can no longer
            // reach is switched off explicitly, so that the stage agrees with what is shown.
            if (answer && deviceOpen_) {
                std::uint8_t on = *f.on;
                notify(ids[SLOT_FILTER], f.enable, &on);
            }
        }
    }
}

// Everything that depends on the mode is reset first, so a failed read leaves defaults and not
// values of the previous mode. If the device's mode is not in modes_, curMode_ stays null and the
// mode part is skipped.
void ViewerApp::refreshModeInfo() {
    curMode_ = nullptr;
    lightTimesAvailable_ = false;
    lightTimes_ = {};
    lightTimeValue_ = 0;
    aeOn_ = false;
    aeInterval_ = {};
    rawSatTh_ = {};
    irDarkTh_ = {};

    std::uint8_t id = 0;
    if (getDeviceProperty(CMD_MODE, &id)) {
        for (std::size_t i = 0; i < modes_.size(); ++i) {
            if (modes_[i].id != id)
                continue;
            modeIndex_ = i;
            curMode_ = &modes_[i];
            // Index 0 stands when the kind cannot be read or is not among the mode's kinds.
            outKindIndex_ = 0;
            ImgOutKind kind = OUT_DEPTH_IR;
            if (getDeviceProperty(CMD_IMG_KINDS, &kind)) {
                const auto& kinds = curMode_->out_kinds;
                const auto it = std::find(kinds.begin(), kinds.end(), kind);
                if (it != kinds.end())
                    outKindIndex_ = static_cast<std::uint16_t>(it - kinds.begin());
            }
            break;
        }
    }
    if (curMode_ != nullptr) {
        const ModeInfo& m = *curMode_;
        view::setModeRows(info_, m);
        if (m.lt_adjustable) {
            if (getDeviceProperty(CMD_LIGHT_TIMES, &lightTimes_)) {
                lightTimeValue_ = lightTimes_.value;
                lightTimesAvailable_ = true;
            }
            bool ae = false;
            // AE found running is switched off here. aeOn_ ends up true only if the device refuses
            // that, so it follows the device's state and not the request.
            if (getDeviceProperty(CMD_AE_STATE, &ae) && ae) {
                const bool off = false;
                if (setDeviceProperty(CMD_AE_STATE, &off))
                    ae = false;
            }
            aeOn_ = ae;
            (void)getDeviceProperty(CMD_AE_INTERVAL, &aeInterval_);
        }
        setDepthRange(m.range.min, m.range.max);
        if (!playbackSelected()) {
            if (!getDeviceProperty(CMD_RAW_SAT_TH, &rawSatTh_))
                rawSatTh_ = {};
            if (!getDeviceProperty(CMD_IR_DARK_TH, &irDarkTh_))
                irDarkTh_ = {};
            if (!getDeviceProperty(CMD_INT_SUPP_INFO, &intSupp_)) {
                // Used when the camera does not report these values. The bytes are copied straight
                // over the structure, so the table has to follow the layout of intSupp_.
                static const std::uint8_t fallback[13] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 7, 0};
                std::memcpy(&intSupp_, fallback, sizeof fallback);
            }
        }
        jumpStep_ = view::jumpStepFrames(m.fps, config_.jumpTime);
        // Converting frames to time needs the frame rate of curMode_, so this cannot run before
        // the mode is found.
        if (playbackSelected())
            updatePlayInfo(true);
        drawPcd_->setMaxDist(m.range.max);
        // Half of the farthest distance: a range up to 5000 gives 2500.
        drawPcd_->setTargetDist(static_cast<float>(m.range.max) / 2.0f);
        drawPcd_->setViewPoint(0);
        drawPcd_->setInterleave(interleave_, static_cast<unsigned char>(interleaveStep_),
                                static_cast<float>(interleaveDist_));
    }
    // Also called without a mode, so that the view choices fall back to "None".
    updateImgKind();
}

// Rebuilds what depends on the image kind: view choices, window kinds, light time source, formats
// and sizes. Without a mode only the "None" choice is left and the formats are not touched.
void ViewerApp::updateImgKind() {
    viewChoices_.clear();
    viewLabels_.clear();
    viewIndex_ = 0;
    if (curMode_ == nullptr) {
        VIEWER_ERR("Mode information is empty\n");
        viewChoices_ = {view::ViewChoice{"None", -1}};
        viewLabels_ = {"None"};
        return;
    }
    const auto& kinds = curMode_->out_kinds;
    // A mode with an empty kind list gives -1 here instead of a read past the end of the list.
    outKind_ = outKindIndex_ < kinds.size() ? kinds[outKindIndex_] : static_cast<ImgOutKind>(-1);
    const view::ImageKindPlan plan = view::planImageKind(static_cast<unsigned>(outKind_));
    imageKind_ = plan.windows;
    viewChoices_ = plan.choices;
    for (const auto& c : viewChoices_)
        viewLabels_.push_back(c.label);
    if (plan.lightTime != view::LT_UNCHANGED)
        lightTimeImage_ = plan.lightTime;
    // The setting and the cloud's own colour mode are changed together, otherwise the panel would
    // show another colouring than the one drawn.
    if (plan.depthColourPoints && pointColour_ == 1) {
        pointColour_ = 0;
        drawPcd_->setColorMode(DrawPcd::COLOR_DEPTH);
    }
    if (!plan.known)
        VIEWER_ERR("Unknown image output kind : %u\n", static_cast<unsigned>(outKind_));

    ImageFormats fmts;
    // On failure the earlier formats, marks and view sizes stay as they are, though the choices
    // above have already changed.
    if (!getDeviceProperty(CMD_IMG_FORMAT, &fmts))
        return;
    formats_ = fmts;
    measure_.clear(); // marks of another format would name other pixels
    for (std::size_t i = 0; i < IMG_KIND_NUM; ++i)
        windows_[i]->setFormat(formats_[i]);
    updateViewSize();
    if (window_ != nullptr) {
        displayRaw_->setFormats(formats_);
        displayRaw_->setCursorCallbacks(&ViewerApp::onRawCursorEnter, &ViewerApp::onRawCursorPos);
        // The GUI draws with the main window's context, so it is made current again after the work
        // on the raw window.
        glfwMakeContextCurrent(window_);
    }
    if (recording_)
        stopRecord();
}

// Capture, recording and snapshot end while the pipeline is still awake and deviceOpen_ is still
// true; leaveSnapshot() would otherwise not notify the draw stage. stopCapture() already ends the
// other two, so the two checks after it matter when capture was not running.
void ViewerApp::closeDevice() {
    if (captureStatus_ != view::CAP_STOPPED)
        stopCapture();
    if (recording_)
        stopRecord();
    if (snapshotShown_)
        leaveSnapshot();
    PlFw* pl = activePl();
    const Result r = pl ? pl->shutdownPl() : RES_INVALID_STATE;
    if (r != RES_SUCCESS)
        VIEWER_ERR("Failed to close device : %d\n", r);
    // The viewer's state is reset even if the shutdown was refused; the failure is only logged.
    deviceOpen_ = false;
    captureStatus_ = view::CAP_CLOSED;
    recordStatus_ = view::REC_STOPPED;
    medianNa_ = bilateralNa_ = flyingNa_ = distortionNa_ = false;
    targetIndex_ = 0;
    // targetKey_ is not reset by this method, so it still tells which kind of device was open. The
    // camera's mode is kept for the next openDevice().
    if (!playbackSelected() && curMode_ != nullptr)
        cameraMode_ = curMode_->id;
    playing_ = paused_ = camCapturing_ = false;
    setDepthRange(0, 65534);
    displayRaw_->destroyWin();
    imageKind_ = {view::WIN_NONE, view::WIN_NONE};
    viewChoices_ = {view::ViewChoice{"None", -1}};
    viewLabels_ = {"None"};
    viewIndex_ = 0;
    formats_ = {};
    measure_.clear();
    imageW_ = {0, 0};
    imageH_ = {0, 0};
    rateText_ = "-------";
}

// ---------------------------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------------------------

void ViewerApp::startCapture() {
    const Result r = activePl()->startCapture();
    if (r != RES_SUCCESS) {
        VIEWER_ERR("Failed to start capture : %d\n", r);
        // A playback device without a recording has no mode to start in (RES_NO_DATA).
        if (playbackSelected() && (r == RES_NOT_FOUND || r == RES_NO_DATA))
            showMessage(MSG_ATTENTION, "PlayBack target file is not exist");
        else
            showMessage(MSG_WARNING, "Failed to Start Capture.");
        return;
    }
    if (playbackSelected()) {
        playing_ = true;
        updatePlayInfo(false);
    } else {
        camCapturing_ = true;
    }
    // Set after updatePlayInfo(), which may have written the player's own state here, and before
    // updateTakeEnable(), which reads it.
    captureStatus_ = view::CAP_STREAMING;
    updateTakeEnable();
}

void ViewerApp::startPlayback() {
    std::filesystem::path dir = playbackText_;
    playbackDir_ = dir;
    // On a refusal deviceTarget_ is left alone: it still names the recording whose mode was read,
    // so the next attempt compares against the right one.
    if (!setDeviceProperty(CMD_PLAY_TARGET, &dir)) {
        showMessage(MSG_CAUTION, "Not exist record files");
        playbackDir_.clear();
        return;
    }
    // Another recording than the one the device was opened with has its own mode, formats and
    // length: without reading them the windows would stay empty and the play time unknown.
    if (dir != deviceTarget_ || curMode_ == nullptr) {
        deviceTarget_ = dir;
        refreshDeviceInfo();
    }
    stepper_.forget();
    startCapture();
}

// Ends recording and snapshot as well, since both live on arriving frames. State is reset even
// when the pipeline refuses to stop. `keepPictures` leaves the last frame visible, as at the end
// of a recording.
void ViewerApp::stopCapture(bool keepPictures) {
    const Result r = activePl()->stopCapture();
    if (r != RES_SUCCESS) {
        VIEWER_ERR("Failed to stop capture : %d\n", r);
        showMessage(MSG_WARNING, "Failed to Stop Capture.\n");
    }
    if (recording_)
        stopRecord();
    if (snapshotShown_)
        leaveSnapshot();
    takeDisabled_ = true;
    if (!keepPictures)
        clearDisplays();
    if (playbackSelected()) {
        playing_ = false;
        updatePlayInfo(true);
    } else {
        camCapturing_ = false;
    }
    rateText_ = "-------";
    // Comes last because updatePlayInfo() may set the status from the player's state.
    captureStatus_ = view::CAP_STOPPED;
}

void ViewerApp::clearDisplays() {
    for (const auto& w : windows_)
        w->reset();
    if (window_ != nullptr && displayRaw_->window() != nullptr) {
        displayRaw_->compose(); // the raw pictures are black now
        displayRaw_->draw();
        glfwMakeContextCurrent(window_);
    }
    forceProject_ = true;
}

// Handles one pipeline event per call and returns true only when it was a frame. `proc` tells who
// reported: 0 for the capture itself, otherwise the id of a stage, so the same result code can
// mean different things.
bool ViewerApp::updateCapture(bool wait) {
    if (captureStatus_ == view::CAP_CLOSED)
        return false;
    unsigned short proc = 0;
    FrameData* frame = nullptr;
    const Result r = activePl()->getEvent(proc, &frame, wait);
    const auto& ids = activeIds();
    switch (r) {
    case RES_NOT_FOUND:
        return false;
    case RES_SUCCESS:
        if (proc != 0 || frame == nullptr)
            return false;
        rateText_ = view::rateText(frame->fps);
        if (playbackSelected()) {
            // The total's separate parts are not refreshed for each frame. Without a mode the rate
            // is 0 and the times show as zero.
            view::updatePlayTime(playTime_, frame->playTime.current, frame->playTime.total,
                                 curMode_ ? curMode_->fps : 0, false);
            stepper_.shown(frame->playTime);
        } else if (lightTimesAvailable_) {
            const ImageKind k = lightTimeImage_ == view::LT_IR    ? IMG_IR
                                : lightTimeImage_ == view::LT_RAW ? IMG_RAW_G1
                                                                  : IMG_DEPTH;
            lightTimeValue_ = frame->frame.images[k].info.light_cnt;
        }
        // The frame goes back to the pipeline here, so everything needed from it has to be read
        // before this line.
        activePl()->releaseBuf(&frame);
        return true;
    case RES_END:
        // An end has three sources: the recorder is done, the draw stage has completed a snapshot,
        // or playback has reached its last frame. The recorder has stopped by itself, so only the
        // flags are updated.
        if (proc == ids[SLOT_RECORD]) {
            recordStatus_ = view::REC_FINISHED;
            recording_ = false;
            updateTakeEnable();
            showMessage(MSG_ATTENTION, "Record is finished");
        } else if (proc == ids[SLOT_DISPLAY]) {
            checkSnapshotComplete(true);
        } else if (proc == 0 && playbackSelected()) {
            stopCapture(true);
            updatePlayInfo(true);
            showMessage(MSG_ATTENTION, "Reached End of record file");
        }
        return false;
    case RES_TIMEOUT:
        if (proc == 0) {
            stopCapture();
            // stopCapture() has just set CAP_STOPPED; this replaces it so that the status window
            // shows the cause.
            captureStatus_ = view::CAP_TIMEOUT;
            showMessage(MSG_CAUTION, "Time out receiving image");
        }
        return false;
    case RES_NO_DATA:
        stopCapture();
        showMessage(MSG_CAUTION, "Receiving Buffer is empty");
        return false;
    default:
        if (proc == ids[SLOT_RECORD]) {
            recordStatus_ = view::REC_STOPPED;
            recording_ = false;
            updateTakeEnable();
            VIEWER_ERR("Failed to record : %d\n", r);
            showMessage(MSG_CAUTION, "Failed to Record");
        } else {
            VIEWER_ERR("unknown : proc = %u  ret = %d\n", proc, r);
            showMessage(MSG_CAUTION, "Failed to receive image");
        }
        return false;
    }
}

bool ViewerApp::takeFrames() {
    constexpr int kMostFramesPerPass = 8;
    bool received = false;
    for (int n = 0; n < kMostFramesPerPass && updateCapture(false); ++n)
        received = true;
    return received;
}

// Takes the player's state over into captureStatus_, so callers that want another status must set
// it afterwards. The position is optional because updateCapture() follows it from the frames
// during play.
void ViewerApp::updatePlayInfo(bool withPosition) {
    PlayStatus st;
    if (getDeviceProperty(CMD_PLAY_STATUS, &st)) {
        playRateText_ = view::rateText(st.fps);
        canSlower_ = st.slower;
        canFaster_ = st.faster;
        switch (st.state) {
        case PlayBack::PLAY_STOP:
            captureStatus_ = view::CAP_STOPPED;
            paused_ = false;
            break;
        case PlayBack::PLAY_NORMAL:
            captureStatus_ = view::CAP_STREAMING;
            paused_ = false;
            break;
        case PlayBack::PLAY_PAUSE:
            captureStatus_ = view::CAP_PAUSE;
            paused_ = true;
            rateText_ = "-------";
            break;
        case PlayBack::PLAY_FAST:
            captureStatus_ = view::CAP_FAST;
            break;
        case PlayBack::PLAY_SLOW:
            captureStatus_ = view::CAP_SLOW;
            break;
        default:
            VIEWER_ERR("Unknown state : %d\n", static_cast<int>(st.state));
            break;
        }
        updateTakeEnable();
    }
    if (withPosition) {
        PlayBack::PlayTime t;
        if (getDeviceProperty(CMD_PLAY_TIME, &t)) {
            view::updatePlayTime(playTime_, t.current, t.total, curMode_ ? curMode_->fps : 0, true);
            stepper_.setTotal(t.total);
        }
    }
}

} // namespace vsk
