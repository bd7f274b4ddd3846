# cmake -P script: the filters' lane code in the 64-bit Arm library works on whole NEON
# registers: every lane function compares in vector instructions (cmhi, cmhs, cmeq, fcmgt, ...),
# and moves no more single lanes between vector and general registers than its scalar edges need.
#   -DOBJDUMP=<aarch64 objdump> -DLIBRARY=<libDepthFilter.so>
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn -C ${LIBRARY}
                RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed: ${err}")
endif()

# The listing cut into functions: "<address> <name>:" starts one.
string(REGEX MATCHALL "[0-9a-f]+ <[^>\n]*>:\n([^\n]+\n)*" functions "${listing}")
# Per filter, the functions its lanes may be inlined into, counted together.
set(filters "median|medianLanes" "bilateral|bilateralRow|bilateralLanes" "flyingPixels|flyingLanes")
foreach(filter IN LISTS filters)
  set(names "")
  set(nc 0)
  set(nx 0)
  foreach(body IN LISTS functions)
    string(REGEX MATCH "^[0-9a-f]+ <([^>\n]*)>:" head "${body}")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "::(${filter})\\(")
      continue()
    endif()
    list(APPEND names "${name}")
    string(REGEX MATCHALL "\t(cmhi|cmhs|cmeq|cmgt|cmge|cmtst|fcmgt|fcmge|fcmeq|fcmlt|fcmle)\t[^\n]*\\.(8h|4s|16b|2d)"
           compares "${body}")
    string(REGEX MATCHALL "\t(umov|smov|mov)\t[wx][0-9]+, v[0-9]+\\.h\\[" extracts "${body}")
    list(LENGTH compares c)
    list(LENGTH extracts x)
    math(EXPR nc "${nc} + ${c}")
    math(EXPR nx "${nx} + ${x}")
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no function of ${filter} in ${LIBRARY}")
  endif()
  message(STATUS "${filter}: ${nc} vector compares, ${nx} 16-bit lane moves")
  if(nc EQUAL 0)
    message(FATAL_ERROR "${filter} has no vector compare: its lanes run one at a time")
  endif()
  if(nx GREATER nc)
    message(FATAL_ERROR "${filter} moves ${nx} single lanes for ${nc} compares: its masks run lane by lane")
  endif()
endforeach()
