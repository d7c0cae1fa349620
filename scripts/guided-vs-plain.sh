#!/usr/bin/env bash
# Compares guided sweeps of the explorer with plain ones on the same budget:
# for each seed range, the distinct cluster states each reached and how many
# runs each took to its first failure, overall and per signature. Guided
# sweeps run twice: with the default prefix (a twentieth of the runs), and
# with a long one (a quarter), since a failure met in the prefix is met at
# the same run as in the plain sweep. A run's
# number is its seed's position in the range plus one (a guided run is named
# by the seed at its position), so both columns count runs alike.
# Usage: scripts/guided-vs-plain.sh [BUILD_DIR] [RUNS] [STEPS] [RANGES]
#   defaults: build/default, 5000 runs, 20 steps, 4 ranges starting at 0,
#   RUNS, 2*RUNS, ...
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/default}/clusterexplore/clusterexplore"
runs="${2:-5000}"
steps="${3:-20}"
ranges="${4:-4}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# distinct states of a results file's coverage
states() { grep -o '"distinct_states":[0-9]*' "$1" | grep -o '[0-9]*$'; }
# "RUN<TAB>SIGNATURE" for the first failure of each signature, in run order
firsts() {
  local from=$2
  grep '"type":"failure"' "$1" | sed -n 's/.*"seed":\([0-9]*\),"class":"\([^"]*\)","signature":"\([^"]*\)".*/\1\t\2: \3/p' |
    awk -F'\t' -v from="$from" '!seen[$2]++ { printf "%d\t%s\n", $1 - from + 1, $2 }'
}
first_any() { local f; f=$(firsts "$1" "$2" | head -n 1 | cut -f1); echo "${f:--}"; }
signatures() { firsts "$1" "$2" | wc -l; }

long=$((runs / 4))
printf 'explorer --steps %s, %s runs per sweep; guided: prefix %s (the default) / %s\n\n' "$steps" "$runs" $((runs / 20)) "$long"
printf '| seeds | distinct states, plain | guided | guided, long prefix | runs to the first failure, plain | guided | guided, long prefix | signatures, plain | guided | guided, long prefix |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for ((i = 0; i < ranges; i++)); do
  a=$((i * runs)) b=$(((i + 1) * runs))
  "$bin" sweep explorer --steps "$steps" --seeds "$a:$b" --coverage --quiet --json "$work/plain-$i.jsonl" >/dev/null || true
  "$bin" sweep explorer --steps "$steps" --seeds "$a:$b" --guided --quiet --json "$work/guided-$i.jsonl" >/dev/null || true
  "$bin" sweep explorer --steps "$steps" --seeds "$a:$b" --guided --guided-prefix "$long" --quiet \
    --json "$work/long-$i.jsonl" >/dev/null || true
  printf '| %s:%s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$a" "$b" \
    "$(states "$work/plain-$i.jsonl")" "$(states "$work/guided-$i.jsonl")" "$(states "$work/long-$i.jsonl")" \
    "$(first_any "$work/plain-$i.jsonl" "$a")" "$(first_any "$work/guided-$i.jsonl" "$a")" \
    "$(first_any "$work/long-$i.jsonl" "$a")" \
    "$(signatures "$work/plain-$i.jsonl" "$a")" "$(signatures "$work/guided-$i.jsonl" "$a")" \
    "$(signatures "$work/long-$i.jsonl" "$a")"
done

printf '\nruns to the first failure of each signature (plain / guided / guided with the long prefix; - for none\nwithin the budget)\n\n'
printf '| signature |'
for ((i = 0; i < ranges; i++)); do printf ' %s:%s |' $((i * runs)) $(((i + 1) * runs)); done
printf '\n|---|'
for ((i = 0; i < ranges; i++)); do printf -- '---|'; done
printf '\n'
for ((i = 0; i < ranges; i++)); do
  a=$((i * runs))
  firsts "$work/plain-$i.jsonl" "$a" | sed "s/^/$i\tplain\t/"
  firsts "$work/guided-$i.jsonl" "$a" | sed "s/^/$i\tguided\t/"
  firsts "$work/long-$i.jsonl" "$a" | sed "s/^/$i\tlong\t/"
done >"$work/firsts.tsv"
cut -f4 "$work/firsts.tsv" | sort -u | while IFS= read -r sig; do
  printf '| %s |' "$sig"
  for ((i = 0; i < ranges; i++)); do
    p=$(awk -F'\t' -v i="$i" -v s="$sig" '$1 == i && $2 == "plain" && $4 == s { print $3 }' "$work/firsts.tsv")
    g=$(awk -F'\t' -v i="$i" -v s="$sig" '$1 == i && $2 == "guided" && $4 == s { print $3 }' "$work/firsts.tsv")
    h=$(awk -F'\t' -v i="$i" -v s="$sig" '$1 == i && $2 == "long" && $4 == s { print $3 }' "$work/firsts.tsv")
    printf ' %s / %s / %s |' "${p:--}" "${g:--}" "${h:--}"
  done
  printf '\n'
done
