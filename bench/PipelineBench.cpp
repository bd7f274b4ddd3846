// Cost of handing a frame record back to the pool, against a plain memset of the same bytes.
//
// A returned record is zero-filled for reuse; on a VGA depth + IR frame with a point cloud this is
// the largest per-frame cost of the pool, and it should stay close to the memset it amounts to.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pipeline/FrameBuffer.h"
#include "qvtof/MsgQue.h"

namespace {

using namespace vsk;

ImageFormats vgaDepthIr() {
    ImageFormat f;
    f.width = 640;
    f.height = 480;
    f.active_w = 640;
    f.active_h = 480;
    f.pixels = 640 * 480;
    f.bpp = 2;
    f.size = f.pixels * 2ull;
    ImageFormats formats{};
    formats[IMG_DEPTH] = f;
    formats[IMG_IR] = f;
    return formats;
}

std::size_t recordBytes(const ImageFormats& f) {
    return f[IMG_DEPTH].size + f[IMG_IR].size + f[IMG_DEPTH].pixels * sizeof(Point3d);
}

void PoolCycleVga(benchmark::State& state) {
    FrameBuffer pool;
    pool.create(4);
    const ImageFormats formats = vgaDepthIr();
    pool.resize(formats, true);
    for (auto _ : state) {
        FrameData* f = nullptr;
        pool.getUnusedBuf(&f);
        benchmark::DoNotOptimize(f);
        pool.releaseUsedBuf(&f, false);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recordBytes(formats)));
}
BENCHMARK(PoolCycleVga);

void PoolCycleVga_Baseline(benchmark::State& state) {
    const std::size_t bytes = recordBytes(vgaDepthIr());
    std::vector<unsigned char> buffer(bytes, 1);
    for (auto _ : state) {
        std::memset(buffer.data(), 0, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(PoolCycleVga_Baseline);

} // namespace

BENCHMARK_MAIN();
