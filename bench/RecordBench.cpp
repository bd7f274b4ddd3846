// Recording and playback of VGA depth + IR frames against plain file I/O of the same bytes.
//
// RecordVga writes frames through the recorder; RecordVga_Baseline writes the same number of bytes
// per frame to files in the same directory with buffered stdio, switching files at the same
// packing. PlayVga reads frames through the playback device, unpaced; PlayVga_Baseline reads the
// same files sequentially with read(). Both pairs run on the page cache of one machine in one run,
// so the ratio is what the format and the classes cost over the bare I/O. "allocs/frame" counts
// heap allocations per frame (file switches included).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "AllocCounter.h"
#include "SceneRecording.h"
#include "core/DiskSpace.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/Camera.h"
#include "qvtof/Record.h"
#include "record/PlayBack.h"
#include "record/RecFormat.h"

namespace {

using namespace vsk;

constexpr std::uint16_t kPacking = 100;
constexpr std::uint32_t kPlayFrames = 200;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qvtof-bench-XXXXXX";
        path_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

emu::SceneConfig vga() {
    return emu::SceneConfig{};
}

Frame renderedFrame(emu::SyntheticScene& scene, const ImageFormats& f) {
    Frame frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(f[k].pixels, 0);
    }
    scene.render(0, f, frame);
    return frame;
}

Record::RecInfoParam param(const std::filesystem::path& target, emu::SyntheticScene& scene, std::uint32_t frames) {
    return qvtof::sceneRecording(scene, target, frames, kPacking, OUT_DEPTH_IR);
}

void RecordVga(benchmark::State& state) {
    TempDir tmp;
    // The bench measures throughput, not the free-space rule: pretend the disk is large.
    setDiskSpaceQuery([](const std::filesystem::path&, std::uint64_t& bytes) {
        bytes = 1ull << 50;
        return RES_SUCCESS;
    });
    emu::SyntheticScene scene(vga());
    Record::Record recorder;
    const auto p = param(tmp.path(), scene, 1000000);
    recorder.openRec(p);
    const Frame frame = renderedFrame(scene, p.img_formats);
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        if (recorder.recFrame(frame) != RES_SUCCESS) {
            state.SkipWithError("recFrame failed");
            break;
        }
    }
    const long long allocations = qvtof::bench::g_allocations - before;
    recorder.closeRec();
    setDiskSpaceQuery(nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec::frameBytes(p.img_formats)));
    state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(RecordVga)->Iterations(400)->Unit(benchmark::kMicrosecond);

void RecordVga_Baseline(benchmark::State& state) {
    TempDir tmp;
    emu::SyntheticScene scene(vga());
    const std::uint64_t bytes = rec::frameBytes(scene.formats(OUT_DEPTH_IR));
    const std::vector<char> data(bytes, 1);
    std::FILE* file = nullptr;
    std::uint32_t n = 0;
    for (auto _ : state) {
        if (n % kPacking == 0) {
            if (file != nullptr) {
                std::fclose(file);
            }
            file = std::fopen((tmp.path() / rec::imgFileName(n / kPacking)).c_str(), "wb");
        }
        std::fwrite(data.data(), 1, data.size(), file);
        ++n;
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(RecordVga_Baseline)->Iterations(400)->Unit(benchmark::kMicrosecond);

// A recording of kPlayFrames frames shared by the playback pair.
const std::filesystem::path& playRecording() {
    static TempDir tmp;
    static std::filesystem::path dir;
    if (dir.empty()) {
        setDiskSpaceQuery([](const std::filesystem::path&, std::uint64_t& bytes) {
            bytes = 1ull << 50;
            return RES_SUCCESS;
        });
        emu::SyntheticScene scene(vga());
        Record::Record recorder;
        const auto p = param(tmp.path(), scene, kPlayFrames);
        recorder.openRec(p);
        const Frame frame = renderedFrame(scene, p.img_formats);
        for (std::uint32_t i = 0; i < kPlayFrames; ++i) {
            recorder.recFrame(frame);
        }
        recorder.closeRec();
        setDiskSpaceQuery(nullptr);
        dir = recorder.getRecDir();
    }
    return dir;
}

void PlayVga(benchmark::State& state) {
    const PlayBack::ConfigParam config{playRecording()};
    PlayBack::PlayBack device(&config);
    device.openDevice(0);
    device.setUnpaced(true);
    device.startCapture();
    std::recursive_mutex lock;
    Frame frame;
    ImageFormats formats;
    device.getProperty(CMD_IMG_FORMAT, CAM_OPENED, &formats);
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(formats[k].pixels, 0);
    }
    device.capture(frame, lock, true); // takes the start request
    const long long before = qvtof::bench::g_allocations;
    for (auto _ : state) {
        const Result r = device.capture(frame, lock, true);
        if (r != RES_SUCCESS && r != RES_END) {
            state.SkipWithError("capture failed");
            break;
        }
    }
    const long long allocations = qvtof::bench::g_allocations - before;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec::frameBytes(formats)));
    state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(PlayVga)->Unit(benchmark::kMicrosecond);

void PlayVga_Baseline(benchmark::State& state) {
    const std::filesystem::path& dir = playRecording();
    emu::SyntheticScene scene(vga());
    const std::uint64_t bytes = rec::frameBytes(scene.formats(OUT_DEPTH_IR));
    std::vector<char> data(bytes);
    int fd = -1;
    std::uint32_t n = 0;
    for (auto _ : state) {
        if (n % kPacking == 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = ::open((dir / rec::imgFileName((n / kPacking) % (kPlayFrames / kPacking))).c_str(), O_RDONLY);
        }
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t r = ::read(fd, data.data() + got, bytes - got);
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        benchmark::DoNotOptimize(data.data());
        n = (n + 1) % kPlayFrames;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(PlayVga_Baseline)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
