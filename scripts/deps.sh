#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, unless it
# is already there: a compiler, CMake, RE2 (Go-syntax scenario patterns),
# GoogleTest and Google Benchmark. With --test it adds what only the tests
# need: clang and its runtime for the libFuzzer targets, and chromium and zlib
# for the HTML run views (opened headless, screenshots' pixels read back),
# xmllint to check the JUnit reports against a schema, and Open MPI for the
# exhaustive search spread over processes (built only where it is found).
# The programs never need them.
set -euo pipefail
packages=(g++ make cmake pkg-config libre2-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev)
for arg in "$@"; do
  case "$arg" in
    --test) packages+=(clang libclang-rt-dev chromium zlib1g-dev libxml2-utils openmpi-bin libopenmpi-dev) ;;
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
