#!/usr/bin/env bash
# Runs a benchmark against an optimised build without sanitizers (build-release/), so that
# the figures are the program's own and not the checking build's.
#   bench/run.sh upload [options]   (see bench/upload/UploadBench.cpp)
#   bench/run.sh audio [options]    (see bench/audio/AudioBench.cpp)
#   bench/run.sh log
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
ninja -C build-release >/dev/null
what="${1:-}"
shift || true
case "$what" in
  upload) exec build-release/bench/bench_upload build-release/bin/Kivserver \
            "${BENCH_DIR:-${TMPDIR:-/var/tmp}/kiv-bench-upload}" "$@" ;;
  audio) exec build-release/bench/bench_audio build-release/bin/Kivserver \
            "${BENCH_DIR:-${TMPDIR:-/var/tmp}/kiv-bench-audio}" "$@" ;;
  log) exec build-release/bench/bench_log "$@" ;;
  *) echo "usage: bench/run.sh upload|audio|log [options]" >&2; exit 2 ;;
esac
