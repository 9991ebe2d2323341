#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a
# short fixed time. Benchmarks are built but not run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check

jobs=${KS_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_TESTS=ON -DKS_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 300

# Fuzz targets: built with clang and libFuzzer, each run for a fixed time.
fuzz_seconds=${KS_FUZZ_SECONDS:-20}
if [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKS_FUZZ=ON -DKS_TESTS=OFF -DKS_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzz_all
  shopt -s nullglob
  for target in build/fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    work=$(mktemp -d)
    if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
    echo "fuzz: $name for ${fuzz_seconds}s"
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$work" > "build/fuzz/$name.log" 2>&1 || {
      tail -n 60 "build/fuzz/$name.log"; echo "fuzz: $name failed"; exit 1; }
    rm -rf "$work"
  done
fi
echo "all tests passed"
