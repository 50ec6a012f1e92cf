#!/usr/bin/env bash
# The whole suite under ThreadSanitizer: builds build-tsan/ (g++, -fsanitize=thread, the tests
# included) and runs every test but those that cannot run there (below). Each report goes to a
# file in build-tsan/tsan/; the script lists their summaries and fails when there is one.
# Arguments go to CTest in place of the default selection:
#   scripts/tsan.sh                 the whole suite, less the tests named below
#   scripts/tsan.sh -R SpoolTest    some of them
#   scripts/tsan.sh -L daemon       the tests that start the daemon on loopback
# The machine may be shared: KIV_JOBS (8 by default) bounds the build's and CTest's jobs;
# KIV_DEADLINE_SCALE (4 by default) stretches the tests' deadlines.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KIV_JOBS:-8}"
scripts/deps.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=OFF \
  -DKIV_SANITIZE=OFF -DKIV_TSAN=ON -DKIV_TESTS=ON -DKIV_OPTIMIZED_BIN_DIR= >/dev/null
ninja -C build-tsan -j "$jobs"
reports="$(pwd)/build-tsan/tsan"
rm -rf "$reports"
mkdir -p "$reports"
# The instrumented programs run several times slower, and slower still on a loaded machine:
# the tests' deadlines for what the daemon must do (its start-up line first) stretch by this
# factor. A wait ends when its line comes, so only a failing test takes longer.
export KIV_DEADLINE_SCALE="${KIV_DEADLINE_SCALE:-4}"
# The programs' exit statuses stay their own: a report is judged from its file, not from a
# test whose daemon would end with another status. The suppressions are TSan's limits, each
# with its reason in the file.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 exitcode=0 log_path=$reports/report suppressions=$(pwd)/scripts/tsan.supp}"
# Left out of the default run:
# - lint and thread_safety check the sources with clang-format, clang-tidy and clang's
#   -Wthread-safety in trees of their own; nothing of this build runs in them.
# - browser_*: chromium is not built with ThreadSanitizer and runs no code of ours; the page
#   scripts' fixed waits are sized for the uninstrumented daemon.
# - bench_*_smoke: the benchmarks measure the optimised build; under TSan they measure the
#   sanitizer.
# - the two tests that signal an idle daemon: ThreadSanitizer defers a signal until the thread
#   it hit calls into the library again, and the daemon's main thread waits in accept, so a
#   SIGTERM or SIGHUP sent to an idle daemon is not acted on in time.
if [ $# -eq 0 ]; then
  set -- -E '^(lint|thread_safety|browser_.*|bench_.*_smoke)$|DaemonTest\.(StartsLogsItsBannerServesAndEndsWithZeroOnSigterm|SighupReopensTheLogFile)'
fi
status=0
ctest --test-dir build-tsan --output-on-failure -j "$jobs" "$@" || status=$?
mapfile -t found < <(find "$reports" -type f -name 'report*' | sort)
if [ ${#found[@]} -gt 0 ]; then
  echo "ThreadSanitizer wrote ${#found[@]} report file(s) in $reports:"
  grep -h '^SUMMARY: ThreadSanitizer' "${found[@]}" | sort | uniq -c | sort -rn
  [ $status -ne 0 ] || status=1
fi
exit $status
