// The viewer's command line.
#include <gtest/gtest.h>

#include "app/Options.h"

namespace vsk {
namespace {

// Each row gives an argument list and the result expected from it. Numbers are judged whole, so
// "1x" and "-1" are rejected rather than read in part, and options that are valid alone can fail
// together, as --camera with --playback does, or --start with no source.
TEST(ViewerOptions, Parsing) {
    const struct {
        std::vector<std::string> args;
        CommandLine::Action action;
        int camera;
        bool playback;
        bool start;
    } cases[] = {
        {{}, CommandLine::RUN, -1, false, false},
        {{"--help"}, CommandLine::HELP, -1, false, false},
        {{"--camera", "0", "--version"}, CommandLine::VERSION, 0, false, false},
        {{"--camera", "2", "--start"}, CommandLine::RUN, 2, false, true},
        {{"--start", "--playback", "rec"}, CommandLine::RUN, -1, true, true},
        {{"--camera"}, CommandLine::ERROR, -1, false, false},
        {{"--camera", "-1"}, CommandLine::ERROR, -1, false, false},
        {{"--camera", "1x"}, CommandLine::ERROR, -1, false, false},
        {{"--camera", "70000"}, CommandLine::ERROR, -1, false, false},
        {{"--playback"}, CommandLine::ERROR, -1, false, false},
        {{"--camera", "0", "--playback", "rec"}, CommandLine::ERROR, 0, true, false},
        {{"--start"}, CommandLine::ERROR, -1, false, true},
        {{"--fullscreen"}, CommandLine::ERROR, -1, false, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        const CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action) << joined;
        // A rejected line only has to carry a message. The camera, playback and start columns of
        // the ERROR rows are therefore not compared.
        if (cl.action == CommandLine::ERROR) {
            EXPECT_FALSE(cl.error.empty()) << joined;
            continue;
        }
        EXPECT_EQ(cl.start.camera, c.camera) << joined;
        EXPECT_EQ(cl.start.playback, c.playback) << joined;
        EXPECT_EQ(cl.start.start, c.start) << joined;
    }
    // The directory arrives as one argument, so a space in it does not split it.
    EXPECT_EQ(parseCommandLine({"--playback", "a dir"}).start.playbackDir, "a dir");
    EXPECT_NE(usageText().find("--playback DIR"), std::string::npos);
}

} // namespace
} // namespace vsk
