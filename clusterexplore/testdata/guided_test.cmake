# `sweep --guided` end to end, run by ctest as
#   cmake -DPROGRAM=... -DWORK=dir -P guided_test.cmake
# The report is the same for any --jobs; a failure first seen in a mutated
# walk is written as a counterexample that replays to its signature and
# enters a corpus whose run passes; the results file merges; and what
# --guided does not take is one line on standard error with exit status 2.

include(${CMAKE_CURRENT_LIST_DIR}/cli_common.cmake)

# 0:5000 at 20 steps: its guided sweep first meets two signatures in
# mutated walks.
set(sweep sweep explorer --steps 20 --seeds 0:5000 --guided --quiet)
run(one ${sweep} --jobs 1)
run(two ${sweep} --jobs 2 -o ${WORK}/cex --json ${WORK}/guided.jsonl --corpus ${WORK}/corpus)
expect_eq("exit status: a property broke" "${one_rc}" "1")
expect_eq("exit status with -o, --json and --corpus" "${two_rc}" "1")
if(NOT one_out MATCHES "\ncoverage: 5000 runs reached [0-9]+ distinct cluster states.*\nguided: 5000 runs: 250 walked their seeds, 4750 mutated tapes; ")
  message(FATAL_ERROR "no coverage and guided lines:\n${one_out}")
endif()
# Without -o the counterexamples follow the report; with it they are files.
string(FIND "${one_out}" "\ncounterexample of seed " printed)
string(SUBSTRING "${one_out}" 0 ${printed} one_report)
string(REGEX REPLACE "\ncorpus: [^\n]*" "" two_report "${two_out}")
foreach(r one_report two_report)
  string(REGEX REPLACE "replay: [^\n]*" "replay:" ${r} "${${r}}")
  string(REGEX REPLACE "(mutated walk of seed [0-9]+): [^\n]*" "\\1:" ${r} "${${r}}")
endforeach()
expect_eq("the report with --jobs 2 against --jobs 1" "${two_report}" "${one_report}")

# Every seed the report lists as a seed is one: its own walk fails as listed.
# Mutated walks are listed apart, each with its counterexample.
string(REGEX MATCHALL "[^\n]+" lines "${one_report}")
set(listed 0)
foreach(line ${lines})
  if(line MATCHES "^[0-9]+\\. ([a-z ]+): ")
    set(class "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^   first seeds:(.*)")
    string(REPLACE " ..." "" seeds "${CMAKE_MATCH_1}")
    separate_arguments(seeds UNIX_COMMAND "${seeds}")
    foreach(seed ${seeds})
      run(r replay explorer --seed ${seed} --steps 20)
      if(NOT r_rc EQUAL 1 OR NOT r_out MATCHES "\nFAIL ${class}: ")
        message(FATAL_ERROR "seed ${seed}, listed under ${class}, does not fail so on its own:\n${r_out}${r_err}")
      endif()
      math(EXPR listed "${listed} + 1")
    endforeach()
  endif()
endforeach()
if(listed EQUAL 0 OR NOT one_out MATCHES "\n   mutated walk of seed [0-9]+: save the counterexample of seed ")
  message(FATAL_ERROR "the report lists no seeds, or no mutated walk apart:\n${one_report}")
endif()

file(GLOB written ${WORK}/cex/*.cex)
list(LENGTH written n)
if(n EQUAL 0)
  message(FATAL_ERROR "no counterexample written:\n${two_out}")
endif()
foreach(cex ${written})
  string(FIND "${two_out}" ": ${PROGRAM} replay --file ${cex}\n" named)
  if(named LESS 0)
    message(FATAL_ERROR "the report does not name ${cex}:\n${two_out}")
  endif()
  run(r replay --file ${cex})
  if(NOT r_out MATCHES "\nsame signature as the counterexample\n")
    message(FATAL_ERROR "${cex} does not replay to its signature:\n${r_out}${r_err}")
  endif()
endforeach()
# shrink --file cuts a mutated walk down from its draws: the same signature,
# and the shrunk file replays to it too.
list(GET written 0 cex)
run(s shrink --file ${cex} -o ${WORK}/shrunk.cex)
expect_eq("exit status of shrink --file" "${s_rc}" "0")
if(NOT s_out MATCHES "from the file's draws: .*\nafter: ")
  message(FATAL_ERROR "shrink --file ${cex}:\n${s_out}${s_err}")
endif()
run(r replay --file ${WORK}/shrunk.cex)
if(NOT r_out MATCHES "\nsame signature as the counterexample\n")
  message(FATAL_ERROR "the shrunk walk does not replay to its signature:\n${r_out}${r_err}")
endif()
run(c corpus run ${WORK}/corpus)
expect_eq("corpus run of the guided sweep's entries" "${c_rc}" "0")

# The records carry each mutated walk's draws, and merge prints those
# walks' counterexamples as the guided sweep did.
file(READ ${WORK}/guided.jsonl results)
if(NOT results MATCHES "\"type\":\"failure\"[^\n]*\"draws\":\\[[0-9]")
  message(FATAL_ERROR "no draws in the failure records:\n${results}")
endif()
if(NOT results MATCHES "\"guided\":{\"prefix\":250,\"mutated\":4750,")
  message(FATAL_ERROR "no guided figures in the summary:\n${results}")
endif()
run(m merge ${WORK}/guided.jsonl)
expect_eq("merge exit status" "${m_rc}" "1")
string(REGEX MATCH "^[^\n]*" merged_header "${m_out}")
expect_eq("merge's header" "${merged_header}"
  "clusterexplore sweep explorer --seeds 0:5000 --steps 20 --guided --guided-prefix 250")
string(SUBSTRING "${one_out}" ${printed} -1 one_walks)
string(FIND "${m_out}" "\ncounterexample of seed " merged)
if(merged LESS 0)
  message(FATAL_ERROR "merge prints no mutated walk:\n${m_out}")
endif()
string(SUBSTRING "${m_out}" ${merged} -1 merged_walks)
expect_eq("the mutated walks merge prints" "${merged_walks}" "${one_walks}")

# A guided sweep's results do not merge with a plain sweep's.
run(plain sweep explorer --steps 20 --seeds 5000:5100 --quiet --json ${WORK}/plain.jsonl)
run(mixed merge ${WORK}/guided.jsonl ${WORK}/plain.jsonl)
expect_eq("exit status of merging guided and plain" "${mixed_rc}" "2")
expect_eq("error of merging guided and plain" "${mixed_err}" "clusterexplore: cannot merge sweeps guided differently\n")

# What --guided does not take: "arguments|standard error".
expect_usage_errors(
    "sweep commit-safety --seeds 0:10 --guided|--guided mutates the explorer's draw tapes; commit-safety runs the simulator: sweep it without --guided"
    "sweep explorer --seeds 0:10 --guided --shard 0/2|--guided runs its whole budget in one process: it takes no shard"
    "sweep explorer --seeds 0:10 --guided --check-determinism|--guided takes no --check-determinism: its runs are not the seeds' own walks"
    "sweep explorer --seeds 0:10 --guided --guided-prefix 11|invalid --guided-prefix \"11\": want an integer from 0 to 10"
    "sweep explorer --seeds 0:10 --guided-prefix 3|--guided-prefix is for --guided sweeps"
    "sweep explorer --seeds 0:10 -o ${WORK}/x|--output is for --guided sweeps"
    "shrink explorer --file ${WORK}/shrunk.cex|shrink --file takes no workload, seed or knobs: the file holds them")
