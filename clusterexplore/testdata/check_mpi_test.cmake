# End-to-end checks of `clusterexplore check --mpi`, run by ctest as
#   cmake -DPROGRAM=... -DMPIEXEC=mpirun -DDEPTH=N -DWORK=dir -P check_mpi_test.cmake
# The search spread over 1, 2 and 3 processes (3 on two cores: oversubscribed)
# prints the report one process prints with --jobs 2, but for the times,
# rates and memory; each process prints its per-depth figures on standard
# error; what it cannot do over MPI is one line and exit 2.

include(${CMAKE_CURRENT_LIST_DIR}/cli_common.cmake)

# The report without what varies from run to run: each depth's seconds and
# rate, and the summary's time, jobs and memory.
function(stable_report var text)
  string(REGEX REPLACE "\n( *[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+) +[0-9.]+ +[-0-9]+" "\n\\1" text "${text}")
  string(REGEX REPLACE " transitions in [^\n]*" " transitions" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(run_mpi p np)
  execute_process(COMMAND ${MPIEXEC} --oversubscribe -np ${np} ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${p}_rc "${rc}" PARENT_SCOPE)
  set(${p}_out "${out}" PARENT_SCOPE)
  set(${p}_err "${err}" PARENT_SCOPE)
endfunction()

# Each row: the processes, then the flags both searches take.
set(rows "1|--depth ${DEPTH}" "2|--depth ${DEPTH}" "3|--depth ${DEPTH}" "2|--depth ${SYMMETRY_DEPTH} --symmetry")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 np)
  list(GET row 1 flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(one check explorer ${flags} --jobs 2)
  run_mpi(many ${np} check explorer ${flags} --mpi --jobs 1)
  stable_report(want "${one_out}")
  stable_report(got "${many_out}")
  expect_eq("report of -np ${np} check explorer ${flags} --mpi" "${got}" "${want}")
  expect_eq("exit status of -np ${np} check explorer ${flags} --mpi" "${many_rc}" "${one_rc}")
  string(REGEX MATCHALL "mpi depth [0-9]+: expanded" lines "${many_err}")
  list(LENGTH lines n)
  list(GET flags 1 depth)
  expect_eq("per-depth figures of -np ${np} on standard error:\n${many_err}\n" "${n}" "${depth}")
endforeach()

# The counterexample files come from the first process alone, and are the
# ones one process writes.
run(one check explorer --depth ${DEPTH} --jobs 2 -o ${WORK}/one)
run_mpi(many 2 check explorer --depth ${DEPTH} --mpi --jobs 1 -o ${WORK}/many)
file(GLOB want RELATIVE ${WORK}/one ${WORK}/one/*)
file(GLOB got RELATIVE ${WORK}/many ${WORK}/many/*)
expect_eq("files of -np 2 --mpi -o" "${got}" "${want}")
foreach(f IN LISTS want)
  file(READ ${WORK}/one/${f} a)
  file(READ ${WORK}/many/${f} b)
  expect_eq("${f} of -np 2 --mpi -o" "${b}" "${a}")
endforeach()

# What the search cannot do over MPI, refused by every process, said once.
run_mpi(bound 2 check explorer --depth 3 --mpi --max-states 100)
expect_eq("exit status of --mpi --max-states" "${bound_rc}" "2")
# (mpirun adds lines of its own about the exit status.)
string(REGEX MATCHALL "clusterexplore: [^\n]*\n" said "${bound_err}")
expect_eq("standard error of --mpi --max-states:\n${bound_err}\n" "${said}"
          "clusterexplore: --max-states is not available with --mpi (--max-memory bounds each process)\n")
