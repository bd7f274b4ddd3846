// The process's resident memory, as the kernel counts it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// A field of /proc/self/status in MiB ("VmRSS": resident now, "VmHWM": the most so far); -1 when
// it cannot be read.
inline double residentMiB(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1.0;
    }
    char line[256];
    double kb = -1.0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::strtod(line + n + 1, nullptr);
            break;
        }
    }
    std::fclose(f);
    return kb < 0.0 ? -1.0 : kb / 1024.0;
}

} // namespace bench
