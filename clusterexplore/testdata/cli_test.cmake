# End-to-end checks of the clusterexplore command line, run by ctest as
#   cmake -DPROGRAM=... -DMODE=jobs|shards|bad_input|shrink|corpus|help -DWORK=dir -P cli_test.cmake
# Each mode fails with a message naming what differed.

include(${CMAKE_CURRENT_LIST_DIR}/cli_common.cmake)

# The report of one unsharded explorer sweep, the reference of jobs and shards.
set(SEEDS 0:1500)
if(MODE STREQUAL "jobs" OR MODE STREQUAL "shards")
  run(whole sweep explorer --seeds ${SEEDS} --jobs 1 --quiet)
  expect_eq("exit status of a sweep with failures" "${whole_rc}" "1")
  string(FIND "${whole_out}" "invariant violation: pending lsn N" at)
  if(at LESS 0)
    message(FATAL_ERROR "the explorer sweep found no committed-prefix violation:\n${whole_out}")
  endif()
endif()

if(MODE STREQUAL "jobs")
  # The report is the same bytes for any thread count, and the progress line
  # (not a terminal here) stays on standard error.
  run(two sweep explorer --seeds ${SEEDS} --jobs 2)
  expect_eq("report with --jobs 2 against --jobs 1" "${two_out}" "${whole_out}")
  # A sanitizer's finding would change the exit status.
  expect_eq("exit status with --jobs 2" "${two_rc}" "1")
  string(FIND "${two_err}" "done: 1500/1500 runs (100.0%)" at)
  if(at LESS 0)
    message(FATAL_ERROR "no closing progress line on standard error:\n${two_err}")
  endif()
  run(det sweep explorer --seeds 0:300 --jobs 2 --check-determinism --quiet)
  expect_eq("exit status with --check-determinism" "${det_rc}" "1")
  string(FIND "${det_out}" "determinism:" at)
  expect_eq("determinism failures in a sweep of a deterministic model" "${at}" "-1")

elseif(MODE STREQUAL "shards")
  # Three shards through each engine's way of asking, merged, give the
  # unsharded report.
  foreach(style flag job bazel gtest)
    set(files "")
    foreach(i 0 1 2)
      set(json ${WORK}/${style}-${i}.jsonl)
      set(args sweep explorer --seeds ${SEEDS} --jobs 2 --quiet --json ${json})
      if(style STREQUAL "flag")
        list(APPEND args --shard ${i}/3)
      elseif(style STREQUAL "job")
        set(ENV{JOB_COMPLETION_INDEX} ${i})
        list(APPEND args --shards 3)
      elseif(style STREQUAL "bazel")
        set(ENV{TEST_TOTAL_SHARDS} 3)
        set(ENV{TEST_SHARD_INDEX} ${i})
        set(ENV{TEST_SHARD_STATUS_FILE} ${WORK}/bazel-status-${i})
      else()
        set(ENV{GTEST_TOTAL_SHARDS} 3)
        set(ENV{GTEST_SHARD_INDEX} ${i})
      endif()
      run(shard ${args})
      if(NOT shard_rc MATCHES "^[01]$")
        message(FATAL_ERROR "${style} shard ${i} exited ${shard_rc}:\n${shard_err}")
      endif()
      unset(ENV{JOB_COMPLETION_INDEX})
      unset(ENV{TEST_TOTAL_SHARDS})
      unset(ENV{TEST_SHARD_INDEX})
      unset(ENV{TEST_SHARD_STATUS_FILE})
      unset(ENV{GTEST_TOTAL_SHARDS})
      unset(ENV{GTEST_SHARD_INDEX})
      string(FIND "${shard_out}" "partial: seeds ${SEEDS}: shard ${i} of 3" at)
      if(at LESS 0 OR NOT EXISTS ${json})
        message(FATAL_ERROR "${style} shard ${i} (exit ${shard_rc}):\n${shard_out}${shard_err}")
      endif()
      if(style STREQUAL "bazel" AND NOT EXISTS ${WORK}/bazel-status-${i})
        message(FATAL_ERROR "bazel shard ${i} did not touch TEST_SHARD_STATUS_FILE")
      endif()
      list(APPEND files ${json})
    endforeach()
    run(merged merge ${files})
    expect_eq("${style} shards merged against the unsharded report" "${merged_out}" "${whole_out}")
    expect_eq("exit status of merge" "${merged_rc}" "1")
  endforeach()

elseif(MODE STREQUAL "bad_input")
  # One clear line on standard error, exit 2, and no output file.
  file(WRITE ${WORK}/v2.jsonl "{\"type\":\"summary\",\"version\":2}\n")
  set(out ${WORK}/out)
  set(cases
      "sweep explorer --seeds 5:5 --json ${out}|invalid seeds \"5:5\": range 5:5 is empty (A <= seed < B)"
      "sweep explorer --seeds 9:3 --json ${out}|invalid seeds \"9:3\": range 9:3 is reversed (A <= seed < B)"
      "sweep paxos --seeds 0:10 --json ${out}|unknown workload \"paxos\" (one of: explorer, commit-safety, with-faults, sync-all, locks)"
      "sweep explorer --seeds 0:10 --bogus 1 --json ${out}|unknown flag --bogus (see clusterexplore sweep --help)"
      "sweep explorer --seeds 0:10 --jitter-max=8 --json ${out}|workload explorer does not take --jitter-max"
      "sweep explorer --json ${out}|missing --seeds A:B or --seeds LIST"
      "sweep explorer --seeds 0:10 --json ${WORK}/no/such/dir/out.jsonl|write ${WORK}/no/such/dir/out.jsonl: No such file or directory"
      "replay --file ${WORK}/missing.txt|read ${WORK}/missing.txt: No such file or directory"
      "replay --file ${WORK}/v2.jsonl|${WORK}/v2.jsonl:1: not a counterexample file (want \"clusterexplore counterexample\" first)"
      "merge ${WORK}/v2.jsonl|${WORK}/v2.jsonl:1: version 2 records are not supported (want 1)"
      "shrink explorer --seed 1 -o ${out}|seed 1 of explorer passes: nothing to shrink"
      "frobnicate|unknown command \"frobnicate\" (see clusterexplore --help)"
      "sweep explorer --seeds 0:10 --json=|flag --json has an empty value"
      "shrink explorer --seed 8 --output=|flag --output has an empty value"
      "replay explorer --seed 8 --html=|flag --html has an empty value"
      "compare explorer --seeds 0:10 --variant=|flag --variant has an empty value"
      "compare explorer --seeds 0:10 --json ${out} --html ${out}|--json and --html name one file (${out}): give each output its own")
  foreach(case IN LISTS cases)
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} argline)
    math(EXPR rest "${bar} + 1")
    string(SUBSTRING "${case}" ${rest} -1 want)
    separate_arguments(args UNIX_COMMAND "${argline}")
    run(bad ${args})
    expect_eq("exit status of: ${argline}" "${bad_rc}" "2")
    expect_eq("standard error of: ${argline}" "${bad_err}" "clusterexplore: ${want}\n")
    file(GLOB left ${WORK}/out*)
    expect_eq("files left by: ${argline}" "${left}" "")
  endforeach()

elseif(MODE STREQUAL "shrink")
  # Three failing explorer seeds shrink to at most 10 steps, and each
  # counterexample replays to the same signature. The search for a shorter
  # walk after the shrink is bounded here (the whole search takes tens of
  # seconds under the sanitizers; explore/shrink_test.cc searches whole):
  # seed 8's stops at 300 states and says how far it looked; the others ask
  # for none.
  set(search_8 --shortest-states 300 --shortest-seconds 600)
  set(search_25 --shortest-states 0)
  set(search_31 --shortest-states 0)
  set(says_8 "shortest: no shorter walk within 2 steps; the search stopped at the bound of 300 distinct states")
  set(says_25 "runs\\)\nsaved to ")
  set(says_31 "runs\\)\nsaved to ")
  foreach(seed 8 25 31)
    set(cex ${WORK}/cex-${seed}.txt)
    run(s shrink explorer --seed ${seed} ${search_${seed}} -o ${cex})
    expect_eq("exit status of shrink --seed ${seed}" "${s_rc}" "0")
    if(NOT s_out MATCHES "after:  ([0-9]+) steps")
      message(FATAL_ERROR "shrink --seed ${seed} printed no sizes:\n${s_out}${s_err}")
    endif()
    if(CMAKE_MATCH_1 GREATER 10)
      message(FATAL_ERROR "seed ${seed} shrank only to ${CMAKE_MATCH_1} steps:\n${s_out}")
    endif()
    if(NOT s_out MATCHES "${says_${seed}}")
      message(FATAL_ERROR "shrink --seed ${seed} ${search_${seed}}: no line matching ${says_${seed}}:\n${s_out}")
    endif()
    run(r replay --file ${cex})
    expect_eq("exit status of replay --file (seed ${seed})" "${r_rc}" "1")
    string(FIND "${r_out}" "same signature as the counterexample" at)
    if(at LESS 0)
      message(FATAL_ERROR "replay of seed ${seed}'s counterexample:\n${r_out}")
    endif()
  endforeach()
  # A simulator violation found with a larger jitter shrinks in place: the
  # same seed, fewer writes and faults, a shorter run, written as a schedule.
  run(s shrink commit-safety --seed 1351 --jitter-max 8 -o ${WORK}/sim.txt)
  if(NOT s_out MATCHES "before: seed 1351, 20 writes, 2 faults, 66 events\nafter:  seed 1351, 2 writes, 1 faults, 11 events")
    message(FATAL_ERROR "simulator shrink:\n${s_out}${s_err}")
  endif()
  run(r replay --file ${WORK}/sim.txt)
  expect_eq("exit status of the simulator counterexample's replay" "${r_rc}" "1")
  string(FIND "${r_out}" "same signature as the counterexample" at)
  if(at LESS 0)
    message(FATAL_ERROR "replay of the simulator counterexample:\n${r_out}")
  endif()
  # Other seeds only when asked for.
  run(o shrink commit-safety --seed 1351 --jitter-max 8 --seed-search 700 -o ${WORK}/sim2.txt)
  if(NOT o_out MATCHES "searched: seed 1951, 3 writes")
    message(FATAL_ERROR "simulator shrink with a seed search:\n${o_out}${o_err}")
  endif()
  # An edit no run can follow is one line and exit status 2.
  file(READ ${WORK}/sim.txt text)
  string(REGEX REPLACE "ship w1 p->r1 sent 9 arrives 17" "ship w1 p->r1 sent 9 arrives 8" text "${text}")
  file(WRITE ${WORK}/impossible.txt "${text}")
  run(i replay --file ${WORK}/impossible.txt)
  expect_eq("exit status of an impossible schedule's replay" "${i_rc}" "2")
  if(NOT i_err MATCHES "ship w1 p->r1 arrives at 8, no later than it is sent at 9\n$")
    message(FATAL_ERROR "impossible schedule:\n${i_out}${i_err}")
  endif()

elseif(MODE STREQUAL "corpus")
  # A sweep fills a corpus with one shrunk entry per signature; a second
  # sweep adds nothing; two seeds that shrink to one walk are one entry.
  set(C ${WORK}/corpus)
  run(a sweep commit-safety --jitter-max 8 --seeds 1340:1360 --corpus ${C} --quiet)
  if(NOT a_out MATCHES "corpus: added [^\n]*commit-safety-[0-9a-f]+\\.cex \\(seed 1351: ")
    message(FATAL_ERROR "sweep --corpus:\n${a_out}${a_err}")
  endif()
  run(b sweep commit-safety --jitter-max 8 --seeds 1340:1360 --corpus ${C} --quiet)
  string(FIND "${b_out}" "corpus:" at)
  if(at GREATER_EQUAL 0)
    message(FATAL_ERROR "a second sweep added again:\n${b_out}")
  endif()
  run(s25 shrink explorer --seed 25 --shortest-states 0 --corpus ${C})
  run(s31 shrink explorer --seed 31 --shortest-states 0 --corpus ${C})
  if(NOT s25_out MATCHES "corpus: added " OR NOT s31_out MATCHES "corpus: already holds this run as ")
    message(FATAL_ERROR "seeds 25 and 31 of the explorer:\n${s25_out}${s31_out}")
  endif()
  file(GLOB entries ${C}/*.cex)
  list(LENGTH entries n)
  expect_eq("entries in the corpus" "${n}" "2")
  # Replayed as tests, in the catalogue programs' formats.
  run(r corpus run ${C} -test.v -test.json -test.junit ${WORK}/junit.xml)
  expect_eq("exit status of the corpus run" "${r_rc}" "0")
  if(NOT r_out MATCHES "\"Action\":\"pass\",\"Package\":[^\n]*\"Test\":\"TestCorpus/commit-safety-")
    message(FATAL_ERROR "corpus run -test.json:\n${r_out}${r_err}")
  endif()
  file(READ ${WORK}/junit.xml junit)
  if(NOT junit MATCHES "<testcase [^>]*name=\"TestCorpus/explorer-")
    message(FATAL_ERROR "corpus run -test.junit:\n${junit}")
  endif()
  # A fix tried against every entry at once: the simulator's failure is
  # gone under promote-complete, the explorer's still fail under it.
  run(v corpus run ${C} --variant promote-complete -test.v)
  expect_eq("exit status of a corpus run under a fix" "${v_rc}" "1")
  if(NOT v_out MATCHES "the failure is gone under --variant promote-complete \\(it failed with invariant violation"
     OR NOT v_out MATCHES "still fails under --variant promote-complete: invariant violation: pending lsn N")
    message(FATAL_ERROR "corpus run --variant:\n${v_out}${v_err}")
  endif()
  run(vb corpus run ${C} --variant no-such-rule)
  expect_eq("exit status of a corpus run under an unknown variant" "${vb_rc}" "2")

  # A fixed failure is reported as fixed, and a fixed entry that fails
  # again as regressed: neither passes silently.
  file(GLOB sim ${C}/commit-safety-*.cex)
  file(READ ${sim} text)
  string(REGEX MATCH "ship w1 p->r1 sent ([0-9]+)" _ "${text}")
  math(EXPR soon "${CMAKE_MATCH_1} + 1")
  string(REGEX REPLACE "(ship w1 p->r1 sent [0-9]+) arrives [0-9]+" "\\1 arrives ${soon}" fixed "${text}")
  file(WRITE ${sim} "${fixed}")
  run(f corpus run ${C} -test.v)
  expect_eq("exit status with a fixed entry" "${f_rc}" "1")
  if(NOT f_out MATCHES "fixed: the run no longer fails")
    message(FATAL_ERROR "a fixed entry:\n${f_out}")
  endif()
  file(WRITE ${sim} "${text}expect pass\n")
  run(g corpus run ${C} -test.v)
  expect_eq("exit status with a regressed entry" "${g_rc}" "1")
  if(NOT g_out MATCHES "regressed: fails again: invariant violation")
    message(FATAL_ERROR "a regressed entry:\n${g_out}")
  endif()

elseif(MODE STREQUAL "help")
  run(h --help)
  expect_eq("exit status of --help" "${h_rc}" "0")
  foreach(cmd sweep replay shrink merge corpus)
    string(FIND "${h_out}" "  ${cmd} " at)
    if(at LESS 0)
      message(FATAL_ERROR "--help does not list ${cmd}:\n${h_out}")
    endif()
    run(c ${cmd} --help)
    expect_eq("exit status of ${cmd} --help" "${c_rc}" "0")
    string(FIND "${c_out}" "Usage: clusterexplore ${cmd}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${cmd} --help:\n${c_out}")
    endif()
  endforeach()
  run(none)
  expect_eq("exit status without a command" "${none_rc}" "2")
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
