#!/usr/bin/env bash
# Builds and passes every test: the release build with warnings as errors,
# then AddressSanitizer + UndefinedBehaviorSanitizer over every test, then
# ThreadSanitizer over the tests that run scenarios concurrently. It installs
# headless Chromium too: the run views are tested in a real browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --browser
for preset in default asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
