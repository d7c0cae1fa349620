#!/usr/bin/env bash
# Hostile output targets and input for clusterexplore and a catalogue
# program, one row each: the command, its exit status, the first line it
# prints (on standard error for a failure, else on standard output) and what
# the paths it was given are afterwards. After every row no temporary file
# (*.tmp.*) may be left in the scratch folder.
#
#   hostile_test.sh CLUSTEREXPLORE CATALOGUE_PROGRAM SCRATCH_DIR
#
# Special files are the test's own, in the scratch folder: a FIFO, symbolic
# links, and character devices made with mknod (an always-full one for write
# errors, a zero one for endless input, a null one), reached through links;
# where the system refuses mknod the rows that need a device are skipped
# with a notice. The row that needs a folder refusing new files drops root
# when it has it.
#
# No program, and no redirection here, is ever given a path of the
# machine's devices: a program that replaced its target with a regular file
# (the fault these rows look for) would, run as root, replace that device
# for the whole machine. A node of our own it replaces harmlessly, and a
# state check then catches it. Output nobody reads goes to a scratch file.
set -u
CE=$(realpath "$1")
CAT=$(realpath "$2")
WORK=$3
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK" || exit 2
DISCARD=$WORK/.discard

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# state_ok PATH=KIND: absent, regular, fifo, chardev, symlink, dir, json
# (a regular file whose first byte is '{'), has:TEXT (holds TEXT).
state_ok() {
  local path=${1%%=*} kind=${1#*=}
  case $kind in
    absent) [[ ! -e $path && ! -L $path ]] ;;
    regular) [[ -f $path && ! -L $path ]] ;;
    fifo) [[ -p $path ]] ;;
    chardev) [[ -c $path ]] ;;
    symlink) [[ -L $path ]] ;;
    dir) [[ -d $path ]] ;;
    json) [[ -f $path && $(head -c1 "$path") == "{" ]] ;;
    has:*) grep -qF -- "${kind#has:}" "$path" ;;
    *) echo "unknown state $kind" && return 1 ;;
  esac
}

check_states() {
  local name=$1
  shift
  for state in "$@"; do
    state_ok "$state" || fail "$name: want $state"
  done
  local left
  left=$(find . -name '*.tmp.*' | head -3)
  [[ -z $left ]] || fail "$name: temporary files left: $left"
}

# Splits "PATH=KIND... -- COMMAND..." into the arrays STATES and COMMAND.
split_row() {
  STATES=()
  while [[ $1 != -- ]]; do
    STATES+=("$1")
    shift
  done
  shift
  COMMAND=("$@")
}

# row NAME EXIT FIRST-LINE [PATH=KIND...] -- COMMAND...
# FIRST-LINE is a glob pattern, of standard output when EXIT is 0 or 1 or
# when it begins "out:", else of standard error. Standard output goes to
# $STDOUT_TO when it is set, else to a scratch file.
row() {
  local name=$1 want_exit=$2 want_line=$3
  shift 3
  split_row "$@"
  local out=$WORK/.out err=$WORK/.err
  local target=${STDOUT_TO:-$out}
  "${COMMAND[@]}" >"$target" 2>"$err"
  local got=$?
  local shown=$err
  [[ $want_exit == 0 || $want_exit == 1 ]] && shown=$target
  if [[ $want_line == out:* ]]; then
    shown=$target
    want_line=${want_line#out:}
  fi
  local line=""
  [[ -f $shown ]] && line=$(head -n1 "$shown")
  [[ $got == "$want_exit" ]] || fail "$name: exit $got, want $want_exit; stderr: $(head -c 300 "$err")"
  # shellcheck disable=SC2053  # the right side is a pattern
  [[ $line == $want_line ]] || fail "$name: first line \"$line\", want \"$want_line\""
  check_states "$name" "${STATES[@]}"
  rm -f "$out" "$err"
}

# signal_row NAME SIGNAL [PATH=KIND...] -- COMMAND...: the command is
# stopped by SIGNAL half a second in and must exit as if it died of it
# (128 + the signal), leaving no temporary.
signal_row() {
  local name=$1 sig=$2
  shift 2
  split_row "$@"
  # With job control on, a background command keeps SIGINT at its default
  # (a plain script would start it with SIGINT ignored).
  set -m
  "${COMMAND[@]}" >"$DISCARD" 2>&1 &
  local pid=$!
  set +m
  sleep 0.5
  kill "-$sig" "$pid"
  wait "$pid"
  local got=$? want=$((128 + $(kill -l "$sig")))
  [[ $got == "$want" ]] || fail "$name: exit $got, want $want (killed by SIG$sig)"
  check_states "$name" "${STATES[@]}"
}

# ---- Fixtures ----------------------------------------------------------------

"$CE" sweep explorer --seeds 0:20 --quiet --json results.jsonl >"$DISCARD"
"$CE" sweep explorer --seeds 0:5 --quiet --json pass.jsonl >"$DISCARD"
"$CE" shrink explorer --seed 8 -o cex.txt >"$DISCARD"
sed 's/"version":1,/"version":4294967297,/' results.jsonl >v64.jsonl
sed '0,/"seed":8,/s//"seed":999,/' results.jsonl >foreign.jsonl
sed 's/"seeds":"0:5"/"seeds":"-9223372036854775808:-2"/; s/"seeds_run":5/"seeds_run":9223372036854775806/' \
  pass.jsonl >huge.jsonl
grep -v '^class ' cex.txt >signature-only.txt
for f in results.jsonl pass.jsonl cex.txt; do
  [[ -s $f ]] || fail "fixture $f was not written"
done
grep -q '"seed":999' foreign.jsonl || fail "fixture foreign.jsonl has no foreign seed"

SWEEP=(sweep explorer --seeds 0:5 --quiet)
FULL="No space left on device"
# Devices of our own (1:7 always full, 1:3 null, 1:5 zero), used through
# links as a user's path to one would be; usable only where they open (not
# on a nodev mount).
devices=0
if mknod dev-full c 1 7 2>"$DISCARD" && mknod dev-null c 1 3 2>"$DISCARD" && mknod dev-zero c 1 5 2>"$DISCARD" &&
  [[ -c dev-null ]] && { : >dev-null; } 2>"$DISCARD"; then
  devices=1
  ln -s dev-full full
  ln -s dev-null null
  ln -s dev-zero zero
else
  echo "skip: cannot make device nodes here ($(head -c 200 "$DISCARD")): the rows on devices are skipped"
  rm -f dev-full dev-null dev-zero
fi
# A name of the file standard output is redirected to, besides its path.
ln -s stdout.txt stdout-link

# ---- Write errors: one line and exit 2, whatever the verdict -------------------

if [[ $devices == 1 ]]; then

row json-to-full 2 "clusterexplore: write full: $FULL" full=symlink full=chardev -- "$CE" "${SWEEP[@]}" --json full
row html-to-full 2 "clusterexplore: write full: $FULL" full=symlink full=chardev \
  -- "$CE" replay explorer --seed 8 --html full
STDOUT_TO=full row sweep-stdout-full 2 "clusterexplore: write standard output: $FULL" -- "$CE" "${SWEEP[@]}"
STDOUT_TO=full row failing-sweep-stdout-full 2 "clusterexplore: write standard output: *" \
  -- "$CE" sweep explorer --seeds 0:20 --quiet
STDOUT_TO=full row replay-stdout-full 2 "clusterexplore: write standard output: *" \
  -- "$CE" replay explorer --seed 8
STDOUT_TO=full row merge-stdout-full 2 "clusterexplore: write standard output: *" -- "$CE" merge results.jsonl
STDOUT_TO=full row shrink-stdout-full 2 "clusterexplore: write standard output: *" \
  -- "$CE" shrink explorer --seed 8
STDOUT_TO=full row help-stdout-full 2 "clusterexplore: write standard output: *" -- "$CE" --help
STDOUT_TO=full row catalogue-list-stdout-full 2 "testing: write standard output: $FULL" -- "$CAT" -test.list .
STDOUT_TO=full row catalogue-run-stdout-full 2 "testing: write standard output: *" -- "$CAT" -test.v
STDOUT_TO=full row catalogue-json-stdout-full 2 "testing: write standard output: $FULL" -- "$CAT" -test.json
row junit-to-full 2 "testing: cannot write JUnit report: write full: $FULL" full=symlink full=chardev \
  -- "$CAT" -test.junit full
row xml-output-file-to-full 2 "testing: cannot write JUnit report: write full: $FULL" full=symlink full=chardev \
  -- env XML_OUTPUT_FILE=full "$CAT"
fi

# ---- Special targets are written through, links keep pointing -----------------

row json-to-dash 0 '{"type":"summary",*' -- "$CE" "${SWEEP[@]}" --json -
STDOUT_TO=stdout.txt row json-to-stdout-file 0 '{"type":"summary",*' stdout.txt=regular \
  "stdout.txt=has:5 seeds run, none failed" -- "$CE" "${SWEEP[@]}" --json stdout.txt
STDOUT_TO=stdout.txt row json-to-stdout-link 0 '{"type":"summary",*' stdout.txt=regular stdout-link=symlink \
  "stdout.txt=has:5 seeds run, none failed" -- "$CE" "${SWEEP[@]}" --json stdout-link
rm stdout.txt
if [[ $devices == 1 ]]; then
  row json-to-dev-null 0 "clusterexplore sweep explorer --seeds 0:5" null=symlink null=chardev \
    -- "$CE" "${SWEEP[@]}" --json null
fi
# A reader that gives up, so that a writer which never comes cannot hang us.
mkfifo fifo
timeout 10 cat fifo >fifo.got &
row json-to-fifo 0 "clusterexplore sweep explorer --seeds 0:5" fifo=fifo -- "$CE" "${SWEEP[@]}" --json fifo
wait
check_states json-to-fifo-reader fifo.got=json
timeout 10 cat fifo >junit.got &
row junit-to-fifo 0 "=== RUN   *" fifo=fifo -- "$CAT" -test.junit fifo
wait
check_states junit-to-fifo-reader "junit.got=has:<testsuites"
rm fifo
echo old >real.jsonl
ln -s real.jsonl link.jsonl
row json-to-symlink 0 "clusterexplore sweep explorer --seeds 0:5" link.jsonl=symlink real.jsonl=json \
  -- "$CE" "${SWEEP[@]}" --json link.jsonl
mkdir sub
ln -s sub/made.jsonl dangling.jsonl
row json-to-dangling-symlink 0 "clusterexplore sweep explorer --seeds 0:5" dangling.jsonl=symlink \
  sub/made.jsonl=json -- "$CE" "${SWEEP[@]}" --json dangling.jsonl
echo "someone else's" >page.html.tmp
row html-beside-unrelated-tmp 1 "*clusterexplore replay explorer --seed 8" page.html=regular "page.html.tmp=has:someone else's" \
  -- "$CE" replay explorer --seed 8 --html page.html
rm page.html.tmp
if [[ $devices == 1 ]]; then
  row shrink-to-dev-null 0 "shrink explorer --seed 8: *" null=symlink null=chardev \
    -- "$CE" shrink explorer --seed 8 -o null
fi

# ---- Targets that cannot be written fail before any work ----------------------

row json-to-folder 2 "clusterexplore: write .: Is a directory" .=dir -- "$CE" "${SWEEP[@]}" --json .
row json-to-missing-folder 2 "clusterexplore: write nodir/out.jsonl: No such file or directory" nodir=absent \
  -- "$CE" "${SWEEP[@]}" --json nodir/out.jsonl
row html-to-folder 2 "clusterexplore: write .: Is a directory" -- "$CE" replay explorer --seed 8 --html .
row shrink-to-missing-folder 2 "clusterexplore: write nodir/c.txt: No such file or directory" nodir=absent \
  -- "$CE" shrink explorer --seed 8 -o nodir/c.txt
row junit-to-folder 2 "testing: cannot write JUnit report: write .: Is a directory" -- "$CAT" -test.junit .
# A folder that refuses new files; root writes anywhere, so as root the
# row runs as an unprivileged user (when setpriv can make one).
AS_USER=()
if [[ $EUID -eq 0 ]] && command -v setpriv >"$DISCARD"; then
  AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
if [[ $EUID -ne 0 || ${#AS_USER[@]} -gt 0 ]]; then
  mkdir readonly
  chmod 555 readonly
  row json-to-readonly-folder 2 "clusterexplore: write readonly/out.jsonl: Permission denied" \
    readonly/out.jsonl=absent -- "${AS_USER[@]}" "$CE" "${SWEEP[@]}" --json readonly/out.jsonl
  chmod 700 readonly
fi

# ---- Bounded numbers and input -------------------------------------------------

row seeds-beyond-int64-positions 2 \
  'clusterexplore: invalid seeds "-9223372036854775808:0": too many seeds' \
  -- "$CE" sweep explorer --seeds=-9223372036854775808:0 --quiet
row largest-seed 0 "clusterexplore sweep explorer --seeds 9223372036854775807" \
  -- "$CE" sweep explorer --seeds 9223372036854775807 --quiet
row shard-minus-zero 2 \
  'clusterexplore: invalid --shard index "-0": want an integer from 0 to 9223372036854775807' \
  -- "$CE" "${SWEEP[@]}" --shard -0/2
row jobs-plus-sign 2 'clusterexplore: invalid --jobs "+2": want an integer from 1 to 1024' \
  -- "$CE" "${SWEEP[@]}" --jobs +2
# Threads the system refuses (here for want of address space): one line, exit
# 2. A sanitizer's runtime needs more address space than the limit leaves, so
# the row runs only where the program starts under it at all.
AS_LIMIT=(prlimit --as=300000000)
if command -v prlimit >"$DISCARD" && "${AS_LIMIT[@]}" "$CE" --help >"$DISCARD" 2>&1; then
  row jobs-beyond-memory 2 "clusterexplore: cannot start 1000 threads: Resource temporarily unavailable" \
    -- "${AS_LIMIT[@]}" "$CE" sweep explorer --seeds 0:100 --jobs 1000 --quiet
fi
row replay-folder 2 "clusterexplore: read .: is a directory" -- "$CE" replay --file .
# A FIFO named like a corpus entry, with no writer: refused, not waited on.
mkdir -p fifo-corpus && mkfifo fifo-corpus/entry.cex
row corpus-fifo-entry 2 "clusterexplore: read fifo-corpus/entry.cex: not a regular file" \
  -- timeout 20 "$CE" corpus run fifo-corpus
rm -r fifo-corpus
if [[ $devices == 1 ]]; then
  row replay-endless-file 2 "clusterexplore: read zero: not a regular file" -- "$CE" replay --file zero
  row merge-endless-file 2 "clusterexplore: read zero: a line longer than 16 MiB" -- "$CE" merge zero
fi
row merge-version-beyond-32-bits 2 \
  "clusterexplore: v64.jsonl:1: version 4294967297 records are not supported (want 1)" -- "$CE" merge v64.jsonl
row merge-foreign-seed 2 "clusterexplore: foreign.jsonl:*: failure of seed 999, which is not in the seeds 0:20" \
  -- "$CE" merge foreign.jsonl
row merge-counts-beyond-int64 2 "clusterexplore: cannot merge: more than 9223372036854775807 seeds run in all" \
  -- "$CE" merge huge.jsonl pass.jsonl
row replay-signature-without-class 2 "clusterexplore: signature-only.txt: want class and signature lines together" \
  -- "$CE" replay --file signature-only.txt

# ---- A bad command line under -test.json is still an event stream -------------

row catalogue-json-bad-flag 2 'out:{"Time":*,"Action":"start","Package":"replicacheck"}' \
  -- "$CAT" -test.json -test.badflag

# ---- Interrupted runs leave no temporary; a sweep keeps what ran ----------------

# A sweep stops and writes what ran (interrupt_test.sh checks its contents).
signal_row sweep-sigterm TERM out.jsonl=json 'out.jsonl=has:"interrupted":true' \
  -- "$CE" sweep explorer --seeds 0:100000000 --jobs 1 --quiet --json out.jsonl
rm -f out.jsonl
signal_row sweep-sigint INT out.jsonl=json 'out.jsonl=has:"interrupted":true' \
  -- "$CE" sweep explorer --seeds 0:100000000 --jobs 1 --quiet --json out.jsonl
signal_row catalogue-junit-sigint INT j.xml=absent -- "$CAT" -test.count=100000000 -test.junit j.xml
signal_row catalogue-junit-sigterm TERM j.xml=absent -- "$CAT" -test.count=100000000 -test.junit j.xml

if [[ $failures -ne 0 ]]; then
  echo "$failures hostile-input rows failed"
  exit 1
fi
echo "every hostile-input row held"
