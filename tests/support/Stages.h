// Pipeline stages for tests: they record what reaches them and can be told to fail, to wait, or
// to take their time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/PipeLine.h"
#include "qvtof/EvtThread.h"
#include "qvtof/PlFw.h"

namespace vsk {

// Reaches into a PlFw's implementation.
struct PlFwAccess {
    static PlFw::PipeLine& impl(PlFw& fw) {
        return *fw.pl_;
    }
};

namespace test {

// Reads the protected wiring of any stage.
struct StagePeek : EvtThread {
    static std::shared_ptr<MsgQue> recv(EvtThread& e) {
        return e.*(&StagePeek::recvQue);
    }
    static std::shared_ptr<MsgQue> ack(EvtThread& e) {
        return e.*(&StagePeek::ackQue);
    }
    static std::shared_ptr<MsgQue> next(EvtThread& e) {
        return e.*(&StagePeek::nextQue);
    }
    static bool last(EvtThread& e) {
        return e.*(&StagePeek::isLast);
    }
    static unsigned char maxNext(EvtThread& e) {
        return e.*(&StagePeek::maxQueNext);
    }
    static unsigned short id(EvtThread& e) {
        return e.*(&StagePeek::procId);
    }
};

// A stage that records every hook call. Thread-safe to inspect.
class TestStage : public EvtThread {
public:
    explicit TestStage(unsigned char maxQueuing = 3, std::string name = "stage");
    ~TestStage() override;

    unsigned char getMaxQueuingFrames() override;
    Result exeBefore() override;
    Result exeAfter() override;
    Result recvChgProp(const CameraProperty& prop) override;
    Result recvChgFmt(const std::array<ImageFormat, 6>& fmts) override;
    Result recvImage(FrameData& frame) override;
    void recvReset() override;
    Result recvUserEvent(unsigned char event, void* arg) override;

    // ---- script ----
    Result beforeResult = RES_SUCCESS;
    Result afterResult = RES_SUCCESS;
    std::atomic<Result> propResult{RES_SUCCESS};
    std::atomic<Result> fmtResult{RES_SUCCESS};
    std::atomic<Result> imageResult{RES_SUCCESS};
    std::atomic<Result> eventResult{RES_SUCCESS};
    // Microseconds each recvImage takes.
    std::atomic<long> imageDelayUs{0};
    // While set, recvImage waits until release() (for races staged on purpose).
    void holdImages(bool hold);
    // While set, the configuration hooks (properties, formats, user events) wait, as a stage busy
    // with a slow change would.
    void holdConfig(bool hold);

    // ---- observation ----
    std::vector<std::uint32_t> images(); // frame numbers (depth slot) seen by recvImage
    std::vector<std::uint32_t> marked(); // those that carried the dropped-frame mark
    int imageCount();
    int props();
    int formats();
    int resets();
    std::vector<unsigned> events();
    CameraProperty lastProp();
    int heldNow();       // threads waiting inside recvImage
    int configHeldNow(); // threads waiting inside a configuration hook

    const std::string name;

private:
    const unsigned char maxQueuing_;
    std::mutex mutex_; // guards everything below; a leaf lock
    std::condition_variable cond_;
    // Waits while `flag` is set, counting the waiter in `count`; called with mutex_ held.
    void waitWhile(std::unique_lock<std::mutex>& lock, const bool& flag, int& count);

    bool hold_ = false;
    int held_ = 0;
    bool holdConfig_ = false;
    int configHeld_ = 0;
    std::vector<std::uint32_t> images_;
    std::vector<std::uint32_t> marked_;
    int props_ = 0;
    int formats_ = 0;
    int resets_ = 0;
    std::vector<unsigned> events_;
    CameraProperty lastProp_;
};

} // namespace test
} // namespace vsk
