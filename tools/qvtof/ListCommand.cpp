// qvtof list: the USB cameras that are connected.
#include <cstdio>

#include "Cli.h"
#include "Commands.h"
#include "qvtof/Camera.h"

namespace qvtof {

namespace {

constexpr const char* kHelp = R"(Usage: qvtof list

Lists the connected USB time-of-flight cameras, one per line as "N : name", where N is the number
to open the camera with (its video capture node /dev/videoN). With QVTOF_EMULATOR=1 in the
environment the emulated camera is listed instead of the real bus.

Exit status: 0 at least one camera was found, 1 none is connected, 2 bad usage.
)";

} // namespace

int runList(const std::vector<std::string>& argv) {
    const Args args(argv, {}, {});
    // A status in `done` means the command is over already and becomes the exit status; without
    // one the listing goes on.
    if (auto done = startCommand(args, "list", kHelp)) {
        return *done;
    }
    if (!args.positional().empty()) {
        return usage("list", "unexpected argument '" + args.positional().front() + "'");
    }
    vsk::Result r = vsk::RES_SUCCESS;
    // The constructor reports through `r`, so `r` has to be looked at before the camera object is
    // asked for anything.
    vsk::Camera camera(vsk::CAMERA_USB, nullptr, r);
    if (r != vsk::RES_SUCCESS) {
        fail("list", "cannot use the USB camera kind (" + std::string(vsk::resultName(r)) + ")");
        return EXIT_FAILED;
    }
    std::vector<vsk::ConnDevice> devices;
    r = camera.getDeviceList(devices);
    // An empty bus can show up as RES_NOT_FOUND or as success with an empty list, and both get the
    // same message. This test has to come before the general one below, which would otherwise
    // report RES_NOT_FOUND as a failure to list.
    if (r == vsk::RES_NOT_FOUND || (r == vsk::RES_SUCCESS && devices.empty())) {
        fail("list", "no ToF camera is connected");
        return EXIT_FAILED;
    }
    if (r != vsk::RES_SUCCESS) {
        fail("list", "cannot list the cameras (" + std::string(vsk::resultName(r)) + ")");
        return EXIT_FAILED;
    }
    for (const vsk::ConnDevice& d : devices) {
        std::printf("%u : %s\n", static_cast<unsigned>(d.id), d.name.c_str());
    }
    return EXIT_OK;
}

} // namespace qvtof
