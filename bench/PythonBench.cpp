// The qvtof Python package against the same work done in C++, in one process: the program embeds
// the interpreter and imports the package from the build tree, so each Python loop and its C++
// baseline run in the same run on the same files.
//
// PythonRecordingRead reads every frame of a VGA depth + IR recording from Python as arrays
// (`for f in rec: f.depth; f.ir`); PythonRecordingRead_Baseline is the same loop in C++ over the
// reader class the binding wraps (qvtofpy::RecordingFile). Goal: time ratio at most 1.11, i.e.
// Python reaches 0.9 of C++'s frame rate. "fps" is each loop's frame rate.
//
// PythonBindingCost reads a depth + IR + raw recording from Python and takes three arrays of
// each frame (depth, IR, the first raw slot); its baseline is the C++ loop. Each iteration also
// runs the C++ loop (alternating which goes first), and "binding us" is the median over the
// iterations of the Python loop's time per frame minus the C++ loop's, in the main thread's
// processor time (what other processes take from the machine stays out; both loops read on that
// thread): what the binding itself costs per frame. Goal: "binding us" at most 20. The recording
// is 160 x 120: the binding's work per frame does not grow with the images (its arrays are views
// of the frame's buffers; 320 x 240 gives the same 6 us), but the reads' does, and with VGA frames
// (3 MB) the page cache's copies varied by more from pass to pass (10 to 60 us) than the binding
// costs.
//
// PythonPointCloud is Lens.point_cloud(depth) from Python on a recorded depth image (packed points
// and their mask, a new pair of arrays per call); PythonPointCloud_Baseline is what a C++
// application does per frame: LensConv::convPcdCamera on the same image into a buffer of points
// it keeps. Goal: time ratio at most 1.1.
//
// PythonCtrlC is the time from SIGINT, sent to the main thread by a helper thread while read()
// waits on a paused playback, until Python catches the KeyboardInterrupt; "ms" is its mean
// (the send instant varies within the read's wait slices of 50 ms). Goal: "ms" at most 200.
//
// When the package cannot be imported (the module not built, numpy missing) every benchmark is
// skipped with the reason.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFile.h"
#include "SceneRecording.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/LensConv.h"
#include "qvtof/Record.h"

#ifndef QVTOF_PY_PATH
#error "QVTOF_PY_PATH: the build tree's directory of the qvtof package"
#endif

namespace py = pybind11;

namespace {

using namespace vsk;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kReadFrames = 120; // VGA depth + IR, 1.2 MB a frame
constexpr std::uint32_t kRawFrames = 400;  // 160 x 120 depth + IR + 3 raw groups, 190 kB a frame

// Helpers run by the interpreter. The loops are what a user writes.
constexpr const char* kPythonHelpers = R"py(
import time
import qvtof

def read_arrays(rec):
    for f in rec:
        f.depth
        f.ir

def read_three(rec):
    for f in rec:
        f.depth
        f.ir
        f.slot(2)

def cloud(lens, depth):
    lens.point_cloud(depth)

def paused_playback(path):
    cam = qvtof.Camera.playback(path)
    cam.start()
    cam.pause()
    while True:  # frames already on their way
        try:
            cam.read(timeout=0.5)
        except qvtof.TimeoutError:
            return cam

def interrupted_read(cam):
    try:
        cam.read(timeout=30.0)
    except KeyboardInterrupt:
        return time.monotonic_ns()
    return None
)py";

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qvtof-bench-XXXXXX";
        path_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// A recording of the synthetic scene as `qvtof synth` writes it; empty when it could not be
// written.
std::filesystem::path writeScene(const std::filesystem::path& under, ImgOutKind kind, int rawGroups,
                                 std::uint32_t frames, int thin = 1) {
    std::error_code ec;
    std::filesystem::create_directories(under, ec);
    emu::SceneConfig config;
    config.rawGroups = rawGroups;
    config.thinW = static_cast<std::uint8_t>(thin);
    config.thinH = static_cast<std::uint8_t>(thin);
    config.width = static_cast<std::uint16_t>(config.sensW / thin);
    config.height = static_cast<std::uint16_t>(config.sensH / thin);
    emu::SyntheticScene scene(config);
    const Record::RecInfoParam param = qvtof::sceneRecording(scene, under, frames, 100, kind);
    Record::Record recorder;
    if (recorder.openRec(param) != RES_SUCCESS) {
        return {};
    }
    Frame frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(param.img_formats[k].pixels, 0);
    }
    for (std::uint32_t n = 0; n < frames; ++n) {
        scene.render(n, param.img_formats, frame);
        const Result r = recorder.recFrame(frame);
        if (r != RES_SUCCESS && !(r == RES_END && n + 1 == frames)) {
            recorder.closeRec();
            return {};
        }
    }
    recorder.closeRec();
    return recorder.getRecDir();
}

// Everything the benchmarks share, made once: the recordings, their C++ readers, and the
// package's objects on them. Lives inside the interpreter's lifetime.
struct Fixture {
    std::string error;     // set: the benchmarks skip with it
    std::string lensError; // set: the point cloud pair skips with it
    TempDir tmp;
    std::filesystem::path readDir;
    std::filesystem::path rawDir;
    std::unique_ptr<qvtofpy::RecordingFile> readFile;
    std::unique_ptr<qvtofpy::RecordingFile> rawFile;
    py::dict helpers;
    py::object readRec; // qvtof.Recording of readDir
    py::object rawRec;  // qvtof.Recording of rawDir
    py::object lens;    // qvtof.Lens of readDir
    py::object depth;   // depth array of readDir's first frame

    Fixture() {
        try {
            // The helpers import the package: nothing is written when it is not there.
            py::module_::import("sys").attr("path").attr("insert")(0, QVTOF_PY_PATH);
            helpers["__builtins__"] = py::module_::import("builtins");
            py::exec(kPythonHelpers, helpers);
        } catch (const py::error_already_set& e) {
            error = std::string("the qvtof package in " QVTOF_PY_PATH " cannot be imported: ") + e.what();
            return;
        }
        if (tmp.path().empty()) {
            error = "cannot create a temporary directory";
            return;
        }
        readDir = writeScene(tmp.path() / "read", OUT_DEPTH_IR, 4, kReadFrames);
        rawDir = writeScene(tmp.path() / "raw", OUT_DEPTH_IR_RAW, 3, kRawFrames, 4);
        if (readDir.empty() || rawDir.empty()) {
            error = "cannot write the recordings under " + tmp.path().string();
            return;
        }
        try {
            readFile = std::make_unique<qvtofpy::RecordingFile>(readDir);
            rawFile = std::make_unique<qvtofpy::RecordingFile>(rawDir);
        } catch (const std::exception& e) {
            error = std::string("opening the recordings in C++: ") + e.what();
            return;
        }
        try {
            const py::object qvtof = py::module_::import("qvtof");
            readRec = qvtof.attr("Recording")(readDir.string());
            rawRec = qvtof.attr("Recording")(rawDir.string());
            depth = readRec[py::int_(0)].attr("depth");
        } catch (const py::error_already_set& e) {
            error = std::string("opening the recordings in Python: ") + e.what();
            return;
        }
        try {
            lens = py::module_::import("qvtof").attr("Lens")(readRec);
        } catch (const py::error_already_set& e) {
            lensError = std::string("the recording's qvtof.Lens: ") + e.what();
        }
    }
};

Fixture* g_fixture = nullptr;

bool ready(benchmark::State& state, bool needsLens = false) {
    if (g_fixture == nullptr || !g_fixture->error.empty()) {
        state.SkipWithError(g_fixture != nullptr ? g_fixture->error.c_str() : "no interpreter");
        return false;
    }
    if (needsLens && !g_fixture->lensError.empty()) {
        state.SkipWithError(g_fixture->lensError.c_str());
        return false;
    }
    return true;
}

// A Python failure skips the benchmark; Ctrl+C outside PythonCtrlC ends the program as it would
// without the interpreter's handler.
void failed(benchmark::State& state, const py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
        ::signal(SIGINT, SIG_DFL);
        ::raise(SIGINT);
    }
    state.SkipWithError(e.what());
}

// One pass of the C++ loop: every frame read, its slots' samples taken.
template <std::size_t N> void readAll(qvtofpy::RecordingFile& file, const std::size_t (&slots)[N]) {
    std::shared_ptr<qvtofpy::HeldFrame> last;
    for (std::uint32_t i = 0; i < file.size(); ++i) {
        std::shared_ptr<qvtofpy::HeldFrame> frame = file.read(i);
        for (std::size_t k : slots) {
            benchmark::DoNotOptimize(frame->slots[k].data);
        }
        // As in Python's loop, a frame goes when the next one is there.
        last = std::move(frame);
    }
}

constexpr std::size_t kDepthIr[] = {IMG_DEPTH, IMG_IR};
constexpr std::size_t kThree[] = {IMG_DEPTH, IMG_IR, IMG_RAW_G1};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Processor time of the calling thread: unlike the wall clock, it does not count the time other
// processes take the processor from it. The reads run on the calling thread in both languages.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void PythonRecordingRead(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    const py::object loop = g_fixture->helpers["read_arrays"];
    try {
        for (auto _ : state) {
            loop(g_fixture->readRec);
        }
    } catch (const py::error_already_set& e) {
        failed(state, e);
        return;
    }
    state.counters["fps"] = benchmark::Counter(kReadFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(PythonRecordingRead)->Unit(benchmark::kMillisecond);

void PythonRecordingRead_Baseline(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    try {
        for (auto _ : state) {
            readAll(*g_fixture->readFile, kDepthIr);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["fps"] = benchmark::Counter(kReadFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(PythonRecordingRead_Baseline)->Unit(benchmark::kMillisecond);

void PythonBindingCost(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    const py::object loop = g_fixture->helpers["read_three"];
    // Per iteration, the Python loop's processor time per frame minus the C++ loop's; the median
    // over the iterations leaves out passes disturbed by other processes.
    std::vector<double> extra;
    bool pythonFirst = false;
    try {
        for (auto _ : state) {
            pythonFirst = !pythonFirst;
            double took[2]{}; // Python, C++: wall time
            double cpu[2]{};  // Python, C++: the thread's processor time
            for (int run = 0; run < 2; ++run) {
                const int i = (run == 0) == pythonFirst ? 0 : 1;
                const Clock::time_point start = Clock::now();
                const double cpuStart = threadCpuSeconds();
                if (i == 0) {
                    loop(g_fixture->rawRec);
                } else {
                    readAll(*g_fixture->rawFile, kThree);
                }
                cpu[i] = threadCpuSeconds() - cpuStart;
                took[i] = seconds(Clock::now() - start);
            }
            state.SetIterationTime(took[0]);
            extra.push_back((cpu[0] - cpu[1]) / kRawFrames);
        }
    } catch (const py::error_already_set& e) {
        failed(state, e);
        return;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto middle = extra.begin() + static_cast<std::ptrdiff_t>(extra.size() / 2);
    std::nth_element(extra.begin(), middle, extra.end());
    state.counters["binding us"] = *middle * 1e6;
    state.counters["fps"] = benchmark::Counter(kRawFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(PythonBindingCost)->UseManualTime()->Unit(benchmark::kMillisecond);

void PythonBindingCost_Baseline(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    try {
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            readAll(*g_fixture->rawFile, kThree);
            state.SetIterationTime(seconds(Clock::now() - start));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["fps"] = benchmark::Counter(kRawFrames, benchmark::Counter::kIsIterationInvariantRate);
}
// Manual time as PythonBindingCost's, so that both carry the same name suffix.
BENCHMARK(PythonBindingCost_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond);

void PythonPointCloud(benchmark::State& state) {
    if (!ready(state, true)) {
        return;
    }
    const py::object cloud = g_fixture->helpers["cloud"];
    try {
        for (auto _ : state) {
            cloud(g_fixture->lens, g_fixture->depth);
        }
    } catch (const py::error_already_set& e) {
        failed(state, e);
        return;
    }
}
BENCHMARK(PythonPointCloud)->Unit(benchmark::kMillisecond);

void PythonPointCloud_Baseline(benchmark::State& state) {
    if (!ready(state, true)) {
        return;
    }
    qvtofpy::RecordingFile& file = *g_fixture->readFile;
    const std::shared_ptr<qvtofpy::HeldFrame> frame = file.read(0);
    const ImageFormat& format = file.formats[IMG_DEPTH];
    LensConv lens;
    if (lens.setLensPrm(file.lens, file.fov) != RES_SUCCESS || lens.setFormat(format) != RES_SUCCESS) {
        state.SkipWithError("setting up the lens failed");
        return;
    }
    std::vector<Point3d> points(format.pixels);
    for (auto _ : state) {
        lens.convPcdCamera(frame->slots[IMG_DEPTH].data, points.data());
        benchmark::DoNotOptimize(points.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(PythonPointCloud_Baseline)->Unit(benchmark::kMillisecond);

void PythonCtrlC(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    py::object cam;
    double total = 0.0;
    try {
        cam = g_fixture->helpers["paused_playback"](g_fixture->readDir.string());
        const py::object read = g_fixture->helpers["interrupted_read"];
        const pthread_t mainThread = ::pthread_self();
        int n = 0;
        for (auto _ : state) {
            // The read polls in slices: sending at several phases of a slice gives its mean.
            const auto delay = std::chrono::milliseconds(60 + (n++ * 13) % 50);
            std::atomic<long long> sentNs{0};
            std::thread helper([&] {
                std::this_thread::sleep_for(delay);
                sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                ::pthread_kill(mainThread, SIGINT);
            });
            long long caughtNs = 0;
            try {
                const py::object caught = read(cam);
                caughtNs = caught.is_none() ? 0 : caught.cast<long long>();
            } catch (const py::error_already_set& e) {
                // A signal that came before the read's try (a starved machine) still counts.
                if (!e.matches(PyExc_KeyboardInterrupt)) {
                    helper.join();
                    throw;
                }
                caughtNs =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            }
            helper.join();
            if (caughtNs == 0) {
                state.SkipWithError("the paused playback delivered a frame");
                break;
            }
            // time.monotonic_ns() and steady_clock both read CLOCK_MONOTONIC.
            const double latency = static_cast<double>(caughtNs - sentNs.load()) * 1e-9;
            state.SetIterationTime(latency);
            total += latency;
        }
        cam.attr("close")();
    } catch (const py::error_already_set& e) {
        failed(state, e);
        return;
    }
    state.counters["ms"] = total / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(PythonCtrlC)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    {
        // The interpreter's SIGINT handler turns the helper thread's signal into KeyboardInterrupt.
        py::scoped_interpreter python(true);
        {
            Fixture fixture;
            g_fixture = &fixture;
            benchmark::RunSpecifiedBenchmarks();
            g_fixture = nullptr;
        }
    }
    benchmark::Shutdown();
    return 0;
}
