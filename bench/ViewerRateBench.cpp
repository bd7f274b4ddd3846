// The viewer's receive rate on the virtual camera: frames of its default mode (30 fps) through
// the viewer's camera pipeline (post filter, lens, record and display stages) to the application,
// taken as the main loop takes them (ViewerApp::updateCapture), without a window.
//
// ViewerReceiveRate: the time until kFrames frames have arrived. Its baseline is kFrames of the
// mode's frame intervals on the clock, measured in the same run, so the ratio is 1.0 when every
// frame arrives on time and above it when frames come late or are lost on the way. The counters
// say the same per frame: "of 33.3 ms" is the mean interval between frames against the mode's
// frame interval, "fps" the rate the viewer shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/ViewerApp.h"

namespace {

using namespace vsk;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 60;

// The mode's frame interval: the default mode of the virtual camera runs at 30 fps.
constexpr std::chrono::microseconds kInterval{33333};

// A viewer session on the virtual camera, capturing, in a working directory of its own (the
// application reads its settings file there).
struct Session {
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path dir;
    std::unique_ptr<ViewerApp> app;
    bool ok = false;

    Session() {
        ::setenv("QVTOF_EMULATOR", "1", 1);
        char name[] = "/tmp/viewer-rate-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            return;
        }
        dir = name;
        std::filesystem::current_path(dir);
        app = std::make_unique<ViewerApp>();
        app->loadConfig();
        if (!app->initDevice() || !app->selectTarget(1)) {
            return;
        }
        app->startCapture();
        ok = app->captureStatus() == view::CAP_STREAMING && app->currentMode() != nullptr &&
             app->currentMode()->fps == 3000;
    }
    ~Session() {
        if (app) {
            app->closeDevice();
            app.reset();
        }
        std::filesystem::current_path(previous);
        std::error_code ec;
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ec);
        }
    }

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

} // namespace

BENCHMARK_MAIN();
