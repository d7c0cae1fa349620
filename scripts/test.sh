#!/usr/bin/env bash
# Builds and passes every test: the release build with warnings as errors,
# then AddressSanitizer + UndefinedBehaviorSanitizer over every test, then
# ThreadSanitizer over the tests that run scenarios concurrently.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
for preset in default asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
