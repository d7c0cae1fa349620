#!/usr/bin/env bash
# An interrupted sweep keeps what ran: real sweeps are stopped by a real
# signal partway, and their results file, merged with a sweep of the seeds
# it names as missing, must give exactly the report of one whole sweep. A
# second SIGINT must end a sweep at once and leave nothing behind.
#
#   interrupt_test.sh CLUSTEREXPLORE SCRATCH_DIR [SLOWDOWN]
#
# SLOWDOWN (default 1) divides the seed ranges for builds that run many
# times slower (sanitizers): a signal must still find the sweep running,
# and the whole sweeps compared against must still end in reasonable time.
set -u
CE=$(realpath "$1")
WORK=$2
SLOWDOWN=${3:-1}
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK" || exit 2

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# interrupt SIGNAL DELAY OUT ERR COMMAND...: starts the command, sends
# SIGNAL once DELAY seconds have passed, waits; sets GOT to its exit status.
# Job control keeps SIGINT at its default in the background command.
interrupt() {
  local sig=$1 delay=$2 out=$3 err=$4
  shift 4
  set -m
  "$@" >"$out" 2>"$err" &
  local pid=$!
  set +m
  sleep "$delay"
  kill "-$sig" "$pid"
  wait "$pid"
  GOT=$?
}

# The missing seeds an interrupted results file names.
missing_of() { grep -o '"seeds_missing":"[^"]*"' "$1" | cut -d'"' -f4; }

# ---- SIGINT, one shard: part + the missing seeds = the whole sweep -------------

SEEDS=0:$((150000 / SLOWDOWN))
interrupt INT 1 part.txt part.err "$CE" sweep explorer --seeds $SEEDS --jobs 2 --json part.jsonl
[[ $GOT == 130 ]] || fail "sigint: exit $GOT, want 130; stderr: $(head -c 300 part.err)"
grep -q '^clusterexplore: interrupted by SIGINT: the report and the results file cover the seeds that ran$' part.err ||
  fail "sigint: no interruption line on stderr: $(tail -n 2 part.err)"
tail -n 1 part.jsonl | grep -q '"interrupted":true' || fail "sigint: the summary is not marked interrupted"
grep -q "^partial: seeds $SEEDS: interrupted after [0-9]* of $((150000 / SLOWDOWN)) seeds; to finish, sweep --seeds " part.txt ||
  fail "sigint: the report does not say what is missing: $(sed -n 2p part.txt)"
rest=$(missing_of part.jsonl)
[[ -n $rest ]] || fail "sigint: no seeds_missing (did the sweep finish before the signal?)"
"$CE" sweep explorer --seeds "$rest" --quiet --json rest.jsonl >discard.out
"$CE" sweep explorer --seeds $SEEDS --quiet >whole.txt
"$CE" merge part.jsonl rest.jsonl >merged.txt
cmp -s merged.txt whole.txt || fail "sigint: merged report differs from the whole sweep's: $(diff merged.txt whole.txt | head -5)"
"$CE" merge part.jsonl >alone.txt
grep -q "^partial: seeds $SEEDS: interrupted after" alone.txt || fail "merge of the part alone names no missing seeds"

# ---- SIGTERM, one shard of three, interrupted twice ----------------------------

SEEDS=0:$((300000 / SLOWDOWN))
for i in 0 2; do "$CE" sweep explorer --seeds $SEEDS --shard $i/3 --quiet --json shard$i.jsonl >discard.out; done
interrupt TERM 0.5 s1.txt s1.err "$CE" sweep explorer --seeds $SEEDS --shard 1/3 --jobs 1 --quiet --json s1a.jsonl
[[ $GOT == 143 ]] || fail "sigterm: exit $GOT, want 143; stderr: $(head -c 300 s1.err)"
rest=$(missing_of s1a.jsonl)
interrupt TERM 0.5 s1b.txt s1b.err "$CE" sweep explorer --seeds "$rest" --shard 1/3 --jobs 1 --quiet --json s1b.jsonl
[[ $GOT == 143 ]] || fail "second sigterm: exit $GOT, want 143"
rest=$(missing_of s1b.jsonl)
"$CE" sweep explorer --seeds "$rest" --shard 1/3 --quiet --json s1c.jsonl >discard.out
"$CE" sweep explorer --seeds $SEEDS --quiet >whole.txt
"$CE" merge shard0.jsonl s1c.jsonl s1a.jsonl shard2.jsonl s1b.jsonl >merged.txt
cmp -s merged.txt whole.txt || fail "sigterm: merged shards differ from the whole sweep: $(diff merged.txt whole.txt | head -5)"

# ---- A second SIGINT stops at once ----------------------------------------------

# One seed of this sweep runs for many seconds, so the first SIGINT waits
# for it; the second must not.
SLOW=(sweep sync-all --writes 100000 --max-events 10000000 --max-time 1000000000 --seeds 0:4 --jobs 1 --quiet)
set -m
"$CE" "${SLOW[@]}" --json slow.jsonl >discard.out 2>&1 &
pid=$!
set +m
sleep 0.5
kill -INT $pid
sleep 0.5
kill -0 $pid 2>discard.out || fail "the first SIGINT did not wait for the seed in flight"
start=$SECONDS
kill -INT $pid
wait $pid
got=$?
[[ $got == 130 ]] || fail "second sigint: exit $got, want 130"
((SECONDS - start <= 2)) || fail "second sigint: the sweep took $((SECONDS - start))s to stop"
[[ ! -e slow.jsonl ]] || fail "second sigint: slow.jsonl was written"
left=$(find . -name '*.tmp.*' | head -3)
[[ -z $left ]] || fail "temporary files left: $left"

# ---- An interrupted check reports the depths it finished -------------------------

# Depth 7 takes minutes: the signal finds it running. Its state files have
# no name in the folder, so nothing is left there.
mkdir -p states
interrupt INT $((3 * SLOWDOWN > 20 ? 20 : 3 * SLOWDOWN)) check.txt check.err \
  "$CE" check explorer --depth 7 --jobs 2 -o checked --temp-dir states
[[ $GOT == 130 ]] || fail "check sigint: exit $GOT, want 130; stderr: $(head -c 300 check.err)"
grep -q '^clusterexplore: interrupted by SIGINT inside depth [0-9]*: the report covers every walk of up to [0-9]* steps$' check.err ||
  fail "check sigint: no interruption line on stderr: $(tail -n 2 check.err)"
grep -q '^stopped by an interrupt (SIGINT) inside depth [0-9]*; every walk of up to [0-9]* steps was searched$' check.txt ||
  fail "check sigint: the report does not say where the search stopped"
[[ -z $(ls -A states) ]] || fail "check sigint: files left in the state folder: $(ls -A states | head -3)"
# Once depth 5 is done, its three shortest failures are written.
if grep -q 'every walk of up to [5-9] steps was searched' check.txt; then
  [[ $(ls checked | wc -l) == 3 ]] || fail "check sigint: want 3 counterexample files, got: $(ls checked)"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures interrupted-sweep checks failed"
  exit 1
fi
echo "every interrupted sweep kept what ran"
