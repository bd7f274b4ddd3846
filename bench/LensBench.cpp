// Lens processing of VGA depth + IR frames against the plain operations it is measured by.
//
// CorrectVga corrects depth and IR through the lens's gather table; CorrectVga_Baseline does the
// same two images with cv::remap, nearest neighbour, on the float maps (what the table replaces;
// the table gives the same samples), on two threads: the cores of the boards the SDK runs on (left
// to itself, OpenCV takes every core of the machine, so that the figure would follow the size of
// the machine that runs the benchmark; on two cores its time still grows with the machine's load).
// CorrectVgaOneThread compares the same two on one thread each. PcdVga converts a depth image
// into camera coordinates; PcdVga_Baseline copies as many bytes as the point cloud holds. "allocs/frame" counts heap
// allocations per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "AllocCounter.h"
#include "emulator/SyntheticScene.h"
#include "lens/DistCrct.h"
#include "qvtof/LensConv.h"

namespace {

using namespace vsk;

struct Vga {
    Vga() : scene(emu::SceneConfig{}) {
        formats = scene.formats(OUT_DEPTH_IR);
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            frame.images[k].data.assign(formats[k].pixels, 0);
        }
        scene.render(7, formats, frame);
    }
    emu::SyntheticScene scene;
    ImageFormats formats;
    Frame frame;
};

void CorrectVga(benchmark::State& state) {
    Vga vga;
    DistCrct d;
    d.setLensPrm(vga.scene.lensInfo(), vga.scene.fov());
    d.setFormat(vga.formats[IMG_DEPTH]);
    ImageData depthOut = vga.frame.images[IMG_DEPTH];
    ImageData irOut = vga.frame.images[IMG_IR];
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        d.execute(vga.frame.images[IMG_DEPTH], true, depthOut);
        d.execute(vga.frame.images[IMG_IR], false, irOut);
        benchmark::DoNotOptimize(depthOut.data.data());
        benchmark::DoNotOptimize(irOut.data.data());
    }
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(CorrectVga)->Unit(benchmark::kMicrosecond);

// cv::remap on `threads` threads (0: as many as OpenCV takes).
void remapVga(benchmark::State& state, int threads) {
    const int before = cv::getNumThreads();
    if (threads > 0) {
        cv::setNumThreads(threads);
    }
    Vga vga;
    DistCrct d;
    d.setLensPrm(vga.scene.lensInfo(), vga.scene.fov());
    d.setFormat(vga.formats[IMG_DEPTH]);
    cv::Mat depth(480, 640, CV_16UC1, vga.frame.images[IMG_DEPTH].data.data());
    cv::Mat ir(480, 640, CV_16UC1, vga.frame.images[IMG_IR].data.data());
    cv::Mat depthOut(480, 640, CV_16UC1);
    cv::Mat irOut(480, 640, CV_16UC1);
    for (auto _ : state) {
        cv::remap(depth, depthOut, d.mapX(), d.mapY(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        cv::remap(ir, irOut, d.mapX(), d.mapY(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        benchmark::DoNotOptimize(depthOut.data);
        benchmark::DoNotOptimize(irOut.data);
    }
    state.counters["remap_threads"] = cv::getNumThreads();
    cv::setNumThreads(before);
}

void CorrectVga_Baseline(benchmark::State& state) {
    remapVga(state, 2);
}
BENCHMARK(CorrectVga_Baseline)->Unit(benchmark::kMicrosecond);

void CorrectVgaOneThread(benchmark::State& state) {
    CorrectVga(state);
}
BENCHMARK(CorrectVgaOneThread)->Unit(benchmark::kMicrosecond);

void CorrectVgaOneThread_Baseline(benchmark::State& state) {
    remapVga(state, 1);
}
BENCHMARK(CorrectVgaOneThread_Baseline)->Unit(benchmark::kMicrosecond);

void PcdVga(benchmark::State& state) {
    Vga vga;
    LensConv lens;
    lens.setLensPrm(vga.scene.lensInfo(), vga.scene.fov());
    lens.setFormat(vga.formats[IMG_DEPTH]);
    PcdData pcd;
    pcd.points.assign(vga.formats[IMG_DEPTH].pixels, Point3d{});
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        lens.convPcdCamera(vga.frame.images[IMG_DEPTH], pcd);
        benchmark::DoNotOptimize(pcd.points.data());
    }
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcd.points.size() * sizeof(Point3d)));
}
BENCHMARK(PcdVga)->Unit(benchmark::kMicrosecond);

void PcdVga_Baseline(benchmark::State& state) {
    const std::size_t bytes = 640 * 480 * sizeof(Point3d);
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(PcdVga_Baseline)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
