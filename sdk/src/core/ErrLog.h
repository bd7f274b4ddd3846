// The SDK's error log.
//
// Every failure is logged once, where it is detected, as "[ERR][function:line] " followed by the
// message. Messages carry their own line end, as callers write them.
#pragma once

#include <cstdio>

namespace vsk {

// Writes one entry to standard error in a single write, so entries of concurrent threads do not
// interleave. Use VSK_ERR rather than calling this directly.
void errLog(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Sends the log to `file` instead of standard error (null: standard error again). For fuzzers,
// which feed millions of bad inputs and must keep standard error for the sanitizers' reports.
void setErrLogFile(std::FILE* file);

} // namespace vsk

#define VSK_ERR(...) ::vsk::errLog(__func__, __LINE__, __VA_ARGS__)
