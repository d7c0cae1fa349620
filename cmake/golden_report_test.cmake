# Checks golden_report.cmake itself: a failing run fails the test even when
# the golden file records exactly that run, and UPDATE_GOLDEN=1 leaves the
# golden file alone for a failing run but records a passing one.
#   cmake -DWORK_DIR=<scratch> -P golden_report_test.cmake
set(script "${CMAKE_CURRENT_LIST_DIR}/golden_report.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(golden "${WORK_DIR}/report.golden")

# run(<result var> <args for the program>): golden_report over `cmake <args>`.
function(run result args)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=${CMAKE_COMMAND}" "-DARGS=${args}"
      "-DGOLDEN=${golden}" "-DOUT=${WORK_DIR}/report.out" -P "${script}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(${result} "${status}" PARENT_SCOPE)
endfunction()

# A golden file that matches a failing run word for word.
file(WRITE "${golden}" "exit 1\n")
run(status "-E false")
if(status EQUAL 0)
  message(FATAL_ERROR "a run that exits 1 passed against a golden file that records \"exit 1\"")
endif()

set(ENV{UPDATE_GOLDEN} 1)
file(WRITE "${golden}" "before\n")
run(status "-E false")
file(READ "${golden}" kept)
if(status EQUAL 0 OR NOT kept STREQUAL "before\n")
  message(FATAL_ERROR "UPDATE_GOLDEN=1 recorded a failing run (status ${status}, golden now \"${kept}\")")
endif()
run(status "-E echo passing")
file(READ "${golden}" recorded)
if(NOT status EQUAL 0 OR NOT recorded STREQUAL "exit 0\npassing\n")
  message(FATAL_ERROR "UPDATE_GOLDEN=1 did not record a passing run (status ${status}, golden \"${recorded}\")")
endif()
unset(ENV{UPDATE_GOLDEN})

# The recorded passing run then passes, and a different output fails.
run(status "-E echo passing")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a passing run failed against its own recording")
endif()
run(status "-E echo changed")
if(status EQUAL 0)
  message(FATAL_ERROR "a changed report passed")
endif()
