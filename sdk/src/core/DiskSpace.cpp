/*
 * Answers how much disk space is left, from the file system or from a replacement query if one is
 * set.
 */
#include "core/DiskSpace.h"

#include <mutex>
#include <system_error>

#include "core/ErrLog.h"

namespace vsk {

namespace {

// Guards query(); taken alone.
std::mutex& queryMutex() {
    static std::mutex m;
    return m;
}

DiskSpaceQuery& query() {
    static DiskSpaceQuery q;
    return q;
}

} // namespace

void setDiskSpaceQuery(DiskSpaceQuery q) {
    std::lock_guard<std::mutex> lock(queryMutex());
    query() = std::move(q);
}

Result availableDiskSpace(const std::filesystem::path& path, std::uint64_t& bytes) {
    DiskSpaceQuery replaced;
    {
        std::lock_guard<std::mutex> lock(queryMutex());
        // Copied under the lock and called after it is released, so a slow query blocks nobody and
        // may itself call setDiskSpaceQuery().
        replaced = query();
    }
    if (replaced) {
        return replaced(path, bytes);
    }
    // With an error_code, a missing path is reported through `ec` instead of a filesystem_error
    // exception.
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(path, ec);
    if (ec) {
        VSK_ERR("Failed to get free space of %s : %s\n", path.c_str(), ec.message().c_str());
        return RES_FAILED;
    }
    bytes = info.available;
    return RES_SUCCESS;
}

} // namespace vsk
