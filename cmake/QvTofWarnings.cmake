# Warning flags of the project's own targets. CI builds with QVTOF_WERROR so that a warning fails
# the build.
function(qvtof_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Woverloaded-virtual)
  if(QVTOF_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under sanitizer instrumentation reports uninitialised reads inside the
    # standard library (std::regex, std::function) that are not there; the plain builds keep it.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(QVTOF_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
