// The viewer on the virtual camera, without a window: its receive rate, and what a displayed frame
// of the point cloud view costs live against playing a recording of the same scene.
//
// ViewerReceiveRate: frames of the virtual camera's default mode (30 fps) through the viewer's
// camera pipeline (post filter, lens, record and display stages) to the application, taken as the
// main loop takes them (ViewerApp::updateCapture): the time until kFrames frames have arrived. Its
// baseline is kFrames of the mode's frame intervals on the clock, measured in the same run, so the
// ratio is 1.0 when every frame arrives on time and above it when frames come late or are lost on
// the way. The counters say the same per frame: "of 33.3 ms" is the mean interval between frames
// against the mode's frame interval, "fps" the rate the viewer shows.
//
// ViewerPointCloudFrame: the GUI's frame time with the point cloud view on, live on the virtual
// camera; its baseline is the same loop playing a recording of the same scene (the virtual
// camera's first mode as it starts: VGA depth + IR at 30 fps, its range; the lens stage builds
// point clouds in both). The loop runs as ViewerApp's main loop does: each pass takes the frames
// that arrived since the last one (takeFrames), copies the coloured points, projects them (anew when a
// frame arrived) and prepares their vertices, then waits out the rest of its 1/60 s. The
// application's own point cloud view is only reachable from the window's drawing code, so the
// passes work on a view of the bench's own holding a frame of the scene's cloud, which costs the
// GUI thread what the application's costs it; the display stage still fills the application's
// view with every frame.
//
// The figure is the frame time of a GUI whose drawing keeps every core busy, as the viewer's does
// where it draws with software OpenGL (virtual and remote displays; on a 2-core machine live ran
// at 17 GUI frames per second there and playback at 22): such a GUI draws as fast as the CPU left
// to it allows, so its frame time is the CPU time it needs per frame spread over the cores the
// rest of the process leaves it. Both are measured in the same run: the GUI thread's CPU time per
// displayed frame ("gui cpu ms", its passes), and the cores the rest of the process keeps busy
// meanwhile ("others": the stages, and the frame source's own threads, which are the virtual
// camera's synthesis and emulated device live and the reading of the recording in playback). The
// time is gui cpu ms x cores / (cores - others), with the machine's cores. This is what the user
// feels: on an idle machine the headless loop has a core of its own, so the wall time of its
// passes ("gui ms") shows the frame source only when something else loads the machine, and the
// CPU time of the whole process per frame ("cpu ms") leaves out the drawing, which is most of what
// the real GUI spends per frame. The ratio is live over playback; the goal is at most 1.10.
// Counters: also "fps", the displayed frame rate, and "points", the points projected per frame.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Resident.h"
#include "SceneRecording.h"
#include "app/ViewerApp.h"
#include "display/ColorTable.h"
#include "display/DrawPcd.h"
#include "display/GrayTable.h"
#include "display/PcdRenderer.h"
#include "emulator/EmuModule.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/Record.h"

namespace {

using namespace vsk;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 60;

// The mode's frame interval: the default mode of the virtual camera runs at 30 fps.
constexpr std::chrono::microseconds kInterval{33333};

// The point cloud loop: frames displayed per iteration, iterations, and frames shown before.
constexpr int kCloudFrames = 45;
constexpr int kCloudIterations = 2;
constexpr int kWarmFrames = 15;
// The recording covers the frames shown with room for frames the display stage drops.
constexpr std::uint32_t kRecordingFrames = 2 * (kWarmFrames + kCloudIterations * kCloudFrames);
// ViewerApp::frame holds the GUI to 60 frames per second.
constexpr std::chrono::duration<double> kMinFrameInterval{1.0 / 60.0};

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A directory of its own under /tmp, removed with the object.
struct TempDir {
    std::filesystem::path path;

    explicit TempDir(const char* prefix) {
        std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) {
            path = name;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The virtual camera's module and the mode it starts in.
const emu::ModuleConfig& liveModule() {
    static const emu::ModuleConfig config = emu::defaultModuleConfig();
    return config;
}

const emu::EmuMode& liveMode() {
    return liveModule().modes.at(liveModule().initialMode);
}

// The scene the virtual camera shows in that mode, set up as its capture node sets it up.
emu::SceneConfig liveScene() {
    const emu::EmuMode& mode = liveMode();
    emu::SceneConfig scene;
    scene.sensW = liveModule().lens.sens_w;
    scene.sensH = liveModule().lens.sens_h;
    scene.thinW = mode.thinW;
    scene.thinH = mode.thinH;
    scene.cropX = mode.cropX;
    scene.cropY = mode.cropY;
    scene.width = mode.width;
    scene.height = mode.height;
    scene.fps = mode.fps;
    scene.rawGroups = mode.rawGroups;
    return scene;
}

// The output kind the virtual camera starts with.
ImgOutKind liveKind() {
    return static_cast<ImgOutKind>(liveMode().defaultOutKind);
}

// A recording of that scene as the virtual camera delivers it when it starts (its mode's size,
// rate and range, its output kind), written once per process; empty when it could not be written.
class RecordedScene {
public:
    RecordedScene() : dir_("viewer-rate-rec") {
        if (dir_.path.empty()) {
            return;
        }
        emu::SyntheticScene scene(liveScene());
        Record::RecInfoParam param = qvtof::sceneRecording(scene, dir_.path, kRecordingFrames, 100, liveKind());
        param.mode_info.range = liveMode().range;
        Record::Record recorder;
        if (recorder.openRec(param) != RES_SUCCESS) {
            return;
        }
        Frame frame;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            frame.images[k].data.assign(param.img_formats[k].pixels, 0);
        }
        std::uint32_t written = 0;
        for (; written < kRecordingFrames; ++written) {
            scene.render(written, param.img_formats, frame);
            const Result r = recorder.recFrame(frame);
            if (r != RES_SUCCESS && r != RES_END) {
                break;
            }
        }
        recorder.closeRec();
        if (written == kRecordingFrames) {
            path_ = recorder.getRecDir();
        }
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

const std::filesystem::path& recordedScene() {
    static const RecordedScene recording;
    return recording.path();
}

// A viewer session capturing in a working directory of its own (the application reads its
// settings file there): on the virtual camera, or playing `recording` when one is given.
struct Session {
    std::filesystem::path previous = std::filesystem::current_path();
    TempDir dir{"viewer-rate"};
    std::unique_ptr<ViewerApp> app;
    bool ok = false;

    explicit Session(const std::filesystem::path& recording = {}) {
        ::setenv("QVTOF_EMULATOR", "1", 1);
        if (dir.path.empty()) {
            return;
        }
        std::filesystem::current_path(dir.path);
        app = std::make_unique<ViewerApp>();
        app->loadConfig();
        // The playback device opens with the recording it is created with.
        if (!recording.empty()) {
            app->setPlaybackDir(recording);
        }
        if (!app->initDevice()) {
            return;
        }
        if (recording.empty()) {
            if (!app->selectTarget(1)) {
                return;
            }
            app->startCapture();
        } else {
            if (!app->selectTarget(static_cast<std::uint16_t>(app->targetList().size() - 1))) {
                return;
            }
            app->startPlayback();
        }
        ok = app->captureStatus() == view::CAP_STREAMING && app->currentMode() != nullptr &&
             app->currentMode()->fps == 3000;
    }
    ~Session() {
        if (app) {
            app->closeDevice();
            app.reset();
        }
        std::filesystem::current_path(previous);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Waits for `n` frames; false when the session stopped on the way.
    bool receive(int n) {
        for (int got = 0; got < n;) {
            if (app->updateCapture(true)) {
                ++got;
            } else if (app->captureStatus() != view::CAP_STREAMING) {
                return false;
            }
        }
        return true;
    }
};

// ViewerMemory: the memory the viewer keeps resident ("rss_mb", MiB; goal: at most 250) after 30 s
// of the virtual camera's VGA depth + IR with the point cloud view on, the GUI loop running as in
// ViewerPointCloudFrame; "peak_rss_mb" is the most it kept on the way. It runs before the other
// benchmarks of this program, so that their memory does not count. Without a window, the graphics
// driver's own memory is not in it (software OpenGL on a virtual display adds about 100 MB of
// libraries and buffers).
void ViewerMemory(benchmark::State& state);
BENCHMARK(ViewerMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

void ViewerReceiveRate(benchmark::State& state) {
    Session s;
    // The first frames wait for the stages to warm up.
    if (!s.ok || !s.receive(15)) {
        state.SkipWithError("the virtual camera did not stream");
        return;
    }
    double seconds = 0.0;
    long long frames = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!s.receive(kFrames)) {
            state.SkipWithError("capture stopped");
            return;
        }
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        seconds += took;
        frames += kFrames;
    }
    const double perFrame = seconds / static_cast<double>(frames);
    state.counters["of 33.3 ms"] = perFrame / std::chrono::duration<double>(kInterval).count();
    state.counters["fps"] = 1.0 / perFrame;
}
BENCHMARK(ViewerReceiveRate)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void ViewerReceiveRate_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int f = 1; f <= kFrames; ++f) {
            std::this_thread::sleep_until(t0 + f * kInterval);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(ViewerReceiveRate_Baseline)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The point cloud view's GUI side, set up as the application sets up its own for the mode, with
// frame 0 of the scene's cloud (pinhole points of its depth) drawn into it.
struct CloudView {
    std::shared_ptr<ColorTable> colors = std::make_shared<ColorTable>();
    std::shared_ptr<GrayTable> grays = std::make_shared<GrayTable>();
    DrawPcd pcd{colors, grays};
    std::vector<Point3d> colored, projected;
    std::vector<PcdRenderer::Vertex> vertices;

    CloudView() {
        const emu::EmuMode& mode = liveMode();
        const emu::SceneConfig config = liveScene();
        emu::SyntheticScene scene(config);
        const ImageFormats formats = scene.formats(OUT_DEPTH);
        Frame frame;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            frame.images[k].data.assign(formats[k].pixels, 0);
        }
        scene.render(0, formats, frame);
        const auto& depth = frame.images[IMG_DEPTH].data;
        PcdData cloud;
        cloud.points.resize(depth.size());
        for (std::size_t i = 0; i < depth.size(); ++i) {
            const float z = depth[i];
            const float c = static_cast<float>(i % config.width) - config.width / 2.0f;
            const float r = static_cast<float>(i / config.width) - config.height / 2.0f;
            cloud.points[i] =
                depth[i] == emu::DEPTH_WEAK || depth[i] == emu::DEPTH_SATURATED
                    ? Point3d{}
                    : Point3d{0, c * z / static_cast<float>(config.focal), r * z / static_cast<float>(config.focal), z};
        }
        colors->update(mode.range.min, mode.range.max);
        pcd.setFormat(formats[IMG_DEPTH]);
        pcd.setMaxDist(mode.range.max);
        pcd.setTargetDist(static_cast<float>(mode.range.max) / 2.0f);
        pcd.setViewPoint(0);
        pcd.setInterleave(true, 2, 0.0f);
        pcd.setViewport(308.0f, 27.0f, 640.0f, 480.0f);
        pcd.drawCloud(cloud);
    }

    // One pass's point cloud work, as ViewerApp::drawPcdView does it.
    void pass(bool newFrame) {
        pcd.copyColored(colored);
        pcd.project(colored, newFrame, projected);
        PcdRenderer::prepare(projected, vertices);
        benchmark::DoNotOptimize(vertices.data());
    }
};

// The GUI loop of ViewerPointCloudFrame on `s` until `frames` new frames were shown; false when
// the session stopped on the way. Adds the wall time of the passes that showed a frame to `gui`.
bool showFrames(Session& s, CloudView& cloud, int frames, double& gui) {
    auto last = Clock::now();
    for (int shown = 0; shown < frames;) {
        const auto t0 = Clock::now();
        const bool fresh = s.app->takeFrames();
        if (!fresh && s.app->captureStatus() != view::CAP_STREAMING) {
            return false;
        }
        cloud.pass(fresh);
        const auto t1 = Clock::now();
        if (fresh) {
            gui += std::chrono::duration<double>(t1 - t0).count();
            ++shown;
        }
        // The loop's pacing: the rest of 1/60 s, when more than a millisecond is left.
        const auto rest = last + kMinFrameInterval - t1;
        if (rest > std::chrono::milliseconds(1)) {
            std::this_thread::sleep_for(rest);
        }
        last = Clock::now();
    }
    return true;
}

void pointCloudFrame(benchmark::State& state, const std::filesystem::path& recording) {
    CloudView cloud;
    Session s(recording);
    double gui = 0.0;
    if (!s.ok || !showFrames(s, cloud, kWarmFrames, gui)) {
        state.SkipWithError(recording.empty() ? "the virtual camera did not stream" : "the recording did not play");
        return;
    }
    if (s.app->windowKinds() != view::planImageKind(static_cast<unsigned>(liveKind())).windows) {
        state.SkipWithError("the session shows other images than the virtual camera starts with");
        return;
    }
    gui = 0.0;
    double cpu = 0.0;
    double guiCpu = 0.0;
    double wall = 0.0;
    long long frames = 0;
    const auto cores = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double gui0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = Clock::now();
        if (!showFrames(s, cloud, kCloudFrames, gui)) {
            state.SkipWithError("capture stopped");
            return;
        }
        const double took = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        const double guiTook = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - gui0;
        const double wallTook = std::chrono::duration<double>(Clock::now() - t0).count();
        // The cores the rest of the process kept busy; the GUI keeps at least a tenth of one.
        const double others = (took - guiTook) / wallTook;
        state.SetIterationTime(guiTook / kCloudFrames * cores / std::max(cores - others, 0.1));
        cpu += took;
        guiCpu += guiTook;
        wall += wallTook;
        frames += kCloudFrames;
    }
    const auto n = static_cast<double>(frames);
    state.counters["fps"] = n / wall;
    state.counters["gui ms"] = gui / n * 1e3;
    state.counters["gui cpu ms"] = guiCpu / n * 1e3;
    state.counters["cpu ms"] = cpu / n * 1e3;
    state.counters["others"] = (cpu - guiCpu) / wall;
    state.counters["points"] = static_cast<double>(cloud.vertices.size());
}

void ViewerPointCloudFrame(benchmark::State& state) {
    pointCloudFrame(state, {});
}

void ViewerMemory(benchmark::State& state) {
    CloudView cloud;
    Session s;
    double gui = 0.0;
    if (!s.ok) {
        state.SkipWithError("the virtual camera did not stream");
        return;
    }
    long long frames = 0;
    for (auto _ : state) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            if (!showFrames(s, cloud, 10, gui)) {
                state.SkipWithError("capture stopped");
                return;
            }
            frames += 10;
        }
    }
    state.counters["rss_mb"] = bench::residentMiB("VmRSS");
    state.counters["peak_rss_mb"] = bench::residentMiB("VmHWM");
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(ViewerPointCloudFrame)->Iterations(kCloudIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

void ViewerPointCloudFrame_Baseline(benchmark::State& state) {
    const std::filesystem::path& recording = recordedScene();
    if (recording.empty()) {
        state.SkipWithError("the recording could not be written");
        return;
    }
    pointCloudFrame(state, recording);
}
BENCHMARK(ViewerPointCloudFrame_Baseline)->Iterations(kCloudIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
