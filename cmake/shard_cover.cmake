# Runs one program as SHARDS shards (GoogleTest's variables, as a sharding
# engine sets them) and checks that together they ran every top-level
# scenario of `-test.list .` exactly once, and that each shard passed.
# Usage, from add_test:
#   cmake -DPROGRAM=<exe> -DSHARDS=<n> -P shard_cover.cmake
execute_process(COMMAND ${PROGRAM} -test.list . OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -test.list . exited ${status}")
endif()
string(REGEX MATCHALL "[^\n]+" want "${listed}")

set(ran "")
math(EXPR last "${SHARDS} - 1")
foreach(index RANGE 0 ${last})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env GTEST_TOTAL_SHARDS=${SHARDS} GTEST_SHARD_INDEX=${index} ${PROGRAM} -test.v
    OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "shard ${index} of ${SHARDS} exited ${status}:\n${report}${errors}")
  endif()
  # Top-level result lines start at the margin; sub-scenarios' are indented.
  string(REGEX MATCHALL "(^|\n)--- (PASS|FAIL|SKIP): [^ \n]+" lines "${report}")
  set(mine "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n?--- [A-Z]+: " "" name "${line}")
    list(APPEND mine "${name}")
  endforeach()
  if(mine STREQUAL "")
    message(FATAL_ERROR "shard ${index} of ${SHARDS} ran nothing:\n${report}${errors}")
  endif()
  list(APPEND ran ${mine})
endforeach()

list(SORT want)
list(SORT ran)
if(NOT ran STREQUAL want)
  message(FATAL_ERROR "the ${SHARDS} shards did not run each scenario exactly once\nwant: ${want}\nran:  ${ran}")
endif()
list(LENGTH ran count)
message(STATUS "${SHARDS} shards ran ${count} scenarios, each once")
