#!/usr/bin/env bash
# Sets up, builds and runs every test: the format check, the unit and
# integration tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (the benchmarks are built in that tree too, not run), then every test
# program under ThreadSanitizer, then each fuzz target for a short fixed
# time. Compiler warnings are errors. Each pass prints the time it took.
#
# The test passes wait on sockets, timers and child programs more than they
# compute, so the next tree builds beside them, at the lowest priority: the
# ThreadSanitizer tree while CTest runs, the fuzz tree while the
# ThreadSanitizer programs run. A test then gets the processor whenever it
# wants it, and the build takes what the tests leave. A build still running
# when the script ends (a pass failed, or a signal ended it: SIGTERM,
# SIGHUP, SIGINT) is ended with it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KS_JOBS:-$(nproc)}
export KS_JOBS=$jobs
pass_name= pass_start= pass_cpu_start=0
declare -a pass_times=()
cpu_record=$(mktemp)
trap 'rm -f "$cpu_record"; end_background' EXIT
# A signal that ends bash skips the EXIT trap: each of these ends the
# builds, then the script by the same signal. (Bash takes a signal once the
# command it waits for has ended; a terminal's hang-up or Ctrl-C, and a
# runner's cancel sent to the script's process group, reach that command
# too.)
end_by_signal() {  # signal name
  trap - "$1" EXIT
  rm -f "$cpu_record"
  end_background
  kill -s "$1" "$$"
}
for signal in TERM HUP INT; do
  trap "end_by_signal $signal" "$signal"
done
children_cpu() {  # sets cpu_now: CPU seconds (user + system) of the children waited for so far
  times > "$cpu_record"  # in this shell: a pipe or $(...) would run it in a subshell
  cpu_now=$(awk 'NR == 2 {
    for (i = 1; i <= 2; ++i) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    printf "%d\n", total }' "$cpu_record")
}
pass() {  # name: ends the pass that runs (printing its time) and starts the next
  local cpu
  children_cpu
  cpu=$cpu_now
  if [ -n "$pass_name" ]; then
    local took=$((SECONDS - pass_start))
    printf 'ci: %s took %d s (CPU %d s)\n' "$pass_name" "$took" "$((cpu - pass_cpu_start))"
    pass_times+=("$(printf '%-16s %5d s  CPU %6d s' "$pass_name" "$took" "$((cpu - pass_cpu_start))")")
  fi
  pass_name=${1:-}
  pass_start=$SECONDS
  pass_cpu_start=$cpu
}

# A build beside the passes: background_build NAME LOG FUNCTION starts the
# (exported) function at the lowest priority in a process group of its own,
# its output in LOG; background_wait NAME then waits for it, prints the time
# it took in all and how long the wait for its end was, and fails with its
# log's end when it failed. A build still running when the script ends is
# ended with it, by its process group.
#
# The group stays in the script's session: the kernel's automatic
# scheduling groups are made per session, and the processor is shared
# between groups before nice values rank the processes within each, so a
# build in a session of its own (setsid) would weigh as much as all the
# tests together, whatever its nice value.
declare -A background_pid=() background_log=() background_start=()
background_build() {
  local name=$1 log=$2 function=$3
  background_log[$name]=$log
  background_start[$name]=$SECONDS
  mkdir -p "$(dirname "$log")"
  # Job control on while it starts: bash puts the job in a process group
  # of its own. Its last line says how long it took (bash's SECONDS in the
  # child).
  set -m
  nice -n 19 bash -c "set -euo pipefail; $function; echo \"ci: built in \$SECONDS s\"" > "$log" 2>&1 < /dev/null &
  background_pid[$name]=$!
  set +m
}
background_wait() {
  local name=$1 waited=$SECONDS status=0
  wait "${background_pid[$name]}" || status=$?
  unset "background_pid[$name]"
  local took
  took=$(sed -n 's/^ci: built in \([0-9]*\) s$/\1/p' "${background_log[$name]}" | tail -n 1)
  took=${took:-$((SECONDS - ${background_start[$name]}))}
  printf 'ci: %s took %d s beside the tests; the wait for its end took %d s\n' "$name" "$took" \
      "$((SECONDS - waited))"
  pass_times+=("$(printf '%-16s %5d s  beside the tests' "$name (all)" "$took")")
  if [ "$status" -ne 0 ]; then
    tail -n 80 "${background_log[$name]}"
    echo "ci: $name failed (its whole output: ${background_log[$name]})"
    return "$status"
  fi
}
end_background() {  # (ninja, ended by SIGTERM, ends the compilers it started in groups of their own)
  local pid
  for pid in "${background_pid[@]}"; do kill -- "-$pid" 2> /dev/null || true; done
}

pass setup
bash scripts/setup.sh
pass format
bash scripts/format.sh --check

# Cache hits across clones of the tree in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The test programs are compiled with a precompiled header made in the same
# build: the cache then has to accept a header file newer than the cached
# result and the compiler's own __DATE__/__TIME__ macros.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# The project's sanitizer settings come first; the caller's own options are
# added after them (a later option wins).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The three trees keep line tables only (every sanitizer report still names
# file and line): builds are most of CI's time on a small machine. The
# AddressSanitizer tree links with the default linker, as a plain build of
# the repository does, so a link that only lld accepts fails CI. (g++ links
# sanitized programs without the --as-needed a plain build has; what that
# hides, a library leaving its symbols to the program, the shared
# libraries' --no-undefined catches in every g++ tree.) All the tree's
# links take about half a minute on two cores, some 15 s more than with
# lld. Its linker flags are given empty so a tree configured earlier with
# lld drops them. The two clang trees (below) link with lld.
default_link=(-DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS=)

pass "asan build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_TESTS=ON -DKS_BENCH=ON \
    -DKS_WERROR=ON "${default_link[@]}" -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build/test -j "$jobs"
# The two clang trees, each built beside a test pass (see the top).
# ThreadSanitizer: only the test programs, their names kept in
# build/tsan/programs. Optimised a little: the instrumented programs run
# about twice as fast.
tsan_build() {
  CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_TSAN=ON \
      -DKS_TESTS=ON -DKS_BENCH=OFF -DKS_FUZZ=OFF -DKS_WERROR=ON \
      -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" > /dev/null
  # The test programs among the build's targets (not the build's own
  # helper targets named after them).
  cmake --build build/tsan --target help | sed -n 's/^\([A-Za-z0-9_]*_tests\):.*/\1/p' |
      grep -v '^cmake_' > build/tsan/programs
  mapfile -t programs < build/tsan/programs
  cmake --build build/tsan -j "$KS_JOBS" --target "${programs[@]}"
}
# The fuzz targets, built with libFuzzer. Optimised at -O1: a third less
# to compile than -O2, which would only make the short runs a little
# faster.
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKS_FUZZ=ON -DKS_TESTS=OFF -DKS_BENCH=OFF -DKS_WERROR=ON \
      -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" > /dev/null
  cmake --build build/fuzz -j "$KS_JOBS" --target fuzz_all
}
export -f tsan_build fuzz_build
tsan_pass=${KS_TSAN_PASS:-1}
if [ "$tsan_pass" = 1 ]; then
  background_build "tsan build" build/tsan-build.log tsan_build
else
  background_build "fuzz build" build/fuzz-build.log fuzz_build
fi

pass ctest
# Most tests wait on sockets, timers and child programs more than they
# compute: on a small machine two run per core.
ctest_jobs=$(( jobs <= 4 ? 2 * jobs : jobs ))
ctest --test-dir build/test -j "$ctest_jobs" --output-on-failure --timeout 300 --no-tests=error

# ---- ThreadSanitizer pass ------------------------------------------------
# Every test program, built with clang and ThreadSanitizer, run whole in one
# process (so tests must not rely on a process of their own), and the call
# tests once more with every log facility at its highest level so every log
# site's arguments are evaluated while calls run. Any report fails CI. The
# programs start longest first (by what their tests took in the CTest run
# above), so no long one starts last.
if [ "$tsan_pass" = 1 ]; then
  pass "tsan build"  # what is left of it once the CTest run has ended
  background_wait "tsan build"
  background_build "fuzz build" build/fuzz-build.log fuzz_build
  mapfile -t tsan_programs < build/tsan/programs
  pass "tsan runs"
  tsan_options="halt_on_error=1 second_deadlock_stack=1 history_size=4${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
  tsan_run() {  # name [gtest filter] [extra env]: runs one program whole, its log kept on failure
    local name=$1 filter=${2:-*} log="$PWD/build/tsan/$1${3:+.traced}.log" start=$SECONDS
    if ! (cd build/tsan && env TSAN_OPTIONS="$tsan_options" ${3:-} \
        timeout 1200 "bin/$name" --gtest_filter="$filter" > "$log" 2>&1); then
      tail -n 80 "$log"; echo "tsan: $name${3:+ ($3)} failed"; return 1
    fi
    echo "tsan: $name${3:+ ($3)} passed in $((SECONDS - start)) s"
  }
  export -f tsan_run; export tsan_options
  # Seconds each program's tests took under CTest: its test names (from the
  # ASan build of the same program) against CTest's record of their times.
  cost_data=build/test/Testing/Temporary/CTestCostData.txt
  program_cost() {  # name [regular expression the test names must match]
    local name=$1 only=${2:-.}
    if [ ! -f "$cost_data" ] || [ ! -x "build/test/bin/$name" ]; then echo 0; return; fi
    "build/test/bin/$name" --gtest_list_tests 2>/dev/null | awk -v costs="$cost_data" -v only="$only" '
      BEGIN { while ((getline line < costs) > 0) { if (line == "---") break; split(line, f, " "); cost[f[1]] = f[3] } }
      /^[^ ]/ { suite = $1; next }
      suite $1 ~ only { total += cost[suite $1] }
      END { printf "%d\n", total }'
  }
  mapfile -t tsan_jobs < <(
    for name in "${tsan_programs[@]}"; do printf '%s %s\n' "$(program_cost "$name")" "$name"; done
    printf '%s %s\n' "$(program_cost iax2calls_tests '^(CallLoopback|CallTraffic)[.]')" \
        "iax2calls_tests CallLoopback.*:CallTraffic.* KS_TRACE_ALL=1")
  printf '%s\n' "${tsan_jobs[@]}" | sort -k1,1nr | cut -d' ' -f2- |
      xargs -P "$(( jobs < 4 ? jobs : 4 ))" -L 1 bash -c 'tsan_run "$@"' _
fi

# ---- Fuzz pass -----------------------------------------------------------
# Fuzz targets: each run for a fixed time on a copy of its seed corpus, as
# many at once as there are jobs. Crash files land in build/fuzz/artifacts.
pass "fuzz build"  # what is left of it once the ThreadSanitizer runs have ended
background_wait "fuzz build"
fuzz_seconds=${KS_FUZZ_SECONDS:-20}
pass "fuzz runs"
shopt -s nullglob
sources=(fuzz/fuzz_*.cxx)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets found under fuzz/"
  exit 1
fi
mkdir -p build/fuzz/artifacts
fuzz_run() {  # name: runs one target on a copy of its corpus
  local name=$1 target=build/fuzz/bin/$1 artifacts=build/fuzz/artifacts work
  if [ ! -x "$target" ]; then
    echo "fuzz: $name was not built"
    return 1
  fi
  work=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$artifacts/$name-" "$work" \
      > "build/fuzz/$name.log" 2>&1; then
    rm -rf "$work"
    tail -n 60 "build/fuzz/$name.log"
    echo "fuzz: $name failed; crash input in $artifacts"
    return 1
  fi
  rm -rf "$work"
  echo "fuzz: $name ran ${fuzz_seconds}s"
}
export -f fuzz_run; export fuzz_seconds
for source in "${sources[@]}"; do basename "$source" .cxx; done | xargs -P "$jobs" -I{} bash -c 'fuzz_run {}'
pass

echo "ci: time per pass"
printf '  %s\n' "${pass_times[@]}"
echo "all tests passed"
