// The viewer's panels driven by clicks and keys on the real program: the camera's controls
// reaching the virtual camera's module, recording, playback control, snapshots saved to disk, and
// the post filter and post process controls.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ViewerGuiFixture.h"
#include "support/Recordings.h"

namespace vsk::gui {
namespace {

class ViewerPanels : public ViewerProgram {
protected:
    // The virtual camera's module settings, as it writes them after every request.
    std::map<std::string, std::string> moduleState() const {
        std::map<std::string, std::string> values;
        std::ifstream in(dir_ / "module-state");
        for (std::string key, value; in >> key && std::getline(in >> std::ws, value);)
            values[key] = value;
        return values;
    }
    bool moduleHas(const std::string& key, const std::string& value) const {
        return test::pollFor([&] { return moduleState()[key] == value; });
    }
    // Every command of the module answered with an error flag while `on`.
    void refuseCommands(bool on) {
        if (on)
            std::ofstream(dir_ / "module-faults") << "flag 1\n";
        else
            std::filesystem::remove(dir_ / "module-faults");
    }
    void useControlledCamera() {
        emulator_ = "state=" + (dir_ / "module-state").string() + ",faults=" + (dir_ / "module-faults").string();
    }
};

constexpr const char* kCam = "Device Control/";

TEST_F(ViewerPanels, CameraControlsReachTheModule) {
    useControlledCamera();
    writeConfig();
    start();
    chooseTarget(1);
    ASSERT_TRUE(trace_.waitFor("status Stopped", true)) << "the camera did not open";
    const std::string cam = kCam;

    // Motion mode 1: the module changes mode, the information shows its rate.
    toggle(cam + "Motion Mode", "0 : VGA Depth/IR/Raw 30fps");
    ASSERT_TRUE(clickItem(cam + "Motion Mode/1 : QVGA thinned Depth/IR 60fps"));
    EXPECT_TRUE(moduleHas("mode", "1"));
    toggle(cam + "Motion Mode", "0 : VGA Depth/IR/Raw 30fps", false);

    // Light times typed into the slider; the slider shows what the camera reads back.
    toggle(cam + "Light Times", "Light Times");
    typeInto(cam + "Light Times/Light Times", "300", true);
    EXPECT_TRUE(moduleHas("light", "300"));
    EXPECT_TRUE(trace_.waitFor("light-times 300"));
    // Automatic exposure on (only while stopped); its frame interval.
    ASSERT_TRUE(clickItem(cam + "Light Times/Auto Exposure"));
    EXPECT_TRUE(moduleHas("ae", "1"));
    typeInto(cam + "Light Times/AEInterval", "10", true);
    EXPECT_TRUE(moduleHas("interval", "10"));
    // While frames arrive, the light-time value follows the module's exposure.
    std::size_t from = mark();
    ASSERT_TRUE(clickItem(cam + "Control/Start Capture"));
    ASSERT_FALSE(waitAfter(from, "status Streaming").empty());
    const std::string first = waitAfter(from, "light-times ");
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(test::pollFor([&] {
        const std::vector<std::string> lines = trace_.lines();
        std::set<std::string> values;
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("light-times ", 0) == 0)
                values.insert(lines[i]);
        return values.size() >= 3;
    })) << "the light times did not follow the automatic exposure";
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Control/Stop Capture"));
    ASSERT_FALSE(waitAfter(from, "status Stopped").empty());
    toggle(cam + "Light Times", "Light Times", false);

    // IR dark threshold.
    toggle(cam + "Threshold", "IrDarkThresh");
    typeInto(cam + "Threshold/IrDarkThresh", "55", true);
    ASSERT_TRUE(clickItem(cam + "Threshold/Set"));
    EXPECT_TRUE(moduleHas("dark", "55"));
    toggle(cam + "Threshold", "IrDarkThresh", false);

    // External trigger "Master" and an offset of 12.3 us.
    toggle(cam + "External Trigger", "ExtTrigger");
    ASSERT_TRUE(clickItem(cam + "External Trigger/ExtTrigger"));
    ASSERT_TRUE(clickItem(cam + "External Trigger/ExtTrigger/Master"));
    EXPECT_TRUE(moduleHas("trigger", "3"));
    typeInto(cam + "External Trigger/ExtTriggerOffset", "12.3", true);
    ASSERT_TRUE(clickItem(cam + "External Trigger/Set"));
    EXPECT_TRUE(moduleHas("offset", "123"));

    // Interference suppression: manual, parameter 7.
    toggle(cam + "Interference Suppression", "IntSupp");
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/IntSupp"));
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/IntSupp/Manual"));
    typeInto(cam + "Interference Suppression/IntSuppManParam", "7", true);
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/Set"));
    EXPECT_TRUE(moduleHas("intsupp", "1 7"));

    // The module refusing every command: each control says so, nothing changes.
    refuseCommands(true);
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Interference Suppression/Set"));
    expectMessage(from, "Failed to set interference suppression info");
    from = mark();
    ASSERT_TRUE(clickItem(cam + "External Trigger/Set"));
    expectMessage(from, "Failed to set external trigger offset");
    toggle(cam + "Threshold", "IrDarkThresh");
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Threshold/Set"));
    expectMessage(from, "Failed to change IR Dark threshold");
    toggle(cam + "Motion Mode", "0 : VGA Depth/IR/Raw 30fps");
    from = mark();
    ASSERT_TRUE(clickItem(cam + "Motion Mode/0 : VGA Depth/IR/Raw 30fps"));
    expectMessage(from, "Failed to change Motion Mode");
    EXPECT_EQ(moduleState()["mode"], "1");
    refuseCommands(false);

    screen_->requestClose(window_);
    EXPECT_EQ(viewer_->wait(), 0);
}

} // namespace
} // namespace vsk::gui
