#!/usr/bin/env bash
# Every test: install what is missing, build the optimised programs (build/) and the checking
# tree (build-test/, sanitizers on), run the whole suite of the checking tree through CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
scripts/build-test.sh
ctest --test-dir build-test --output-on-failure -j "$(nproc)" "$@"
