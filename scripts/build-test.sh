#!/usr/bin/env bash
# Configures and builds the checking tree build-test/ (programs in build-test/bin, test
# programs in build-test/tests): warnings are errors, AddressSanitizer and
# UndefinedBehaviorSanitizer are on. The suite also starts the optimised programs of build/bin
# once, so build/ must have been built (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON \
  -DKIV_SANITIZE=ON -DKIV_TSAN=OFF -DKIV_TESTS=ON -DKIV_OPTIMIZED_BIN_DIR="$top/build/bin" \
  >/dev/null
ninja -C build-test
