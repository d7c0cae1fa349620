#!/usr/bin/env bash
# Parallel sub-scenarios side by side with Go's testing package: the same
# fan-out (one test, N parallel children that log a line each) as a runner
# program (runner/fanout_main.cc) and a Go test (docs/fanout-twin), run
# alternately, REPS times each, at -test.parallel 2. Prints, per N, the least
# CPU time (user + system) per child and the largest peak RSS of each side.
#
#   scripts/runner-vs-go.sh [REPS] [N...]      (default: 5 1000 10000 100000)
#
# Needs Go (Debian's golang-go) and the default preset's runner_fanout.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)

cmake --build --preset default --target runner_fanout >/dev/null
cpp=build/default/runner/runner_fanout
gobin=build/default/fanout-twin.test
(cd docs/fanout-twin && GOFLAGS=-mod=mod go test -c -o "../../$gobin" .)

# Prints "cpu_seconds peak_kb" for one run of "$@".
stats=$(mktemp)
trap 'rm -f "$stats"' EXIT
measure() {
  /usr/bin/time -o "$stats" -f '%U %S %M' "$@" >/dev/null 2>&1
  awk '{printf "%.3f %d\n", $1 + $2, $3}' "$stats"
}

printf '%-8s %-14s %-14s %-8s %-12s %-12s\n' children runner_us/child go_us/child ratio runner_MB go_MB
for n in "${sizes[@]}"; do
  best_cpp=1e9 best_go=1e9 rss_cpp=0 rss_go=0
  for ((i = 0; i < reps; i++)); do
    read -r c m < <(FANOUT_CHILDREN=$n measure "$cpp" -test.run '^TestFanOut$' -test.parallel 2)
    best_cpp=$(awk -v a="$best_cpp" -v b="$c" 'BEGIN{print (b < a) ? b : a}')
    rss_cpp=$((m > rss_cpp ? m : rss_cpp))
    read -r c m < <(FANOUT_CHILDREN=$n measure "$gobin" -test.run '^TestFanOut$' -test.parallel 2)
    best_go=$(awk -v a="$best_go" -v b="$c" 'BEGIN{print (b < a) ? b : a}')
    rss_go=$((m > rss_go ? m : rss_go))
  done
  awk -v n="$n" -v c="$best_cpp" -v g="$best_go" -v rc="$rss_cpp" -v rg="$rss_go" 'BEGIN{
    printf "%-8d %-14.1f %-14.1f %-8.2f %-12.1f %-12.1f\n", n, c / n * 1e6, g / n * 1e6, c / g, rc / 1024, rg / 1024 }'
done
