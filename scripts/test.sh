#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under ThreadSanitizer,
# then each fuzz target for a short fixed time. Benchmarks are built but not
# run. Compiler warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check

jobs=${KS_JOBS:-$(nproc)}
# Cache hits across clones of the tree in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The project's sanitizer settings come first; the caller's own options are
# added after them (a later option wins).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_TESTS=ON -DKS_BENCH=ON \
    -DKS_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 300 --no-tests=error

# ---- ThreadSanitizer pass ------------------------------------------------
# Every test program, built with clang and ThreadSanitizer, run whole in one
# process (so tests must not rely on a process of their own), then the call
# tests once more with every log facility at its highest level so every log
# site's arguments are evaluated while calls run. Any report fails CI. Only
# the test programs are built.
if [ "${KS_TSAN_PASS:-1}" = 1 ]; then
  tsan_start=$SECONDS
  CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_TSAN=ON \
      -DKS_TESTS=ON -DKS_BENCH=OFF -DKS_FUZZ=OFF -DKS_WERROR=ON >/dev/null
  mapfile -t tsan_programs < <(cmake --build build/tsan --target help | sed -n 's/^\([A-Za-z0-9_]*_tests\):.*/\1/p')
  cmake --build build/tsan -j "$jobs" --target "${tsan_programs[@]}"
  tsan_options="halt_on_error=1 second_deadlock_stack=1 history_size=4"
  if [ -f scripts/tsan.supp ]; then tsan_options="$tsan_options suppressions=$PWD/scripts/tsan.supp"; fi
  tsan_options="$tsan_options${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
  tsan_run() {  # name [gtest filter] [extra env]: runs one program whole, its log kept on failure
    local name=$1 filter=${2:-*} log="$PWD/build/tsan/$1${3:+.traced}.log"
    if ! (cd build/tsan && env TSAN_OPTIONS="$tsan_options" KS_SOURCE_DIR="$OLDPWD" KS_BINARY_DIR="$PWD" ${3:-} \
        timeout 1200 "bin/$name" --gtest_filter="$filter" > "$log" 2>&1); then
      tail -n 80 "$log"; echo "tsan: $name${3:+ ($3)} failed"; return 1
    fi
    echo "tsan: $name${3:+ ($3)} passed"
  }
  export -f tsan_run; export tsan_options
  printf '%s\n' "${tsan_programs[@]}" | xargs -P "$(( jobs < 4 ? jobs : 4 ))" -I{} bash -c 'tsan_run {}'
  tsan_run iax2calls_tests 'CallLoopback.*:CallTraffic.*' KS_TRACE_ALL=1
  echo "tsan: pass took $(( SECONDS - tsan_start )) s"
fi

# Fuzz targets: built with clang and libFuzzer, each run for a fixed time on
# a copy of its seed corpus. Crash files land in build/fuzz/artifacts.
fuzz_seconds=${KS_FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKS_FUZZ=ON -DKS_TESTS=OFF -DKS_BENCH=OFF -DKS_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_all
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
work=
trap 'if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT
shopt -s nullglob
sources=(fuzz/fuzz_*.cxx)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets found under fuzz/"
  exit 1
fi
for source in "${sources[@]}"; do
  name=$(basename "$source" .cxx)
  target=build/fuzz/bin/$name
  if [ ! -x "$target" ]; then
    echo "fuzz: $name was not built"
    exit 1
  fi
  work=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  echo "fuzz: $name for ${fuzz_seconds}s"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$artifacts/$name-" "$work" \
      > "build/fuzz/$name.log" 2>&1 || {
    tail -n 60 "build/fuzz/$name.log"
    echo "fuzz: $name failed; crash input in $artifacts"
    exit 1
  }
  rm -rf "$work"
  work=
done
echo "all tests passed"
