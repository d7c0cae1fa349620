# Runs one program and compares its report with a golden file, so that a
# change in what users read (result lines, messages, order) is seen in review.
# Elapsed times are masked. Usage, from add_test:
#   cmake -DPROGRAM=<exe> -DARGS="<space-separated args>" -DGOLDEN=<file> -DOUT=<file> -P golden_report.cmake
# Set UPDATE_GOLDEN=1 in the environment to rewrite the golden file instead.
#
# A run that does not exit 0 fails the test whatever the golden file says, and
# is never recorded: a golden report is the record of a passing catalogue, so a
# failing scenario must not become the expected output.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args} OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
string(REGEX REPLACE "\\([0-9]+\\.[0-9][0-9]s\\)" "(X.XXs)" report "${report}")
set(report "exit ${status}\n${report}${errors}")
file(WRITE "${OUT}" "${report}")
if(NOT status STREQUAL "0")
  string(REGEX MATCHALL "--- FAIL[^\n]*" failures "${report}")
  list(JOIN failures "\n" failures)
  set(verb "fails")
  if(DEFINED ENV{UPDATE_GOLDEN})
    set(verb "is not recorded")
  endif()
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with status ${status}, so the report ${verb} "
    "(whole report in ${OUT}):\n${failures}\n${errors}")
endif()
if(DEFINED ENV{UPDATE_GOLDEN})
  file(WRITE "${GOLDEN}" "${report}")
  return()
endif()
execute_process(COMMAND diff -u "${GOLDEN}" "${OUT}" OUTPUT_VARIABLE difference RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "report differs from ${GOLDEN} (UPDATE_GOLDEN=1 rewrites it):\n${difference}")
endif()
