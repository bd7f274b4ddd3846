// Work done without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qvtofpy {

// Runs `work` with the GIL released and takes the GIL back in a plain call rather than in a
// destructor (as pybind11's gil_scoped_release does): a thread that takes the GIL back while the
// interpreter shuts down (a daemon thread reading at exit) is ended by the interpreter with a
// forced unwind, which a destructor, being noexcept, would turn into std::terminate. The unwind
// passes through here and pybind11's dispatcher to the thread's start.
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
        PyEval_RestoreThread(state);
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
        PyEval_RestoreThread(state);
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
