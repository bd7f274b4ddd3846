// A full disk for a program under test, without touching the machine's disks: preloaded
// (LD_PRELOAD) into the program, it answers the free-space queries (statvfs) for every path
// under the directory named by QVTOF_TEST_FULL_DISK with no free blocks. Everything else passes
// through to the C library.
#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>

namespace {

template <typename Stat> int answer(int result, const char* path, Stat* buf) {
    const char* full = std::getenv("QVTOF_TEST_FULL_DISK");
    if (result == 0 && full != nullptr && *full != '\0' && path != nullptr &&
        std::strncmp(path, full, std::strlen(full)) == 0) {
        buf->f_bfree = 0;
        buf->f_bavail = 0;
    }
    return result;
}

} // namespace

extern "C" {

int statvfs(const char* path, struct statvfs* buf) {
    using Fn = int (*)(const char*, struct statvfs*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "statvfs"));
    return answer(real != nullptr ? real(path, buf) : -1, path, buf);
}

int statvfs64(const char* path, struct statvfs64* buf) {
    using Fn = int (*)(const char*, struct statvfs64*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "statvfs64"));
    return answer(real != nullptr ? real(path, buf) : -1, path, buf);
}

} // extern "C"
