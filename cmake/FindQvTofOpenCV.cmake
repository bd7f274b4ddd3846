# OpenCV from Debian's split packages (libopencv-core-dev, -imgproc-dev, -calib3d-dev,
# -imgcodecs-dev), which ship neither OpenCVConfig.cmake nor opencv4.pc. Defines an imported target
# OpenCV::<module> for every module found.
#   find_package(QvTofOpenCV REQUIRED COMPONENTS core imgproc)
find_path(QVTOF_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)

set(QvTofOpenCV_FOUND TRUE)
foreach(module IN LISTS QvTofOpenCV_FIND_COMPONENTS)
  find_library(QVTOF_OPENCV_${module}_LIBRARY opencv_${module})
  if(QVTOF_OPENCV_${module}_LIBRARY AND QVTOF_OPENCV_INCLUDE_DIR)
    set(QvTofOpenCV_${module}_FOUND TRUE)
    if(NOT TARGET OpenCV::${module})
      add_library(OpenCV::${module} UNKNOWN IMPORTED)
      set_target_properties(OpenCV::${module} PROPERTIES
        IMPORTED_LOCATION "${QVTOF_OPENCV_${module}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${QVTOF_OPENCV_INCLUDE_DIR}")
    endif()
  else()
    set(QvTofOpenCV_${module}_FOUND FALSE)
    if(QvTofOpenCV_FIND_REQUIRED_${module})
      set(QvTofOpenCV_FOUND FALSE)
    endif()
  endif()
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QvTofOpenCV REQUIRED_VARS QVTOF_OPENCV_INCLUDE_DIR HANDLE_COMPONENTS)
