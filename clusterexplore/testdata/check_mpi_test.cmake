# End-to-end checks of `clusterexplore check --mpi`, run by ctest as
#   cmake -DPROGRAM=... -DMPIEXEC=mpirun -DDEPTH=N -DSMALL_DEPTH=M -DWORK=dir -P check_mpi_test.cmake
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

# Each row: the processes, then the flags both searches take. The first
# row is the costly one (DEPTH: 6, 4 under the sanitizers); the others run
# to SMALL_DEPTH, where the first failures lie (5; 3 under the sanitizers).
# With -o the files come from the first process alone, and are the ones one
# process writes.
set(rows "2|--depth ${DEPTH}" "1|--depth ${SMALL_DEPTH}" "3|--depth ${SMALL_DEPTH} -o DIR"
         "2|--depth ${SMALL_DEPTH} --symmetry")
set(i 0)
foreach(row IN LISTS rows)
  math(EXPR i "${i} + 1")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 np)
  list(GET row 1 flags)
  string(REPLACE "DIR" "${WORK}/one${i}" one_flags "${flags}")
  string(REPLACE "DIR" "${WORK}/many${i}" many_flags "${flags}")
  separate_arguments(one_flags UNIX_COMMAND "${one_flags}")
  separate_arguments(many_flags UNIX_COMMAND "${many_flags}")
  run(one check explorer ${one_flags} --jobs 2)
  run_mpi(many ${np} check explorer ${many_flags} --mpi --jobs 1)
  string(REPLACE "${WORK}/one${i}" "DIR" one_out "${one_out}")
  string(REPLACE "${WORK}/many${i}" "DIR" many_out "${many_out}")
  stable_report(want "${one_out}")
  stable_report(got "${many_out}")
  expect_eq("report of -np ${np} check explorer ${flags} --mpi" "${got}" "${want}")
  expect_eq("exit status of -np ${np} check explorer ${flags} --mpi" "${many_rc}" "${one_rc}")
  string(REGEX MATCHALL "mpi depth [0-9]+: expanded" lines "${many_err}")
  list(LENGTH lines n)
  list(GET one_flags 1 depth)
  expect_eq("per-depth figures of -np ${np} on standard error:\n${many_err}\n" "${n}" "${depth}")
  if(EXISTS ${WORK}/one${i})
    file(GLOB want RELATIVE ${WORK}/one${i} ${WORK}/one${i}/*)
    file(GLOB got RELATIVE ${WORK}/many${i} ${WORK}/many${i}/*)
    expect_eq("files of -np ${np} ${flags}" "${got}" "${want}")
    foreach(f IN LISTS want)
      file(READ ${WORK}/one${i}/${f} a)
      file(READ ${WORK}/many${i}/${f} b)
      expect_eq("${f} of -np ${np} ${flags}" "${b}" "${a}")
    endforeach()
  endif()
endforeach()

# What the search cannot do over MPI, refused by every process, said once.
run_mpi(bound 2 check explorer --depth 3 --mpi --max-states 100)
expect_eq("exit status of --mpi --max-states" "${bound_rc}" "2")
# (mpirun adds lines of its own about the exit status.)
string(REGEX MATCHALL "clusterexplore: [^\n]*\n" said "${bound_err}")
expect_eq("standard error of --mpi --max-states:\n${bound_err}\n" "${said}"
          "clusterexplore: --max-states is not available with --mpi (--max-memory bounds each process)\n")
