# cmake -P script: install, then build and run the consumer both ways. Any failure is fatal.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

# A cross build: the consumer is built with the same tool chain against the same root, and what
# was built runs under the emulator.
set(cross_configure "")
set(cross_flags "")
if(SYSROOT)
  set(cross_configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  set(cross_flags --sysroot=${SYSROOT} -Wl,-rpath-link,${SYSROOT}/usr/lib/aarch64-linux-gnu
                  -Wl,-rpath-link,${SYSROOT}/lib/aarch64-linux-gnu)
endif()
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library carries a versioned SONAME and exports the public classes only.
file(GLOB libs ${libdir}/libQvTofSdk.so.*.*.*)
list(LENGTH libs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one versioned libQvTofSdk in ${libdir}, found: ${libs}")
endif()
run(${READELF} -d ${libs})
if(NOT RUN_OUTPUT MATCHES "SONAME[^\n]*libQvTofSdk\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "no versioned SONAME:\n${RUN_OUTPUT}")
endif()

# One version everywhere: the library's file and SONAME, both packages and both programs.
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
if(NOT libs MATCHES "libQvTofSdk\\.so\\.${VERSION}$" OR NOT RUN_OUTPUT MATCHES "libQvTofSdk\\.so\\.${major}\\]")
  message(FATAL_ERROR "the library is not version ${VERSION}: ${libs}\n${RUN_OUTPUT}")
endif()
file(READ ${libdir}/cmake/QvTofSdk/QvTofSdkConfigVersion.cmake package_version)
if(NOT package_version MATCHES "set\\(PACKAGE_VERSION \"${VERSION}\"\\)")
  message(FATAL_ERROR "the CMake package is not version ${VERSION}")
endif()
file(READ ${libdir}/pkgconfig/qvtofsdk.pc pc)
if(NOT pc MATCHES "\nVersion: ${VERSION}\n")
  message(FATAL_ERROR "qvtofsdk.pc is not version ${VERSION}:\n${pc}")
endif()
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${EMULATOR} ${prefix}/bin/qvtof --version)
if(NOT RUN_OUTPUT STREQUAL "qvtof ${VERSION}\n")
  message(FATAL_ERROR "qvtof --version says: ${RUN_OUTPUT}")
endif()
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${EMULATOR} ${prefix}/bin/viewer --version)
if(NOT RUN_OUTPUT STREQUAL "viewer ${VERSION} (libQvTofSdk ${VERSION})\n")
  message(FATAL_ERROR "viewer --version says: ${RUN_OUTPUT}")
endif()
run(${NM} -DC --defined-only ${libs})
if(NOT RUN_OUTPUT MATCHES "vsk::Camera::openDevice")
  message(FATAL_ERROR "vsk::Camera is not exported")
endif()
foreach(internal "vsk::CameraBase::" "vsk::FrameBuffer::" "vsk::errLog" "vsk::createDevice")
  string(FIND "${RUN_OUTPUT}" "${internal}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "internal symbol ${internal} is exported")
  endif()
endforeach()

# find_package(QvTofSdk)
# (A cross tool chain looks for packages inside its root only: the package is named by its place.)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DQvTofSdk_DIR=${libdir}/cmake/QvTofSdk -DCMAKE_CXX_COMPILER=${CXX}
    ${cross_configure})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${EMULATOR} ${WORK_DIR}/cmake-build/consumer)

# libDepthFilter: versioned, and its stage in a playback pipeline of a recording made by the
# installed tool.
file(GLOB filters ${libdir}/libDepthFilter.so.*.*.*)
list(LENGTH filters n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one versioned libDepthFilter in ${libdir}, found: ${filters}")
endif()
run(${CMAKE_COMMAND} -E env QVTOF_EMULATOR= ${EMULATOR} ${prefix}/bin/qvtof synth --out ${WORK_DIR}/rec --frames 6 --size 160x120)
string(STRIP "${RUN_OUTPUT}" recording)
run(${EMULATOR} ${WORK_DIR}/cmake-build/filter_consumer ${recording})

# pkg-config: the flags of a package, the root's own paths inside the root for a cross build.
function(pkg_flags package out)
  if(SYSROOT)
    set(search "PKG_CONFIG_LIBDIR=${libdir}/pkgconfig:${SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${SYSROOT}/usr/share/pkgconfig")
  else()
    set(search "PKG_CONFIG_PATH=${libdir}/pkgconfig")
  endif()
  run(${CMAKE_COMMAND} -E env ${search} pkg-config --cflags --libs ${package})
  string(STRIP "${RUN_OUTPUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(result "")
  foreach(flag IN LISTS flags)
    if(SYSROOT AND flag MATCHES "^-[IL](/.*)$" AND NOT CMAKE_MATCH_1 MATCHES "^${prefix}"
       AND EXISTS "${SYSROOT}${CMAKE_MATCH_1}")
      string(SUBSTRING "${flag}" 0 2 option)
      set(flag "${option}${SYSROOT}${CMAKE_MATCH_1}")
    endif()
    list(APPEND result "${flag}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# pkg-config qvtofsdk
pkg_flags(qvtofsdk flags)
run(${CXX} -std=c++17 ${cross_flags} ${CONSUMER_DIR}/main.cpp ${flags} -o ${WORK_DIR}/consumer-pc)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${EMULATOR} ${WORK_DIR}/consumer-pc)

# pkg-config qvtof-depthfilter
pkg_flags(qvtof-depthfilter flags)
run(${CXX} -std=c++17 ${cross_flags} ${CONSUMER_DIR}/filter_main.cpp ${flags} -o ${WORK_DIR}/filter-consumer-pc)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${EMULATOR} ${WORK_DIR}/filter-consumer-pc ${recording})
