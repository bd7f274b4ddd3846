// Decoding of a received VGA frame (depth, IR and three raw images with their header lines) into
// a Frame, against a plain memcpy of the received buffer.
//
// DecodeVga runs the decoder: depth conversion with the weak-signal cut, the IR active area, three
// raw images copied whole, every header read. DecodeVga_Baseline copies the received bytes once.
// "allocs/frame" counts heap allocations per frame. DecodeDepthIr/isa:N runs the depth and IR areas
// alone on each instruction set the machine has, against memcpy of those areas.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "AllocCounter.h"
#include "emulator/SyntheticScene.h"
#include "usb/FrameDecoder.h"

namespace {

using namespace vsk;

constexpr std::uint16_t kW = 640;
constexpr std::uint16_t kH = 480;
constexpr std::uint16_t kLines = 2;

// A received depth+IR+raw frame of the synthetic scene.
struct Received {
    Received() {
        usb::RcvImgFmt f;
        f.width = kW;
        f.height = kH + kLines;
        f.pixels = static_cast<std::uint32_t>(f.width) * f.height;
        f.activeY = kLines;
        f.activeW = kW;
        f.activeH = kH;
        f.header[1] = {2, 0, 3};
        f.header[3] = {0, 1, 1};
        formats.fill(f);
        MotionInfo m;
        m.depth_scale = 16;
        m.depth_invalid_raw = 0xFFF0;
        m.frame_step = 1;
        m.drive_kind = 3;
        m.ir_low_level = 8;
        decoder.setMotionInfo(m);
        decoder.setRcvImgFmt(OUT_DEPTH_IR_RAW, formats);

        emu::SceneConfig sc;
        sc.rawGroups = 3;
        emu::SyntheticScene scene(sc);
        const ImageFormats fmts = scene.formats(OUT_DEPTH_IR_RAW);
        Frame rendered;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            rendered.images[k].data.assign(fmts[k].pixels, 0);
        }
        scene.render(3, fmts, rendered);
        buffer.assign(decoder.frameSamples(), 0);
        for (std::size_t i = 0; i < 5; ++i) {
            std::memcpy(buffer.data() + i * f.pixels + kLines * kW, rendered.images[i].data.data(),
                        std::size_t{kW} * kH * 2);
        }
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            out.images[k].data.assign(f.pixels, 0);
        }
    }
    FrameDecoder decoder;
    RcvImgFmts formats{};
    std::vector<std::uint16_t> buffer;
    Frame out;
};

void DecodeVga(benchmark::State& state) {
    Received r;
    const timespec t{1, 2};
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        r.decoder.generateOutData(r.buffer.data(), r.buffer.size(), t, r.out);
        benchmark::DoNotOptimize(r.out.images[IMG_DEPTH].data.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.buffer.size() * 2));
}
BENCHMARK(DecodeVga)->Unit(benchmark::kMicrosecond);

void DecodeVga_Baseline(benchmark::State& state) {
    Received r;
    std::vector<std::uint16_t> copy(r.buffer.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), r.buffer.data(), r.buffer.size() * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.buffer.size() * 2));
}
BENCHMARK(DecodeVga_Baseline)->Unit(benchmark::kMicrosecond);

// The depth conversion with the cut and the IR copy alone, on one instruction set (the argument:
// 0 scalar, 1 SSE2, 2 AVX2, 3 NEON), against memcpy of the same two areas.
void DecodeDepthIr(benchmark::State& state) {
    const auto isa = static_cast<DepthIsa>(state.range(0));
    if (!DepthConv::runs(isa)) {
        state.SkipWithError("this machine does not run that instruction set");
        return;
    }
    Received r;
    const DepthConv conv(r.decoder.motionInfo());
    const std::uint16_t* depth = r.buffer.data() + kLines * kW;
    const std::uint16_t* ir = depth + r.formats[IMG_DEPTH].pixels;
    std::uint16_t* out = r.out.images[IMG_DEPTH].data.data();
    std::uint16_t* irOut = r.out.images[IMG_IR].data.data();
    for (auto _ : state) {
        for (std::size_t y = 0; y < kH; ++y) {
            conv.convertCut(isa, depth + y * kW, ir + y * kW, out + y * kW, irOut + y * kW, kW);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(DecodeDepthIr)->ArgName("isa")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void DecodeDepthIr_Baseline(benchmark::State& state) {
    Received r;
    const std::uint16_t* depth = r.buffer.data() + kLines * kW;
    const std::uint16_t* ir = depth + r.formats[IMG_DEPTH].pixels;
    for (auto _ : state) {
        std::memcpy(r.out.images[IMG_DEPTH].data.data(), depth, std::size_t{kW} * kH * 2);
        std::memcpy(r.out.images[IMG_IR].data.data(), ir, std::size_t{kW} * kH * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(DecodeDepthIr_Baseline)->ArgName("isa")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
