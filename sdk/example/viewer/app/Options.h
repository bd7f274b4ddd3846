// The viewer's command line.
#pragma once

#include <string>
#include <vector>

#include "ViewerApp.h"

namespace vsk {

struct CommandLine {
    enum Action { RUN, HELP, VERSION, ERROR } action = RUN;
    StartOptions start;
    std::string error; // with ERROR: what was wrong, for the user
};

CommandLine parseCommandLine(const std::vector<std::string>& args);
// The text of --help.
std::string usageText();

} // namespace vsk
