#!/usr/bin/env bash
# Peak memory of a long sweep that fails often, and of merging its results:
# both must stay flat in the number of failures (a tally per signature, the
# results streamed to the file and read back a line at a time), under 64 MB
# for a million seeds of which about 60% fail.
#
#   scripts/sweep-memory.sh [CLUSTEREXPLORE] [SEEDS]
#
# The workload is the explorer with 300 steps a walk, which fails on about
# 61% of seeds. Needs GNU time (/usr/bin/time, Debian's `time` package).
# Takes a few minutes on two cores; the results file (about 350 MB) goes to
# a scratch folder that is removed afterwards.
set -eu
CE=${1:-build/default/clusterexplore/clusterexplore}
SEEDS=${2:-0:1000000}
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (apt-get install time)"; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

peak() {  # peak resident memory of a command, in MB; its report to $WORK/report
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >"$WORK/report" || [[ $? -le 1 ]]
  echo $(($(tail -n 1 "$WORK/rss") / 1024))
}

sweep=$(peak "$CE" sweep explorer --steps 300 --seeds "$SEEDS" --quiet --json "$WORK/r.jsonl")
sed -n 2p "$WORK/report"
bytes=$(stat -c %s "$WORK/r.jsonl")
merge=$(peak "$CE" merge "$WORK/r.jsonl")
echo "peak memory: sweep ${sweep} MB, merge ${merge} MB (results file $((bytes / 1048576)) MB)"
[[ $sweep -lt 64 && $merge -lt 64 ]] || { echo "over 64 MB"; exit 1; }
