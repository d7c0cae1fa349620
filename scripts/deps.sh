#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, unless it
# is already there: a compiler, CMake, RE2 (Go-syntax scenario patterns),
# GoogleTest, Google Benchmark and nlohmann-json (clusterexplore's results).
set -euo pipefail
packages=(g++ make cmake pkg-config libre2-dev libgtest-dev libbenchmark-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
