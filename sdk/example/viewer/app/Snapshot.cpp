// Snapshots: taking, leaving and saving the per-pixel mean of N frames, and the "Snapshot
// Setting" section.
#include <imgui.h>

#include "SnapshotWriter.h"
#include "ViewerApp.h"
#include "ViewerLog.h"

namespace vsk {

namespace {

const std::vector<std::string> kFrameCounts = {"1", "16", "32", "64", "128"};

} // namespace

void ViewerApp::updateTakeEnable() {
    const bool arriving =
        captureStatus_ == view::CAP_STREAMING || captureStatus_ == view::CAP_FAST || captureStatus_ == view::CAP_SLOW;
    takeDisabled_ = !arriving || recording_;
}

void ViewerApp::chooseSnapshot(std::uint16_t frameCountIndex, const std::filesystem::path& dir, int fileFormat) {
    frameCountIndex_ = frameCountIndex < kFrameCounts.size() ? frameCountIndex : 0;
    snapshotDir_ = dir;
    const std::string text = dir.string();
    std::snprintf(snapshotText_, sizeof snapshotText_, "%s", text.size() <= 510 ? text.c_str() : "");
    imageFileFormat_ = fileFormat;
}

void ViewerApp::takeSnapshot() {
    frameCount_ = static_cast<std::uint8_t>(std::stoi(kFrameCounts[frameCountIndex_ < 5 ? frameCountIndex_ : 0]));
    std::uint8_t n = frameCount_;
    notify(activeIds()[SLOT_DISPLAY], DrawThread::EVENT_START_SNAPSHOT, &n);
    exitDisabled_ = false;
    snapshotShown_ = true;
    snapshotComplete_ = false;
    // The result of an earlier snapshot is gone from the windows: nothing to save until this one
    // completes.
    saveDisabled_ = true;
    forceProject_ = true;
}

bool ViewerApp::snapshotResultReady() const {
    // Every window must hold this snapshot's result: a completion notice can still be on its way
    // from an earlier snapshot, and a format change restarts a running one.
    for (const auto& w : windows_) {
        const DrawImage::StatsProgress p = w->statsProgress();
        if (!p.complete() || p.target != frameCount_)
            return false;
    }
    return true;
}

void ViewerApp::checkSnapshotComplete(bool notified) {
    if (!snapshotShown_ || curMode_ == nullptr) {
        snapshotComplete_ = false;
    } else if (notified || snapshotComplete_) {
        snapshotComplete_ = snapshotResultReady();
    }
    saveDisabled_ = !snapshotComplete_;
}

void ViewerApp::leaveSnapshot() {
    PlFw* pl = activePl();
    if (pl != nullptr && deviceOpen_)
        notify(activeIds()[SLOT_DISPLAY], DrawThread::EVENT_END_SNAPSHOT, nullptr);
    snapshotShown_ = false;
    snapshotComplete_ = false;
    exitDisabled_ = true;
    saveDisabled_ = true;
}

void ViewerApp::drawSnapShotLbl() {
    if (!header("Snapshot Setting"))
        return;
    const float s = scale();
    if (treeNode("Snapshot")) {
        ImGui::TextUnformatted("Frame Count");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(80 * s);
        drawCombo("##Snapshot Frame Count", kFrameCounts, frameCountIndex_, false);
        if (drawButton("Take Snapshot", takeDisabled_, buttonWidth_))
            takeSnapshot();
        ImGui::SameLine();
        if (drawButton("Exit Snapshot", exitDisabled_, buttonWidth_))
            leaveSnapshot();
        treePop();
    }
    if (treeNode("Save Snapshot")) {
        (void)chooseDirectory(4, "##Snapshot Directory", snapshotDir_, snapshotText_, false, "drawSnapShotLbl");
        ImGui::TextUnformatted("Image File Format");
        noted("Binary", ImGui::RadioButton("Binary", &imageFileFormat_, 0));
        ImGui::SameLine();
        noted("CSV", ImGui::RadioButton("CSV", &imageFileFormat_, 1));
        if (drawButton("Save Snapshot", saveDisabled_, buttonWidth_))
            saveSnapshot();
        treePop();
    }
}

void ViewerApp::saveSnapshot() {
    if (!snapshotComplete_ || !snapshotResultReady()) {
        VIEWER_ERR("No complete snapshot to save\n");
        showMessage(MSG_ATTENTION, "Snapshot is not complete");
        return;
    }
    SnapshotInfo info;
    info.fileFormat = imageFileFormat_;
    info.frameCount = frameCount_;
    info.medianFilter = medianOn_;
    info.bilateralFilter = bilateralOn_;
    info.flyingPixelFilter = flyingOn_;
    info.distortion = distortionOn_;
    info.pcdCoord = pcdCoord_;
    for (int i = 0; i < 3; ++i) {
        info.offset[i] = static_cast<std::int16_t>(offset_[i]);
        info.rotation[i] = rotation_[i];
    }
    // Writing blocks the GUI until every file is out.
    SnapshotWriter writer;
    const Result r = writer.save(snapshotDir_, info, formats_, windows_, activePl());
    lastSnapshot_ = writer.directory();
    switch (r) {
    case RES_SUCCESS:
        showMessage(MSG_ATTENTION, "Saving snapshot is finished");
        break;
    case RES_NOT_FOUND:
        showMessage(MSG_ATTENTION, "Snapshot directory is not exist");
        break;
    case RES_FULL:
        showMessage(MSG_ATTENTION, "Snapshot target storage is full");
        break;
    default:
        showMessage(MSG_WARNING, "Failed to start saving snapshot");
        break;
    }
}

} // namespace vsk
