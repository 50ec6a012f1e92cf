#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang++ into their own tree (default
# build-fuzz/): the libraries instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer on.
#
#   scripts/fuzz.sh build [tree]              builds the targets
#   scripts/fuzz.sh smoke [tree] [seconds]    each target a few seconds over its corpus, the
#                                             corpus left as it is; exit 77 without libFuzzer
#   scripts/fuzz.sh run NAME [runs] [tree]    one target from its corpus (default 10^7 runs);
#                                             what it finds grows the corpus in the tree;
#                                             KIV_FUZZ_WORKERS=N shares the runs among N
#                                             processes that share that corpus
#   scripts/fuzz.sh merge NAME [tree]         adds the grown inputs that reach new code to
#                                             fuzz/corpus/NAME
#   scripts/fuzz.sh list                      the targets' names
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
corpora="$top/fuzz/corpus"

targets() { sed -n 's/^  \([a-z0-9_]*\):.*$/\1/p' "$top/fuzz/CMakeLists.txt"; }

# The configuration targets keep one configuration across inputs on purpose, so the
# per-input leak check (which would scan the heap after almost every input) is off for them;
# the check at the end of the run still happens. Their files are kept short: a file's lines
# are independent, and a long one only costs time.
flags() {
  case "$1" in
    config_file) echo "-detect_leaks=0 -max_len=512" ;;
    config_form) echo "-detect_leaks=0" ;;
  esac
}

# The header readers and the configuration read real files: in memory when the machine has
# a tmpfs for it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

# Whether clang++ links a libFuzzer program here (Debian: libclang-rt-NN-dev).
have_libfuzzer() {
  command -v clang++ >/dev/null || return 1
  local probe
  probe="$(mktemp -d)"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return $ok
}

build() {
  local tree="$1"
  cmake -S "$top" -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIV_FUZZ=ON -DKIV_WERROR=OFF -DKIV_SANITIZE=OFF -DKIV_TSAN=OFF -DKIV_TESTS=OFF >/dev/null
  ninja -C "$tree" -j "${KIV_FUZZ_JOBS:-8}" fuzz_all
}

command="${1:-}"
case "$command" in
  list)
    targets
    ;;
  build)
    build "${2:-$top/build-fuzz}"
    ;;
  smoke)
    tree="${2:-$top/build-fuzz}"
    seconds="${3:-3}"
    if ! have_libfuzzer; then
      echo "clang++ with libFuzzer is not available: skipped"
      exit 77
    fi
    build "$tree"
    for name in $(targets); do
      # New inputs go to a scratch directory, so the corpus in git stays as it is.
      scratch="$(mktemp -d)"
      echo "== $name"
      # shellcheck disable=SC2046
      if ! "$tree/bin/fuzz_$name" $(flags "$name") -max_total_time="$seconds" -print_final_stats=0 \
        -artifact_prefix="$tree/$name-" "$scratch" "$corpora/$name" 2>"$tree/$name.log"; then
        tail -n 40 "$tree/$name.log"
        rm -rf "$scratch"
        echo "fuzz_$name found a fault; its input is $tree/$name-*"
        exit 1
      fi
      tail -n 1 "$tree/$name.log"
      rm -rf "$scratch"
    done
    ;;
  run)
    name="${2:?target name}"
    runs="${3:-10000000}"
    tree="${4:-$top/build-fuzz}"
    workers="${KIV_FUZZ_WORKERS:-1}"
    mkdir -p "$tree/corpus/$name"
    if [ "$workers" -gt 1 ]; then
      # Each job is a whole run of its share; they pick up each other's finds from the shared
      # corpus folder. Their logs are fuzz-N.log in the current folder, libFuzzer's choice.
      # shellcheck disable=SC2046
      "$tree/bin/fuzz_$name" $(flags "$name") -runs=$(((runs + workers - 1) / workers)) -jobs="$workers" \
        -workers="$workers" -reload=1 -print_final_stats=1 -artifact_prefix="$tree/$name-" \
        "$tree/corpus/$name" "$corpora/$name"
    else
      # shellcheck disable=SC2046
      "$tree/bin/fuzz_$name" $(flags "$name") -runs="$runs" -print_final_stats=1 \
        -artifact_prefix="$tree/$name-" "$tree/corpus/$name" "$corpora/$name"
    fi
    ;;
  merge)
    # The seeds stay as they are; of the grown inputs only those that reach something new.
    name="${2:?target name}"
    tree="${3:-$top/build-fuzz}"
    # shellcheck disable=SC2046
    "$tree/bin/fuzz_$name" $(flags "$name") -merge=1 "$corpora/$name" "$tree/corpus/$name"
    ;;
  *)
    sed -n '2,/^set /p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
    exit 2
    ;;
esac
