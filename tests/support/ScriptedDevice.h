// A device kind for driving the camera facade in tests.
//
// Every operation records its call and answers a scripted result (success unless the test sets
// another). capture() behaves like a real device: it waits on its own mutex without the facade's
// capture lock, takes that lock only to fill the frame, and is woken by cancel() or by a frame the
// test pushes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CameraBase.h"
#include "core/DeviceFactory.h"

namespace vsk::test {

struct Call {
    std::string op;
    long long arg = 0;
};

// Calls made on scripted devices, in order. Thread-safe.
class CallJournal {
public:
    void add(const std::string& op, long long arg);
    std::vector<Call> calls();
    bool called(const std::string& op);
    void clear();

private:
    std::mutex mutex_; // guards calls_; a leaf lock
    std::vector<Call> calls_;
};

class ScriptedDevice : public CameraBase {
public:
    // Calls are recorded into `journal`, which may outlive the device (a Camera deletes it).
    explicit ScriptedDevice(std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>());
    ~ScriptedDevice() override;

    // ---- script ----
    // Result that operation `op` (its name, "openDevice", "setLightTimes"...) answers next and after.
    void setResult(const std::string& op, Result r);
    // Makes one frame with camera counter `number` available to capture().
    void pushFrame(std::uint32_t number);
    // Results that the next captures answer at once, in order, before frames are looked at; a
    // RES_SUCCESS entry delivers a frame numbered after the previous one.
    void scriptCaptures(const std::vector<Result>& results);
    // Remaining scripted capture results.
    std::size_t scriptedLeft();
    // Trigger type reported through CMD_EXT_TRG_TYPE.
    void setTrigger(ExtTriggerType type);
    // Mode fps of the sample modes reported after open (hundredths).
    void setModeFps(std::uint16_t fps);
    // While set, a capture that has its frame waits before filling it, deaf to cancel: a decode
    // that takes long on a busy machine.
    void holdCaptures(bool hold);
    // Whether the device says that its captures write every sample (they write none: a test sees
    // what the camera stage leaves in a reused record).
    void setWritesEverySample(bool on);

    // ---- observation ----
    std::vector<Call> calls();
    bool called(const std::string& op);
    void clearCalls();
    // Number of threads waiting inside capture().
    int captureWaiters();
    // Number of captures held by holdCaptures().
    int capturesHeld();
    // Frames pushed and not yet taken by a capture.
    std::size_t framesLeft();
    // Number of ScriptedDevice objects alive.
    static int liveCount();

    // ---- CameraBase ----
    Result getDeviceList(std::vector<ConnDevice>& list) override;
    Result openDevice(unsigned short id) override;
    Result closeDevice() override;
    Result startCapture() override;
    Result stopCapture() override;
    Result capture(Frame& frame, std::recursive_mutex& lock, bool wait) override;
    Result cancel() override;
    bool writesEverySample(const Frame& frame) override;
    Result getExtTrgType(ExtTriggerType& type) override;
    Result setExtTrgType(ExtTriggerType type) override;
    Result getExtTrgOffset(unsigned char& offset) override;
    Result setExtTrgOffset(unsigned char offset) override;
    Result setImgKinds(ImgOutKind kind) override;
    Result getLightTimes(LightTimesInfo& info) override;
    Result setLightTimes(unsigned int value) override;
    Result getAEState(bool& on) override;
    Result setAEState(bool on) override;
    Result getAEInterval(AEIntervalInfo& info) override;
    Result setAEInterval(unsigned char value) override;
    Result getRawSatTh(SignalThresholdInfo& info) override;
    Result setRawSatTh(unsigned short value) override;
    Result getIrDarkTh(SignalThresholdInfo& info) override;
    Result setIrDarkTh(unsigned short value) override;
    Result getIntSuppInfo(IntSuppInfo& info) override;
    Result setIntSuppInfo(const IntSuppInfo& info) override;
    Result getExtProperty(unsigned short id, void* data) override;
    Result setExtProperty(unsigned short id, const CamState& state, const void* data) override;

    // Description data the device reports once open.
    static DeviceInfo sampleDeviceInfo();
    static std::vector<ModeInfo> sampleModes();

private:
    Result record(const std::string& op, long long arg = 0);

    const std::shared_ptr<CallJournal> journal_;
    // Guards everything below; taken alone, never while calling into the facade.
    std::mutex mutex_;
    std::condition_variable frameCond_;
    std::map<std::string, Result> results_;
    std::deque<std::uint32_t> frames_;
    std::deque<Result> script_;
    std::uint32_t scriptedNumber_ = 0;
    ExtTriggerType trigger_ = TRG_MASTER;
    std::uint16_t modeFps_ = 3000;
    bool cancelRequested_ = false;
    int captureWaiters_ = 0;
    bool holdCaptures_ = false;
    bool writesEverySample_ = false;
    int capturesHeld_ = 0;
};

// Installs a device maker that builds ScriptedDevice objects for both device kinds and remembers
// the last one built; restores the built-in kinds when it goes out of scope.
class ScriptedDeviceInstaller {
public:
    ScriptedDeviceInstaller();
    ~ScriptedDeviceInstaller();
    ScriptedDeviceInstaller(const ScriptedDeviceInstaller&) = delete;
    ScriptedDeviceInstaller& operator=(const ScriptedDeviceInstaller&) = delete;

    // The device most recently built (owned by its Camera), or null.
    ScriptedDevice* device() const {
        return *last_;
    }
    // Result the next constructions report; the device is built either way.
    void setConstructionResult(Result r) {
        *constructionResult_ = r;
    }
    // Every call made on the devices built, also after they were deleted.
    CallJournal& journal() {
        return *journal_;
    }
    // Construction parameter seen last: the OpInfo of a USB camera.
    OpInfo lastOpInfo() const {
        return *lastOpInfo_;
    }

private:
    std::shared_ptr<ScriptedDevice*> last_ = std::make_shared<ScriptedDevice*>(nullptr);
    std::shared_ptr<Result> constructionResult_ = std::make_shared<Result>(RES_SUCCESS);
    std::shared_ptr<CallJournal> journal_ = std::make_shared<CallJournal>();
    std::shared_ptr<OpInfo> lastOpInfo_ = std::make_shared<OpInfo>();
};

} // namespace vsk::test
