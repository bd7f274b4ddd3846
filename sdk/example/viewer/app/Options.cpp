#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace vsk {

std::string usageText() {
    return "Usage: viewer [OPTIONS]\n"
           "Shows the depth, IR and raw images and the point cloud of a QUIRVA time-of-flight camera\n"
           "or of a recording, live.\n"
           "\n"
           "Options:\n"
           "  --camera N       open camera N at start (its number in the device list, as qvtof list\n"
           "                   shows it)\n"
           "  --playback DIR   open the recording in DIR at start\n"
           "  --start          start capture (or playback) right after opening\n"
           "  --help           show this text and exit\n"
           "  --version        show the version and exit\n"
           "\n"
           "Without options the viewer opens no device; choose one under \"Target Device\".\n"
           "Settings are read from and written to \"ViewerConfig.json\" in the working directory.\n"
           "Set QVTOF_EMULATOR=1 to work with a virtual camera instead of a USB one.\n";
}

// `args` must not include the program name, as its first entry is already read as an option. A
// repeated option with a value keeps the last one.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine c;
    const auto fail = [&](const std::string& why) {
        c.action = CommandLine::ERROR;
        c.error = why;
        return c;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            c.action = CommandLine::HELP;
            return c;
        }
        if (a == "--version") {
            c.action = CommandLine::VERSION;
            return c;
        }
        if (a == "--start") {
            c.start.start = true;
        } else if (a == "--camera") {
            if (i + 1 >= args.size())
                return fail("--camera needs a device number");
            // Advancing `i` consumes the value, so the loop does not take it for an option.
            const std::string& v = args[++i];
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(v.c_str(), &end, 10);
            // `end` must reach the terminator, so "12x" is refused although strtol reads 12 from
            // it. An empty text would pass that test and needs its own; errno catches numbers too
            // large for long.
            if (v.empty() || *end != '\0' || errno != 0 || n < 0 || n > 0xFFFF)
                return fail("--camera takes a device number from 0, not \"" + v + "\"");
            c.start.camera = static_cast<int>(n);
        } else if (a == "--playback") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return fail("--playback needs a recording directory");
            c.start.playback = true;
            c.start.playbackDir = args[++i];
        } else {
            return fail("unknown option \"" + a + "\"");
        }
    }
    // A negative camera number means none was chosen; the parser itself stores only 0 to 65535.
    if (c.start.camera >= 0 && c.start.playback)
        return fail("--camera and --playback exclude each other");
    if (c.start.start && c.start.camera < 0 && !c.start.playback)
        return fail("--start needs --camera or --playback");
    return c;
}

} // namespace vsk
