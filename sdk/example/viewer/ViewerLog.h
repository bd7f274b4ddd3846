// The viewer's error log: the same "[ERR][function:line] " lines as the SDK's, on standard error.
#pragma once

namespace vsk {

// Writes one entry in a single write, so that lines of the display stage and the GUI thread do
// not interleave. Use VIEWER_ERR rather than calling this directly.
void viewerLog(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace vsk

#define VIEWER_ERR(...) ::vsk::viewerLog(__func__, __LINE__, __VA_ARGS__)
