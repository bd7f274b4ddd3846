// The viewer's panels driven by clicks and keys on the real program: the camera's controls
// reaching the virtual camera's module, recording, playback control, snapshots saved to disk, and
// the post filter and post process controls.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>

#include <boost/property_tree/json_parser.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>

#include "ViewerGuiFixture.h"
#include "app/Measure.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/LensConv.h"
#include "record/RecReader.h"
#include "support/Open3d.h"
#include "support/Recordings.h"

namespace vsk::gui {
namespace {

class ViewerPanels : public ViewerProgram {
protected:
    void pauseOnFirstFrame(const std::filesystem::path& recording, std::uint32_t frames);
    // The virtual camera's module settings, as it writes them after every request.
    std::map<std::string, std::string> moduleState() const {
        std::map<std::string, std::string> values;
        std::ifstream in(dir_ / "module-state");
        for (std::string key, value; in >> key && std::getline(in >> std::ws, value);)
            values[key] = value;
        return values;
    }
    bool moduleHas(const std::string& key, const std::string& value) const {
        return test::pollFor([&] { return moduleState()[key] == value; });
    }
    // Every command of the module answered with an error flag while `on`.
    void refuseCommands(bool on) {
        if (on)
            std::ofstream(dir_ / "module-faults") << "flag 1\n";
        else
            std::filesystem::remove(dir_ / "module-faults");
    }
    // Chooses directory `name` of the viewer's working directory in the directory browser that
    // the "Directory" button `button` opens.
    void chooseDirectory(const std::string& button, const std::string& name) {
        ASSERT_TRUE(clickItem(button));
        pickInBrowser(name);
    }
    // Chooses directory `name` of the working directory in the open directory browser.
    void pickInBrowser(const std::string& name) {
        ASSERT_TRUE(test::pollFor([&] { return placeOf("Directory browser/Up").has_value(); }));
        // The browser opens in the directory chosen last: up to the working directory.
        const std::string entry = "Directory browser/[D] " + name;
        if (!test::pollFor([&] { return placeOf(entry).has_value(); }, std::chrono::seconds(2))) {
            ASSERT_TRUE(clickItem("Directory browser/Up"));
        }
        // The entry is chosen once its name shows in the name box; only then OK: a click that
        // comes before a frame has seen the last one's release is taken as part of it.
        const std::optional<Box> box = showItem("Directory browser/Name");
        ASSERT_TRUE(box.has_value());
        const auto nameBox = [&] { return screen_->grab(box->x, box->y, box->w, box->h).pixels; };
        const auto before = nameBox();
        ASSERT_TRUE(clickItem(entry));
        (void)test::pollFor([&] { return nameBox() != before; }, std::chrono::seconds(10)); // or named already
        ASSERT_TRUE(clickItem("Directory browser/OK"));
        ASSERT_TRUE(test::pollFor([&] { return !placeOf("Directory browser/OK").has_value(); }))
            << "the browser stays open";
    }

    // Opens the snapshot nodes and chooses directory `name` to save into.
    void openSnapshotSections(const std::string& name) {
        toggle("Snapshot Setting", "Snapshot");
        toggle("Snapshot Setting/Snapshot", "Take Snapshot");
        toggle("Snapshot Setting/Save Snapshot", "Directory");
        chooseDirectory("Snapshot Setting/Save Snapshot/Directory", name);
    }

    void useControlledCamera() {
        emulator_ = "state=" + (dir_ / "module-state").string() + ",faults=" + (dir_ / "module-faults").string();
    }
};

constexpr const char* kCam = "Device Control/";

// Fills `dir` with the directories a recording or snapshot started in any second of the next two
// minutes would create (names by the strftime `format`).
void occupyComingSeconds(const std::filesystem::path& dir, const char* format) {
    std::filesystem::create_directories(dir);
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 120; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, format, &local);
        std::filesystem::create_directory(dir / name);
    }
}

TEST_F(ViewerPanels, CameraControlsReachTheModule) {
    useControlledCamera();
    writeConfig();
    start();
    chooseTarget(1);
    ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the camera did not open";
    const std::string cam = kCam;

    // Motion mode 1: the module changes mode, the information shows its rate.
    toggle(cam + "Motion Mode", "0 : VGA Depth/IR/Raw 30fps");
    ASSERT_TRUE(clickItem(cam + "Motion Mode/1 : QVGA thinned Depth/IR 60fps"));
    EXPECT_TRUE(moduleHas("mode", "1"));
    toggle(cam + "Motion Mode", "0 : VGA Depth/IR/Raw 30fps", false);

    // Light times typed into the slider; the slider shows what the camera reads back.
    toggle(cam + "Light Times", "Light Times");
    typeInto(cam + "Light Times/Light Times", "300", true);
    EXPECT_TRUE(moduleHas("light", "300"));
    EXPECT_TRUE(trace_.waitFor("light-times 300"));
    // Automatic exposure on (only while stopped); its frame interval.
    ASSERT_TRUE(clickItem(cam + "Light Times/Auto Exposure"));
    EXPECT_TRUE(moduleHas("ae", "1"));
    typeInto(cam + "Light Times/AEInterval", "10", true);
    EXPECT_TRUE(moduleHas("interval", "10"));
    // While frames arrive, the light-time value follows the module's exposure.
    std::size_t from = mark();
    ASSERT_TRUE(clickItem(cam + "Control/Start Capture"));
    ASSERT_FALSE(waitAfter(from, "status Streaming").empty());
    const std::string first = waitAfter(from, "light-times ");
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(test::pollFor([&] {
        const std::vector<std::string> lines = trace_.lines();
        std::set<std::string> values;
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("light-times ", 0) == 0)
                values.insert(lines[i]);
        return values.size() >= 3;
    })) << "the light times did not follow the automatic exposure";
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Control/Stop Capture"));
    ASSERT_FALSE(waitAfter(from, "status Stopped").empty());
    toggle(cam + "Light Times", "Light Times", false);

    // IR dark threshold.
    toggle(cam + "Threshold", "IrDarkThresh");
    typeInto(cam + "Threshold/IrDarkThresh", "55", true);
    ASSERT_TRUE(clickItem(cam + "Threshold/Set"));
    EXPECT_TRUE(moduleHas("dark", "55"));
    toggle(cam + "Threshold", "IrDarkThresh", false);

    // External trigger "Master" and an offset of 12.3 us.
    toggle(cam + "External Trigger", "ExtTrigger");
    ASSERT_TRUE(clickItem(cam + "External Trigger/ExtTrigger"));
    ASSERT_TRUE(clickItem(cam + "External Trigger/ExtTrigger/Master"));
    EXPECT_TRUE(moduleHas("trigger", "3"));
    typeInto(cam + "External Trigger/ExtTriggerOffset", "12.3", true);
    ASSERT_TRUE(clickItem(cam + "External Trigger/Set"));
    EXPECT_TRUE(moduleHas("offset", "123"));

    // Interference suppression: manual, parameter 7.
    toggle(cam + "Interference Suppression", "IntSupp");
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/IntSupp"));
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/IntSupp/Manual"));
    typeInto(cam + "Interference Suppression/IntSuppManParam", "7", true);
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/Set"));
    EXPECT_TRUE(moduleHas("intsupp", "1 7"));

    // The module refusing every command: each control says so, nothing changes.
    refuseCommands(true);
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/Set"));
    expectMessage(from, "Failed to set interference suppression info");
    from = mark();
    ASSERT_TRUE(clickItem(cam + "External Trigger/Set"));
    expectMessage(from, "Failed to set external trigger offset");
    toggle(cam + "Threshold", "IrDarkThresh");
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Threshold/Set"));
    expectMessage(from, "Failed to change IR Dark threshold");
    toggle(cam + "Motion Mode", "0 : VGA Depth/IR/Raw 30fps");
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Motion Mode/0 : VGA Depth/IR/Raw 30fps"));
    expectMessage(from, "Failed to change Motion Mode");
    EXPECT_EQ(moduleState()["mode"], "1");
    refuseCommands(false);

    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerPanels, RecordingFromTheCameraPlaysBackAndVerifies) {
    writeConfig();
    start();
    openCameraAndStart();
    const std::string rec = std::string(kCam) + "Record/";
    toggle(std::string(kCam) + "Record", "Directory");

    // No directory yet.
    std::size_t from = mark();
    ASSERT_TRUE(clickItem(rec + "Start Record"));
    expectMessage(from, "Record directory is not exist");

    // A directory where this second's recording already exists.
    occupyComingSeconds(dir_ / "busy", "Rec_%Y%m%d_%H%M%S");
    chooseDirectory(rec + "Directory", "busy");
    from = mark();
    ASSERT_TRUE(clickItem(rec + "Start Record"));
    expectMessage(from, "Record target is already exist (retry later)");

    // Two seconds into "records": the recording stops by its length.
    std::filesystem::create_directory(dir_ / "records");
    chooseDirectory(rec + "Directory", "records");
    typeInto(rec + "(sec)", "2", false);
    from = mark();
    ASSERT_TRUE(clickItem(rec + "Start Record"));
    ASSERT_FALSE(waitAfter(from, "status Streaming|record Recording").empty());
    expectMessage(from, "Record is finished");
    EXPECT_FALSE(waitAfter(from, "status Streaming|record Finished").empty());
    std::vector<std::filesystem::path> made;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "records"))
        made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    // While it ran, its progress was shown: frames written and the bytes on disk growing.
    std::uint64_t frames = 0, bytes = 0;
    for (const std::string& l : trace_.lines()) {
        unsigned long long s = 0, f = 0, b = 0;
        if (std::sscanf(l.c_str(), "record-progress %llu %llu %llu", &s, &f, &b) == 3) {
            EXPECT_GE(f, frames);
            frames = f;
            bytes = std::max<std::uint64_t>(bytes, b);
        }
    }
    EXPECT_GT(frames, 0u) << "no recording progress";
    EXPECT_GT(bytes, 0u) << "no recording size";

    // The controls that change what is recorded are disabled while a recording runs: clicks on
    // them change nothing.
    toggle("Post Filter", "Median Filter");
    toggle("Post Filter/Median Filter", "Enable");
    toggle("Post Process", "Distortion");
    toggle("Post Process/Distortion", "Enable");
    toggle("Post Process/Point Cloud Conversion", "World Origin");
    typeInto(rec + "(sec)", "60", false);
    from = mark();
    ASSERT_TRUE(clickItem(rec + "Start Record"));
    ASSERT_FALSE(waitAfter(from, "status Streaming|record Recording").empty());
    for (const char* item : {"Post Filter/Median Filter/Enable", "Post Process/Distortion/Enable",
                             "Post Process/Point Cloud Conversion/World Origin"}) {
        EXPECT_TRUE(enabled(item, false)) << item;
        ASSERT_TRUE(clickItem(item, true));
    }
    from = mark();
    ASSERT_TRUE(clickItem(rec + "Stop Record"));
    ASSERT_FALSE(waitAfter(from, "status Streaming|record Stopped").empty());
    screen_->requestClose(window_);
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_FALSE(saved.medianEnable);
    EXPECT_FALSE(saved.distortion);
    EXPECT_EQ(saved.pcdCoord, 0);
    EXPECT_EQ(saved.recordDir, dir_ / "records");

    // The two-second recording is whole, and plays in the viewer to its end.
    test::Process verify(QVTOF_CLI_EXE, {"verify", made[0].string()}, {}, dir_.path());
    EXPECT_EQ(verify.wait(), 0) << verify.out() << verify.err();
    start({"--playback", made[0].string(), "--start"});
    EXPECT_TRUE(trace_.waitFor("window 1612 600 image0 308 27 640 480 image1 964 27 640 480"));
    from = mark();
    EXPECT_EQ(waitAfter(from, "message "), "message Attention: Reached End of record file");
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerPanels, PlaybackControlsMoveThePosition) {
    // A minute at 30 frames per second.
    const auto recording = test::writeSceneRecording(dir_.path(), 1800, 80, 60, 3000);
    writeConfig([&](ViewerConfig& c) { c.playbackDir = recording; });
    start();
    chooseTarget(2);
    ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the playback device did not open";
    const std::string ctl = std::string(kCam) + "Control/";
    // The directory browser opened before playback starts: a directory chosen in it afterwards,
    // while the button is disabled, is dropped (the recording playing stays the one configured).
    std::filesystem::create_directory(dir_ / "other");
    ASSERT_TRUE(clickItem(std::string(kCam) + "Target Path/Directory"));
    ASSERT_TRUE(test::pollFor([&] { return placeOf("Directory browser/OK").has_value(); }));
    std::size_t from = mark();
    ASSERT_TRUE(clickItem(ctl + "Start Capture"));
    ASSERT_FALSE(waitAfter(from, "status Streaming").empty());
    EXPECT_TRUE(enabled(std::string(kCam) + "Target Path/Directory", false));
    pickInBrowser("other");
    // Frames arrive: the position moves.
    EXPECT_FALSE(waitAfter(from, "play    0 :  0 :  1 /    0 :  1 :  0|").empty());

    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Pause"));
    ASSERT_FALSE(waitAfter(from, "status Pause").empty());
    const auto at = [&](std::size_t after, const std::string& time) {
        return !waitAfter(after, "play    0 :  0 : " + time + " /    0 :  1 :  0|").empty();
    };

    // The time jump, beyond the end refused.
    typeInto(ctl + "minutes", "1", false);
    typeInto(ctl + "seconds", "1", false);
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Jump"));
    expectMessage(from, "Jump Time is over the total time");
    typeInto(ctl + "minutes", "0", false);
    typeInto(ctl + "seconds", "2", false);
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Jump"));
    ASSERT_TRUE(at(from, " 2"));
    // The jumps of the configured 10 seconds.
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Jump Forward"));
    EXPECT_TRUE(at(from, "12"));
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Jump Backward"));
    EXPECT_TRUE(at(from, " 2"));
    // The position slider: a quarter.
    from = mark();
    typeInto(ctl + "Playtime", "25", true);
    const std::string quarter = waitAfter(from, "play    0 :  0 : 15 /    0 :  1 :  0|");
    EXPECT_NE(quarter.find("|25%|"), std::string::npos) << quarter;

    // Playing on from there: the frames delivered move the position again.
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Pause"));
    ASSERT_FALSE(waitAfter(from, "status Streaming").empty());
    EXPECT_TRUE(at(from, "16"));

    // Faster step by step up to the top speed, then slower down to the lowest. The play line
    // shows the playing rate and the steps the player takes from there; the buttons are offered
    // exactly as far as the player goes (30 fps: up to 120, down to 10; 7.5 is below its range).
    const auto playField = [&](std::size_t field) {
        const std::vector<std::string> lines = trace_.lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->rfind("play ", 0) != 0)
                continue;
            std::istringstream in(*it);
            std::string part;
            for (std::size_t i = 0; i <= field && std::getline(in, part, '|'); ++i) {
            }
            return part;
        }
        return std::string();
    };
    const auto stepWhileOffered = [&](const std::string& button, const std::string& direction) {
        int steps = 0;
        for (; steps < 10 && playField(3).find(direction) != std::string::npos; ++steps) {
            const std::string rate = playField(2);
            EXPECT_TRUE(clickItem(ctl + button));
            EXPECT_TRUE(test::pollFor([&] { return playField(2) != rate; })) << button << " changed nothing";
        }
        // The button follows: disabled at the limit, and a click on it does nothing.
        EXPECT_TRUE(enabled(ctl + button, false)) << button << " is offered at the limit";
        const std::size_t before = mark();
        const std::string rate = playField(2);
        EXPECT_TRUE(clickItem(ctl + button, true));
        EXPECT_TRUE(waitAfter(before, "message ", std::chrono::milliseconds(0)).empty());
        EXPECT_EQ(playField(2), rate);
        return steps;
    };
    from = mark();
    EXPECT_EQ(stepWhileOffered("Fast Play", "faster"), 3);
    EXPECT_EQ(playField(2), " 120.00") << "the top speed";
    EXPECT_FALSE(waitAfter(from, "status Fast").empty());
    from = mark();
    EXPECT_EQ(stepWhileOffered("Slow Play", "slower"), 5);
    EXPECT_EQ(playField(2), "  10.00") << "the lowest speed";
    EXPECT_FALSE(waitAfter(from, "status Slow").empty());

    // Frame by frame while paused, with the keys (in the main window) and the step buttons; the
    // frame line says which frame is on screen.
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Pause"));
    ASSERT_FALSE(waitAfter(from, "status Pause").empty());
    const auto frameOnScreen = [&] {
        const std::vector<std::string> lines = trace_.lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("frame ", 0) == 0)
                return std::atoi(it->c_str() + 6);
        return -1;
    };
    const auto key = [&](const std::string& k) {
        std::system(("xdotool windowfocus --sync " + std::to_string(window_) + " key " + k).c_str());
    };
    const auto expectFrame = [&](std::size_t after, int n) {
        EXPECT_FALSE(waitAfter(after, "frame " + std::to_string(n) + "/1800").empty()) << "frame " << n;
    };
    // Frames already on their way through the stages still arrive after the pause: Home first,
    // whose frame comes after them.
    ASSERT_TRUE(test::pollFor([&] { return frameOnScreen() > 1; }));
    from = mark();
    key("Home");
    expectFrame(from, 1);
    const int paused = 1;
    from = mark();
    key("Right");
    expectFrame(from, paused + 1);
    from = mark();
    key("Left");
    expectFrame(from, paused);
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Step Forward"));
    expectFrame(from, paused + 1);
    from = mark();
    ASSERT_TRUE(clickItem(ctl + "Step Back"));
    expectFrame(from, paused);
    from = mark();
    key("End");
    expectFrame(from, 1800);
    from = mark();
    key("Left");
    expectFrame(from, 1799);
    EXPECT_TRUE(enabled(ctl + "Step Back")) << "stepping is offered while paused";
    from = mark();
    key("space");
    ASSERT_FALSE(waitAfter(from, "status Streaming").empty()) << "Space does not resume";
    EXPECT_TRUE(enabled(ctl + "Step Forward", false)) << "stepping is offered while playing";

    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
    ViewerConfig config;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, config, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_EQ(config.playbackDir, recording) << "a directory chosen while playing was taken";
}

// The recording's frames, depth and IR, as the test reads them itself.
struct RecordedFrames {
    ImageFormats formats;
    rec::RecInfo info;
    std::vector<Frame> frames;
};

RecordedFrames readAll(const std::filesystem::path& dir) {
    RecordedFrames r;
    rec::RecReader reader;
    EXPECT_EQ(reader.load(dir), RES_SUCCESS);
    r.info = reader.layout().info;
    r.formats = r.info.formats;
    for (std::uint32_t i = 0; i < reader.layout().total; ++i) {
        Frame f;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k)
            f.images[k].data.assign(r.formats[k].pixels, 0);
        EXPECT_EQ(reader.readFrame(f), RES_SUCCESS);
        r.frames.push_back(std::move(f));
    }
    return r;
}

// Per-pixel mean (rounded) and standard deviation (tenths, rounded) of image `kind` over frames
// first .. first + n - 1; depth counts only measured samples (not 0, not 0xFFFF). A depth pixel
// without any gets -1 for both: the snapshot marks it in its own way.
void meanAndDeviation(const RecordedFrames& r, std::size_t kind, std::size_t first, std::size_t n,
                      std::vector<int>& mean, std::vector<int>& dev) {
    const std::size_t pixels = r.formats[kind].pixels;
    mean.assign(pixels, -1);
    dev.assign(pixels, -1);
    for (std::size_t i = 0; i < pixels; ++i) {
        double sum = 0, squares = 0;
        std::size_t count = 0;
        for (std::size_t f = first; f < first + n; ++f) {
            const std::uint16_t v = r.frames[f].images[kind].data[i];
            if (kind == IMG_DEPTH && (v == 0 || v == 0xFFFF))
                continue;
            sum += v;
            squares += static_cast<double>(v) * v;
            ++count;
        }
        if (count == 0)
            continue;
        const double m = sum / static_cast<double>(count);
        mean[i] = static_cast<int>(std::floor(m + 0.5));
        const double variance = std::max(0.0, squares / static_cast<double>(count) - m * m);
        dev[i] = static_cast<int>(std::floor(std::sqrt(variance) * 10.0 + 0.5));
    }
}

std::vector<int> readRaw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<int> values;
    for (std::uint8_t b[2]; in.read(reinterpret_cast<char*>(b), 2);)
        values.push_back(b[0] | b[1] << 8);
    return values;
}

std::vector<int> readCsv(const std::filesystem::path& file, std::size_t& rows) {
    std::ifstream in(file);
    std::vector<int> values;
    rows = 0;
    for (std::string line; std::getline(in, line); ++rows) {
        std::istringstream row(line);
        for (std::string v; std::getline(row, v, ',');)
            values.push_back(std::stoi(v));
    }
    return values;
}

// How many pixels of `file` differ from `expected` by more than one unit (the rounding of the
// two computations); pixels the test marks -1 are not compared.
std::size_t mismatches(const std::vector<int>& shown, const std::vector<int>& expected) {
    if (shown.size() != expected.size())
        return std::max(shown.size(), expected.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
        bad += expected[i] >= 0 && std::abs(shown[i] - expected[i]) > 1;
    return bad;
}

// The points the lens stage makes of a depth image of `rec` (from its corrected depth), and that
// corrected depth.
struct LensPoints {
    ImageData corrected;
    PcdData pcd;
};
LensPoints lensPoints(const RecordedFrames& rec, const ImageData& depth) {
    LensPoints out;
    LensConv lens;
    EXPECT_EQ(lens.setLensPrm(rec.info.lens, rec.info.fov), RES_SUCCESS);
    EXPECT_EQ(lens.setFormat(rec.formats[IMG_DEPTH]), RES_SUCCESS);
    out.corrected = depth;
    EXPECT_EQ(lens.correctDist(depth, true, out.corrected), RES_SUCCESS);
    out.pcd.points.assign(depth.data.size(), Point3d{});
    EXPECT_EQ(lens.convPcdCamera(out.corrected, out.pcd), RES_SUCCESS);
    return out;
}

// Plays `recording` and pauses on its first frame (Home), so that the frame on the screen is known.
void ViewerPanels::pauseOnFirstFrame(const std::filesystem::path& recording, std::uint32_t frames) {
    writeConfig();
    start({"--playback", recording.string(), "--start"});
    ASSERT_TRUE(trace_.waitFor("status Streaming", true));
    std::size_t from = mark();
    ASSERT_TRUE(clickItem(std::string(kCam) + "Control/Pause"));
    ASSERT_FALSE(waitAfter(from, "status Pause").empty());
    from = mark();
    std::system(("xdotool windowfocus --sync " + std::to_string(window_) + " key Home").c_str());
    ASSERT_FALSE(waitAfter(from, "frame 1/" + std::to_string(frames)).empty());
}

TEST_F(ViewerPanels, CursorReadoutIsTheLensPointOfThePixel) {
    const auto recording = test::writeSceneRecording(dir_.path(), 90, 160, 120, 3000);
    const RecordedFrames rec = readAll(recording);
    ASSERT_NO_FATAL_FAILURE(pauseOnFirstFrame(recording, 90));

    // The lens's points of that frame, as the lens stage makes them (from the corrected depth).
    const unsigned w = rec.formats[IMG_DEPTH].width, h = rec.formats[IMG_DEPTH].height;
    const LensPoints lens = lensPoints(rec, rec.frames[0].images[IMG_DEPTH]);
    const ImageData& corrected = lens.corrected;
    const PcdData& pcd = lens.pcd;
    // Pixels of flat surfaces (no depth step within 3 pixels), where no filter changes a sample.
    const auto flat = [&](unsigned x, unsigned y) {
        const double d = corrected.data[y * w + x];
        if (d == 0 || d >= 65535 || x < 3 || y < 3 || x + 3 >= w || y + 3 >= h)
            return false;
        for (unsigned yy = y - 3; yy <= y + 3; ++yy)
            for (unsigned xx = x - 3; xx <= x + 3; ++xx)
                if (std::fabs(corrected.data[yy * w + xx] - d) > 0.02 * d)
                    return false;
        return true;
    };
    // The picture fills its window: k screen pixels per image pixel; the mouse goes to the middle of one.
    const std::string layout = waitAfter(0, "window ");
    int x0 = 0, y0 = 0, shownW = 0;
    ASSERT_EQ(std::sscanf(layout.c_str(), "window %*d %*d image0 %d %d %d", &x0, &y0, &shownW), 3) << layout;
    const int k = shownW / static_cast<int>(w);
    ASSERT_GE(k, 1) << layout;
    int checked = 0;
    for (const auto& [px, py] : {std::pair{20u, 20u}, {80u, 30u}, {130u, 100u}, {40u, 100u}, {100u, 60u}}) {
        if (!flat(px, py))
            continue;
        const std::size_t from = mark();
        Screen::move(x0 + static_cast<int>(px) * k + k / 2, y0 + static_cast<int>(py) * k + k / 2);
        const std::string line = waitAfter(from, "readout " + std::to_string(px) + " " + std::to_string(py) + " ");
        ASSERT_FALSE(line.empty()) << "no readout at pixel " << px << "," << py;
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "readout %*d %*d %lf %lf %lf", &x, &y, &z), 3) << line;
        const Point3d& e = pcd.points[py * w + px];
        EXPECT_NEAR(x, e.x, 1.0) << line;
        EXPECT_NEAR(y, e.y, 1.0) << line;
        EXPECT_NEAR(z, e.z, 1.0) << line;
        ++checked;
    }
    EXPECT_GE(checked, 3);
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

// Measuring on the back wall of the scene, paused on the first frame: the distance between two
// clicked pixels against the scene's own geometry, and a dragged rectangle's figures against the
// test's arithmetic on the same frame. Both image windows show the marks.
TEST_F(ViewerPanels, MeasuringDistanceAndAreaOnTheWall) {
    const auto recording = test::writeSceneRecording(dir_.path(), 90, 160, 120, 3000);
    const RecordedFrames rec = readAll(recording);
    ASSERT_NO_FATAL_FAILURE(pauseOnFirstFrame(recording, 90));
    const unsigned w = rec.formats[IMG_DEPTH].width;
    const LensPoints shown = lensPoints(rec, rec.frames[0].images[IMG_DEPTH]);

    // The truth: the scene's noise-free depth, through the same lens.
    emu::SceneConfig config;
    config.sensW = config.width = 160;
    config.sensH = config.height = 120;
    config.focal = 560.0 * 160 / 640.0;
    config.fps = 3000;
    const emu::SyntheticScene scene(config);
    ImageData truthDepth = rec.frames[0].images[IMG_DEPTH];
    for (unsigned y = 0; y < 120; ++y)
        for (unsigned x = 0; x < w; ++x)
            truthDepth.data[y * w + x] = static_cast<std::uint16_t>(std::lround(scene.trueDepth(0, x, y)));
    const LensPoints truth = lensPoints(rec, truthDepth);
    // The wall above the boxes, right of its window.
    const measure::PixelRect wall{70, 8, 140, 40};
    for (int y = wall.y0; y < wall.y1; ++y)
        for (int x = wall.x0; x < wall.x1; ++x)
            ASSERT_NEAR(truthDepth.data[y * w + x], truthDepth.data[20 * w + 100], 1)
                << "not the wall at " << x << "," << y;

    const std::string layout = waitAfter(0, "window ");
    int wins[2][2] = {}, shownW = 0;
    ASSERT_EQ(std::sscanf(layout.c_str(), "window %*d %*d image0 %d %d %d %*d image1 %d %d", &wins[0][0], &wins[0][1],
                          &shownW, &wins[1][0], &wins[1][1]),
              5)
        << layout;
    // The picture fills its window: k screen pixels per image pixel; the mouse goes to the middle of one.
    const int k = shownW / static_cast<int>(w);
    ASSERT_GE(k, 1) << layout;
    const auto at = [&](int win, int px, int py) {
        return std::pair{wins[win][0] + px * k + k / 2, wins[win][1] + py * k + k / 2};
    };
    // Two clicks, on the depth window and then on the IR window.
    std::size_t from = mark();
    auto [ax, ay] = at(0, 75, 12);
    Screen::click(ax, ay);
    ASSERT_FALSE(waitAfter(from, "measure point 75 12").empty());
    auto [bx, by] = at(1, 135, 36);
    Screen::click(bx, by);
    const std::string distance = waitAfter(from, "measure distance 75 12 135 36 ");
    ASSERT_FALSE(distance.empty());
    double d = 0;
    ASSERT_EQ(std::sscanf(distance.c_str(), "measure distance %*d %*d %*d %*d %lf", &d), 1) << distance;
    const auto dist = [&](const PcdData& p) {
        return measure::distance(p.points[12 * w + 75], p.points[36 * w + 135]);
    };
    EXPECT_NEAR(d, dist(shown.pcd), 0.01) << "the lens stage's points of the two pixels";
    EXPECT_NEAR(d, dist(truth.pcd), 0.01 * dist(truth.pcd)) << "the scene's geometry";
    // The marks are on both windows: yellow near each marked pixel.
    for (int win = 0; win < 2; ++win) {
        for (const auto& [px, py] : {std::pair{75, 12}, {135, 36}}) {
            const auto [sx, sy] = at(win, px, py);
            // (The trace is written before its frame reaches the screen.)
            EXPECT_TRUE(test::pollFor([&, sx = sx, sy = sy] {
                const Screen::Image around = screen_->grab(sx - 6, sy - 6, 13, 13);
                return std::any_of(around.pixels.begin(), around.pixels.end(), [](std::uint32_t c) {
                    return (c >> 16 & 0xFF) > 200 && (c >> 8 & 0xFF) > 180 && (c & 0xFF) < 80;
                });
            })) << "no mark at "
                << px << "," << py << " on window " << win;
        }
    }

    // A rectangle dragged over the wall (the other way round: from its bottom-right corner).
    from = mark();
    const auto [x1, y1] = at(0, wall.x1 - 1, wall.y1 - 1);
    const auto [x0, y0] = at(0, wall.x0, wall.y0);
    Screen::move(x1, y1);
    ASSERT_FALSE(waitAfter(from, "readout " + std::to_string(wall.x1 - 1)).empty());
    Screen::press(1);
    // The viewer takes the mouse's place once a frame: the press must be seen where it happened.
    ASSERT_FALSE(waitAfter(from, "measure press " + std::to_string(wall.x1 - 1) + " ").empty());
    Screen::move((x0 + x1) / 2, (y0 + y1) / 2);
    Screen::move(x0, y0);
    ASSERT_FALSE(waitAfter(from, "readout " + std::to_string(wall.x0) + " ").empty());
    Screen::release(1);
    const std::string region = waitAfter(from, "measure region 70 8 70 32 ");
    ASSERT_FALSE(region.empty());
    std::size_t pixels = 0, valid = 0;
    double fill = 0, mean = 0, stddev = 0, rms = 0;
    ASSERT_EQ(std::sscanf(region.c_str(), "measure region %*d %*d %*d %*d %zu %zu %lf %lf %lf %lf", &pixels, &valid,
                          &fill, &mean, &stddev, &rms),
              6)
        << region;
    std::vector<std::uint16_t> depth = rec.frames[0].images[IMG_DEPTH].data;
    std::vector<Point3d> points;
    for (int y = wall.y0; y < wall.y1; ++y)
        for (int x = wall.x0; x < wall.x1; ++x)
            points.push_back(shown.pcd.points[y * w + x]);
    const measure::RegionStats want = measure::regionStats(depth, static_cast<int>(w), wall, points);
    EXPECT_EQ(pixels, 70u * 32u);
    EXPECT_EQ(valid, want.valid);
    EXPECT_NEAR(fill, want.fillPercent, 0.001);
    EXPECT_NEAR(mean, want.meanMm, 0.001);
    EXPECT_NEAR(stddev, want.stdMm, 0.001);
    ASSERT_TRUE(want.planeRmsMm);
    EXPECT_NEAR(rms, *want.planeRmsMm, 0.01);
    // On a flat wall the plane takes everything but the noise: the points stray from it by about
    // the depth noise, and the truth's points do not stray at all.
    EXPECT_LT(rms, 1.5 * stddev + 1.0);
    std::vector<Point3d> truthPoints;
    for (int y = wall.y0; y < wall.y1; ++y)
        for (int x = wall.x0; x < wall.x1; ++x)
            truthPoints.push_back(truth.pcd.points[y * w + x]);
    EXPECT_LT(*measure::planeRms(truthPoints), 1.0);

    // A right click clears the marks; closing the device too (its pixels are gone).
    from = mark();
    Screen::click(x0, y0, 3);
    ASSERT_FALSE(waitAfter(from, "measure -").empty());
    Screen::click(ax, ay);
    ASSERT_FALSE(waitAfter(from, "measure point 75 12").empty());
    from = mark();
    ASSERT_TRUE(clickItem("Target Device/Close Device"));
    ASSERT_FALSE(waitAfter(from, "measure -").empty());
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerPanels, SnapshotFilesHoldTheMeanOfTheFramesTaken) {
    // 30 seconds at 10 frames per second: the snapshot is saved long before the end.
    const auto recording = test::writeSceneRecording(dir_.path(), 300, 160, 120, 1000);
    const RecordedFrames rec = readAll(recording);
    ASSERT_EQ(rec.frames.size(), 300u);
    writeConfig([&](ViewerConfig& c) { c.playbackDir = recording; });
    start();
    chooseTarget(2);
    ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the playback device did not open";
    std::filesystem::create_directory(dir_ / "snaps");
    std::filesystem::create_directory(dir_ / "busy"); // listed by the browser from the start

    // Sections first (their nodes cannot be opened while a snapshot is shown).
    openSnapshotSections("snaps");
    toggle("Post Filter", "Median Filter");
    toggle("Post Filter/Median Filter", "Enable");
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Snapshot Frame Count"));
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Snapshot Frame Count/16"));

    std::size_t from = mark();
    ASSERT_TRUE(clickItem(std::string(kCam) + "Control/Start Capture"));
    ASSERT_FALSE(waitAfter(from, "status Streaming").empty());
    ASSERT_FALSE(waitAfter(from, "play    0 :  0 :  1 /").empty());
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Take Snapshot"));
    ASSERT_FALSE(waitAfter(from, "status Streaming|record Stopped|snapshot Snapshot").empty());

    // While the snapshot is shown the filters cannot be changed.
    EXPECT_TRUE(enabled("Post Filter/Median Filter/Enable", false));
    ASSERT_TRUE(clickItem("Post Filter/Median Filter/Enable", true));
    // Saving once the snapshot's frames are all in.
    ASSERT_TRUE(enabled("Snapshot Setting/Save Snapshot/Save Snapshot"));

    // Binary, then CSV (a second later: one directory per second).
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Snapshot/Save Snapshot"));
    expectMessage(from, "Saving snapshot is finished");
    const std::time_t saved = std::time(nullptr);
    ASSERT_TRUE(test::pollFor([&] { return std::time(nullptr) > saved; }));
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Snapshot/CSV"));
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Snapshot/Save Snapshot"));
    expectMessage(from, "Saving snapshot is finished");

    // A directory where this second's snapshot exists already.
    occupyComingSeconds(dir_ / "busy", "Snapshot_%Y%m%d_%H%M%S");
    chooseDirectory("Snapshot Setting/Save Snapshot/Directory", "busy");
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Snapshot/Save Snapshot"));
    expectMessage(from, "Failed to start saving snapshot");

    // A new, longer snapshot: Save is disabled from the frame that takes it until all its frames
    // are in (the shown result is no longer the one it would save).
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Snapshot Frame Count"));
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Snapshot Frame Count/32"));
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Take Snapshot"));
    const std::string disabled = waitAfter(from, "item Snapshot Setting/Save Snapshot/Save Snapshot|");
    EXPECT_NE(disabled.find(" disabled"), std::string::npos) << disabled;
    // Its progress shows until it completes.
    EXPECT_FALSE(waitAfter(from, "snapshot-progress ").empty());
    EXPECT_TRUE(enabled("Snapshot Setting/Save Snapshot/Save Snapshot"));
    const std::string progress = waitAfter(from, "snapshot-progress 3");
    EXPECT_NE(progress.find("/32"), std::string::npos) << progress;

    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Exit Snapshot"));
    ASSERT_FALSE(waitAfter(from, "status Streaming|record Stopped|snapshot Stopped").empty());

    // "Save PNG" and "Save PLY": what the windows show, without a snapshot, into the snapshot
    // directory ("busy" now): the depth and IR pictures, the depth's samples, the cloud.
    toggle("Snapshot Setting/Save Images", "Save PNG");
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Images/Save PNG"));
    expectMessage(from, "Saved 3 images");
    from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Images/Save PLY"));
    const std::string cloudSaved = waitAfter(from, "message ");
    closeMessage();
    screen_->requestClose(window_);
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig config;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, config, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_FALSE(config.medianEnable) << "the filter was changed while the snapshot was shown";

    // The two snapshot directories, in the order they were saved.
    std::vector<std::filesystem::path> snaps;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "snaps"))
        snaps.push_back(e.path());
    std::sort(snaps.begin(), snaps.end());
    ASSERT_EQ(snaps.size(), 2u);
    const std::filesystem::path bin = snaps[0], csv = snaps[1];

    // Which 16 frames were taken: the window of the recording whose depth mean the file holds.
    const std::vector<int> depthMean = readRaw(bin / "DepthImg.raw");
    std::size_t first = rec.frames.size();
    std::vector<int> mean, dev;
    for (std::size_t f = 0; f + 16 <= rec.frames.size() && first == rec.frames.size(); ++f) {
        meanAndDeviation(rec, IMG_DEPTH, f, 16, mean, dev);
        if (mismatches(depthMean, mean) == 0)
            first = f;
    }
    ASSERT_LT(first, rec.frames.size()) << "the depth mean is not the mean of any 16 frames in a row";
    const std::size_t w = rec.formats[IMG_DEPTH].width, h = rec.formats[IMG_DEPTH].height;
    struct Image {
        std::size_t kind;
        const char* name;
    };
    for (const Image& image : {Image{IMG_DEPTH, "Depth"}, Image{IMG_IR, "Ir"}}) {
        SCOPED_TRACE(image.name);
        meanAndDeviation(rec, image.kind, first, 16, mean, dev);
        const std::string n = image.name;
        EXPECT_EQ(mismatches(readRaw(bin / (n + "Img.raw")), mean), 0u);
        EXPECT_EQ(mismatches(readRaw(bin / (n + "Std.raw")), dev), 0u);
        std::size_t rows = 0;
        EXPECT_EQ(mismatches(readCsv(csv / (n + "Img.csv"), rows), mean), 0u);
        EXPECT_EQ(rows, h);
        EXPECT_EQ(mismatches(readCsv(csv / (n + "Std.csv"), rows), dev), 0u);
        // Those without a measurement show 0 or 0xFFFF.
        const std::vector<int> shown = readRaw(bin / (n + "Img.raw"));
        for (std::size_t i = 0; i < mean.size(); ++i) {
            if (mean[i] < 0) {
                EXPECT_TRUE(shown[i] == 0 || shown[i] == 0xFFFF) << "pixel " << i;
            }
        }
    }
    EXPECT_EQ(readRaw(bin / "DepthImg.raw").size(), w * h);

    // The pictures saved: the depth's colours are a function of its samples (one frame), the IR
    // in grey, all at the image's size.
    std::map<std::string, std::filesystem::path> exported;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "busy"))
        if (e.is_regular_file())
            exported[e.path().filename().string().substr(0, e.path().filename().string().find('_'))] = e.path();
    ASSERT_EQ(exported.size(), 4u) << "Depth, Depth16, IR and PointCloud files";
    const cv::Mat colour = cv::imread(exported["Depth"].string(), cv::IMREAD_UNCHANGED);
    const cv::Mat samples = cv::imread(exported["Depth16"].string(), cv::IMREAD_UNCHANGED);
    const cv::Mat grey = cv::imread(exported["IR"].string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(colour.type(), CV_8UC3);
    ASSERT_EQ(samples.type(), CV_16UC1);
    ASSERT_EQ(grey.type(), CV_8UC3);
    ASSERT_EQ(colour.size(), cv::Size(static_cast<int>(w), static_cast<int>(h)));
    ASSERT_EQ(samples.size(), colour.size());
    ASSERT_EQ(grey.size(), colour.size());
    std::map<std::uint16_t, cv::Vec3b> colourOf;
    std::size_t clashes = 0;
    for (int y = 0; y < colour.rows; ++y)
        for (int x = 0; x < colour.cols; ++x) {
            const auto [it, added] = colourOf.emplace(samples.at<std::uint16_t>(y, x), colour.at<cv::Vec3b>(y, x));
            clashes += !added && it->second != colour.at<cv::Vec3b>(y, x);
            const cv::Vec3b g = grey.at<cv::Vec3b>(y, x);
            ASSERT_TRUE(g[0] == g[1] && g[1] == g[2]) << "IR pixel " << x << "," << y;
        }
    EXPECT_EQ(clashes, 0u) << "depth colours that do not follow the saved samples";
    EXPECT_GT(colourOf.size(), 200u);

    // The point cloud: the first snapshot frame's points (the cloud is always built from the
    // undistorted depth), z negated, read by Open3D.
    if (!test::haveOpen3d())
        GTEST_SKIP() << "Open3D for " << test::kPython << " is not installed (scripts/install-deps installs it)";
    LensConv lens;
    ASSERT_EQ(lens.setLensPrm(rec.info.lens, rec.info.fov), RES_SUCCESS);
    ASSERT_EQ(lens.setFormat(rec.formats[IMG_DEPTH]), RES_SUCCESS);
    PcdData pcd;
    pcd.points.assign(w * h, Point3d{});
    ImageData undistorted = rec.frames[first].images[IMG_DEPTH];
    ASSERT_EQ(lens.correctDist(rec.frames[first].images[IMG_DEPTH], true, undistorted), RES_SUCCESS);
    ASSERT_EQ(lens.convPcdCamera(undistorted, pcd), RES_SUCCESS);
    std::vector<Point3d> expected;
    for (const Point3d& p : pcd.points)
        if (p.invalid != PCD_INVALID)
            expected.push_back(p);
    // The cloud saved with "Save PLY", as many points as it said, with colours.
    {
        bool colours = false;
        const auto points = test::readWithOpen3d(exported["PointCloud"], colours);
        EXPECT_TRUE(colours);
        EXPECT_GT(points.size(), 1000u);
        EXPECT_EQ(cloudSaved, "message Attention: Saved " + std::to_string(points.size()) + " points");
    }
    for (const auto& dir : {bin, csv}) {
        bool colours = false;
        const auto points = test::readWithOpen3d(dir / "PointCloud.ply", colours);
        EXPECT_TRUE(colours);
        ASSERT_EQ(points.size(), expected.size());
        ASSERT_GT(points.size(), 5000u);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double e[3] = {expected[i].x, expected[i].y, -expected[i].z};
            for (int a = 0; a < 3; ++a)
                ASSERT_NEAR(points[i][a], e[a], 1e-4 + 1e-5 * std::fabs(e[a])) << "point " << i << " axis " << a;
        }
    }

    // The description of the device, the mode and the settings.
    boost::property_tree::ptree info;
    boost::property_tree::read_json((bin / "SnapshotInfo.json").string(), info);
    EXPECT_EQ(info.get<int>("Snapshot.frame_count"), 16);
    EXPECT_EQ(info.get<std::uint32_t>("Device.serial_no"), rec.info.device.serial_no);
    EXPECT_EQ(info.get<int>("Mode.fps"), 1000);
    EXPECT_EQ(info.get<bool>("PostFilt.med_filt"), false);
    EXPECT_EQ(info.get<bool>("PostProcess.Distortion"), false);
    EXPECT_EQ(info.get<int>("PostProcess.PointCloud.origin"), 0);
    std::vector<std::string> kinds;
    for (const auto& img : info.get_child("Mode.Images"))
        kinds.push_back(img.second.get<std::string>("kind"));
    EXPECT_EQ(kinds.size(), 6u);
}

TEST_F(ViewerPanels, ASnapshotOnAFullDiskIsRefusedBeforeAnythingIsWritten) {
    // The disk under "full" reports no free space to the viewer.
    extraEnv_ = {"LD_PRELOAD=" + std::string(QVTOF_FULL_DISK_LIB), "QVTOF_TEST_FULL_DISK=" + (dir_ / "full").string(),
                 // the sanitizers' runtime then is not the first library loaded
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    const auto recording = test::writeSceneRecording(dir_.path(), 300, 80, 60, 1000);
    writeConfig([&](ViewerConfig& c) { c.playbackDir = recording; });
    std::filesystem::create_directory(dir_ / "full");
    start({"--playback", recording.string(), "--start"});
    ASSERT_TRUE(trace_.waitFor("status Streaming", true));
    openSnapshotSections("full");
    ASSERT_TRUE(clickItem("Snapshot Setting/Snapshot/Take Snapshot"));
    ASSERT_TRUE(enabled("Snapshot Setting/Save Snapshot/Save Snapshot"));
    const std::size_t from = mark();
    ASSERT_TRUE(clickItem("Snapshot Setting/Save Snapshot/Save Snapshot"));
    expectMessage(from, "Snapshot target storage is full");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "full"));
    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

TEST_F(ViewerPanels, PostFilterAndPostProcessReachTheirStages) {
    writeConfig();
    start();
    openCameraAndStart();
    toggle("View Setting", "Depth Color");
    toggle("View Setting/View Image", "View Image");
    ASSERT_TRUE(clickItem("View Setting/View Image/View Image"));
    ASSERT_TRUE(clickItem("View Setting/View Image/View Image/Depth + Point Cloud"));
    ASSERT_TRUE(trace_.waitFor("status Streaming|record Stopped|snapshot Stopped|views 0 2"));

    // The points drawn: the coloured pixels of the cloud window (the grid is grey).
    const auto drawn = [&] {
        const Screen::Image img = screen_->grab(kImage1.x, kImage1.y, 640, 480);
        std::vector<bool> mask(img.pixels.size());
        for (std::size_t i = 0; i < img.pixels.size(); ++i) {
            const std::uint32_t p = img.pixels[i];
            mask[i] = !(red(p) == green(p) && green(p) == blue(p));
        }
        return mask;
    };
    const auto count = [](const std::vector<bool>& mask) {
        return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
    };
    std::size_t all = 0;
    ASSERT_TRUE(test::pollFor([&] { return (all = count(drawn())) > 4000; })) << "no points drawn: " << all;

    // The flying-pixel filter with a threshold of 1: the samples between two noisy surfaces go, some
    // 40 % of the points drawn (the count moves by a tenth from frame to frame with the ball).
    toggle("Post Filter", "Median Filter");
    toggle("Post Filter/Flying Pixel Filter", "Enable");
    typeInto("Post Filter/Flying Pixel Filter/thr", "1", false);
    ASSERT_TRUE(clickItem("Post Filter/Flying Pixel Filter/Enable"));
    EXPECT_TRUE(test::pollFor([&] { return count(drawn()) < all * 3 / 4; }))
        << "the filter left " << count(drawn()) << " of " << all << " pixels";
    // A threshold of 8000 removes nothing the eye would miss.
    typeInto("Post Filter/Flying Pixel Filter/thr", "8000", false);
    EXPECT_TRUE(test::pollFor([&] { return count(drawn()) > all * 9 / 10; }));
    toggle("Post Filter", "Median Filter", false);

    // World origin, then 1.5 metres of offset along x: the cloud moves sideways in the top view.
    toggle("Post Process", "Distortion");
    toggle("Post Process/Point Cloud Conversion", "World Origin");
    ASSERT_TRUE(clickItem("Post Process/Point Cloud Conversion/World Origin"));
    toggle("Post Process/Point Cloud Conversion/Origin Offset", "X-axis Origin Offset");
    std::vector<bool> before;
    ASSERT_TRUE(test::pollFor([&] { return count(before = drawn()) > 4000; }));
    typeInto("Post Process/Point Cloud Conversion/Origin Offset/X-axis Origin Offset", "1500", false);
    EXPECT_TRUE(test::pollFor([&] {
        const std::vector<bool> now = drawn();
        std::size_t both = 0, either = 0;
        for (std::size_t i = 0; i < now.size(); ++i) {
            both += now[i] && before[i];
            either += now[i] || before[i];
        }
        return either > 0 && static_cast<double>(both) / static_cast<double>(either) < 0.5;
    })) << "the cloud did not move";

    screen_->requestClose(window_);
    ASSERT_EQ(viewer_->wait(), 0);
    ViewerConfig saved;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, saved, dir_ / kViewerConfigFile), RES_SUCCESS);
    EXPECT_TRUE(saved.flyingEnable);
    EXPECT_EQ(saved.flyingThreshold, 8000);
    EXPECT_EQ(saved.pcdCoord, 1);
    EXPECT_EQ(saved.offset[0], 1500);
}

} // namespace
} // namespace vsk::gui
