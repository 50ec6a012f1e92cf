#!/usr/bin/env bash
# Runs a benchmark against the optimised build without sanitizers (build/, the programs ./run.sh
# runs), so that the figures are the program's own and not the checking build's.
#   bench/run.sh upload [options]   (see bench/upload/UploadBench.cpp)
#   bench/run.sh audio [options]    (see bench/audio/AudioBench.cpp)
#   bench/run.sh burn [options]     (see bench/burn/BurnBench.cpp)
#   bench/run.sh status [options]   (see bench/status/StatusBench.cpp)
#   bench/run.sh spawn [options]    (see bench/spawn/SpawnBench.cpp)
#   bench/run.sh log
#   bench/run.sh all [--pairs N] [--file-mb N] [--files N] [--audio-seconds N] [--burn-mb N]
#                    [--status-seconds N] [--starts N]
#     every benchmark in turn, then one table: each figure of the server, its baseline's, the
#     ratio's median and range, the goal and whether it was met
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
what="${1:-}"
shift || true
tmp="${TMPDIR:-/var/tmp}"

# One benchmark by name, its options after it; returns its exit status.
run() {
  local name="$1"
  shift
  case "$name" in
    upload) build/bench/bench_upload build/bin/Kivserver "${BENCH_DIR:-$tmp/kiv-bench-upload}" "$@" ;;
    audio) build/bench/bench_audio build/bin/Kivserver "${BENCH_DIR:-$tmp/kiv-bench-audio}" "$@" ;;
    # The virtual discs, the spool and the tree are kept in memory where it can be had, so that
    # the figure is the pipeline's and not the disk's (the baseline's image is never written).
    burn) local dir="${BENCH_DIR:-}"
          if [ -z "$dir" ] && [ -d /dev/shm ]; then dir=/dev/shm/kiv-bench-burn; fi
          build/bench/bench_burn build/bin/Kivserver "${dir:-$tmp/kiv-bench-burn}" "$@" ;;
    status) build/bench/bench_status build/bin/Kivserver "${BENCH_DIR:-$tmp/kiv-bench-status}" "$@" ;;
    spawn) build/bench/bench_spawn build/bin/Kivserver "${BENCH_DIR:-$tmp/kiv-bench-spawn}" "$@" ;;
    log) build/bench/bench_log "$@" ;;
    *) return 2 ;;
  esac
}

# Every benchmark in turn with sizes that keep the whole run near 20 minutes, then one table
# of their summary lines ("ROW name|unit|server|baseline|ratio|min|max|goal|verdict").
all() {
  local pairs=5 file_mb=1024 files=1000 audio_seconds=600 burn_mb=700 status_seconds=10
  local starts=2000
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || { echo "bench/run.sh all: $1 needs a value" >&2; exit 2; }
    case "$1" in
      --pairs) pairs="$2" ;;
      --file-mb) file_mb="$2" ;;
      --files) files="$2" ;;
      --audio-seconds) audio_seconds="$2" ;;
      --burn-mb) burn_mb="$2" ;;
      --status-seconds) status_seconds="$2" ;;
      --starts) starts="$2" ;;
      *) echo "bench/run.sh all: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
  done
  # The stalled rows need fewer pairs: memory varies little from one daemon to the next.
  local stalled_pairs=$((pairs < 3 ? pairs : 3))
  local out="$tmp/kiv-bench-all.log"
  : >"$out"
  local failed=() before after
  before=$(uptime)
  # Each step: a benchmark and its options; the upload benchmark runs once for the transfers
  # and once for each count of stalled uploads (each such measurement has a daemon of its own).
  local steps=(
    "upload --file-mb $file_mb --files $files --file-kb 1024 --small-files 0 --parallel 0
       --client 0 --stalled 0 --pairs $pairs"
    "audio --seconds $audio_seconds --runs $pairs"
    "burn --mb $burn_mb --pairs $pairs --upload-mb 64 --verify-pairs 0 --dvd-mb 0"
    "upload --file-mb 0 --files 0 --small-files 0 --parallel 0 --client 0 --stalled 100
       --pairs $stalled_pairs"
    "upload --file-mb 0 --files 0 --small-files 0 --parallel 0 --client 0 --stalled 500
       --pairs $stalled_pairs"
    "spawn --starts $starts --rounds $pairs"
    "status --seconds $status_seconds --clients 8 --rounds $pairs"
  )
  local step started
  for step in "${steps[@]}"; do
    # shellcheck disable=SC2086
    set -- $step
    echo "== bench/run.sh $*"
    started=$SECONDS
    if ! run "$@" 2>&1 | tee -a "$out"; then failed+=("$1"); fi
    echo "== $1: $((SECONDS - started)) s"
  done
  after=$(uptime)

  echo
  grep '^ROW ' "$out" | sed 's/^ROW //' | awk -F'|' \
    -v file_mb="$file_mb" -v files="$files" -v audio="$audio_seconds" -v burn="$burn_mb" '
    function label(name) {
      if (name == "upload file") return "upload " file_mb " MiB file"
      if (name == "upload tree") return "upload " files " files of 1 MiB"
      if (name == "audio wav") return "audio WAV " audio " s"
      if (name == "audio mp3") return "audio MP3 " audio " s"
      if (name == "audio ogg") return "audio Ogg " audio " s"
      if (name == "burn burn") return "on-the-fly burn " burn " MB"
      if (name == "burn burn vs writer") return "burn vs writer alone " burn " MB"
      if (name ~ /^upload stalled /) return "stalled uploads " substr(name, 16)
      if (name == "spawn child starts") return "child starts vs posix_spawn"
      if (name == "spawn vs fork+exec") return "child starts vs fork+exec"
      if (name == "status status page") return "status page, 8 clients"
      return name
    }
    BEGIN {
      format = "%-30s %11s %11s  %-9s %-17s %-29s %s\n"
      printf format, "figure", "server", "baseline", "unit", "ratio (min-max)", "goal", "met"
    }
    {
      printf format, label($1), $3, $4, $2, $5 " (" $6 "-" $7 ")", $8, $9
    }'
  echo
  echo "load before: $before"
  echo "load after:  $after"
  echo "every line of the run: $out"
  if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
  fi
}

case "$what" in
  all) all "$@" ;;
  upload | audio | burn | status | spawn | log) run "$what" "$@" ;;
  *) echo "usage: bench/run.sh upload|audio|burn|status|spawn|log|all [options]" >&2; exit 2 ;;
esac
