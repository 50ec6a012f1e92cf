#!/usr/bin/env bash
# Style and static checks, run by the tests: clang-format over every C++ file and
# clang-tidy (the checks in .clang-tidy) over the sources, with the build's compile commands.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
cd "$top"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '^(src|tools)/.*\.cpp$')
# clang-tidy's exit status counts suppressed notes too; its findings are what it prints.
# Each run's output is collected and printed in one piece: clang-tidy writes its summary line
# in fragments, which runs in parallel would otherwise interleave into lines no filter knows.
findings=$(printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 sh -c \
    'out=$(clang-tidy -p "$0" --quiet --extra-arg=-Wno-unknown-warning-option "$@" 2>&1)
     printf "%s\n" "$out"' "$build" |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  exit 1
fi
