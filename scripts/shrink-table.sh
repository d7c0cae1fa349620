#!/usr/bin/env bash
# Shrinks every commit-safety seed of 0:5000 that fails at jitter maximum 8
# and prints, per seed, the events before and after, the seed kept, and
# whether the shrunk schedule's replay fails with the same signature.
# Usage: scripts/shrink-table.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/default}/clusterexplore/clusterexplore"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
seeds=$("$bin" sweep commit-safety --jitter-max 8 --seeds 0:5000 --json "$work/runs.jsonl" >/dev/null 2>&1; \
  grep '"type":"failure"' "$work/runs.jsonl" | grep -o '"seed":[0-9]*' | grep -o '[0-9]*' || true)
printf '| seed | events before | after | seed after | replay |\n|---|---|---|---|---|\n'
total_before=0 total_after=0
for seed in $seeds; do
  out=$("$bin" shrink commit-safety --jitter-max 8 --seed "$seed" -o "$work/$seed.cex")
  before=$(sed -n 's/^before: seed [0-9]*, [0-9]* writes, [0-9]* faults, \([0-9]*\) events$/\1/p' <<<"$out")
  line=$(grep '^after:' <<<"$out")
  kept=$(sed -n 's/^after:  seed \([0-9]*\),.*/\1/p' <<<"$line")
  after=$(sed -n 's/.* faults, \([0-9]*\) events.*/\1/p' <<<"$line")
  replayed=$("$bin" replay --file "$work/$seed.cex" || true)
  if grep -q '^same signature as the counterexample$' <<<"$replayed"; then
    verdict="fails the same way"
  else
    verdict="DIFFERS"
  fi
  printf '| %s | %s | %s | %s | %s |\n' "$seed" "$before" "$after" "$kept" "$verdict"
  total_before=$((total_before + before)) total_after=$((total_after + after))
done
printf '\nevents left in all: %d of %d (%d%%)\n' "$total_after" "$total_before" $((100 * total_after / total_before))
