// Keeps exceptions inside the SDK's API.
//
// Callers are stage threads and applications that expect a Result: an exception escaping an API
// call (a std::bad_alloc for a large recording or image format, a std::system_error from a thread
// or the file system) would end a stage thread or the whole program. Each API function is a
// function-try-block whose handler answers apiFailed(__func__, __LINE__): the exception becomes
// RES_FAILED, logged once.
#pragma once

#include <exception>
#include <new>

#include "core/ErrLog.h"
#include "qvtof/Types.h"

namespace vsk {

// For a catch (...) handler only: logs the exception being handled as a failure of `func`.
inline Result apiFailed(const char* func, int line) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        errLog(func, line, "Failed : out of memory\n");
    } catch (const std::exception& e) {
        errLog(func, line, "Failed : %s\n", e.what());
    } catch (...) {
        errLog(func, line, "Failed : unknown exception\n");
    }
    return RES_FAILED;
}

} // namespace vsk
