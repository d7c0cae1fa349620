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
