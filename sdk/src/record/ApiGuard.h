// Keeps exceptions inside the recording and playback API.
//
// Their callers are stage threads and applications that expect a Result: an exception escaping
// one (a std::bad_alloc for a large recording, a std::system_error from the file system) would
// end a stage thread or the whole program. Each API function is a function-try-block whose
// handler answers apiFailed(__func__, __LINE__): the exception becomes RES_FAILED, logged once.
#pragma once

#include <exception>

#include "core/ErrLog.h"
#include "qvtof/Types.h"

namespace vsk::rec {

// For a catch (...) handler only: logs the exception being handled as a failure of `func`.
inline Result apiFailed(const char* func, int line) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        errLog(func, line, "Failed : %s\n", e.what());
    } catch (...) {
        errLog(func, line, "Failed : unknown exception\n");
    }
    return RES_FAILED;
}

} // namespace vsk::rec
