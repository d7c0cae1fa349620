#!/usr/bin/env bash
# Fails when the project's includes form a cycle, at either of two levels:
#   - files: a header and its source (folder/x.h, folder/x.cc) are one unit;
#     a unit that includes another's header depends on it;
#   - folders: a folder depends on every folder whose headers it includes.
# A folder's internal.h holds what its own sources share and no other folder
# sees: including it ties a source to its folder, not to another concept.
# Tests, benchmarks, fuzz targets and programs' mains are leaves nobody
# includes, so they are left out: a test may reach across layers.
# A cycle means two concepts cannot be read, built or changed apart; the
# script names the units still tangled once every unit that no other
# depends on, or that depends on no other, has been peeled off, with the
# includes that tie them.
#
# One pair is a single concept in two files, on purpose: base/format prints
# base::Error as Go's fmt prints an error (and Errorf wraps its %w
# arguments), while base/error builds its messages with base/format.
set -euo pipefail
one_concept='base/format base/error'

cd "$(dirname "$0")/.."

edges=$(
  git ls-files '*.h' '*.cc' |
    grep -Ev '(_test|_bench|_fuzz|_main|_testing)\.(cc|h)$|/main\.cc$|^examples/' |
    while read -r file; do
      unit=${file%.*}
      sed -n 's/^#include "\([^"]*\)\.h".*/\1/p' "$file" | while read -r dep; do
        [ -f "$dep.h" ] || continue
        [ "${dep##*/}" = internal ] && [ "${dep%/*}" = "${unit%/*}" ] && continue
        [ "$dep" = "$unit" ] && continue
        case " $one_concept " in *" $unit "*) case " $one_concept " in *" $dep "*) continue ;; esac ;; esac
        echo "$unit $dep $file"
      done
    done
)

# Peels off every node with no edge to, or none from, a node still
# standing; prints the edges among what is left (nothing when the graph has
# no cycle).
tangled() {
  awk '
    { from[NR] = $1; to[NR] = $2; via[NR] = $3; node[$1] = 1; node[$2] = 1 }
    END {
      for (changed = 1; changed;) {
        changed = 0
        for (n in node) {
          out = 0; in_ = 0
          for (i = 1; i <= NR && !(out && in_); i++) {
            if (from[i] == n && (to[i] in node)) out = 1
            if (to[i] == n && (from[i] in node)) in_ = 1
          }
          if (!out || !in_) { delete node[n]; changed = 1 }
        }
      }
      for (i = 1; i <= NR; i++) if ((from[i] in node) && (to[i] in node)) print "  " via[i] " includes " to[i] ".h"
    }'
}

status=0
files=$(printf '%s\n' "$edges" | tangled | sort -u)
if [ -n "$files" ]; then
  echo "include cycle among files:"
  echo "$files"
  status=1
fi
folders=$(printf '%s\n' "$edges" | awk '{ split($1, a, "/"); split($2, b, "/"); if (a[1] != b[1]) print a[1], b[1], $3 }' |
  tangled | sort -u)
if [ -n "$folders" ]; then
  echo "include cycle among folders:"
  echo "$folders"
  status=1
fi
[ $status -eq 0 ] && echo "no include cycle"
exit $status
