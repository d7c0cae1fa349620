#!/usr/bin/env bash
# Builds and passes every test: the release build with warnings as errors,
# then AddressSanitizer + UndefinedBehaviorSanitizer over every test, then
# ThreadSanitizer over the tests that run scenarios concurrently, then a short
# libFuzzer run of every fuzz target (clang). The run views are tested in a
# real headless Chromium, which deps.sh --test installs with clang.
# Each step's wall time is printed as it ends and again in a table at the
# end, so a slower CI shows where the time went.
set -euo pipefail
cd "$(dirname "$0")/.."

times=()
# step NAME COMMAND...: runs the command, then notes how long it took.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-16s %5d s' "$name" $((SECONDS - start)))")
  echo "-- $name: $((SECONDS - start)) s"
}

step deps scripts/deps.sh --test
echo "== includes"
step includes scripts/check-includes.sh
for preset in default asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  step "$preset build" cmake --build --preset "$preset"
  step "$preset tests" ctest --preset "$preset"
done
# Every target registered with blockcheck_fuzz_target (cmake/fuzz.cmake)
# fuzzes for BLOCKCHECK_FUZZ_SECONDS (10 s) from its seeds; a crash or a
# broken property fails the run and leaves the input in build/fuzz.
echo "== fuzz"
cmake --preset fuzz >/dev/null
step "fuzz build" cmake --build --preset fuzz
step "fuzz runs" ctest --preset fuzz

echo "== time per step"
printf '%s\n' "${times[@]}"
echo "total            $(printf '%5d' "$SECONDS") s"
