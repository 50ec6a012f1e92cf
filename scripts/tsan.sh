#!/usr/bin/env bash
# The daemon tests under ThreadSanitizer: builds build-tsan/ (g++, -fsanitize=thread, the
# tests included) and runs the tests that start the real programs on loopback (the "daemon"
# label) but the two that signal an idle daemon (see below). Each report goes to a file in
# build-tsan/tsan/; the script lists their summaries and fails when there is one. Arguments
# go to CTest in place of the default selection:
#   scripts/tsan.sh                 the daemon tests
#   scripts/tsan.sh -R SpoolTest    some of them
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=OFF \
  -DKIV_SANITIZE=OFF -DKIV_TSAN=ON -DKIV_TESTS=ON -DKIV_OPTIMIZED_BIN_DIR= >/dev/null
ninja -C build-tsan
reports="$(pwd)/build-tsan/tsan"
rm -rf "$reports"
mkdir -p "$reports"
# The programs' exit statuses stay their own: a report is judged from its file, not from a
# test whose daemon would end with another status.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 exitcode=0 log_path=$reports/report}"
# The two tests that signal an idle daemon are left out: ThreadSanitizer defers a signal
# until the thread it hit calls into the library again, and the daemon's main thread waits
# in accept, so a SIGTERM or SIGHUP sent to an idle daemon is not acted on in time.
if [ $# -eq 0 ]; then
  set -- -L daemon -E 'DaemonTest\.(StartsLogsItsBannerServesAndEndsWithZeroOnSigterm|SighupReopensTheLogFile)'
fi
status=0
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" "$@" || status=$?
mapfile -t found < <(find "$reports" -type f -name 'report*' | sort)
if [ ${#found[@]} -gt 0 ]; then
  echo "ThreadSanitizer wrote ${#found[@]} report file(s) in $reports:"
  grep -h '^SUMMARY: ThreadSanitizer' "${found[@]}" | sort | uniq -c | sort -rn
  [ $status -ne 0 ] || status=1
fi
exit $status
