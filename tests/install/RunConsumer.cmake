# cmake -P script: install, then build and run the consumer both ways. Any failure is fatal.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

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
run(readelf -d ${libs})
if(NOT RUN_OUTPUT MATCHES "SONAME[^\n]*libQvTofSdk\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "no versioned SONAME:\n${RUN_OUTPUT}")
endif()
run(nm -DC --defined-only ${libs})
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
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# libDepthFilter: versioned, and its stage in a playback pipeline of a recording made by the
# installed tool.
file(GLOB filters ${libdir}/libDepthFilter.so.*.*.*)
list(LENGTH filters n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one versioned libDepthFilter in ${libdir}, found: ${filters}")
endif()
run(${CMAKE_COMMAND} -E env QVTOF_EMULATOR= ${prefix}/bin/qvtof synth --out ${WORK_DIR}/rec --frames 6 --size 160x120)
string(STRIP "${RUN_OUTPUT}" recording)
run(${WORK_DIR}/cmake-build/filter_consumer ${recording})

# pkg-config qvtofsdk
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig pkg-config --cflags --libs qvtofsdk)
string(STRIP "${RUN_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${CONSUMER_DIR}/main.cpp ${flags} -o ${WORK_DIR}/consumer-pc)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/consumer-pc)

# pkg-config qvtof-depthfilter
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig pkg-config --cflags --libs qvtof-depthfilter)
string(STRIP "${RUN_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${CONSUMER_DIR}/filter_main.cpp ${flags} -o ${WORK_DIR}/filter-consumer-pc)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/filter-consumer-pc ${recording})
