/*
 * Acts as a processing stage that notes what it receives, answers with results preset by the test,
 * and can be made to block inside its callbacks. Callbacks and accessors share mutex_, and a held
 * callback stays in waitWhile() until holdImages(false) or holdConfig(false) wakes it. It notes
 * its item only after the hold ends, so a test sees it first as held and then as received.
 */
#include "support/Stages.h"

#include <chrono>
#include <thread>

namespace vsk::test {

TestStage::TestStage(unsigned char maxQueuing, std::string stageName)
    : name(std::move(stageName)), maxQueuing_(maxQueuing) {}

TestStage::~TestStage() {
    // Both holds are lifted before the shutdown so that no callback stays blocked in waitWhile().
    holdImages(false);
    holdConfig(false);
    EvtThread::shutdown();
}

unsigned char TestStage::getMaxQueuingFrames() {
    return maxQueuing_;
}

Result TestStage::exeBefore() {
    return beforeResult;
}

Result TestStage::exeAfter() {
    return afterResult;
}

// The caller must hold mutex_ through lock. The flag is passed by reference because it is read
// again after each wake-up; a copy would never change.
void TestStage::waitWhile(std::unique_lock<std::mutex>& lock, const bool& flag, int& count) {
    ++count;
    cond_.notify_all();
    // Waiting releases the mutex, which lets accessors see the raised count. With the flag clear
    // it returns at once and the count is never seen raised.
    cond_.wait(lock, [&flag] { return !flag; });
    --count;
}

Result TestStage::recvChgProp(const CameraProperty& prop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Property changes, format changes and user events share this hold and its counter, so
    // configHeldNow() does not tell them apart.
    waitWhile(lock, holdConfig_, configHeld_);
    ++props_;
    lastProp_ = prop;
    return propResult;
}

Result TestStage::recvChgFmt(const std::array<ImageFormat, 6>&) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitWhile(lock, holdConfig_, configHeld_);
    ++formats_;
    return fmtResult;
}

Result TestStage::recvImage(FrameData& frame) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        waitWhile(lock, hold_, held_);
        const std::uint32_t n = frame.frame.images[IMG_DEPTH].info.number;
        images_.push_back(n);
        if ((frame.frame.images[IMG_DEPTH].info.frm_err & FRM_ERR_DISCONTINUITY) != 0) {
            // A marked frame is listed in images_ as well.
            marked_.push_back(n);
        }
    }
    // The delay runs after the mutex is released, so accessors are not blocked and already include
    // this frame.
    if (const long us = imageDelayUs; us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    return imageResult;
}

void TestStage::recvReset() {
    // Resets ignore both holds and are counted even while other callbacks are blocked.
    std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
}

Result TestStage::recvUserEvent(unsigned char event, void*) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitWhile(lock, holdConfig_, configHeld_);
    events_.push_back(event);
    return eventResult;
}

void TestStage::holdImages(bool hold) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
    }
    cond_.notify_all();
}

void TestStage::holdConfig(bool hold) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdConfig_ = hold;
    }
    cond_.notify_all();
}

int TestStage::configHeldNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configHeld_;
}

std::vector<std::uint32_t> TestStage::images() {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_;
}

std::vector<std::uint32_t> TestStage::marked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return marked_;
}

int TestStage::imageCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(images_.size());
}

int TestStage::props() {
    std::lock_guard<std::mutex> lock(mutex_);
    return props_;
}

int TestStage::formats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return formats_;
}

int TestStage::resets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

std::vector<unsigned> TestStage::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

CameraProperty TestStage::lastProp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastProp_;
}

int TestStage::heldNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

} // namespace vsk::test
