// Point cloud files read back by Open3D (Debian's python3-open3d, run as a child process), as a
// user of our files would read them.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace vsk::test {

// The interpreter Open3D is installed for.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `command` through the shell; its standard output, and its exit status in `status`.
std::string capture(const std::string& command, int& status);

// Whether kPython can import open3d.
bool haveOpen3d();

// The points of PLY file `ply` as Open3D reads them, and whether it found colours. Fails the
// test when the script fails.
std::vector<std::array<double, 3>> readWithOpen3d(const std::filesystem::path& ply, bool& colours);

} // namespace vsk::test
