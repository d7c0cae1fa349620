#!/usr/bin/env bash
# Builds and passes every test: the release build with warnings as errors,
# then AddressSanitizer + UndefinedBehaviorSanitizer over every test, then
# ThreadSanitizer over the tests that run scenarios concurrently, then a short
# libFuzzer run of every fuzz target (clang). The run views are tested in a
# real headless Chromium, which deps.sh --test installs with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
echo "== includes"
scripts/check-includes.sh
for preset in default asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
# Every target registered with blockcheck_fuzz_target (cmake/fuzz.cmake)
# fuzzes for BLOCKCHECK_FUZZ_SECONDS (10 s) from its seeds; a crash or a
# broken property fails the run and leaves the input in build/fuzz.
echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
