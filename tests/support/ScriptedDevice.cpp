/*
 * Stands in for a camera: the calls it receives are answered from results and frames a test sets
 * up beforehand, and noted in a journal the test can read back. Most device calls go through
 * record(), which journals the call and looks up the result set for that name, success being the
 * default. capture() instead draws on a script of results and a queue of frame numbers, blocking
 * on frameCond_ while both are empty. Test threads change that state under mutex_ and notify, so a
 * capture waiting in another thread sees it. The installer at the end registers a maker that hands
 * out these devices and keeps track of the newest one.
 */
#include "support/ScriptedDevice.h"

#include <algorithm>

namespace vsk::test {

namespace {
// Shared by all instances, so a test can tell whether devices have been destroyed; atomic because
// they may come and go on different threads.
std::atomic<int> g_live{0};
} // namespace

void CallJournal::add(const std::string& op, long long arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({op, arg});
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on adding
// calls.
std::vector<Call> CallJournal::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool CallJournal::called(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; });
}

void CallJournal::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

ScriptedDevice::ScriptedDevice(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {
    ++g_live;
}

ScriptedDevice::~ScriptedDevice() {
    --g_live;
}

int ScriptedDevice::liveCount() {
    return g_live;
}

void ScriptedDevice::setResult(const std::string& op, Result r) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[op] = r;
}

// Queues a frame behind those already waiting; capture() delivers the number in the info of each
// image.
void ScriptedDevice::pushFrame(std::uint32_t number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(number);
    }
    frameCond_.notify_all();
}

// Appends one result per future capture. A failure is returned as it is, while RES_SUCCESS makes a
// frame that goes ahead of the pushed ones: with frames 10 and 11 queued and scriptedNumber_ at 0,
// one scripted success yields frame 1, then 10, then 11.
void ScriptedDevice::scriptCaptures(const std::vector<Result>& results) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.insert(script_.end(), results.begin(), results.end());
    }
    frameCond_.notify_all();
}

std::size_t ScriptedDevice::scriptedLeft() {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.size();
}

void ScriptedDevice::setTrigger(ExtTriggerType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    trigger_ = type;
}

// Kept in modeFps_ for the next openDevice(), which rebuilds the list, and applied to the modes
// already listed.
void ScriptedDevice::setModeFps(std::uint16_t fps) {
    std::lock_guard<std::mutex> lock(mutex_);
    modeFps_ = fps;
    for (ModeInfo& m : modeList_) {
        m.fps = fps;
    }
}

std::vector<Call> ScriptedDevice::calls() {
    return journal_->calls();
}

bool ScriptedDevice::called(const std::string& op) {
    return journal_->called(op);
}

void ScriptedDevice::clearCalls() {
    journal_->clear();
}

void ScriptedDevice::holdCaptures(bool hold) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdCaptures_ = hold;
    }
    frameCond_.notify_all();
}

std::size_t ScriptedDevice::framesLeft() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

// Nonzero only while a capture has taken its frame and is stopped by holdCaptures(true), since the
// count changes under mutex_ and only that wait releases it in between.
int ScriptedDevice::capturesHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturesHeld_;
}

int ScriptedDevice::captureWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captureWaiters_;
}

// The journal's lock is released before mutex_ is taken, so the two are never nested. The call is
// journaled even when its scripted result is a failure.
Result ScriptedDevice::record(const std::string& op, long long arg) {
    journal_->add(op, arg);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = results_.find(op);
    return it == results_.end() ? RES_SUCCESS : it->second;
}

DeviceInfo ScriptedDevice::sampleDeviceInfo() {
    DeviceInfo info;
    info.hw_kind = 7;
    info.serial_no = 123456;
    info.firm_ver = {3, 1, 42};
    info.ld_wave = 940;
    info.ld_enable = 0x3;
    return info;
}

std::vector<ModeInfo> ScriptedDevice::sampleModes() {
    ModeInfo vga;
    vga.id = 1;
    vga.description = "VGA 30fps";
    vga.out_kinds = {OUT_DEPTH, OUT_IR, OUT_DEPTH_IR, OUT_DEPTH_IR_RAW};
    vga.range = {100, 4000};
    vga.fps = 3000;
    ModeInfo qvga = vga;
    qvga.id = 4;
    qvga.description = "QVGA thinned";
    qvga.out_kinds = {OUT_DEPTH_IR};
    qvga.thin_w = 2;
    qvga.thin_h = 2;
    return {vga, qvga};
}

Result ScriptedDevice::getDeviceList(std::vector<ConnDevice>& list) {
    const Result r = record("getDeviceList");
    if (r == RES_SUCCESS) {
        list = {{0, "Scripted 0"}, {1, "Scripted 1"}};
    }
    return r;
}

Result ScriptedDevice::openDevice(unsigned short id) {
    const Result r = record("openDevice", id);
    if (r == RES_SUCCESS) {
        devInfo_ = sampleDeviceInfo();
        fov_ = {7000, 5500};
        modeList_ = sampleModes();
        // Replaces the rate from sampleModes(), so 3000 survives only if modeFps_ holds it.
        for (ModeInfo& m : modeList_) {
            m.fps = modeFps_;
        }
        mode_ = 1;
        postFilt_ = {true, false, true};
        lens_.sens_w = 640;
        lens_.sens_h = 480;
        lens_.focal_len = 500u << 20;
        ImageFormat vga;
        vga.width = 640;
        vga.height = 480;
        vga.active_w = 640;
        vga.active_h = 480;
        vga.pixels = 640 * 480;
        vga.bpp = 2;
        // 307200 pixels at 2 each give 614400; the ull suffix does the product in 64 bits.
        vga.size = vga.pixels * 2ull;
        // Clears formats left from an earlier open, so that only depth and IR have a size.
        imgFormats_ = {};
        imgFormats_[IMG_DEPTH] = vga;
        imgFormats_[IMG_IR] = vga;
    }
    return r;
}

Result ScriptedDevice::closeDevice() {
    return record("closeDevice");
}

Result ScriptedDevice::startCapture() {
    return record("startCapture");
}

Result ScriptedDevice::stopCapture() {
    return record("stopCapture");
}

// Does not go through record(), so a result set for "capture" with setResult() has no effect here;
// use scriptCaptures(). Nor does it check that startCapture() was called.
Result ScriptedDevice::capture(Frame& frame, std::recursive_mutex& lock, bool wait) {
    std::uint32_t number = 0;
    {
        journal_->add("capture", wait ? 1 : 0);
        std::unique_lock<std::mutex> guard(mutex_);
        // A pending cancel comes first and leaves the script untouched for the next capture.
        if (!script_.empty() && !cancelRequested_) {
            const Result r = script_.front();
            script_.pop_front();
            if (r != RES_SUCCESS) {
                return r;
            }
            frames_.push_front(++scriptedNumber_);
        }
        const auto ready = [this] { return cancelRequested_ || !frames_.empty() || !script_.empty(); };
        if (wait) {
            ++captureWaiters_;
            frameCond_.wait(guard, ready);
            --captureWaiters_;
        }
        // One cancel ends one capture: the flag is cleared here, so a second waiter goes back to
        // sleep. A cancel made while no capture runs stays pending for the next one, waiting or
        // not.
        if (cancelRequested_) {
            cancelRequested_ = false;
            return RES_CANCELED;
        }
        // Reached when the script was filled during the wait above; the entry is consumed just as
        // at the start.
        if (frames_.empty() && !script_.empty()) {
            const Result r = script_.front();
            script_.pop_front();
            if (r != RES_SUCCESS) {
                return r;
            }
            frames_.push_front(++scriptedNumber_);
        }
        // Only a capture that does not wait gets here with nothing queued.
        if (frames_.empty()) {
            return RES_NOT_FOUND;
        }
        number = frames_.front();
        frames_.pop_front();
        ++capturesHeld_;
        // The frame has already left the queue, so framesLeft() no longer counts it. cancel() does
        // not end this wait; only holdCaptures(false) does.
        frameCond_.wait(guard, [this] { return !holdCaptures_; });
        --capturesHeld_;
    }
    // Filling the frame is the part a real device does under the capture lock.
    std::lock_guard<std::recursive_mutex> capLock(lock);
    for (ImageData& image : frame.images) {
        image.info.number = number;
    }
    return RES_SUCCESS;
}

void ScriptedDevice::setWritesEverySample(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    writesEverySample_ = on;
}

bool ScriptedDevice::writesEverySample(const Frame&) {
    std::lock_guard<std::mutex> lock(mutex_);
    return writesEverySample_;
}

// The cancel takes effect even when a failure is scripted as its result.
Result ScriptedDevice::cancel() {
    const Result r = record("cancel");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequested_ = true;
    }
    frameCond_.notify_all();
    return r;
}

// Reports what setTrigger() stored; setExtTrgType() is only journaled and does not change it. Like
// the getters below that hand out fixed values, it fills the output even when the scripted result
// is a failure.
Result ScriptedDevice::getExtTrgType(ExtTriggerType& type) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        type = trigger_;
    }
    return record("getExtTrgType");
}
Result ScriptedDevice::setExtTrgType(ExtTriggerType type) {
    return record("setExtTrgType", type);
}
Result ScriptedDevice::getExtTrgOffset(unsigned char& offset) {
    offset = 25;
    return record("getExtTrgOffset");
}
Result ScriptedDevice::setExtTrgOffset(unsigned char offset) {
    return record("setExtTrgOffset", offset);
}
// Unlike the other setters here, which journal the value or leave it to the base class, this one
// stores it, and only on success.
Result ScriptedDevice::setImgKinds(ImgOutKind kind) {
    const Result r = record("setImgKinds", kind);
    if (r == RES_SUCCESS) {
        outKind_ = kind;
    }
    return r;
}
Result ScriptedDevice::getLightTimes(LightTimesInfo& info) {
    info = {10, 2000, 600};
    return record("getLightTimes");
}
Result ScriptedDevice::setLightTimes(unsigned int value) {
    return record("setLightTimes", value);
}
Result ScriptedDevice::getAEState(bool& on) {
    on = true;
    return record("getAEState");
}
Result ScriptedDevice::setAEState(bool on) {
    return record("setAEState", on ? 1 : 0);
}
Result ScriptedDevice::getAEInterval(AEIntervalInfo& info) {
    info = {1, 10, 4};
    return record("getAEInterval");
}
Result ScriptedDevice::setAEInterval(unsigned char value) {
    return record("setAEInterval", value);
}
Result ScriptedDevice::getRawSatTh(SignalThresholdInfo& info) {
    info = {0, 4095, 4000};
    return record("getRawSatTh");
}
Result ScriptedDevice::setRawSatTh(unsigned short value) {
    return record("setRawSatTh", value);
}
Result ScriptedDevice::getIrDarkTh(SignalThresholdInfo& info) {
    info = {0, 1023, 12};
    return record("getIrDarkTh");
}
Result ScriptedDevice::setIrDarkTh(unsigned short value) {
    return record("setIrDarkTh", value);
}
Result ScriptedDevice::getIntSuppInfo(IntSuppInfo& info) {
    info = IntSuppInfo{};
    info.mode = 2;
    return record("getIntSuppInfo");
}
Result ScriptedDevice::setIntSuppInfo(const IntSuppInfo& info) {
    return record("setIntSuppInfo", info.mode);
}
// A scripted failure keeps the call from the base class; otherwise the base class does the work
// and its result is returned.
Result ScriptedDevice::getExtProperty(unsigned short id, void* data) {
    const Result r = record("getExtProperty", id);
    return r == RES_SUCCESS ? CameraBase::getExtProperty(id, data) : r;
}
Result ScriptedDevice::setExtProperty(unsigned short id, const CamState& state, const void* data) {
    const Result r = record("setExtProperty", id);
    return r == RES_SUCCESS ? CameraBase::setExtProperty(id, state, data) : r;
}

ScriptedDeviceInstaller::ScriptedDeviceInstaller() {
    // Local copies, because naming the members inside the lambda would capture this and tie the
    // maker to the installer's lifetime.
    auto last = last_;
    auto constructionResult = constructionResult_;
    auto journal = journal_;
    auto lastOpInfo = lastOpInfo_;
    setDeviceMaker([=](CameraType type, const void* param, std::recursive_mutex&, Result& result) {
        // param is read as an OpInfo for this camera type only; for others it is left alone.
        if (type == CAMERA_USB) {
            *lastOpInfo = *static_cast<const OpInfo*>(param);
        }
        // Devices share one journal, so their calls can still be read after a device is gone. The
        // pointer stored next does not own the device and dangles once the caller destroys it.
        auto device = std::make_unique<ScriptedDevice>(journal);
        *last = device.get();
        // The device is returned even when this is a failure, leaving the caller to deal with
        // both.
        result = *constructionResult;
        return std::unique_ptr<CameraBase>(std::move(device));
    });
}

ScriptedDeviceInstaller::~ScriptedDeviceInstaller() {
    setDeviceMaker(nullptr);
}

} // namespace vsk::test
