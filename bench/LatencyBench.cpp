// Latency of a live frame: from its capture time stamp to the moment the application has it, on
// the virtual camera streaming VGA depth + IR at 30 fps through the camera stage, the post-filter
// stage (all three filters) and the lens stage (correction and point cloud), for 30 seconds.
//
// LatencyVga's time is the 99th percentile of the frames' latencies; "median_ms" and "p99_ms" say
// both. LatencyVga_Baseline's time is what that percentile may take: one frame interval plus the
// two stages' own work on such a frame (measured here, one stage after the other on one thread).
// A time ratio of at most 1 meets the goal. Both run once: a run is 30 seconds of streaming.
//
// LatencyVga also says how much memory the process keeps resident after the 30 seconds
// ("rss_mb", MiB; goal: at most 150) and at most on the way ("peak_rss_mb").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "Resident.h"
#include "emulator/SyntheticScene.h"
#include "pipeline/FrameBuffer.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/PlFw.h"
#include "qvtof/PostFilterThread.h"

namespace {

using namespace vsk;
using Clock = std::chrono::steady_clock;

constexpr auto kStreaming = std::chrono::seconds(30);
constexpr double kIntervalMs = 1000.0 / 30.0;

double sinceMs(const timespec& stamp) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec - stamp.tv_sec) * 1e3 +
           static_cast<double>(now.tv_nsec - stamp.tv_nsec) * 1e-6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// Sets the virtual camera to its first mode with VGA depth + IR at 30 fps; false when it has none.
bool chooseVgaDepthIr(PlFw& fw) {
    std::vector<ModeInfo> modes;
    if (fw.getCamProperty(CMD_MODE_LIST, &modes) != RES_SUCCESS) {
        return false;
    }
    for (const ModeInfo& m : modes) {
        if (m.fps != 3000 || std::find(m.out_kinds.begin(), m.out_kinds.end(), OUT_DEPTH_IR) == m.out_kinds.end()) {
            continue;
        }
        std::uint8_t mode = m.id;
        ImgOutKind kind = OUT_DEPTH_IR;
        ImageFormats formats{};
        if (fw.setCamProperty(CMD_MODE, &mode) == RES_SUCCESS &&
            fw.setCamProperty(CMD_IMG_KINDS, &kind) == RES_SUCCESS &&
            fw.getCamProperty(CMD_IMG_FORMAT, &formats) == RES_SUCCESS && formats[IMG_DEPTH].width == 640 &&
            formats[IMG_DEPTH].height == 480) {
            return true;
        }
    }
    return false;
}

void LatencyVga(benchmark::State& state) {
    ::setenv("QVTOF_EMULATOR", "1", 1);
    Result r = RES_FAILED;
    PlFw fw(CAMERA_USB, nullptr, r);
    std::shared_ptr<EvtThread> filters = std::make_shared<PostFilterThread>(true, true, true);
    std::shared_ptr<EvtThread> lens = std::make_shared<LensConvThread>(true, true);
    unsigned short id = 0;
    fw.addPlProc(filters, 0, id);
    fw.addPlProc(lens, 0, id);
    if (fw.wakeupPl(0, false, nullptr) != RES_SUCCESS) {
        state.SkipWithError("the virtual camera did not open");
        return;
    }
    if (!chooseVgaDepthIr(fw) || fw.startCapture() != RES_SUCCESS) {
        fw.shutdownPl();
        state.SkipWithError("the virtual camera has no VGA depth + IR mode at 30 fps");
        return;
    }
    std::vector<double> latencies;
    latencies.reserve(1200);
    long long dropped = 0;
    for (auto _ : state) {
        const Clock::time_point end = Clock::now() + kStreaming;
        std::uint32_t last = 0;
        while (Clock::now() < end) {
            unsigned short from = 0;
            FrameData* f = nullptr;
            if (fw.getEvent(from, &f, std::chrono::milliseconds(200)) != RES_SUCCESS || f == nullptr) {
                continue;
            }
            const FrameInfo& info = f->frame.images[IMG_DEPTH].info;
            latencies.push_back(sinceMs(info.time));
            if (last != 0 && info.number > last + 1) {
                dropped += info.number - last - 1;
            }
            last = info.number;
            fw.releaseBuf(&f);
        }
        state.SetIterationTime(percentile(latencies, 0.99) / 1e3);
    }
    state.counters["rss_mb"] = bench::residentMiB("VmRSS");
    state.counters["peak_rss_mb"] = bench::residentMiB("VmHWM");
    fw.stopCapture();
    fw.shutdownPl();
    // The first frames wait for the stages to warm up; a second of them is left out.
    if (latencies.size() > 30) {
        latencies.erase(latencies.begin(), latencies.begin() + 30);
    }
    state.counters["frames"] = static_cast<double>(latencies.size());
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(LatencyVga)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void LatencyVga_Baseline(benchmark::State& state) {
    const emu::SyntheticScene scene(emu::SceneConfig{});
    const ImageFormats formats = scene.formats(OUT_DEPTH_IR);
    FrameBuffer pool;
    pool.create(1);
    pool.resize(formats, true);
    FrameData* frame = nullptr;
    pool.getUnusedBuf(&frame);
    emu::SyntheticScene render(emu::SceneConfig{});
    render.render(7, formats, frame->frame);
    const Frame original = frame->frame;
    PostFilterThread filters(true, true, true);
    filters.recvChgProp(CameraProperty{});
    filters.recvChgFmt(formats);
    LensConvThread lens(true, true);
    CameraProperty prop;
    prop.lens = scene.lensInfo();
    prop.fov = scene.fov();
    lens.recvChgProp(prop);
    lens.recvChgFmt(formats);
    std::vector<double> work;
    for (auto _ : state) {
        for (int i = 0; i < 60; ++i) {
            frame->frame.images = original.images;
            const Clock::time_point t0 = Clock::now();
            filters.recvImage(*frame);
            lens.recvImage(*frame);
            work.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        state.SetIterationTime((kIntervalMs + percentile(work, 0.5)) / 1e3);
    }
    pool.releaseUsedBuf(&frame, true);
    state.counters["stage_work_ms"] = percentile(work, 0.5);
    state.counters["interval_ms"] = kIntervalMs;
}
BENCHMARK(LatencyVga_Baseline)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
