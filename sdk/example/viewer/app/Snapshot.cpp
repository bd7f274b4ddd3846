// Snapshots: taking, leaving and saving the per-pixel mean of N frames, and the "Snapshot
// Setting" section.
#include <imgui.h>

#include "ViewerApp.h"
#include "ViewerLog.h"

namespace vsk {

namespace {

constexpr std::size_t SLOT_DISPLAY = 3;
const std::vector<std::string> kFrameCounts = {"1", "16", "32", "64", "128"};

} // namespace

void ViewerApp::updateTakeEnable() {
    const bool arriving =
        captureStatus_ == view::CAP_STREAMING || captureStatus_ == view::CAP_FAST || captureStatus_ == view::CAP_SLOW;
    takeDisabled_ = !arriving || recording_;
}

void ViewerApp::takeSnapshot() {
    frameCount_ = static_cast<std::uint8_t>(std::stoi(kFrameCounts[frameCountIndex_ < 5 ? frameCountIndex_ : 0]));
    std::uint8_t n = frameCount_;
    notify(activeIds()[SLOT_DISPLAY], DrawThread::EVENT_START_SNAPSHOT, &n);
    exitDisabled_ = false;
    snapshotShown_ = true;
    snapshotComplete_ = false;
    forceProject_ = true;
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
    if (!ImGui::CollapsingHeader("Snapshot Setting"))
        return;
    const float s = scale();
    if (ImGui::TreeNode("Snapshot")) {
        ImGui::TextUnformatted("Frame Count");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(80 * s);
        drawCombo("##Snapshot Frame Count", kFrameCounts, frameCountIndex_, false);
        if (drawButton("Take Snapshot", takeDisabled_, buttonWidth_))
            takeSnapshot();
        ImGui::SameLine();
        if (drawButton("Exit Snapshot", exitDisabled_, buttonWidth_))
            leaveSnapshot();
        ImGui::TreePop();
    }
    if (ImGui::TreeNode("Save Snapshot")) {
        (void)chooseDirectory(4, "##Snapshot Directory", snapshotDir_, snapshotText_, false, "drawSnapShotLbl");
        ImGui::TextUnformatted("Image File Format");
        ImGui::RadioButton("Binary", &imageFileFormat_, 0);
        ImGui::SameLine();
        ImGui::RadioButton("CSV", &imageFileFormat_, 1);
        if (drawButton("Save Snapshot", saveDisabled_, buttonWidth_))
            saveSnapshot();
        ImGui::TreePop();
    }
}

void ViewerApp::saveSnapshot() {
    // The writer comes with the next step; until then the button stays disabled.
}

} // namespace vsk
