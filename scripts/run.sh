#!/usr/bin/env bash
# The main job: builds the programs (the three catalogues and clusterexplore)
# and runs the three catalogues verbosely.
# Extra arguments go to every program (for example -test.run or -test.count).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target replicacheck volumecheck clustercheck clusterexplore
status=0
for program in replicacheck volumecheck clustercheck; do
  echo "# $program"
  build/default/$program/$program -test.v "$@" || status=1
done
exit $status
