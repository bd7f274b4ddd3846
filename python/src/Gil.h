// Work done without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvtofpy {

// Runs `work` with the GIL released and takes the GIL back in a plain call rather than in a
// destructor (as pybind11's gil_scoped_release does): should the interpreter still end the thread
// with a forced unwind (its shut-down beginning just after takeGilBack looked), a destructor, being
// noexcept, would turn the unwind into std::terminate; here it passes on to the thread's start.
// The thread that shuts the interpreter down and runs the finalizers of objects still alive then:
// threading.main_thread() when the module is imported, and for certain the thread that runs the
// interpreter's exit handlers, which come first in its shut-down.
inline std::atomic<unsigned long>& mainThreadIdent() {
    static std::atomic<unsigned long> ident{0};
    return ident;
}

// Takes the GIL back after work without it. While the interpreter shuts down, another thread that
// asks for the GIL (a daemon thread reading at exit) is ended by the interpreter with a forced
// unwind; such a thread stays here instead, holding nothing, until the process ends. The thread
// doing the shut-down takes the GIL back as always: it is running the finalizers (a pipeline
// closed by its __del__ at exit), and the process would never end.
inline void takeGilBack(PyThreadState* state) {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    while (finalizing && PyThread_get_thread_ident() != mainThreadIdent().load()) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(state);
}

template <typename F> std::invoke_result_t<F&> withoutGil(F&& work) {
    using R = std::invoke_result_t<F&>;
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            work();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        takeGilBack(state);
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<R> result;
        try {
            result.emplace(work());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        takeGilBack(state);
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }
}

// A member function of T run without the GIL, for binding: .def("start", unlocked(&Stream::start)).
template <typename T, typename R, typename... A> auto unlocked(R (T::*method)(A...)) {
    return [method](T& self, A... args) -> R {
        return withoutGil([&]() -> R { return (self.*method)(std::forward<A>(args)...); });
    };
}

} // namespace qvtofpy
