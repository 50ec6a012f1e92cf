#!/usr/bin/env bash
# Configures and builds the optimised programs into build/ (programs in build/bin): no
# sanitizers, no tests. ./run.sh runs them, the benchmarks measure them, and ./test.sh builds
# them too and starts them once beside its own checking build (scripts/build-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every setting is given, so that a tree configured differently before is brought back.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=OFF \
  -DKIV_SANITIZE=OFF -DKIV_TSAN=OFF -DKIV_TESTS=OFF >/dev/null
ninja -C build
