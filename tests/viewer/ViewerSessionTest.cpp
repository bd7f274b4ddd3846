// The viewer's device session without a window: the device list, opening the virtual camera and
// the playback device, capture, the end of a recording and closing, through the application
// object that the program runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "app/SnapshotWriter.h"
#include "app/ViewerApp.h"
#include "app/ViewerConfig.h"
#include "emulator/EmuModule.h"
#include "emulator/Emulator.h"
#include "qvtof/Camera.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

// Field by field: the record has padding.
bool sameFilter(const PostFilterPrm& a, const PostFilterPrm& b) {
    return a.median_ksize == b.median_ksize && a.bilateral_ksize == b.bilateral_ksize &&
           a.sigma_depth == b.sigma_depth && a.sigma_ir == b.sigma_ir && a.sigma_space == b.sigma_space &&
           a.flying_ksize == b.flying_ksize && a.log_eval == b.log_eval && a.threshold == b.threshold &&
           a.fast_proc == b.fast_proc;
}

class ViewerSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QVTOF_EMULATOR", "1", 1);
    }
    void SetUp() override {
        // The application reads and writes its configuration in the working directory.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        app_ = std::make_unique<ViewerApp>();
        app_->loadConfig();
        ASSERT_TRUE(app_->initDevice());
    }
    void TearDown() override {
        app_.reset();
        std::filesystem::current_path(previous_);
    }

    // Pumps pipeline events as the main loop does (waiting for each) until `done` holds;
    // returns the number of frames received.
    // With `wait` false, as the main loop does (for states in which no frame may come: paused).
    int pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = test::kDeadline, bool wait = true) {
        int frames = 0;
        const bool ok = test::waitFor(
            [&] {
                if (app_->updateCapture(wait))
                    ++frames;
                return done();
            },
            timeout);
        EXPECT_TRUE(ok) << "status " << view::captureStatusText(app_->captureStatus()) << ", play time \""
                        << app_->playTime().text << "\" (" << app_->playTime().percent << " %), message \""
                        << app_->message().text << "\"";
        return frames;
    }

    std::uint16_t playbackEntry() const {
        return static_cast<std::uint16_t>(app_->targetList().size() - 1);
    }

    test::TempDir dir_;
    std::filesystem::path previous_;
    std::unique_ptr<ViewerApp> app_;
};

TEST_F(ViewerSession, ListsTheVirtualCameraAndThePlaybackEntry) {
    EXPECT_EQ(app_->targetList(),
              (std::vector<std::string>{"Please select target", "0 : QV ToF Camera (emulated)", "PlayBack"}));
    EXPECT_EQ(app_->message().text, "Viewer configuration is not exist"); // no file in the directory
    EXPECT_EQ(app_->message().title, "Attention");
    EXPECT_FALSE(app_->selectTarget(0));
    EXPECT_FALSE(app_->selectTarget(3));
    EXPECT_EQ(app_->captureStatus(), view::CAP_CLOSED);
}

TEST_F(ViewerSession, MessagePopupsAndWindowSizes) {
    EXPECT_EQ(app_->windowWidth(), 1612);
    EXPECT_EQ(app_->windowHeight(), 600);
    app_->showMessage(MSG_INFORMATION, "Saving the snapshot");
    const Message& m = app_->message();
    EXPECT_TRUE(m.open);
    EXPECT_FALSE(m.closable); // no "Close" button: it stays until another message replaces it
    EXPECT_EQ(m.title, "Information");
    // 19 characters: (19 x 8 + 30) x 72, centred on the window.
    EXPECT_FLOAT_EQ(m.geometry.width, 182.0f);
    EXPECT_FLOAT_EQ(m.geometry.height, 72.0f);
    EXPECT_FLOAT_EQ(m.geometry.x, 806.0f - 91.0f);
    EXPECT_FLOAT_EQ(m.geometry.y, 300.0f - 36.0f);

    app_->setWindowSizeMode(WIN_SIZE_DOUBLE);
    EXPECT_EQ(app_->windowWidth(), 3224);
    EXPECT_EQ(app_->windowHeight(), 1200);
    app_->showMessage(MSG_CAUTION, "Twenty characters!!!"); // replaces the open one
    EXPECT_TRUE(app_->message().closable);
    EXPECT_EQ(app_->message().title, "Caution");
    EXPECT_EQ(app_->message().text, "Twenty characters!!!");
    EXPECT_FLOAT_EQ(app_->message().geometry.width, 380.0f);
    EXPECT_FLOAT_EQ(app_->message().geometry.height, 144.0f);
    app_->setPanelHidden(true);
    EXPECT_EQ(app_->windowWidth(), 2624);
    app_->setWindowSizeMode(WIN_SIZE_DEFAULT);
    EXPECT_EQ(app_->windowWidth(), 1312);
}

// The settings file as the user left it: the application's (Reload uses the start's reading)
// defaults when it cannot be read, with the text kept beside it.
TEST_F(ViewerSession, AnUnreadableConfigurationIsKeptAndTheDefaultsUsed) {
    std::string valid;
    ASSERT_EQ(writeConfigFile(ViewerConfig{}, kViewerConfigFile), RES_SUCCESS);
    {
        std::stringstream text;
        text << std::ifstream(kViewerConfigFile).rdbuf();
        valid = text.str();
    }
    std::string trailingComma = valid;
    trailingComma.insert(trailingComma.rfind('}'), ",");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"one trailing comma", trailingComma},
        // Deep enough to overflow the stack of a recursive parser.
        {"80 KB of [", std::string(80 * 1024, '[')},
    };
    const std::filesystem::path bad = std::string(kViewerConfigFile) + ".bad";
    for (const auto& c : cases) {
        std::filesystem::remove(bad);
        std::ofstream(kViewerConfigFile, std::ios::binary | std::ios::trunc) << c.text;
        // Settings unlike the defaults, so that the defaults show.
        app_->setPlaybackDir("/somewhere/else");
        test::LogCapture log;
        app_->loadConfig();
        const std::string err = log.take();
        EXPECT_EQ(app_->message().text, "Viewer configuration cannot be read : kept as ViewerConfig.json.bad")
            << c.name;
        EXPECT_EQ(app_->message().title, "Attention") << c.name;
        EXPECT_NE(err.find("[ERR][loadConfig:"), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("ViewerConfig.json cannot be read"), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("kept as ViewerConfig.json.bad"), std::string::npos) << c.name << ": " << err;
        EXPECT_TRUE(app_->playbackDir().empty()) << c.name;
        EXPECT_TRUE(sameFilter(app_->filterParams(), PostFilterPrm{})) << c.name;
        // The user's text is kept whole, and the file written at exit does not touch it.
        EXPECT_FALSE(std::filesystem::exists(kViewerConfigFile)) << c.name;
        std::stringstream kept;
        kept << std::ifstream(bad).rdbuf();
        EXPECT_EQ(kept.str(), c.text) << c.name;
        ASSERT_TRUE(app_->saveConfig());
        ViewerConfig saved;
        EXPECT_EQ(readConfigFile(ViewerConfig{}, saved), RES_SUCCESS) << c.name;
        std::stringstream still;
        still << std::ifstream(bad).rdbuf();
        EXPECT_EQ(still.str(), c.text) << c.name;
    }
    // A missing file is said to be missing, and nothing is kept.
    std::filesystem::remove(kViewerConfigFile);
    std::filesystem::remove(bad);
    app_->loadConfig();
    EXPECT_EQ(app_->message().text, "Viewer configuration is not exist");
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// Parameters the filter stage would refuse as a set (and with it every later change) are read as
// their defaults one by one; a change the stage refuses is not taken, and a popup says so.
TEST_F(ViewerSession, FilterParametersReachTheStageAndARefusalIsShown) {
    ViewerConfig c;
    c.medianKsize = 0;
    c.bilateralKsize = 5;
    c.sigmaDepth = 0.0;
    c.sigmaIr = 250.0;
    c.flyingThreshold = 9000;
    ASSERT_EQ(writeConfigFile(c, kViewerConfigFile), RES_SUCCESS);
    app_->loadConfig();
    const PostFilterPrm& prm = app_->filterParams();
    EXPECT_EQ(prm.median_ksize, 3);
    EXPECT_EQ(prm.bilateral_ksize, 5);
    EXPECT_EQ(prm.sigma_depth, 500.0);
    EXPECT_EQ(prm.sigma_ir, 250.0);
    EXPECT_EQ(prm.threshold, 130);

    ASSERT_TRUE(app_->selectTarget(1));
    ASSERT_NE(app_->filterStage(), nullptr);
    EXPECT_NE(app_->message().text, "Failed to set Post Filter parameters");
    // The stage filters with what the panel shows, and follows a change.
    EXPECT_TRUE(sameFilter(app_->filterStage()->params(), prm));
    app_->setFilterSize(0, 5);
    EXPECT_EQ(app_->filterParams().median_ksize, 5);
    EXPECT_EQ(app_->filterStage()->params().median_ksize, 5);
    app_->setFlyingThreshold(400);
    EXPECT_EQ(app_->filterStage()->params().threshold, 400);

    // A set the stage refuses: shown, and neither the panel nor the stage moves.
    PostFilterPrm refused = app_->filterParams();
    refused.sigma_space = 0.0;
    refused.median_ksize = 3;
    EXPECT_FALSE(app_->setFilterParams(refused));
    EXPECT_EQ(app_->message().text, "Failed to set Post Filter parameters");
    EXPECT_EQ(app_->message().title, "Caution");
    EXPECT_EQ(app_->filterParams().median_ksize, 5);
    EXPECT_EQ(app_->filterParams().sigma_space, 1.0);
    EXPECT_EQ(app_->filterStage()->params().median_ksize, 5);
    app_->closeDevice();

    // With no device open the same bounds hold.
    app_->showMessage(MSG_ATTENTION, "none");
    EXPECT_FALSE(app_->setFilterParams(refused));
    EXPECT_EQ(app_->message().text, "Failed to set Post Filter parameters");
    EXPECT_EQ(app_->filterParams().median_ksize, 5);
}

TEST_F(ViewerSession, CameraOpensStreamsAndCloses) {
    ASSERT_TRUE(app_->selectTarget(1));
    EXPECT_EQ(app_->captureStatus(), view::CAP_STOPPED);
    EXPECT_EQ(app_->targetKey(), 0u);
    ASSERT_NE(app_->currentMode(), nullptr);
    EXPECT_EQ(app_->info().values[0], "10002");
    EXPECT_EQ(app_->info().values[17], "30.00 (fps)");
    EXPECT_EQ(app_->windowKinds(), (std::array<view::WindowKind, 2>{view::WIN_DEPTH, view::WIN_IR}));
    EXPECT_EQ(app_->viewChoices().size(), 3u);
    EXPECT_EQ(app_->depthColours().colourMin, app_->currentMode()->range.min);
    EXPECT_EQ(app_->depthColours().colourMax, app_->currentMode()->range.max);

    app_->startCapture();
    EXPECT_EQ(app_->captureStatus(), view::CAP_STREAMING);
    // The rate is known from the second frame on.
    EXPECT_GE(pump([&] { return app_->rateText() != "-------"; }), 1);

    app_->stopCapture();
    EXPECT_EQ(app_->captureStatus(), view::CAP_STOPPED);
    EXPECT_EQ(app_->rateText(), "-------");
    app_->startCapture();
    pump([&] { return app_->rateText() != "-------"; });

    // Closing while streaming stops capture first.
    app_->closeDevice();
    EXPECT_EQ(app_->captureStatus(), view::CAP_CLOSED);
    EXPECT_FALSE(app_->deviceOpen());
    EXPECT_EQ(app_->windowKinds(), (std::array<view::WindowKind, 2>{view::WIN_NONE, view::WIN_NONE}));
    EXPECT_EQ(app_->viewChoices().size(), 1u);
    EXPECT_EQ(app_->depthColours().colourMin, 0);
    EXPECT_EQ(app_->depthColours().colourMax, 65534);
    EXPECT_FALSE(app_->updateCapture(false));

    // And it opens again.
    ASSERT_TRUE(app_->selectTarget(1));
    app_->startCapture();
    pump([&] { return app_->rateText() != "-------"; });
    app_->closeDevice();
}

TEST_F(ViewerSession, ACameraThatStopsSendingTimesOut) {
    ASSERT_TRUE(app_->selectTarget(1));
    app_->startCapture();
    pump([&] { return app_->rateText() != "-------"; });
    emu::EmulatedHost* host = emu::emulatedHost();
    ASSERT_NE(host, nullptr);
    host->video().stall("/dev/video0", true);
    // The camera stage restarts a stalled stream a few times before it gives up.
    pump([&] { return app_->captureStatus() == view::CAP_TIMEOUT; }, std::chrono::seconds(90));
    host->video().stall("/dev/video0", false);
    EXPECT_EQ(app_->message().title, "Caution");
    EXPECT_EQ(app_->message().text, "Time out receiving image");
    EXPECT_EQ(app_->rateText(), "-------");
    // Capture starts again.
    app_->startCapture();
    EXPECT_EQ(app_->captureStatus(), view::CAP_STREAMING);
    pump([&] { return app_->rateText() != "-------"; });
    app_->closeDevice();
}

TEST_F(ViewerSession, PlaybackWithoutRecordingSaysSo) {
    ASSERT_TRUE(app_->selectTarget(playbackEntry()));
    EXPECT_TRUE(app_->playbackSelected());
    EXPECT_EQ(app_->captureStatus(), view::CAP_STOPPED);
    app_->startCapture();
    EXPECT_EQ(app_->captureStatus(), view::CAP_STOPPED);
    EXPECT_EQ(app_->message().title, "Attention");
    EXPECT_EQ(app_->message().text, "PlayBack target file is not exist");

    // The panel's start sets the directory box as the target first.
    app_->setPlaybackDir(dir_.path() / "nothing here");
    app_->startPlayback();
    EXPECT_EQ(app_->message().title, "Caution");
    EXPECT_EQ(app_->message().text, "Not exist record files");
    EXPECT_TRUE(app_->playbackDir().empty());
    app_->closeDevice();
}

// A recording whose description claims images of 65535 x 65535 (a damaged or hostile file): the
// viewer refuses it as it refuses any unreadable recording, without sizing a single image for it.
TEST_F(ViewerSession, ARecordingWithOversizedImagesIsRefused) {
    const auto rec = test::writeSceneRecording(dir_.path(), 2, 160, 120, 3000);
    std::string text;
    {
        std::ifstream in(rec / "RecInfo.json");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    text =
        std::regex_replace(text, std::regex("\"(width|active_w|height|active_h)\": \"[0-9]+\""), "\"$1\": \"65535\"");
    std::ofstream(rec / "RecInfo.json", std::ios::trunc) << text;
    app_->setPlaybackDir(rec);
    ASSERT_TRUE(app_->selectTarget(playbackEntry()));
    test::LogCapture log;
    app_->startPlayback();
    const std::string said = log.take();
    EXPECT_NE(app_->captureStatus(), view::CAP_STREAMING);
    EXPECT_EQ(app_->message().title, "Caution");
    EXPECT_NE(said.find("is over the largest image (4096x4096, 4194304 pixels)"), std::string::npos) << said;
    app_->closeDevice();
}

TEST_F(ViewerSession, PlaybackPlaysToTheEnd) {
    const auto rec = test::writeSceneRecording(dir_.path(), 30, 160, 120, 3000);
    app_->setPlaybackDir(rec);
    ASSERT_TRUE(app_->selectTarget(playbackEntry()));
    app_->startPlayback();
    ASSERT_EQ(app_->captureStatus(), view::CAP_STREAMING) << app_->message().text;
    const int frames = pump([&] { return app_->message().text == "Reached End of record file"; });
    EXPECT_GE(frames, 1);
    EXPECT_EQ(app_->message().title, "Attention");
    EXPECT_EQ(app_->captureStatus(), view::CAP_STOPPED);
    EXPECT_EQ(app_->playTime().totalSeconds, "1");
    // Played again from the start.
    app_->startPlayback();
    EXPECT_EQ(app_->captureStatus(), view::CAP_STREAMING);
    app_->closeDevice();
    EXPECT_EQ(app_->captureStatus(), view::CAP_CLOSED);
}

// Plays `rec` and waits until frames arrive.
void playRecording(ViewerApp& app, const std::filesystem::path& rec) {
    app.setPlaybackDir(rec);
    ASSERT_TRUE(app.selectTarget(static_cast<std::uint16_t>(app.targetList().size() - 1)));
    app.startPlayback();
    ASSERT_EQ(app.captureStatus(), view::CAP_STREAMING) << app.message().text;
}

std::set<std::string> filesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST_F(ViewerSession, SnapshotsAreTakenAndSaved) {
    // The test does not depend on the free space of the machine's disk.
    SnapshotWriter::setSpaceQuery([](const std::filesystem::path&, std::uint64_t& bytes) {
        bytes = 1ull << 40;
        return RES_SUCCESS;
    });
    const auto rec = test::writeSceneRecording(dir_.path(), 240, 160, 120, 3000);
    playRecording(*app_, rec);
    pump([&] { return app_->snapshotTakable(); });

    // 16 frames in binary: means and deviations of depth and IR, the cloud, the description.
    const auto out = dir_ / "snapshots";
    std::filesystem::create_directory(out);
    app_->chooseSnapshot(1, out, 0);
    app_->takeSnapshot();
    EXPECT_TRUE(app_->snapshotShown());
    pump([&] { return app_->snapshotSavable(); });
    app_->saveSnapshot();
    EXPECT_EQ(app_->message().text, "Saving snapshot is finished");
    const auto snap = app_->lastSnapshot();
    ASSERT_FALSE(snap.empty());
    EXPECT_EQ(filesIn(snap), (std::set<std::string>{"SnapshotInfo.json", "DepthImg.raw", "DepthStd.raw",
                                                    "PointCloud.ply", "IrImg.raw", "IrStd.raw"}));
    EXPECT_EQ(std::filesystem::file_size(snap / "DepthImg.raw"), 160u * 120u * 2u);

    // One frame in CSV: no deviation files.
    app_->leaveSnapshot();
    EXPECT_FALSE(app_->snapshotShown());
    EXPECT_FALSE(app_->snapshotSavable());
    const auto csvOut = dir_ / "csv";
    std::filesystem::create_directory(csvOut);
    app_->chooseSnapshot(0, csvOut, 1);
    app_->takeSnapshot();
    pump([&] { return app_->snapshotSavable(); });
    app_->saveSnapshot();
    EXPECT_EQ(app_->message().text, "Saving snapshot is finished");
    const auto csvSnap = app_->lastSnapshot();
    EXPECT_EQ(filesIn(csvSnap),
              (std::set<std::string>{"SnapshotInfo.json", "DepthImg.csv", "PointCloud.ply", "IrImg.csv"}));

    // A new snapshot replaces the shown result: nothing can be saved until it completes, whatever
    // completion notice of the one before is still on its way (here one of a 1-frame snapshot that
    // completed in the display stage while nobody read the notice).
    app_->leaveSnapshot();
    app_->chooseSnapshot(0, csvOut, 1);
    app_->takeSnapshot();
    ASSERT_TRUE(test::waitFor([&] { return app_->snapshotProgress().complete(); }));
    app_->chooseSnapshot(4, csvOut, 1); // 128 frames
    app_->takeSnapshot();
    EXPECT_FALSE(app_->snapshotSavable());
    const auto beforeEarly = filesIn(csvOut);
    for (int events = 0; events < 40; ++events) {
        app_->updateCapture(true);
        ASSERT_FALSE(app_->snapshotSavable())
            << "after " << events << " events, " << app_->snapshotProgress().collected << " of 128 frames";
    }
    app_->saveSnapshot();
    EXPECT_EQ(app_->message().text, "Snapshot is not complete");
    EXPECT_EQ(filesIn(csvOut), beforeEarly);
    app_->leaveSnapshot();
    app_->chooseSnapshot(0, csvOut, 1);
    app_->takeSnapshot();
    pump([&] { return app_->snapshotSavable(); });

    // A full disk: refused before anything is written, no new directory.
    SnapshotWriter::setSpaceQuery([](const std::filesystem::path&, std::uint64_t& bytes) {
        bytes = 1'000'000'000;
        return RES_SUCCESS;
    });
    const auto before = filesIn(csvOut);
    app_->saveSnapshot();
    EXPECT_EQ(app_->message().text, "Snapshot target storage is full");
    EXPECT_EQ(filesIn(csvOut), before);

    // An empty directory path.
    app_->chooseSnapshot(0, "", 0);
    app_->saveSnapshot();
    EXPECT_EQ(app_->message().text, "Snapshot directory is not exist");

    // Stopping capture leaves the snapshot.
    app_->stopCapture();
    EXPECT_FALSE(app_->snapshotShown());
    EXPECT_FALSE(app_->snapshotTakable());
    app_->closeDevice();
    SnapshotWriter::setSpaceQuery(nullptr);
}

TEST_F(ViewerSession, ADepthOnlySnapshotWritesItsFourFiles) {
    SnapshotWriter::setSpaceQuery([](const std::filesystem::path&, std::uint64_t& bytes) {
        bytes = 1ull << 40;
        return RES_SUCCESS;
    });
    const auto rec = test::writeSceneRecording(dir_.path(), 240, 160, 120, 3000, OUT_DEPTH);
    playRecording(*app_, rec);
    pump([&] { return app_->snapshotTakable(); });
    app_->chooseSnapshot(1, dir_.path(), 0);
    app_->takeSnapshot();
    pump([&] { return app_->snapshotSavable(); });
    app_->saveSnapshot();
    EXPECT_EQ(app_->message().text, "Saving snapshot is finished");
    EXPECT_EQ(filesIn(app_->lastSnapshot()),
              (std::set<std::string>{"SnapshotInfo.json", "DepthImg.raw", "DepthStd.raw", "PointCloud.ply"}));
    app_->closeDevice();
    SnapshotWriter::setSpaceQuery(nullptr);
}

TEST_F(ViewerSession, CameraControlsReachTheModule) {
    ASSERT_TRUE(app_->selectTarget(1));
    const std::shared_ptr<emu::EmuModule> module = emu::emulatedHost()->module(0);
    ASSERT_NE(module, nullptr);

    // Mode 1 (QVGA, 60 fps).
    std::size_t qvga = app_->modes().size();
    for (std::size_t i = 0; i < app_->modes().size(); ++i)
        if (app_->modes()[i].id == 1)
            qvga = i;
    ASSERT_LT(qvga, app_->modes().size());
    app_->changeMode(qvga);
    EXPECT_EQ(module->state().mode, 1);
    EXPECT_EQ(app_->info().values[17], "60.00 (fps)");

    app_->setLightTimes(300);
    EXPECT_EQ(module->state().lightTimes, 300u);
    EXPECT_EQ(app_->lightTimeValue(), 300u);
    app_->setLightTimes(5000);
    EXPECT_EQ(app_->message().text, "Light Times is over the range");
    EXPECT_EQ(module->state().lightTimes, 300u);

    app_->setExtTrigger(TRG_MASTER);
    EXPECT_EQ(module->state().trgType, 3);
    app_->setExtTriggerOffset(12.3f);
    EXPECT_EQ(module->state().trgOffset, 123);
    app_->setThresholds(55);
    EXPECT_EQ(module->state().irDarkTh, 55);
    app_->setInterferenceSuppression(1, 7);
    EXPECT_EQ(module->state().intSupp.mode, 1);
    EXPECT_EQ(module->state().intSupp.manual.value, 7);
    app_->setAutoExposure(true);
    EXPECT_TRUE(module->state().aeOn);
    app_->setAeInterval(10);
    EXPECT_EQ(module->state().aeInterval, 10);

    // The module refusing every command: each control says so.
    emu::CommandFault fault;
    fault.flag = 0x01;
    fault.times = -1;
    module->injectFaultAll(fault);
    app_->setThresholds(60);
    EXPECT_EQ(app_->message().text, "Failed to change IR Dark threshold");
    app_->setExtTriggerOffset(1.0f);
    EXPECT_EQ(app_->message().text, "Failed to set external trigger offset");
    app_->setInterferenceSuppression(2, 3);
    EXPECT_EQ(app_->message().text, "Failed to set interference suppression info");
    app_->setAutoExposure(false);
    EXPECT_EQ(app_->message().text, "Failed to change Auto Exposure");
    app_->changeMode(0);
    EXPECT_EQ(app_->message().text, "Failed to change Motion Mode");
    module->clearFaults();
    app_->closeDevice();
}

TEST_F(ViewerSession, RecordingFromTheCameraStopsAtItsLength) {
    ASSERT_TRUE(app_->selectTarget(1));
    app_->startCapture();
    // Refusals first.
    app_->setRecordDirectory("");
    app_->startRecord();
    EXPECT_EQ(app_->message().text, "Record directory is not exist");
    app_->setRecordDirectory(dir_ / "missing");
    app_->startRecord();
    EXPECT_EQ(app_->message().text, "Record directory is not exist");
    EXPECT_EQ(app_->recordStatus(), view::REC_STOPPED);

    const auto out = dir_ / "records";
    std::filesystem::create_directory(out);
    app_->setRecordDirectory(out);
    app_->setRecordLengthText("0");
    EXPECT_STREQ(app_->recordLengthText(), "1");
    app_->startRecord();
    EXPECT_EQ(app_->recordStatus(), view::REC_RECORDING);
    EXPECT_FALSE(app_->snapshotTakable());
    pump([&] { return app_->recordStatus() == view::REC_FINISHED; }, std::chrono::seconds(60));
    EXPECT_EQ(app_->message().text, "Record is finished");
    EXPECT_TRUE(app_->snapshotTakable());
    app_->closeDevice();
    std::size_t recordings = 0;
    for (const auto& e : std::filesystem::directory_iterator(out))
        recordings += e.path().filename().string().rfind("Rec_", 0) == 0;
    EXPECT_EQ(recordings, 1u);
}

TEST_F(ViewerSession, PlaybackControlsMoveThePosition) {
    const auto rec = test::writeSceneRecording(dir_.path(), 600, 80, 60, 3000);
    playRecording(*app_, rec);
    // The player carries out seeks and speed changes on its own thread: the position and state
    // shown follow within a frame or two.
    const auto shows = [&](const std::function<bool()>& pred) {
        pump(
            [&] {
                app_->updatePlayInfo(true);
                return pred();
            },
            test::kDeadline, false);
    };
    const auto at = [&](const char* text) { shows([&] { return app_->playTime().text == text; }); };
    app_->playCommand(CMD_PLAY_PAUSE);
    EXPECT_EQ(app_->captureStatus(), view::CAP_PAUSE);
    EXPECT_FALSE(app_->snapshotTakable());

    app_->jumpToTime(0, 0, 21);
    EXPECT_EQ(app_->message().text, "Jump Time is over the total time");
    // To frame 599, the last: the player shows it, and its position is the next frame's index.
    app_->jumpToTime(0, 0, 20);
    at("   0 :  0 : 20 /    0 :  0 : 20");
    app_->jumpToTime(0, 0, 2);
    at("   0 :  0 :  2 /    0 :  0 : 20");
    app_->playCommand(CMD_PLAY_JUMP_FWD); // the configured 10 s
    at("   0 :  0 : 12 /    0 :  0 : 20");
    app_->playCommand(CMD_PLAY_JUMP_BWD);
    at("   0 :  0 :  2 /    0 :  0 : 20");
    app_->seekPercent(50);
    shows([&] { return app_->playTime().percent == 50; });

    app_->playCommand(CMD_PLAY_PAUSE); // playing again
    shows([&] { return app_->captureStatus() == view::CAP_STREAMING; });
    app_->playCommand(CMD_PLAY_SLOW);
    shows([&] { return app_->captureStatus() == view::CAP_SLOW; });
    for (int i = 0; i < 10 && app_->message().text != "Reached maximum speed"; ++i)
        app_->playCommand(CMD_PLAY_FAST);
    EXPECT_EQ(app_->message().text, "Reached maximum speed");
    shows([&] { return app_->captureStatus() == view::CAP_FAST; });
    app_->closeDevice();
}

} // namespace
} // namespace vsk
