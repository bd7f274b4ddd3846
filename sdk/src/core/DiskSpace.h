// Free disk space, behind a function that tests can replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "qvtof/Types.h"

namespace vsk {

// Bytes available to this process on the file system holding `path`. Logs and answers
// RES_FAILED when the file system cannot be asked.
Result availableDiskSpace(const std::filesystem::path& path, std::uint64_t& bytes);

// Replaces the query (an empty function restores the real one). For tests of the rules that keep
// free space on the disk, which cannot fill a real disk.
using DiskSpaceQuery = std::function<Result(const std::filesystem::path& path, std::uint64_t& bytes)>;
void setDiskSpaceQuery(DiskSpaceQuery query);

} // namespace vsk
