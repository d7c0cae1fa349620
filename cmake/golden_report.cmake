# Runs one program and compares its report with a golden file, so that a
# change in what users read (result lines, messages, order) is seen in review.
# Elapsed times are masked. Usage, from add_test:
#   cmake -DPROGRAM=<exe> -DARGS="<space-separated args>" -DGOLDEN=<file> -DOUT=<file> -P golden_report.cmake
# Set UPDATE_GOLDEN=1 in the environment to rewrite the golden file instead.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args} OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
string(REGEX REPLACE "\\([0-9]+\\.[0-9][0-9]s\\)" "(X.XXs)" report "${report}")
set(report "exit ${status}\n${report}${errors}")
if(DEFINED ENV{UPDATE_GOLDEN})
  file(WRITE "${GOLDEN}" "${report}")
  return()
endif()
file(WRITE "${OUT}" "${report}")
execute_process(COMMAND diff -u "${GOLDEN}" "${OUT}" OUTPUT_VARIABLE difference RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "report differs from ${GOLDEN} (UPDATE_GOLDEN=1 rewrites it):\n${difference}")
endif()
