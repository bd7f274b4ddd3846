// The per-frame cost of the pipeline framework itself: a camera stage fed by a device that hands
// out VGA depth + IR frames at once, three stages that do nothing, and the application taking
// every frame and giving it back. The device delivers the next frame as soon as the application
// returned the last one, so nothing is dropped and no thread spins: each iteration is one frame's
// whole trip. "cpu_us_per_frame" is the processor time of all threads per frame (read from the
// process clock), and "cpu_share_30fps_pct" that time as a percentage of the 33.3 ms between two
// frames at 30 fps: the framework's load on a camera at that rate (goal: at most 0.15 %). The
// wall time per iteration is the latency of a frame through five threads.
//
// PipelineFrameVga_Baseline is the floor of any design that runs its stages as threads which sleep
// while they wait: five threads passing a token round, each sleeping on a futex of its own until
// the one before wakes it, with nothing else done. The same five hand-overs a frame makes; its
// "cpu_us_per_frame" is what they cost the machine (on a virtual machine, a wake-up across cores
// costs a trip through the hypervisor).
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/CameraBase.h"
#include "core/DeviceFactory.h"
#include "qvtof/MsgQue.h"
#include "qvtof/PlFw.h"
#include "record/RecFormat.h"

namespace {

using namespace vsk;

// Answers a capture with the next frame number as soon as the application allows one more frame
// (a message on a queue of its own: one wake-up, like a filled buffer waking a capture's select).
// It says that its captures write every sample, as the USB camera's decoder and the playback
// reader do, so the pool hands records out uncleared; it leaves the samples as they are, since
// writing them is the device's work (bench_decode), not the framework's.
class UnpacedDevice : public CameraBase {
public:
    UnpacedDevice() {
        ModeInfo m;
        m.id = 1;
        m.fps = 3000;
        m.out_kinds = {OUT_DEPTH_IR};
        modeList_ = {m};
        mode_ = 1;
        imgFormats_ = rec::formatsFor(OUT_DEPTH_IR, 640, 480, 0);
    }
    Result getDeviceList(std::vector<ConnDevice>& list) override {
        list = {{0, "unpaced"}};
        return RES_SUCCESS;
    }
    Result openDevice(unsigned short) override {
        return RES_SUCCESS;
    }
    Result closeDevice() override {
        return RES_SUCCESS;
    }
    Result startCapture() override {
        return RES_SUCCESS;
    }
    Result stopCapture() override {
        return RES_SUCCESS;
    }
    Result capture(Frame& frame, std::recursive_mutex&, bool) override {
        MsgData token;
        if (allowed_.recv(token) == RES_CANCELED) {
            return RES_CANCELED;
        }
        frame.images[IMG_DEPTH].info.number = ++number_;
        frame.images[IMG_IR].info.number = number_;
        return RES_SUCCESS;
    }
    Result cancel() override {
        allowed_.cancel();
        return RES_SUCCESS;
    }
    bool writesEverySample(const Frame&) override {
        return true;
    }
    // One more frame may be taken.
    void allow() {
        MsgData token;
        allowed_.send(token);
    }

private:
    MsgQue allowed_; // a message per frame allowed
    std::uint32_t number_ = 0;
};

class Idle : public EvtThread {
public:
    ~Idle() override {
        EvtThread::shutdown();
    }
};

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void PipelineFrameVga(benchmark::State& state) {
    UnpacedDevice* device = nullptr;
    setDeviceMaker([&device](CameraType, const void*, std::recursive_mutex&, Result& r) {
        r = RES_SUCCESS;
        auto made = std::make_unique<UnpacedDevice>();
        device = made.get();
        return std::unique_ptr<CameraBase>(std::move(made));
    });
    Result r = RES_FAILED;
    PlFw fw(CAMERA_USB, nullptr, r);
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<EvtThread> stage = std::make_shared<Idle>();
        unsigned short id = 0;
        fw.addPlProc(stage, 0, id);
    }
    fw.wakeupPl(0, false, nullptr);
    fw.startCapture();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        device->allow();
        for (;;) {
            unsigned short id = 0;
            FrameData* f = nullptr;
            if (fw.getEvent(id, &f, true) == RES_SUCCESS) {
                fw.releaseBuf(&f);
                break;
            }
        }
    }
    const double cpuPerFrame = (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    fw.shutdownPl();
    setDeviceMaker(nullptr);
    state.counters["cpu_us_per_frame"] = cpuPerFrame * 1e6;
    state.counters["cpu_share_30fps_pct"] = cpuPerFrame / (1.0 / 30.0) * 100.0;
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PipelineFrameVga)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A count of tokens that a thread sleeps on while it is 0; waking is skipped when no one sleeps.
class Tokens {
public:
    void give() {
        count_.fetch_add(1);
        if (sleepers_.load() > 0) {
            syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    void take() {
        for (;;) {
            int n = count_.load();
            if (n > 0) {
                if (count_.compare_exchange_weak(n, n - 1)) {
                    return;
                }
                continue;
            }
            sleepers_.fetch_add(1);
            syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            sleepers_.fetch_sub(1);
        }
    }

private:
    alignas(64) std::atomic<int> count_{0};
    std::atomic<int> sleepers_{0};
};

void PipelineFrameVga_Baseline(benchmark::State& state) {
    constexpr int kStages = 4; // the camera stage and three stages; the application is this thread
    std::vector<Tokens> tokens(kStages + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> stages;
    for (int i = 0; i < kStages; ++i) {
        stages.emplace_back([&tokens, &stop, i] {
            for (;;) {
                tokens[i].take();
                if (stop.load()) {
                    return;
                }
                tokens[i + 1].give();
            }
        });
    }
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        tokens[0].give();
        tokens[kStages].take();
    }
    const double cpuPerFrame = (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    stop.store(true);
    for (int i = 0; i < kStages; ++i) {
        tokens[i].give();
    }
    for (std::thread& t : stages) {
        t.join();
    }
    state.counters["cpu_us_per_frame"] = cpuPerFrame * 1e6;
}
BENCHMARK(PipelineFrameVga_Baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
