# End-to-end checks of `clusterexplore check`, run by ctest as
#   cmake -DPROGRAM=... -DWORK=dir -P check_test.cmake
# The explorer's shortest failures lie 5 steps from its start: the search
# must find each at that length, write it as a counterexample file, and the
# file must replay to the same signature. Bad input is one line and exit 2.

include(${CMAKE_CURRENT_LIST_DIR}/cli_common.cmake)

function(expect_has what text part)
  string(FIND "${text}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${what}: no \"${part}\" in:\n${text}")
  endif()
endfunction()

# No failure within 3 steps.
run(three check explorer --depth 3 --jobs 2)
expect_eq("exit status of check --depth 3" "${three_rc}" "0")
expect_has("check --depth 3" "${three_out}" "    3          8912         8912         2465          0         0")
expect_has("check --depth 3" "${three_out}" "\nno violation within 3 steps\n")

# Under a variant: the first line names it, and the search runs.
run(three_v check explorer --depth 3 --jobs 2 --variant commit-in-order)
expect_eq("exit status of check --depth 3 --variant commit-in-order" "${three_v_rc}" "0")
expect_has("check --depth 3 --variant commit-in-order" "${three_v_out}"
           "check explorer --depth 3 --variant commit-in-order: every walk of up to 3 steps from the explorer's starting cluster, under commit-in-order\n")
expect_has("check --depth 3 --variant commit-in-order" "${three_v_out}" "\nno violation within 3 steps\n")

# Under symmetry a state and its mirror count once.
run(three_s check explorer --depth 3 --jobs 2 --symmetry)
expect_eq("exit status of check --depth 3 --symmetry" "${three_s_rc}" "0")
expect_has("check --depth 3 --symmetry" "${three_s_out}" "    3          8007         8007         2309          0         0")

# The committed-prefix violation and two refused catch-ups at 5 steps.
set(dir ${WORK}/cex)
run(five check explorer --depth 5 --jobs 2 -o ${dir})
expect_eq("exit status of check --depth 5 (a property broke)" "${five_rc}" "1")
expect_has("check --depth 5" "${five_out}" "    5       1129763      1129619       298754        128        16")
set(files 1-step-refusal 2-step-refusal 3-invariant-violation)
foreach(name IN LISTS files)
  expect_has("check --depth 5" "${five_out}" "   shortest walk: 5 steps;")
  expect_has("check --depth 5" "${five_out}" "   saved to ${dir}/${name}.cex; replay with: ${PROGRAM} replay --file ${dir}/${name}.cex\n")
  run(r replay --file ${dir}/${name}.cex)
  expect_eq("exit status of replay --file ${name}.cex" "${r_rc}" "1")
  expect_has("replay --file ${name}.cex" "${r_out}" "\nsame signature as the counterexample\n")
  expect_has("replay --file ${name}.cex" "${r_out}" "--steps 5, walking the file's")
endforeach()
expect_has("check --depth 5" "${five_out}" "3. invariant violation: pending lsn N marked committed above coordinator committed lsn N\n")
# The folder -o fills is a corpus as it stands: each entry still fails as saved.
run(corpus corpus run ${dir})
expect_eq("exit status of corpus run over check's files" "${corpus_rc}" "0")
expect_has("corpus run over check's files" "${corpus_out}" "PASS")

# A bound stops the search inside a depth and says so.
run(bound check explorer --depth 4 --max-states 1000)
expect_eq("exit status of a bounded check" "${bound_rc}" "0")
expect_has("bounded check" "${bound_out}" "stopped by the bound of 1000 distinct states inside depth 3; every walk of up to 2 steps was searched\nno violation within 2 steps\n")

set(cases
    "check explorer|missing --depth N"
    "check explorer --depth 0|invalid --depth \"0\": want an integer from 1 to 64"
    "check commit-safety --depth 2|check searches the explorer's walks: \"commit-safety\" is not an explorer workload"
    "check explorer --depth 2 --steps 9|unknown flag --steps (see clusterexplore check --help)"
    "check explorer --depth 2 --variant nope|invalid --variant \"nope\": unknown variant \"nope\" (clusterexplore variants lists them)"
    "check explorer --depth 2 --check progress|--check progress: check searches for safety violations only (sweep explorer --check progress checks progress)"
    "check explorer --depth 2 -o ${WORK}/no/such/dir|create ${WORK}/no/such/dir: No such file or directory"
    "check explorer --depth 2 --identity past|invalid --identity \"past\": want explorer or full"
    "check explorer --depth 2 --temp-dir ${WORK}/no/such/dir|state file in ${WORK}/no/such/dir: No such file or directory")
expect_usage_errors(${cases})

run(h check --help)
expect_eq("exit status of check --help" "${h_rc}" "0")
expect_has("check --help" "${h_out}" "Usage: clusterexplore check explorer --depth N [flags]")
