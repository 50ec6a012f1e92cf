#!/usr/bin/env bash
# Builds the libraries and programs with clang++ and -Wthread-safety into the given tree
# (default build-tsa/): every lock taken or left out against the annotations of
# src/base/Mutex.h is an error. Run by the tests; nothing is linked with the sanitizers.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
tree="${1:-$top/build-tsa}"
cmake -S "$top" -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DKIV_THREAD_SAFETY=ON -DKIV_WERROR=OFF -DKIV_SANITIZE=OFF \
  -DKIV_TSAN=OFF -DKIV_TESTS=OFF >/dev/null
ninja -C "$tree"
