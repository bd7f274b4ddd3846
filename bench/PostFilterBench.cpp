// The depth post-filter stage on VGA depth + IR frames of the synthetic scene.
//
// PostFilterVga runs the stage with all three filters at kernel size 5 (each iteration also puts
// the unfiltered depth back, a 600 kB copy); its baseline is the 33.3 ms interval of a 30 fps
// camera, so the ratio is the share of a frame time the stage takes. PostFilterVgaLanes is the
// same with the filters held to AVX2's lanes (argument 32) or to the 16-byte lanes of SSE2 and
// NEON (16). MedianVga (argument: kernel size) is the median of the valid samples alone, against
// cv::medianBlur of the same image (which takes every sample). BilateralVga and FlyingPixelVga (argument 1: relative
// rule, 0: absolute) show the other two filters' shares. FlyingPixelScenes runs the flying-pixel
// filter at the stage's default parameters on the scenes with known truth of its tests: counter
// flying_removed is the share of their flying samples it removes, surface_lost the number of
// their surface samples it removes with them.
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "AllocCounter.h"
#include "DepthFilters.h"
#include "FlyingPixelScene.h"
#include "emulator/SyntheticScene.h"
#include "pipeline/FrameBuffer.h"
#include "qvtof/PostFilterThread.h"

namespace {

using namespace vsk;

struct VgaFrame {
    VgaFrame() : scene(emu::SceneConfig{}) {
        formats = scene.formats(OUT_DEPTH_IR);
        pool.create(1);
        pool.resize(formats, false);
        pool.getUnusedBuf(&frame);
        scene.render(7, formats, frame->frame);
        depth = frame->frame.images[IMG_DEPTH].data;
    }
    ~VgaFrame() {
        pool.releaseUsedBuf(&frame, true);
    }
    emu::SyntheticScene scene;
    ImageFormats formats;
    FrameBuffer pool;
    FrameData* frame = nullptr;
    std::vector<std::uint16_t> depth;
};

// The stage with all three filters at kernel size 5 on VGA frames.
void runStage(benchmark::State& state) {
    VgaFrame vga;
    PostFilterThread stage(true, true, true);
    stage.recvChgProp(CameraProperty{});
    stage.recvChgFmt(vga.formats);
    PostFilterPrm prm;
    prm.median_ksize = 5;
    prm.bilateral_ksize = 5;
    prm.flying_ksize = 5;
    prm.fast_proc = 0;
    stage.recvUserEvent(PostFilterThread::EVENT_PARAMS, &prm);
    std::vector<std::uint16_t>& depth = vga.frame->frame.images[IMG_DEPTH].data;
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        std::copy(vga.depth.begin(), vga.depth.end(), depth.begin());
        stage.recvImage(*vga.frame);
        benchmark::DoNotOptimize(depth.data());
    }
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
}

void PostFilterVga(benchmark::State& state) {
    runStage(state);
}
BENCHMARK(PostFilterVga)->Unit(benchmark::kMillisecond);

void PostFilterVgaLanes(benchmark::State& state) {
    depthfilter::limitLanes(static_cast<int>(state.range(0)));
    runStage(state);
    depthfilter::limitLanes(0);
}
BENCHMARK(PostFilterVgaLanes)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond);

// The frame interval of a 30 fps camera, reported as the time of one iteration.
void PostFilterVga_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(1.0 / 30.0);
    }
}
BENCHMARK(PostFilterVga_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond);

void MedianVga(benchmark::State& state) {
    VgaFrame vga;
    std::vector<std::uint16_t> out(vga.depth.size());
    depthfilter::Workspace ws;
    depthfilter::reserveWorkspace(ws, 640);
    for (auto _ : state) {
        depthfilter::median(vga.depth.data(), out.data(), 640, 480, static_cast<int>(state.range(0)), ws);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(MedianVga)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

void MedianVga_Baseline(benchmark::State& state) {
    VgaFrame vga;
    const cv::Mat in(480, 640, CV_16UC1, vga.depth.data());
    cv::Mat out(480, 640, CV_16UC1);
    for (auto _ : state) {
        cv::medianBlur(in, out, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(MedianVga_Baseline)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

// The other two filters alone at kernel size 5, for the share each takes of PostFilterVga.
void BilateralVga(benchmark::State& state) {
    VgaFrame vga;
    depthfilter::BilateralPrm prm;
    prm.k = 5;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            prm.space[(dy + 2) * 5 + dx + 2] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / 8.0));
        }
    }
    prm.depthFactor = 1.0f / (2.0f * 30.0f * 30.0f);
    prm.irFactor = 1.0f / (2.0f * 500.0f * 500.0f);
    const std::uint16_t* ir = vga.frame->frame.images[IMG_IR].data.data();
    std::vector<std::uint16_t> out(vga.depth.size());
    depthfilter::Workspace ws;
    depthfilter::reserveWorkspace(ws, 640);
    for (auto _ : state) {
        depthfilter::bilateral(vga.depth.data(), ir, out.data(), 640, 480, prm, ws);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BilateralVga)->Unit(benchmark::kMillisecond);

void FlyingPixelVga(benchmark::State& state) {
    VgaFrame vga;
    std::vector<std::uint16_t> out(vga.depth.size());
    depthfilter::Workspace ws;
    depthfilter::reserveWorkspace(ws, 640);
    for (auto _ : state) {
        depthfilter::flyingPixels(vga.depth.data(), out.data(), 640, 480, 5, 130, state.range(0) != 0, false, ws);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(FlyingPixelVga)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void FlyingPixelScenes(benchmark::State& state) {
    const std::vector<test::FlyingPixelScene> scenes = test::flyingPixelScenes();
    const PostFilterPrm prm;
    std::vector<std::vector<std::uint16_t>> out;
    for (const test::FlyingPixelScene& scene : scenes) {
        out.emplace_back(scene.depth.size());
    }
    depthfilter::Workspace ws;
    for (auto _ : state) {
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            const test::FlyingPixelScene& scene = scenes[i];
            depthfilter::flyingPixels(scene.depth.data(), out[i].data(), scene.w, scene.h, prm.flying_ksize,
                                      prm.threshold, prm.log_eval != 0, prm.fast_proc != 0, ws);
            benchmark::DoNotOptimize(out[i].data());
        }
    }
    test::FlyingPixelScore total;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        total += test::score(scenes[i], out[i]);
    }
    state.counters["flying_removed"] = static_cast<double>(total.removed) / static_cast<double>(total.flying);
    state.counters["surface_lost"] = static_cast<double>(total.lost);
}
BENCHMARK(FlyingPixelScenes)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
