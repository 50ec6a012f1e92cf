#!/usr/bin/env bash
# Runs a benchmark against the optimised build without sanitizers (build/, the programs ./run.sh
# runs), so that the figures are the program's own and not the checking build's.
#   bench/run.sh upload [options]   (see bench/upload/UploadBench.cpp)
#   bench/run.sh audio [options]    (see bench/audio/AudioBench.cpp)
#   bench/run.sh burn [options]     (see bench/burn/BurnBench.cpp)
#   bench/run.sh status [options]   (see bench/status/StatusBench.cpp)
#   bench/run.sh log
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
what="${1:-}"
shift || true
case "$what" in
  upload) exec build/bench/bench_upload build/bin/Kivserver \
            "${BENCH_DIR:-${TMPDIR:-/var/tmp}/kiv-bench-upload}" "$@" ;;
  audio) exec build/bench/bench_audio build/bin/Kivserver \
            "${BENCH_DIR:-${TMPDIR:-/var/tmp}/kiv-bench-audio}" "$@" ;;
  # The virtual discs, the spool and the tree are kept in memory where it can be had, so that
  # the figure is the pipeline's and not the disk's (the baseline's image is never written).
  burn) if [ -z "${BENCH_DIR:-}" ] && [ -d /dev/shm ]; then BENCH_DIR=/dev/shm/kiv-bench-burn; fi
        exec build/bench/bench_burn build/bin/Kivserver \
            "${BENCH_DIR:-${TMPDIR:-/var/tmp}/kiv-bench-burn}" "$@" ;;
  status) exec build/bench/bench_status build/bin/Kivserver \
            "${BENCH_DIR:-${TMPDIR:-/var/tmp}/kiv-bench-status}" "$@" ;;
  log) exec build/bench/bench_log "$@" ;;
  *) echo "usage: bench/run.sh upload|audio|burn|status|log [options]" >&2; exit 2 ;;
esac
