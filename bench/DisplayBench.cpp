// The viewer's display stage on VGA frames of the synthetic scene.
//
// DisplayStageVga: one frame of depth + IR with its point cloud through the display stage
// (pictures, running averages, point filter and colours); its baseline is a memcpy of as many
// bytes as the stage writes.
// ProjectVga: DrawPcd::project of a 307,200-point cloud (screen mapping and far-to-near order);
// its baseline projects the same points and orders them with std::sort.
// SnapshotMemory: the resident memory a 128-frame snapshot of VGA depth, IR and four raw images
// adds, against what keeping every frame of the snapshot would take (reported as counters).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include "AllocCounter.h"
#include "display/ColorTable.h"
#include "display/DrawDepth.h"
#include "display/DrawGray.h"
#include "display/DrawPcd.h"
#include "display/DrawRaw.h"
#include "display/DrawThread.h"
#include "display/GrayTable.h"
#include "display/PcdRenderer.h"
#include "emulator/SyntheticScene.h"

namespace {

using namespace vsk;

struct Windows {
    std::shared_ptr<ColorTable> colors = std::make_shared<ColorTable>();
    std::shared_ptr<GrayTable> grays = std::make_shared<GrayTable>();
    DrawThread::Windows all;

    Windows() {
        all[0] = std::make_shared<DrawDepth>(colors);
        all[1] = std::make_shared<DrawGray>(grays);
        for (int i = 0; i < 4; ++i) {
            all[static_cast<std::size_t>(2 + i)] = std::make_shared<DrawRaw>(i, grays);
        }
        all[6] = std::make_shared<DrawPcd>(colors, grays);
        colors->update(0, 7500);
    }
};

// A rendered VGA frame of `kind` with a pinhole point cloud of its depth carrying IR.
void renderFrame(ImgOutKind kind, ImageFormats& formats, FrameData& data) {
    emu::SceneConfig config;
    emu::SyntheticScene scene(config);
    formats = scene.formats(kind);
    Frame& frame = data.frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(formats[k].pixels, 0);
    }
    scene.render(3, formats, frame);
    const auto& depth = frame.images[IMG_DEPTH].data;
    const auto& ir = frame.images[IMG_IR].data;
    frame.pcd.points.resize(depth.size());
    for (std::size_t i = 0; i < depth.size(); ++i) {
        const float z = depth[i];
        const float c = static_cast<float>(i % 640) - 320.0f;
        const float r = static_cast<float>(i / 640) - 240.0f;
        frame.pcd.points[i] = depth[i] == 0 || depth[i] == 0xFFFF
                                  ? Point3d{}
                                  : Point3d{ir.empty() ? 0u : ir[i], c * z / 560.0f, r * z / 560.0f, z};
    }
}

// Bytes the stage writes per frame: per image pixel the sample, the picture and the cycle sum
// (and the depth's valid count); per kept point the kept and the coloured record.
std::size_t bytesWritten(const ImageFormats& formats, const FrameData& data) {
    const std::size_t pixels = formats[IMG_DEPTH].pixels + formats[IMG_IR].pixels;
    const auto& pts = data.frame.pcd.points;
    const auto kept = static_cast<std::size_t>(
        std::count_if(pts.begin(), pts.end(), [](const Point3d& p) { return p.invalid != PCD_INVALID; }));
    return pixels * (2 + 4 + 4) + formats[IMG_DEPTH].pixels * 2 + kept * 2 * sizeof(Point3d);
}

void DisplayStageVga(benchmark::State& state) {
    Windows w;
    DrawThread stage(w.all);
    ImageFormats formats;
    FrameData data;
    renderFrame(OUT_DEPTH_IR, formats, data);
    CameraProperty prop;
    prop.mode.fps = 3000;
    stage.recvChgProp(prop);
    stage.recvChgFmt(formats);
    // Every valid point is kept: the cloud's full cost.
    std::static_pointer_cast<DrawPcd>(w.all[6])->setInterleave(false, 2, 0.0f);
    stage.recvImage(data);
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        stage.recvImage(data);
    }
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * bytesWritten(formats, data)));
}
BENCHMARK(DisplayStageVga)->Unit(benchmark::kMillisecond);

void DisplayStageVga_Baseline(benchmark::State& state) {
    ImageFormats formats;
    FrameData data;
    renderFrame(OUT_DEPTH_IR, formats, data);
    const std::size_t bytes = bytesWritten(formats, data);
    std::vector<char> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * bytes));
}
BENCHMARK(DisplayStageVga_Baseline)->Unit(benchmark::kMillisecond);

// 307,200 points spread over the scene's depth range, coloured; a view from an oblique angle.
struct Cloud {
    std::shared_ptr<ColorTable> colors = std::make_shared<ColorTable>();
    std::shared_ptr<GrayTable> grays = std::make_shared<GrayTable>();
    DrawPcd pcd{colors, grays};
    std::vector<Point3d> points;

    Cloud() {
        ImageFormats formats;
        FrameData data;
        renderFrame(OUT_DEPTH_IR, formats, data);
        points.reserve(data.frame.pcd.points.size());
        for (std::size_t i = 0; i < data.frame.pcd.points.size(); ++i) {
            Point3d p = data.frame.pcd.points[i];
            if (p.invalid == PCD_INVALID) {
                // Keep the count at 307,200: invalid pixels become points of a far wall.
                p = {0, static_cast<float>(i % 640) * 10.0f - 3200.0f, static_cast<float>(i / 640) * 10.0f - 2400.0f,
                     7000.0f + static_cast<float>(i % 97)};
            }
            points.push_back(p);
        }
        ImageFormat f = formats[IMG_DEPTH];
        pcd.setFormat(f);
        pcd.setMaxDist(7500);
        pcd.setTargetDist(3750.0f);
        pcd.setViewport(656.0f, 20.0f, 656.0f, 496.0f);
        pcd.setViewPoint(DrawPcd::VIEW_FRONT);
        pcd.rotate(60.0f, 40.0f);
    }
};

void ProjectVga(benchmark::State& state) {
    Cloud cloud;
    std::vector<Point3d> out;
    out.reserve(cloud.points.size());
    cloud.pcd.project(cloud.points, true, out);
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        cloud.pcd.project(cloud.points, true, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
    state.counters["points"] = static_cast<double>(cloud.points.size());
}
BENCHMARK(ProjectVga)->Unit(benchmark::kMillisecond);

void ProjectVga_Baseline(benchmark::State& state) {
    Cloud cloud;
    std::vector<Point3d> out(cloud.points.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            const Point3d& p = cloud.points[i];
            const DrawPcd::Vec3 s = cloud.pcd.toScreen({p.x, p.y, p.z});
            out[i] = Point3d{p.invalid, s.x, s.y, s.z};
        }
        std::sort(out.begin(), out.end(), [](const Point3d& a, const Point3d& b) { return a.z > b.z; });
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(ProjectVga_Baseline)->Unit(benchmark::kMillisecond);

// One GUI frame's point cloud work with the view turning: the coloured points copied from the
// display stage, projected and ordered far to near, and the vertex data for the GPU prepared.
// Goal: at most a quarter of the 33.3 ms frame interval of a 30 fps camera ("of 33.3 ms").
void GuiPointCloudFrame(benchmark::State& state) {
    Cloud cloud;
    PcdData pcd;
    pcd.points = cloud.points;
    cloud.pcd.setInterleave(false, 2, 0.0f);
    cloud.pcd.drawCloud(pcd);
    std::vector<Point3d> colored, projected;
    std::vector<PcdRenderer::Vertex> vertices;
    const long long before = qvtof::bench::g_allocations;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        cloud.pcd.rotate(1.0f, 0.0f);
        cloud.pcd.copyColored(colored);
        cloud.pcd.project(colored, true, projected);
        PcdRenderer::prepare(projected, vertices);
        benchmark::DoNotOptimize(vertices.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double perFrame = seconds / static_cast<double>(state.iterations());
    state.counters["of 33.3 ms"] = perFrame / (1.0 / 30.0);
    state.counters["points"] = static_cast<double>(vertices.size());
    // The first frame sizes the buffers; later ones reuse them.
    state.counters["allocs/frame"] =
        static_cast<double>(qvtof::bench::g_allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(GuiPointCloudFrame)->Unit(benchmark::kMillisecond);

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void SnapshotMemory(benchmark::State& state) {
    constexpr unsigned char kFrames = 128;
    for (auto _ : state) {
        Windows w;
        DrawThread stage(w.all);
        ImageFormats formats;
        FrameData data;
        renderFrame(OUT_DEPTH_IR_RAW, formats, data);
        stage.recvChgFmt(formats);
        stage.recvImage(data);
        const double before = residentBytes();
        unsigned char frames = kFrames;
        stage.recvUserEvent(DrawThread::EVENT_START_SNAPSHOT, &frames);
        for (unsigned f = 0; f < kFrames; ++f) {
            stage.recvImage(data);
        }
        const double after = residentBytes();
        double history = 0;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            history += static_cast<double>(kFrames) * 2.0 * formats[k].pixels;
        }
        state.counters["snapshot_MB"] = (after - before) / 1e6;
        state.counters["history_MB"] = history / 1e6;
        state.counters["history_ratio"] = history / std::max(1.0, after - before);
        stage.recvUserEvent(DrawThread::EVENT_END_SNAPSHOT, nullptr);
    }
}
BENCHMARK(SnapshotMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
