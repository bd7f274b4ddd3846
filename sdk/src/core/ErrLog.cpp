/*
 * Formats one log entry and writes it to the chosen stream, or to stderr when none is set. Short
 * entries use a stack buffer; longer ones are formatted again on the heap.
 */
#include "core/ErrLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace vsk {

namespace {
std::atomic<std::FILE*> g_logFile{nullptr};
} // namespace

// The stream is never closed here, so it must stay open for as long as it is set.
void setErrLogFile(std::FILE* file) {
    g_logFile = file;
}

void errLog(const char* func, int line, const char* fmt, ...) {
    char stackBuf[512];
    int prefix = std::snprintf(stackBuf, sizeof(stackBuf), "[ERR][%s:%d] ", func, line);
    if (prefix < 0) {
        return;
    }
    std::FILE* const out = g_logFile != nullptr ? g_logFile.load() : stderr;

    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up `args`; the second pass needs its own copy.
    va_copy(again, args);
    const std::size_t used =
        static_cast<std::size_t>(prefix) < sizeof(stackBuf) ? static_cast<std::size_t>(prefix) : sizeof(stackBuf) - 1;
    int body = std::vsnprintf(stackBuf + used, sizeof(stackBuf) - used, fmt, args);
    va_end(args);

    // snprintf returns the full length even when it cuts the text. With a prefix of 20, a body of
    // 491 fits (511 plus the terminator) and 492 goes to the heap.
    if (body >= 0 && used + static_cast<std::size_t>(body) < sizeof(stackBuf) &&
        used == static_cast<std::size_t>(prefix)) {
        std::fwrite(stackBuf, 1, used + static_cast<std::size_t>(body), out);
    } else if (body >= 0) {
        // Long entry (a path, a long function name): format it once more into a heap buffer.
        std::string text(static_cast<std::size_t>(prefix) + static_cast<std::size_t>(body) + 1, '\0');
        std::snprintf(text.data(), text.size(), "[ERR][%s:%d] ", func, line);
        std::vsnprintf(text.data() + prefix, text.size() - static_cast<std::size_t>(prefix), fmt, again);
        std::fwrite(text.data(), 1, text.size() - 1, out);
    }
    va_end(again);
}

} // namespace vsk
