// The qvtof commands. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtof {

int runSynth(const std::vector<std::string>& args);
int runInfo(const std::vector<std::string>& args);
int runVerify(const std::vector<std::string>& args);
int runExport(const std::vector<std::string>& args);
int runList(const std::vector<std::string>& args);
int runRecord(const std::vector<std::string>& args);
// Prints what USB camera `id` is and how it is set (qvtof info --device).
int showDevice(const char* command, std::uint16_t id);
int runPlay(const std::vector<std::string>& args);

} // namespace qvtof
