// The device control section (camera and playback), recording, and the post filter and post
// process sections of the control panel.
#include <cstring>

#include <imgui.h>

#include "ViewerApp.h"
#include "ViewerLog.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/RecordThread.h"

namespace vsk {

namespace {

// ImGui applies this clamp to values typed into a slider with Ctrl+click as well as to dragged
// ones, so the setters called from the sliders get values inside the given minimum and maximum.
constexpr ImGuiSliderFlags kClamp = ImGuiSliderFlags_AlwaysClamp;

// RAII disabled block for a condition.
class Disabled {
public:
    // The condition is copied, so the destructor matches the constructor's call even when a
    // control drawn inside the block changes the flag it was built from. ImGui needs the begin and
    // end calls balanced. Blocks nest and add up: an inner one with a false condition does not
    // enable what an outer one disabled.
    explicit Disabled(bool on) : on_(on) {
        if (on_)
            ImGui::BeginDisabled();
    }
    ~Disabled() {
        if (on_)
            ImGui::EndDisabled();
    }
    // A copy would call EndDisabled a second time for one BeginDisabled.
    Disabled(const Disabled&) = delete;
    Disabled& operator=(const Disabled&) = delete;

private:
    bool on_;
};

// Copies at most 510 bytes into the zeroed buffer, so the text is terminated whatever its length:
// a 600-byte string keeps its first 510 bytes and is followed by two zeros.
void setText(char (&buf)[512], const std::string& s) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, s.data(), s.size() < 510 ? s.size() : 510);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Directory boxes
// ---------------------------------------------------------------------------------------------

bool ViewerApp::chooseDirectory(int owner, const char* id, std::filesystem::path& path, char (&text)[512],
                                bool disabled, const char* func) {
    // One file browser serves both directory boxes across many drawn frames. The button opens it
    // and notes the owner; a later frame finds the selection and hands it to the box with that
    // owner number. True is returned just in the frame where a choice is accepted, so the caller
    // can act on it once.
    bool accepted = false;
    if (drawButton("Directory", disabled, 0.0f)) {
        std::error_code ec;
        // An empty box starts at the working directory; the error_code form yields an empty path
        // on failure where the plain form would throw. The caller's path is overwritten here
        // already, before anything is chosen. The playback panel passes a local copy, so its
        // directory in use is not touched by opening the browser.
        path = text[0] != '\0' ? std::filesystem::path(text) : std::filesystem::current_path(ec);
        browser_.setPwd(path);
        browser_.clearSelected();
        browser_.open();
        // 1 stands for the record box, 2 for the playback box and 0 for neither. Without the
        // number, whichever box is drawn first would take the other's selection.
        browserOwner_ = owner;
    }
    if (browserOwner_ == owner && browser_.hasSelected()) {
        const std::filesystem::path chosen = browser_.getSelected();
        // The selection is cleared and the owner reset before the choice is judged, so a dropped
        // or refused choice is not picked up again in the next frame.
        browser_.clearSelected();
        browserOwner_ = 0;
        if (disabled) {
            // The button was disabled while the browser was open (a capture or recording started):
            // the directory in use stays what it was.
            viewerLog(func, __LINE__, "Directory choice dropped: %s is in use\n", id + 2);
        } else if (chosen.string().size() <= 510) {
            // The limit is the one setText cuts at, so an accepted path appears whole in the box
            // and the box can later be turned back into the same path.
            path = chosen;
            setText(text, chosen.string());
            accepted = true;
        } else {
            // A path of 511 bytes or more is refused, and path goes back to what the box shows,
            // which is empty when nothing was chosen before.
            path = text;
            viewerLog(func, __LINE__, "File Path is over\n");
        }
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1.0f);
    noted(id, ImGui::InputTextWithHint(id, "(Enter target path)", text, sizeof text, ImGuiInputTextFlags_ReadOnly));
    return accepted;
}

// ---------------------------------------------------------------------------------------------
// Device control
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawDevCtrl() {
    // openDevCtrl_ is a request for one frame. It is copied and cleared before the early return
    // below, so the section is forced open once and the user can fold it again afterwards.
    const bool forceOpen = openDevCtrl_;
    if (forceOpen)
        ImGui::SetNextItemOpen(true);
    openDevCtrl_ = false;
    if (!header("Device Control") || !deviceOpen_)
        return;
    // Passes the request on to the panel functions, which open their main nodes with it. It is
    // reset after the drawing so that the next frame leaves the nodes as the user set them.
    forceNodesOpen_ = forceOpen;
    if (playbackSelected())
        drawDevCtrlPlay();
    else
        drawDevCtrlCam();
    forceNodesOpen_ = false;
}

// The node text ends in a ## suffix, which ImGui hashes into the identity but does not display.
// The camera and playback panels thus share one title while each keeps its own open state.
void ViewerApp::drawInformation(const char* node) {
    if (!treeNode(node))
        return;
    // EndTable belongs inside the branch: ImGui allows it only after BeginTable returned true,
    // which it does not do for a table that is clipped away.
    if (ImGui::BeginTable("##information", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders)) {
        // The values are short; the names take the rest.
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, 84.0f * scale());
        for (std::size_t i = 0; i < view::kInfoRows; ++i) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::Text("%s", view::InfoTable::names()[i]);
            ImGui::TableSetColumnIndex(1);
            ImGui::Text("%s", info_.values[i].c_str());
        }
        ImGui::EndTable();
    }
    treePop();
}

void ViewerApp::drawDevCtrlCam() {
    const float s = scale();
    // 1. Control
    if (forceNodesOpen_)
        ImGui::SetNextItemOpen(true);
    if (treeNode("Control")) {
        if (!camCapturing_) {
            if (drawButton("Start Capture", false, buttonWidth_))
                startCapture();
        } else if (drawButton("Stop Capture", false, buttonWidth_)) {
            stopCapture();
        }
        treePop();
    }
    // 2. Motion Mode
    {
        // The braces around each section end its disabled block before the next section starts;
        // without them the condition would also grey out what follows.
        Disabled d(camCapturing_);
        if (treeNode("Motion Mode")) {
            for (std::size_t i = 0; i < modeNames_.size(); ++i) {
                // With no current mode no row is marked, so each of them can be picked. Clicking
                // the row already in use sends nothing to the device.
                const bool current = curMode_ != nullptr && i == modeIndex_;
                if (noted(modeNames_[i].c_str(), ImGui::Selectable(modeNames_[i].c_str(), current)) && !current)
                    changeMode(i);
            }
            treePop();
        }
    }
    // 3. Information
    drawInformation("Information##device");
    // 4. Light Times
    {
        Disabled d(!lightTimesAvailable_);
        // Folds the node in each frame while the device offers no light times, so limits that were
        // not obtained are not shown, even if the node was open before.
        if (!lightTimesAvailable_)
            ImGui::SetNextItemOpen(false);
        if (treeNode("Light Times")) {
            if (ImGui::BeginTable("##lighttimes", 2)) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::TextUnformatted("Minimum");
                ImGui::TableSetColumnIndex(1);
                ImGui::Text("%u", lightTimes_.min);
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::TextUnformatted("Maximum");
                ImGui::TableSetColumnIndex(1);
                ImGui::Text("%u", lightTimes_.max);
                ImGui::EndTable();
            }
            // Covers the rest of the node, and the blocks inside add their own conditions. The
            // light time slider therefore works with no snapshot and auto exposure off, the
            // checkbox with no snapshot and no capture, and the interval with no snapshot and auto
            // exposure on.
            Disabled snap(snapshotShown_);
            {
                Disabled ae(aeOn_);
                ImGui::SetNextItemWidth(itemWidth_ - 30 * s);
                // The slider works on a copy, and setLightTimes stores and sends the value.
                // Dragging sends one request per changed value, not one at release.
                std::uint32_t v = lightTimeValue_;
                if (noted("##Light Times", ImGui::SliderScalar("##Light Times", ImGuiDataType_U32, &v, &lightTimes_.min,
                                                               &lightTimes_.max, "%u", kClamp)))
                    setLightTimes(v);
            }
            {
                Disabled cap(camCapturing_);
                // The checkbox flips a copy. aeOn_ changes only if the device accepts, so after a
                // refusal the next frame draws the old state again.
                bool on = aeOn_;
                if (noted("Auto Exposure", ImGui::Checkbox("Auto Exposure", &on)))
                    setAutoExposure(on);
            }
            ImGui::TextUnformatted("Frame Interval");
            ImGui::SameLine();
            {
                Disabled off(!aeOn_);
                ImGui::SetNextItemWidth(-1.0f);
                std::uint8_t v = aeInterval_.value;
                if (noted("##AEInterval", ImGui::SliderScalar("##AEInterval", ImGuiDataType_U8, &v, &aeInterval_.min,
                                                              &aeInterval_.max, "%3u", kClamp)))
                    setAeInterval(v);
            }
            treePop();
        }
    }
    // 5. Threshold
    {
        Disabled d(snapshotShown_);
        if (treeNode("Threshold")) {
            ImGui::TextUnformatted("Dark");
            ImGui::SameLine();
            ImGui::SetNextItemWidth(itemWidth_ - 110 * s);
            // Edits the stored value directly, but nothing reaches the device until Set is
            // pressed. The trigger offset and interference suppression sections work in the same
            // way.
            noted("##IrDarkThresh", ImGui::SliderScalar("##IrDarkThresh", ImGuiDataType_U16, &irDarkTh_.value,
                                                        &irDarkTh_.min, &irDarkTh_.max, "%4u", kClamp));
            ImGui::SameLine();
            if (drawButton("Set", false, 0.0f))
                setThresholds(irDarkTh_.value);
            treePop();
        }
    }
    // 6. External Trigger
    {
        Disabled d(camCapturing_);
        if (treeNode("External Trigger")) {
            static const std::vector<std::string> types = {"Standalone", "Slave", "Master"};
            // Types count from 1 and rows from 0: type 2 selects row 1, "Slave", and picking row 2
            // sends type 3. A type outside 1 to 3 is shown as the first row.
            std::uint16_t index =
                static_cast<std::uint16_t>(extTrgType_ >= 1 && extTrgType_ <= 3 ? extTrgType_ - 1 : 0);
            ImGui::SetNextItemWidth(itemWidth_ - 30 * s);
            if (drawCombo("##ExtTrigger", types, index, extTrgSlave_))
                setExtTrigger(static_cast<std::uint8_t>(index + 1));
            ImGui::TextUnformatted("External Trigger Offset");
            ImGui::SetNextItemWidth(itemWidth_ - 110 * s);
            // The upper end follows from the unit sent to the device: setExtTriggerOffset puts
            // tenths of a microsecond in one byte, and 25.5 gives 255, the largest value that
            // fits.
            noted("##ExtTriggerOffset",
                  ImGui::SliderFloat("##ExtTriggerOffset", &extTrgOffset_, 0.0f, 25.5f, "%2.1f", kClamp));
            ImGui::SameLine();
            ImGui::TextUnformatted("(us)");
            ImGui::SameLine();
            if (drawButton("Set##offset", false, 0.0f))
                setExtTriggerOffset(extTrgOffset_);
            treePop();
        }
    }
    // 7. Interference Suppression
    {
        Disabled d(snapshotShown_);
        if (treeNode("Interference Suppression")) {
            static const std::vector<std::string> modes = {"Off", "Manual", "Auto"};
            // Both boxes start after the longer label.
            const float col =
                ImGui::GetCursorPosX() + ImGui::CalcTextSize("Manual Param").x + ImGui::GetStyle().ItemSpacing.x * 2;
            ImGui::TextUnformatted("Mode");
            ImGui::SameLine(col);
            ImGui::SetNextItemWidth(-1.0f);
            // The box has three rows, so a mode of 3 or more is shown as "Off" to keep the index
            // inside the list. intSupp_ itself changes only when a row is picked.
            std::uint16_t mode = intSupp_.mode < 3 ? intSupp_.mode : 0;
            if (drawCombo("##IntSupp", modes, mode, false))
                intSupp_.mode = static_cast<std::uint8_t>(mode);
            ImGui::TextUnformatted("Manual Param");
            ImGui::SameLine(col);
            ImGui::SetNextItemWidth(-1.0f);
            noted("##IntSuppManParam",
                  ImGui::SliderScalar("##IntSuppManParam", ImGuiDataType_U8, &intSupp_.manual.value,
                                      &intSupp_.manual.min, &intSupp_.manual.max, "%3u", kClamp));
            // Mode and manual parameter go out together in one request, so the device does not run
            // for a moment with the new mode and the old parameter.
            if (drawButton("Set##intsupp", false, buttonWidth_))
                setInterferenceSuppression(intSupp_.mode, intSupp_.manual.value);
            treePop();
        }
    }
    // 8. Record
    {
        Disabled d(snapshotShown_);
        if (treeNode("Record")) {
            (void)chooseDirectory(1, "##Record Directory", recordDir_, recordText_, recording_, "drawDevCtrlCam");
            {
                // Blocks the length alone: the button below must stay usable during a recording to
                // stop it. The directory button gets the same condition through the argument of
                // chooseDirectory.
                Disabled rec(recording_);
                ImGui::TextUnformatted("Length");
                ImGui::SameLine();
                ImGui::SetNextItemWidth(120 * s);
                // Each edit passes through setRecordLengthText, which rewrites this same buffer
                // with the normalised text.
                if (noted("(sec)",
                          ImGui::InputText("(sec)", recordLengthText_, sizeof recordLengthText_,
                                           ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_CharsNoBlank)))
                    setRecordLengthText(recordLengthText_);
            }
            if (recording_) {
                if (drawButton("Stop Record", false, buttonWidth_))
                    stopRecord();
            } else if (drawButton("Start Record", false, buttonWidth_)) {
                startRecord();
            }
            if (progress_.recording())
                ImGui::TextUnformatted(WorkProgress::recordText(progress_.recordSeconds(), progress_.recordFrames(),
                                                                progress_.recordBytes())
                                           .c_str());
            treePop();
        }
    }
}

void ViewerApp::startRecord() {
    // Starting passes three gates in turn: a directory is set, the length gives a valid plan, and
    // the record stage accepts the request. recording_ becomes true only after the last one, so a
    // refusal at any gate leaves the controls as they were.
    if (recordDir_.empty()) {
        showMessage(MSG_ATTENTION, "Record directory is not exist");
        return;
    }
    const std::uint32_t length = view::parseLength(recordLengthText_);
    // The plan turns seconds into frame counts with the rate of the current mode; without a mode
    // the rate is passed as 0. It is worked out before the stage is contacted, so a length that is
    // refused has no effect on the pipeline.
    const view::RecordPlan plan = view::planRecord(length, curMode_ ? curMode_->fps : 0, config_.recordPacking);
    switch (plan.verdict) {
    case view::RecordPlan::LENGTH_ZERO:
        showMessage(MSG_ATTENTION, "Record Length must over 0 sec");
        // Replaces the refused zero in the box. Nothing is started with the new value; the user
        // has to press the button again.
        std::snprintf(recordLengthText_, sizeof recordLengthText_, "1");
        return;
    case view::RecordPlan::LENGTH_OVER:
        showMessage(MSG_ATTENTION, "Record Length is over");
        return;
    case view::RecordPlan::PACKING_OVER:
        showMessage(MSG_ATTENTION, "Record Packing size is over");
        return;
    case view::RecordPlan::OK:
        break;
    }
    RecStartParam param;
    param.target = recordDir_;
    param.save_frames = plan.frames;
    param.packing_frames = plan.packingFrames;
    // The switches are sent once, with the start request. The panel disables the filter and
    // distortion controls while recording_ is true, so a user cannot make them differ from what
    // was sent partway through.
    param.cam_med_filt = medianOn_;
    param.cam_bil_filt = bilateralOn_;
    param.cam_fly_p_filt = flyingOn_;
    param.cam_dist = distortionOn_;
    // Needs an active pipeline. The panel meets this because drawDevCtrl returns before drawing
    // the button when no device is open; another caller has to make sure of it.
    const Result r = activePl()->notifyEvent(activeIds()[SLOT_RECORD], RecordThread::EVENT_START, &param);
    switch (r) {
    case RES_SUCCESS:
        recordStatus_ = view::REC_RECORDING;
        recording_ = true;
        if (snapshotShown_)
            leaveSnapshot();
        // Stays set for the length of the recording; stopRecord calls updateTakeEnable to settle
        // it again.
        takeDisabled_ = true;
        break;
    case RES_INVALID_PARAM:
        showMessage(MSG_ATTENTION, "Record target is already exist (retry later)");
        break;
    case RES_NOT_FOUND:
        showMessage(MSG_ATTENTION, "Record directory is not exist");
        break;
    case RES_FULL:
        // A full disk is the one failure that also changes recordStatus_. The others show a
        // message and leave the last status standing.
        recordStatus_ = view::REC_DISK_FULL;
        showMessage(MSG_ATTENTION, "Record target storage is full");
        break;
    default:
        showMessage(MSG_WARNING, "Failed to start recording");
        break;
    }
}

void ViewerApp::stopRecord() {
    PlFw* pl = activePl();
    // No pipeline means nothing is left to stop, so it counts as success and the state below is
    // still reset without a warning.
    const Result r = pl ? pl->notifyEvent(activeIds()[SLOT_RECORD], RecordThread::EVENT_STOP, nullptr) : RES_SUCCESS;
    if (r != RES_SUCCESS)
        showMessage(MSG_WARNING, "Failed to stop recording");
    // Reset even when the stage refused to stop: otherwise recording_ would keep the directory,
    // filter and distortion controls disabled.
    recordStatus_ = view::REC_STOPPED;
    recording_ = false;
    updateTakeEnable();
}

// ---------------------------------------------------------------------------------------------
// Playback
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawDevCtrlPlay() {
    const float s = scale();
    // 1. Target Path
    if (forceNodesOpen_)
        ImGui::SetNextItemOpen(true);
    if (treeNode("Target Path")) {
        // A local copy, because chooseDirectory writes to its path as soon as the button is
        // pressed, long before the user has picked anything.
        std::filesystem::path chosen = playbackDir_;
        if (chooseDirectory(2, "##Playback Directory", chosen, playbackText_, playing_, "drawDevCtrlPlay")) {
            std::filesystem::path target = chosen;
            // The device judges the directory first. playbackDir_ and deviceTarget_ change only
            // when it accepts, so they keep naming the recording in use after a refusal.
            if (setDeviceProperty(CMD_PLAY_TARGET, &target)) {
                playbackDir_ = chosen;
                deviceTarget_ = chosen;
                refreshDeviceInfo();
            } else {
                viewerLog("drawDevCtrlPlay", __LINE__, "Not exist record files in %s\n", chosen.c_str());
                showMessage(MSG_CAUTION, "Not exist record files");
            }
        }
        treePop();
    }
    // 2. Control
    if (forceNodesOpen_)
        ImGui::SetNextItemOpen(true);
    if (treeNode("Control")) {
        if (playing_) {
            if (drawButton("Stop Capture", false, buttonWidth_))
                stopCapture();
        } else if (drawButton("Start Capture", false, buttonWidth_)) {
            startPlayback();
        }
        {
            // The start and stop button above stays outside this block, since it must work when
            // nothing is playing.
            Disabled d(!playing_ || snapshotShown_);
            // Width of one of two buttons on a row, less the gap between them and a margin of 20
            // scaled units. With an item width of 300, a spacing of 8 and a scale of 1 it is (300
            // - 8 - 20) / 2 = 136, and the pair with its gap takes 280.
            const float half = (itemWidth_ - ImGui::GetStyle().ItemSpacing.x - 20 * s) / 2;
            if (drawButton("Pause", false, buttonWidth_))
                playCommand(CMD_PLAY_PAUSE);
            {
                // Offered only where the player takes the step (its range depends on the
                // recording's own rate).
                Disabled p(paused_);
                if (drawButton("Slow Play", !canSlower_, half))
                    playCommand(CMD_PLAY_SLOW);
                ImGui::SameLine();
                if (drawButton("Fast Play", !canFaster_, half))
                    playCommand(CMD_PLAY_FAST);
            }
            if (drawButton("Jump Backward", false, half))
                playCommand(CMD_PLAY_JUMP_BWD);
            ImGui::SameLine();
            if (drawButton("Jump Forward", false, half))
                playCommand(CMD_PLAY_JUMP_FWD);

            // Hours, minutes and seconds boxes, each normalised as it is typed.
            const auto timeBox = [this](const char* id, char* text, std::size_t size, float width,
                                        std::string (*normalise)(const std::string&)) {
                const ImGuiInputTextFlags digits = ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_CharsNoBlank;
                ImGui::SetNextItemWidth(width);
                // The normaliser receives a std::string made from the box, not the buffer itself,
                // so writing the result back does not overlap its source. The size limits the
                // result to the box it belongs to.
                if (noted(id, ImGui::InputText(id, text, size, digits)))
                    std::snprintf(text, size, "%s", normalise(text).c_str());
                ImGui::SameLine();
            };
            timeBox("##hour", hourText_, sizeof hourText_, 70 * s, view::normaliseHourText);
            ImGui::TextUnformatted(":");
            ImGui::SameLine();
            timeBox("##minutes", minText_, sizeof minText_, 30 * s, view::normaliseMinSecText);
            ImGui::TextUnformatted(":");
            ImGui::SameLine();
            timeBox("##seconds", secText_, sizeof secText_, 30 * s, view::normaliseMinSecText);
            // strtoul gives 0 for an empty box, so an empty hour with 5 and 30 means 0:05:30.
            // Whether the time lies inside the recording is checked in jumpToTime.
            if (drawButton("Jump", false, 0.0f))
                jumpToTime(static_cast<std::uint32_t>(std::strtoul(hourText_, nullptr, 10)),
                           static_cast<std::uint32_t>(std::strtoul(minText_, nullptr, 10)),
                           static_cast<std::uint32_t>(std::strtoul(secText_, nullptr, 10)));

            ImGui::SetNextItemWidth(itemWidth_ - 20 * s);
            // A copy for the slider; the position moves only through seekPercent, and a refused
            // seek leaves playTime_ alone.
            int percent = playTime_.percent;
            if (noted("##Playtime", ImGui::SliderInt("##Playtime", &percent, 0, 100, "%d%%", kClamp)))
                seekPercent(percent);
        }
        {
            // One frame at a time while paused (also the Left and Right keys).
            Disabled d(!playing_ || !paused_ || snapshotShown_);
            const float half = (itemWidth_ - ImGui::GetStyle().ItemSpacing.x - 20 * s) / 2;
            if (drawButton("Step Back", false, half))
                playbackStep(FrameStepper::STEP_BACK);
            ImGui::SameLine();
            if (drawButton("Step Forward", false, half))
                playbackStep(FrameStepper::STEP_FORWARD);
        }
        ImGui::Indent(32.0f * s);
        ImGui::TextUnformatted(playTime_.text.c_str());
        ImGui::TextUnformatted(FrameStepper::frameText(stepper_.shownFrame(), stepper_.total()).c_str());
        noteItem("Frame");
        ImGui::Text("Playing framerate %s fps", playRateText_.c_str());
        ImGui::Unindent(32.0f * s);
        treePop();
    }
    // 3. Motion Mode
    if (treeNode("Motion Mode")) {
        // A recording's mode is shown as plain text, not as a choice, and the first name is the
        // one used. The test for an empty list comes first because front() on an empty vector is
        // undefined.
        ImGui::TextUnformatted(modeNames_.empty() ? "" : modeNames_.front().c_str());
        treePop();
    }
    // 4. Information
    drawInformation("Information##playback");
}

void ViewerApp::playbackStep(FrameStepper::Action action) {
    // Key presses do not pass through the disabled buttons, so the conditions under which those
    // buttons work are checked again here.
    if (action == FrameStepper::NONE || !playbackSelected() || !deviceOpen_ || !playing_ || snapshotShown_)
        return;
    // Handled before the test for a pause below, because toggling has to work both while playing
    // and while paused.
    if (action == FrameStepper::TOGGLE_PAUSE) {
        playCommand(CMD_PLAY_PAUSE);
        return;
    }
    // Single steps while paused only: playing on, the next frame would follow at once.
    if ((action == FrameStepper::STEP_BACK || action == FrameStepper::STEP_FORWARD) && !paused_)
        return;
    // The position is read from the player at the time of the step, not taken from the last drawn
    // values. Only current is then changed and the structure is sent back, so total returns as it
    // was read.
    PlayBack::PlayTime t;
    if (!getDeviceProperty(CMD_PLAY_TIME, &t))
        return;
    // An empty result means the step has no frame to go to, and no seek is sent.
    const std::optional<std::uint32_t> to = FrameStepper::target(action, t);
    if (!to)
        return;
    t.current = *to;
    if (setDeviceProperty(CMD_PLAY_TIME, &t))
        updatePlayInfo(true);
}

void ViewerApp::jumpToTime(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds) {
    PlayBack::PlayTime t;
    if (!getDeviceProperty(CMD_PLAY_TIME, &t))
        return;
    std::uint32_t frame = 0;
    // The length read just before is the bound for the time typed. frame is used only when the
    // conversion succeeds; a time past the end shows a message and leaves the position unchanged.
    // Without a current mode the rate is passed as 0.
    if (!view::jumpFrame(hours, minutes, seconds, curMode_ ? curMode_->fps : 0, t.total, frame)) {
        showMessage(MSG_ATTENTION, "Jump Time is over the total time");
        return;
    }
    t.current = frame;
    if (setDeviceProperty(CMD_PLAY_TIME, &t))
        updatePlayInfo(true);
}

void ViewerApp::seekPercent(int percent) {
    PlayStatus st;
    PlayBack::PlayTime t;
    // The order matters: the state is looked at only after the status was read, and the time is
    // fetched only for a player that is not stopped. A failure at any point drops the seek without
    // a message.
    if (!getDeviceProperty(CMD_PLAY_STATUS, &st) || st.state == PlayBack::PLAY_STOP ||
        !getDeviceProperty(CMD_PLAY_TIME, &t))
        return;
    t.current = view::frameAtPercent(t.total, percent);
    if (setDeviceProperty(CMD_PLAY_TIME, &t))
        updatePlayInfo(false);
}

// ---------------------------------------------------------------------------------------------
// Post filter and post process
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawPostFilter() {
    if (!header("Post Filter"))
        return;
    // Lives to the end of the function and so covers all three filter nodes. It is created after
    // the header, which can still be folded and unfolded during a recording.
    Disabled all(recording_ || snapshotShown_);
    static const std::vector<std::string> sizes = {"3", "5"};
    // Draws one filter's node. The filter's index is its event less EVENT_MEDIAN, giving 0 for
    // median, 1 for bilateral and 2 for flying; setFilterEnable adds the same base back. The three
    // events must therefore stay consecutive and in this order. ksize is only read here, since a
    // change goes through setFilterSize.
    const auto filterNode = [&](const char* node, bool na, bool& on, unsigned char event, const std::uint8_t* ksize,
                                bool sizeFixed) {
        Disabled d(na);
        if (!treeNode(node))
            return;
        bool enable = on;
        if (noted("Enable", ImGui::Checkbox("Enable", &enable)))
            setFilterEnable(static_cast<unsigned char>(event - PostFilterThread::EVENT_MEDIAN), enable);
        ImGui::TextUnformatted("Filter Size");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(60 * scale());
        // Maps the size to a row: 5 selects row 1 and anything else row 0, labelled "3". The line
        // after next maps the row back to 5 or 3.
        std::uint16_t index = *ksize == 5 ? 1 : 0;
        if (drawCombo("##ksize", sizes, index, sizeFixed))
            setFilterSize(static_cast<unsigned char>(event - PostFilterThread::EVENT_MEDIAN), index == 1 ? 5 : 3);
        if (event == PostFilterThread::EVENT_FLYING) {
            ImGui::TextUnformatted("Threshold");
            ImGui::SameLine();
            ImGui::SetNextItemWidth(120 * scale());
            // InputInt needs an int, so the threshold is edited in a copy and the typed number
            // goes to setFlyingThreshold, which converts it to the stored form.
            int thr = filterPrm_.threshold;
            if (noted("##thr", ImGui::InputInt("##thr", &thr, 1, 100)))
                setFlyingThreshold(thr);
        }
        treePop();
    };
    filterNode("Median Filter", medianNa_, medianOn_, PostFilterThread::EVENT_MEDIAN, &filterPrm_.median_ksize, false);
    filterNode("Bilateral Filter", bilateralNa_, bilateralOn_, PostFilterThread::EVENT_BILATERAL,
               &filterPrm_.bilateral_ksize, false);
    filterNode("Flying Pixel Filter", flyingNa_, flyingOn_, PostFilterThread::EVENT_FLYING, &filterPrm_.flying_ksize,
               true);
}

PosOrgRotation ViewerApp::placement() const {
    // Turns the panel's values into what the lens stage takes. Offsets are narrowed to 16 bits, so
    // they have to be in that range already; setOffset clamps them on entry. rotation_ holds
    // radians, the unit ImGui::SliderAngle edits while showing degrees, and is converted here.
    PosOrgRotation p;
    p.offset.x = static_cast<std::int16_t>(offset_[0]);
    p.offset.y = static_cast<std::int16_t>(offset_[1]);
    p.offset.z = static_cast<std::int16_t>(offset_[2]);
    // Degrees with one decimal, as the configuration file keeps them.
    p.rotation.x = view::degreesForFile(rotation_[0]);
    p.rotation.y = view::degreesForFile(rotation_[1]);
    p.rotation.z = view::degreesForFile(rotation_[2]);
    return p;
}

void ViewerApp::sendPcdTransform() {
    // With no device open nothing is sent, yet the panel's values stay set. When sent, the
    // placement goes as a whole, so moving one axis repeats the other five values.
    if (!deviceOpen_)
        return;
    PosOrgRotation p = placement();
    notify(activeIds()[SLOT_LENS], LensConvThread::EVENT_PLACEMENT, &p);
}

void ViewerApp::drawPostProcess() {
    if (!header("Post Process"))
        return;
    const float s = scale();
    if (treeNode("Distortion")) {
        // Placed inside the node, so the node can still be unfolded to see the setting during a
        // recording. The point cloud node below is drawn inside its block and is disabled as a
        // whole.
        Disabled d(recording_ || snapshotShown_ || distortionNa_);
        bool on = distortionOn_;
        if (noted("Enable", ImGui::Checkbox("Enable", &on)))
            setDistortion(on);
        treePop();
    }
    Disabled d(recording_ || snapshotShown_);
    if (!treeNode("Point Cloud Conversion"))
        return;
    // Both radio buttons write to this one copy, and it is compared with pcdCoord_ after both are
    // drawn. Clicking the origin already in use therefore sends nothing.
    int origin = pcdCoord_;
    noted("Camera Origin", ImGui::RadioButton("Camera Origin", &origin, 0));
    ImGui::SameLine();
    noted("World Origin", ImGui::RadioButton("World Origin", &origin, 1));
    if (origin != pcdCoord_)
        setPcdOrigin(origin);
    // Offset and rotation apply to the world origin alone. Since setPcdOrigin has already updated
    // pcdCoord_, these boxes follow a click in the same frame.
    Disabled camera(pcdCoord_ == 0);
    static const char* const axes[3] = {"X-axis", "Y-axis", "Z-axis"};
    // The boxes start after the longest label at the node's indent.
    const auto valueColumn = [] {
        return ImGui::GetCursorPosX() + ImGui::CalcTextSize("X-axis").x + ImGui::GetStyle().ItemSpacing.x * 2;
    };
    if (treeNode("Origin Offset")) {
        const float col = valueColumn();
        for (int i = 0; i < 3; ++i) {
            ImGui::TextUnformatted(axes[i]);
            ImGui::SameLine(col);
            ImGui::SetNextItemWidth(120 * s);
            // The axis labels are drawn separately, so the box needs a hidden id of its own, such
            // as "##X-axis Origin Offset". The suffix also tells it apart from the rotation slider
            // of the same axis.
            const std::string id = std::string("##") + axes[i] + " Origin Offset";
            int v = offset_[i];
            // The step buttons move by 100 mm. A typed value is clamped in setOffset, and the box
            // shows the clamped one in the next frame.
            if (noted(id.c_str(), ImGui::InputInt(id.c_str(), &v, 100, 100)))
                setOffset(i, v);
            ImGui::SameLine();
            ImGui::TextUnformatted("(mm)");
        }
        treePop();
    }
    if (treeNode("Rotation")) {
        const float col = valueColumn();
        for (int i = 0; i < 3; ++i) {
            ImGui::TextUnformatted(axes[i]);
            ImGui::SameLine(col);
            ImGui::SetNextItemWidth(-1.0f);
            const std::string id = std::string("##") + axes[i] + " Rotation";
            // The slider changes rotation_ in place, so no setter is needed and each change during
            // a drag sends the whole placement.
            if (noted(id.c_str(), ImGui::SliderAngle(id.c_str(), &rotation_[i], -180.0f, 180.0f, "%.1fdeg", kClamp)))
                sendPcdTransform();
        }
        treePop();
    }
    treePop();
}

// ---------------------------------------------------------------------------------------------
// Panel actions: what the controls do
// ---------------------------------------------------------------------------------------------

void ViewerApp::changeMode(std::size_t index) {
    // The index comes from the list of names, while the id is taken from modes_, so the bound is
    // checked against the list that is read.
    if (index >= modes_.size())
        return;
    std::uint8_t id = modes_[index].id;
    if (!setDeviceProperty(CMD_MODE, &id)) {
        showMessage(MSG_WARNING, "Failed to change Motion Mode");
        return;
    }
    // Set only after the device accepted the mode, and before the mode's details are fetched
    // again. A refusal leaves both as they were.
    cameraMode_ = id;
    refreshModeInfo();
}

void ViewerApp::setLightTimes(std::uint32_t value) {
    // A copy carries the new value together with the known limits, so lightTimes_ stays unchanged
    // if the device refuses. lightTimeValue_, which the slider shows, takes the request at once.
    LightTimesInfo set = lightTimes_;
    set.value = value;
    lightTimeValue_ = value;
    if (!setDeviceProperty(CMD_LIGHT_TIMES, &set)) {
        showMessage(MSG_WARNING, "Light Times is over the range");
        return;
    }
    // The device's own answer replaces the request, limits included, so the slider shows what is
    // in effect. If reading back fails, the requested value stays on display.
    LightTimesInfo back;
    if (getDeviceProperty(CMD_LIGHT_TIMES, &back)) {
        lightTimes_ = back;
        lightTimeValue_ = back.value;
    }
}

void ViewerApp::setAutoExposure(bool on) {
    if (setDeviceProperty(CMD_AE_STATE, &on))
        aeOn_ = on;
    else
        showMessage(MSG_WARNING, "Failed to change Auto Exposure");
}

void ViewerApp::setAeInterval(std::uint8_t frames) {
    // The stored structure is itself what is sent, with its limits, so the new value has to be in
    // it before the call.
    aeInterval_.value = frames;
    if (!setDeviceProperty(CMD_AE_INTERVAL, &aeInterval_))
        showMessage(MSG_WARNING, "Failed to change Auto Exposure Interval");
}

void ViewerApp::setThresholds(std::uint16_t irDark) {
    // The panel changes the dark threshold alone; rawSatTh_ is sent along with the value it
    // already holds.
    irDarkTh_.value = irDark;
    // Both are tried: the second even when the first failed.
    if (!setDeviceProperty(CMD_RAW_SAT_TH, &rawSatTh_))
        showMessage(MSG_WARNING, "Failed to change RAW Saturation threshold");
    if (!setDeviceProperty(CMD_IR_DARK_TH, &irDarkTh_))
        showMessage(MSG_WARNING, "Failed to change IR Dark threshold");
}

void ViewerApp::setExtTrigger(std::uint8_t type) {
    const ExtTriggerType t = static_cast<ExtTriggerType>(type);
    // Type and slave flag change together, and only on success. A refusal shows no message: the
    // box returns to the old type in the next frame.
    if (setDeviceProperty(CMD_EXT_TRG_TYPE, &t)) {
        extTrgType_ = t;
        extTrgSlave_ = t == TRG_SLAVE;
    }
}

void ViewerApp::setExtTriggerOffset(float microseconds) {
    extTrgOffset_ = microseconds;
    // Tenths of a microsecond in one byte: 25.5 becomes 255. The conversion drops any further
    // fraction, and a product outside the byte's range is undefined, so a caller must keep to 0 to
    // 25.5 as the slider does.
    const auto v = static_cast<std::uint8_t>(microseconds * 10.0f);
    if (!setDeviceProperty(CMD_EXT_TRG_OFFSET, &v))
        showMessage(MSG_WARNING, "Failed to set external trigger offset");
}

void ViewerApp::setInterferenceSuppression(std::uint8_t mode, std::uint8_t manual) {
    intSupp_.mode = mode;
    intSupp_.manual.value = manual;
    if (!setDeviceProperty(CMD_INT_SUPP_INFO, &intSupp_))
        showMessage(MSG_WARNING, "Failed to set interference suppression info");
}

void ViewerApp::setRecordDirectory(const std::filesystem::path& dir) {
    // Path and box text are set together, because chooseDirectory starts the browser from the text
    // and not from the path.
    recordDir_ = dir;
    setText(recordText_, dir.string());
}

void ViewerApp::setRecordLengthText(const std::string& text) {
    // The result is held in its own string before the buffer is rewritten, as snprintf must not
    // read from the buffer it writes to.
    const std::string t = view::normaliseLengthText(text);
    std::snprintf(recordLengthText_, sizeof recordLengthText_, "%s", t.c_str());
}

void ViewerApp::playCommand(unsigned short id) {
    // Pause, slow and fast carry no data, while the two jumps send jumpStep_ and share one branch
    // through id. A refused speed change is reported as the end of the speed range; a refused
    // pause or jump is silent, and any other id is ignored.
    switch (id) {
    case CMD_PLAY_PAUSE:
        if (setDeviceProperty(CMD_PLAY_PAUSE, nullptr))
            updatePlayInfo(false);
        break;
    case CMD_PLAY_SLOW:
        if (setDeviceProperty(CMD_PLAY_SLOW, nullptr))
            updatePlayInfo(false);
        else
            showMessage(MSG_ATTENTION, "Reached minimum speed");
        break;
    case CMD_PLAY_FAST:
        if (setDeviceProperty(CMD_PLAY_FAST, nullptr))
            updatePlayInfo(false);
        else
            showMessage(MSG_ATTENTION, "Reached maximum speed");
        break;
    case CMD_PLAY_JUMP_BWD:
    case CMD_PLAY_JUMP_FWD:
        if (setDeviceProperty(id, &jumpStep_))
            updatePlayInfo(true);
        break;
    default:
        break;
    }
}

void ViewerApp::setFilterEnable(unsigned char filter, bool on) {
    // The order of this table is the filter index used by the panel and must match the order of
    // the stage's events. An index above 2 is turned away before the table is read.
    bool* const flags[3] = {&medianOn_, &bilateralOn_, &flyingOn_};
    if (filter > 2)
        return;
    *flags[filter] = on;
    // The switch above is kept even with no device open; only the message to the filter stage
    // depends on one.
    std::uint8_t flag = on;
    if (deviceOpen_)
        notify(activeIds()[SLOT_FILTER], static_cast<unsigned char>(PostFilterThread::EVENT_MEDIAN + filter), &flag);
}

bool ViewerApp::setFilterParams(const PostFilterPrm& prm) {
    PostFilterPrm sent = prm;
    // With a device open the filter stage itself decides whether the set is valid; without one,
    // its static check gives the answer. Either way filterPrm_ is replaced only by a set that
    // passed.
    Result r = RES_SUCCESS;
    if (deviceOpen_)
        r = notify(activeIds()[SLOT_FILTER], PostFilterThread::EVENT_PARAMS, &sent);
    else if (!PostFilterThread::validParams(prm))
        r = RES_INVALID_PARAM; // the stage would refuse it once a device opens
    if (r != RES_SUCCESS) {
        // The stage keeps filtering with the set it had: so does the panel, and so does the
        // settings file written at exit.
        showMessage(MSG_CAUTION, kFilterRefused);
        return false;
    }
    filterPrm_ = prm;
    return true;
}

void ViewerApp::setFilterSize(unsigned char filter, std::uint8_t ksize) {
    // The size is changed in a copy and the full set goes through setFilterParams, so a refused
    // size leaves filterPrm_ whole. The pointers below point into that copy.
    PostFilterPrm prm = filterPrm_;
    std::uint8_t* const sizes[3] = {&prm.median_ksize, &prm.bilateral_ksize, &prm.flying_ksize};
    if (filter > 2)
        return;
    *sizes[filter] = ksize;
    (void)setFilterParams(prm); // a refusal is shown by setFilterParams
}

void ViewerApp::setFlyingThreshold(int typed) {
    // Follows the same path as the size: copy, change one field, have the whole set checked.
    PostFilterPrm prm = filterPrm_;
    prm.threshold = view::flyingThreshold(typed);
    (void)setFilterParams(prm);
}

void ViewerApp::setDistortion(bool on) {
    // Remembered with or without a device; startRecord also reads it for the parameters of a
    // recording.
    distortionOn_ = on;
    if (deviceOpen_)
        notify(activeIds()[SLOT_LENS], LensConvThread::EVENT_CORRECT, &on);
}

void ViewerApp::setPcdOrigin(int origin) {
    // 0 is the camera origin and 1 the world origin. The value is kept without a device too, and
    // the lens stage is told only whether it is the world one.
    pcdCoord_ = origin;
    if (deviceOpen_) {
        bool world = origin == 1;
        notify(activeIds()[SLOT_LENS], LensConvThread::EVENT_WORLD, &world);
    }
    // The grid follows the origin unless its mode is 2: choosing the world origin turns mode 0
    // into 1, while mode 2 stays 2.
    if (gridMode_ != 2)
        gridMode_ = origin;
    forceProject_ = true; // the grid is rebuilt with the next drawing
}

void ViewerApp::setOffset(int axis, int millimetres) {
    // Checked while the axis is still signed, since the cast below would turn -1 into a huge
    // index.
    if (axis < 0 || axis > 2)
        return;
    // Clamping happens before storing, so placement can narrow the value to 16 bits and the box
    // shows what was sent.
    offset_[static_cast<std::size_t>(axis)] = view::clampOffset(millimetres);
    sendPcdTransform();
}

} // namespace vsk
