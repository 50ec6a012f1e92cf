#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin). One configuration
# serves the daemon and the tests: warnings are errors and the sanitizers are on, so what
# ./run.sh runs is what the tests checked.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DKIV_WERROR=ON -DKIV_SANITIZE=ON >/dev/null
ninja -C build
