/*
 * Formats a prefixed entry in a fixed stack buffer and passes it to standard error by file
 * descriptor, so an entry longer than 1023 characters, prefix included, is cut short and not split
 * in two.
 */
#include "ViewerLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vsk {

void viewerLog(const char* func, int line, const char* fmt, ...) {
    char text[1024];
    const int n = std::snprintf(text, sizeof(text), "[ERR][%s:%d] ", func, line);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(text)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + n, sizeof(text) - static_cast<std::size_t>(n), fmt, args);
    va_end(args);
    // One write: stdio may split a long line into several.
    std::fflush(stderr);
    const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
}

} // namespace vsk
