# `sweep --coverage` end to end, run by ctest as
#   cmake -DPROGRAM=... -DWORK=dir -P coverage_test.cmake
# Coverage adds a section after the report and changes nothing before it;
# the section and the page are the same for any --jobs.

include(${CMAKE_CURRENT_LIST_DIR}/cli_common.cmake)

foreach(workload explorer commit-safety)
  run(plain sweep ${workload} --seeds 0:300 --quiet --jobs 2)
  run(one sweep ${workload} --seeds 0:300 --quiet --jobs 1 --coverage)
  run(two sweep ${workload} --seeds 0:300 --quiet --jobs 2 --coverage-html ${WORK}/${workload}.html
      --json ${WORK}/${workload}.jsonl)
  expect_eq("${workload}: exit status with --coverage" "${one_rc}" "${plain_rc}")
  string(LENGTH "${plain_out}" n)
  string(SUBSTRING "${one_out}" 0 ${n} head)
  expect_eq("${workload}: the report before the coverage section" "${head}" "${plain_out}")
  string(SUBSTRING "${one_out}" ${n} -1 tail)
  if(NOT tail MATCHES "^\ncoverage: 300 runs reached [0-9]+ distinct cluster states")
    message(FATAL_ERROR "${workload}: no coverage section after the report:\n${one_out}")
  endif()
  expect_eq("${workload}: --coverage with --jobs 2 against --jobs 1" "${two_out}" "${one_out}")
  # The summary record carries the coverage, and merge, which passes over
  # it, still gives the report.
  file(READ ${WORK}/${workload}.jsonl results)
  if(NOT results MATCHES "\"coverage\":{\"runs\":300,\"distinct_states\":[0-9]+,\"role_events\":{")
    message(FATAL_ERROR "${workload}: no coverage in the summary record:\n${results}")
  endif()
  run(merged merge ${WORK}/${workload}.jsonl)
  expect_eq("${workload}: merge of a results file with coverage" "${merged_out}" "${plain_out}")
  file(READ ${WORK}/${workload}.html page)
  string(FIND "${page}" "<svg id=\"saturation\"" at)
  if(at LESS 0)
    message(FATAL_ERROR "${workload}: the page has no saturation curve:\n${page}")
  endif()
endforeach()
