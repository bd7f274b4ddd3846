# Sanitizer builds: QVTOF_SANITIZE is "address,undefined" or "thread". The flags apply to every
# target so that the library, the tests and the tools agree on one runtime.
if(QVTOF_SANITIZE)
  set(_san_flags -fsanitize=${QVTOF_SANITIZE} -fno-omit-frame-pointer -g)
  if(QVTOF_SANITIZE MATCHES "undefined")
    # An undefined-behaviour report must fail the test that triggered it.
    list(APPEND _san_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${QVTOF_SANITIZE})
endif()
