#!/usr/bin/env bash
# Formats the project's C and C++ sources with .clang-format, or with --check
# lists the files that differ from it and fails. Files are handed to
# clang-format in batches on every core (KS_JOBS limits them): one
# clang-format process per batch, as its start-up costs more than checking a
# file.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}
jobs=${KS_JOBS:-$(nproc)}
mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cxx' '*.cpp' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no sources found"
  exit 0
fi
if [ "${1:-}" = "--check" ]; then
  # Each batch is checked whole; a batch that fails is checked file by file
  # to print the names of its files that differ.
  mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$jobs" bash -c '
    formatter=$1; shift
    "$formatter" --style=file --dry-run -Werror "$@" >/dev/null 2>&1 && exit 0
    for f; do
      "$formatter" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || printf "%s\n" "$f"
    done' _ "$formatter" | sort)
  if [ ${#bad[@]} -ne 0 ]; then
    printf 'format: not formatted (run scripts/format.sh):\n'
    printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$jobs" "$formatter" --style=file -i
fi
