#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, unless it
# is already there: a compiler, CMake, RE2 (Go-syntax scenario patterns),
# GoogleTest and Google Benchmark. With --browser it adds chromium and zlib,
# which only the tests of the HTML run views need (they open the pages
# headless and read the screenshots' pixels); the programs never do.
set -euo pipefail
packages=(g++ make cmake pkg-config libre2-dev libgtest-dev libbenchmark-dev)
for arg in "$@"; do
  case "$arg" in
    --browser) packages+=(chromium zlib1g-dev) ;;
    *) echo "deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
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
