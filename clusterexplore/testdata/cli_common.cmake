# What the command-line test scripts share, included by each of them:
# a fresh scratch folder WORK, and the helpers below.

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run(<out var prefix> args...): runs the program; sets <p>_rc, <p>_out, <p>_err.
function(run p)
  execute_process(COMMAND ${PROGRAM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${p}_rc "${rc}" PARENT_SCOPE)
  set(${p}_out "${out}" PARENT_SCOPE)
  set(${p}_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_eq what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(FATAL_ERROR "${what}:\n--- got ---\n${got}\n--- want ---\n${want}")
  endif()
endfunction()

# expect_usage_errors(case...): each case is "ARGS|MESSAGE"; running ARGS
# (split as a shell would) must exit 2 with "clusterexplore: MESSAGE" alone
# on standard error.
# Each case is read from its own argument (ARGVn), so a message may hold ';'.
function(expect_usage_errors)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    set(case "${ARGV${i}}")
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} argline)
    math(EXPR rest "${bar} + 1")
    string(SUBSTRING "${case}" ${rest} -1 want)
    separate_arguments(args UNIX_COMMAND "${argline}")
    run(bad ${args})
    expect_eq("exit status of: ${argline}" "${bad_rc}" "2")
    expect_eq("standard error of: ${argline}" "${bad_err}" "clusterexplore: ${want}\n")
  endforeach()
endfunction()
