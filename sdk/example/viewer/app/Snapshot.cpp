// Snapshots: taking, leaving and saving the per-pixel mean of N frames, and the "Snapshot
// Setting" section.
#include <imgui.h>

#include <ctime>

#include "ImageExport.h"
#include "SnapshotWriter.h"
#include "ViewerApp.h"
#include "ViewerLog.h"

namespace vsk {

namespace {

// Shown in the combo box and parsed as numbers by takeSnapshot(). A count must fit into 8 bits, so
// 256 could not be added without widening frameCount_.
const std::vector<std::string> kFrameCounts = {"1", "16", "32", "64", "128"};

} // namespace

// Must be called after each change of captureStatus_ or recording_. A snapshot needs arriving
// frames, so pause, stop and timeout disable it, and so does a running recording.
void ViewerApp::updateTakeEnable() {
    const bool arriving =
        captureStatus_ == view::CAP_STREAMING || captureStatus_ == view::CAP_FAST || captureStatus_ == view::CAP_SLOW;
    takeDisabled_ = !arriving || recording_;
}

void ViewerApp::chooseSnapshot(std::uint16_t frameCountIndex, const std::filesystem::path& dir, int fileFormat) {
    frameCountIndex_ = frameCountIndex < kFrameCounts.size() ? frameCountIndex : 0;
    snapshotDir_ = dir;
    const std::string text = dir.string();
    // A path longer than 510 bytes leaves the text field empty, since a cut path would name
    // another directory. snapshotDir_ keeps the full path.
    std::snprintf(snapshotText_, sizeof snapshotText_, "%s", text.size() <= 510 ? text.c_str() : "");
    imageFileFormat_ = fileFormat;
}

void ViewerApp::takeSnapshot() {
    // The bound 5 is the length of kFrameCounts; an index outside falls back to a single frame.
    frameCount_ = static_cast<std::uint8_t>(std::stoi(kFrameCounts[frameCountIndex_ < 5 ? frameCountIndex_ : 0]));
    std::uint8_t n = frameCount_;
    notify(activeIds()[SLOT_DISPLAY], DrawThread::EVENT_START_SNAPSHOT, &n);
    exitDisabled_ = false;
    snapshotShown_ = true;
    // The result of an earlier snapshot is gone from the windows: nothing to save until this one
    // completes.
    snapshotComplete_ = false;
    forceProject_ = true;
}

bool ViewerApp::snapshotResultReady() const {
    // Every window must hold this snapshot's result: a completion notice can still be on its way
    // from an earlier snapshot, and a format change restarts a running one.
    for (const auto& w : windows_) {
        const DrawImage::StatsProgress p = w->statsProgress();
        // The target is compared too: a finished result of 16 frames does not count when 64 were
        // asked for.
        if (!p.complete() || p.target != frameCount_)
            return false;
    }
    return true;
}

// Only a notice from the draw stage can turn the flag on. Without one the call merely checks a
// flag that is already set, and drops it when the windows no longer hold the result.
void ViewerApp::checkSnapshotComplete(bool notified) {
    if (!snapshotShown_ || curMode_ == nullptr) {
        snapshotComplete_ = false;
    } else if (notified || snapshotComplete_) {
        snapshotComplete_ = snapshotResultReady();
    }
}

// The draw stage is told only while a device is open, but the viewer's own flags are reset in
// either case. closeDevice() therefore calls this before it clears deviceOpen_.
void ViewerApp::leaveSnapshot() {
    PlFw* pl = activePl();
    if (pl != nullptr && deviceOpen_)
        notify(activeIds()[SLOT_DISPLAY], DrawThread::EVENT_END_SNAPSHOT, nullptr);
    snapshotShown_ = false;
    snapshotComplete_ = false;
    exitDisabled_ = true;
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
        if (drawButton("Save Snapshot", !snapshotComplete_, buttonWidth_))
            saveSnapshot();
        treePop();
    }
    if (treeNode("Save Images")) {
        // What the windows show now, into the snapshot directory, without taking a snapshot.
        const bool nothing = !deviceOpen_ || curMode_ == nullptr;
        // The cloud is made from depth, so a format without a depth image has nothing to save.
        const bool noCloud = nothing || formats_[IMG_DEPTH].size == 0;
        if (drawButton("Save PNG", nothing, buttonWidth_))
            savePictures();
        ImGui::SameLine();
        if (drawButton("Save PLY", noCloud, buttonWidth_))
            saveCloud();
        treePop();
    }
}

bool ViewerApp::snapshotDirReady() {
    if (std::filesystem::is_directory(snapshotDir_))
        return true;
    showMessage(MSG_ATTENTION, "Snapshot directory is not exist");
    return false;
}

// Saves the depth and IR windows as they are shown; other window kinds are skipped. Depth gives
// two files, the coloured picture and its 16-bit samples. A file that fails does not stop the
// others.
void ViewerApp::savePictures() {
    if (!snapshotDirReady())
        return;
    // Read once, so that the files of one save carry the same time.
    const std::time_t now = std::time(nullptr);
    std::vector<std::filesystem::path> written;
    bool failed = false;
    const auto save = [&](const char* name, const auto& write) {
        const std::filesystem::path file = ImageExport::newFile(snapshotDir_, name, "png", now);
        if (write(file) == RES_SUCCESS)
            written.push_back(file);
        else
            failed = true;
    };
    // Each picture with the samples it shows, taken together (one frame).
    std::vector<std::uint32_t> rgba;
    std::vector<std::uint16_t> samples;
    for (int i = 0; i < 2; ++i) {
        const bool depth = imageKind_[i] == view::WIN_DEPTH;
        if (!depth && imageKind_[i] != view::WIN_IR)
            continue;
        const DrawImage& image = depth ? static_cast<const DrawImage&>(*drawDepth_) : *drawGray_;
        const ImageFormat f = image.format();
        const unsigned s = image.scale();
        image.copyShown(rgba, samples);
        save(depth ? "Depth" : "IR", [&](const std::filesystem::path& file) {
            // The coloured picture is enlarged by the window's scale, the samples are not: a 640 x
            // 480 image at scale 2 gives a 1280 x 960 picture, while Depth16 stays 640 x 480.
            return ImageExport::savePng(file, rgba, f.width * s, f.height * s);
        });
        // The depth's own samples too.
        if (depth)
            save("Depth16", [&](const std::filesystem::path& file) {
                return ImageExport::savePng16(file, samples, f.width, f.height);
            });
    }
    // Lists only the files that were written, so after a partial failure it holds the successful
    // ones.
    exported_ = written;
    if (failed)
        showMessage(MSG_WARNING, "Failed to save images");
    else
        showMessage(MSG_ATTENTION, "Saved " + std::to_string(written.size()) + " images");
}

void ViewerApp::saveCloud() {
    if (!snapshotDirReady())
        return;
    std::vector<Point3d> points;
    // Works on a copy of the points with their colours as drawn, so the file and the count in the
    // message refer to the same set.
    drawPcd_->copyColored(points);
    const std::filesystem::path file = ImageExport::newFile(snapshotDir_, "PointCloud", "ply", std::time(nullptr));
    if (ImageExport::savePly(file, points) != RES_SUCCESS) {
        showMessage(MSG_WARNING, "Failed to save the point cloud");
        return;
    }
    exported_ = {file};
    showMessage(MSG_ATTENTION, "Saved " + std::to_string(points.size()) + " points");
}

void ViewerApp::saveSnapshot() {
    // The windows are asked again because snapshotComplete_ may be older than a format change that
    // restarted the averaging.
    if (!snapshotComplete_ || !snapshotResultReady()) {
        VIEWER_ERR("No complete snapshot to save\n");
        showMessage(MSG_ATTENTION, "Snapshot is not complete");
        return;
    }
    // The settings are those in force at the time of saving, not when the snapshot was taken. Only
    // the frame count was fixed by takeSnapshot().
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
    // Taken before the result is examined, so it is updated after a failed save as well.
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
