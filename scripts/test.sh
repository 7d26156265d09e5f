#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: the suite as the
# unprivileged user mgtest (tests labelled "root" as root), the suite again built by
# clang under AddressSanitizer + UndefinedBehaviorSanitizer, the tests of the concurrent
# parts built under ThreadSanitizer, and each fuzzer (from the first sanitizer build) for
# a bounded time.
# Run as root on Debian 12: bash scripts/test.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${MG_FUZZ_SECONDS:-30}

# Each stage's name, and when the next begins, the time the last one took.
stage_name="" stage_start=$SECONDS
stage() {
  [[ -n $stage_name ]] && echo "== $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1 stage_start=$SECONDS
  [[ -n $stage_name ]] && echo "== $stage_name"
  return 0
}

stage "setup"
bash "$repo/scripts/setup.sh"

# mgtest must reach the sources, the harness and the binaries; a checkout that it cannot
# read (say, under /root) is copied to a place it can.
if ! runuser -u mgtest -- test -r "$repo/CMakeLists.txt"; then
  copy=/var/tmp/mossgate-src
  mkdir -p "$copy"
  tar -C "$repo" --exclude=./build -cf - . | tar -C "$copy" -xf -
  repo=$copy
fi
cd "$repo"

# Every build links with lld (scripts/setup.sh installs it): the many test programs
# link several times faster than with the default linker.
link_flags=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
            -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${link_flags[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Each test gets a private HOME and configuration folders below this scratch folder.
scratch=$(mktemp -d /tmp/mossgate-test.XXXXXX)
chown mgtest "$scratch"
trap 'rm -rf "$scratch"' EXIT

run_suite() {
  local dir=$1
  shift
  chown -R mgtest "$dir"
  local env=(HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" CODEX_HOME="$scratch/.codex"
             MOSSGATE_HOST_DIR="$scratch/state" TMPDIR="$scratch")
  local rc=0
  env "${env[@]}" runuser -u mgtest -- ctest --test-dir "$dir" -j "$jobs" --output-on-failure \
    --timeout 600 -LE root "$@" 2>&1 | tee -a "$scratch/ctest.log" || rc=1
  # The root pass runs only when the filters leave a root test to run.
  if ctest --test-dir "$dir" -N -L root "$@" | grep -q 'Total Tests: [1-9]'; then
    env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 -L root "$@" \
      2>&1 | tee -a "$scratch/ctest.log" || rc=1
  fi
  return $rc
}

# Adds up what every ctest run above reported, for one closing line.
summary() {
  awk '/tests passed, [0-9]+ tests failed out of/ {
         for (i = 1; i <= NF; i++) if ($i == "out") total += $(i + 2); failed += $(NF - 5) }
       END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$scratch/ctest.log"
}

# Debug information is kept to line tables: enough for sanitizer and crash reports, at a
# fraction of the disk and link time of full debug information.
debug_lines=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# The first build is optimised lightly and carries no debug information: it checks
# behaviour, and the sanitizer builds below are the ones whose reports need line tables.
# (-O2 and -g1 cost this build about a third more compile time for no test it runs.)
stage "build and test"
build build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMG_BUILD_BENCH=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g0 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0 -DNDEBUG"
suite_failed=0
run_suite build/ci || suite_failed=1

# A release build ignores the test-only settings (the test root relocation): its
# platform tests are built and run against that build.
stage "release build (platform tests)"
cmake -S . -B build/release -G Ninja "${link_flags[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DReleaseBuild=ON \
  -DMG_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs" --target mg_platform_tests
if out=$(env HOME="$scratch" TMPDIR="$scratch" runuser -u mgtest -- build/release/platform/mg_platform_tests 2>&1); then
  echo "$out" | tail -n 1
else
  echo "$out"; suite_failed=1
fi

# One clang build serves the sanitizer run of the suite and the fuzzers.
stage "sanitizers (address, undefined) and fuzzers"
build build/san -DCMAKE_BUILD_TYPE=Debug -DMG_FUZZ=ON -DMG_BUILD_BENCH=OFF "${debug_lines[@]}" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
# The leak checker's table of suppressions it used would land on the standard error of
# every program that ends (daemons included, whose error output some tests read).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$repo/scripts/lsan.supp:print_suppressions=0 run_suite build/san -LE slow || suite_failed=1

# ThreadSanitizer for the parts that run threads: only their test programs are built.
# Any report fails the test (halt_on_error), a finished thread that nobody joined
# included ("thread leak"); detached threads are refused by the build itself
# (cmake/check_threads.cmake, also the test ThreadCheck.NoDetachedThreads).
stage "thread sanitizer (concurrent parts)"
tsan_folders=(session keeper relay ky runtime exec attn supervise owner share)
# Packages outside the terminal host that run threads of their own.
tsan_packages=(attnbase base hostsys deskhost_agentsock deskagent_core deskagent_loop deskagent_x11 deskagent_agent rtc)
tsan_targets=(mg_thread_check)
for f in "${tsan_folders[@]}"; do tsan_targets+=("mg_termhost_${f}_tests"); done
for p in "${tsan_packages[@]}"; do tsan_targets+=("mg_${p}_tests"); done
tsan_labels="^(mg_threads|$(IFS='|'; echo "${tsan_folders[*]/#/mg_termhost_}")|$(IFS='|'; echo "${tsan_packages[*]/#/mg_}"))\$"
cmake -S . -B build/tsan -G Ninja "${link_flags[@]}" -DCMAKE_BUILD_TYPE=Debug -DMG_TSAN=ON -DMG_BUILD_BENCH=OFF "${debug_lines[@]}" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
# The suppressions cover GLib's and GStreamer's own internals only (the WebRTC stack's
# threads); print_suppressions=0 keeps their table off standard error.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_thread_leaks=1 second_deadlock_stack=1 suppressions=$repo/scripts/tsan.supp print_suppressions=0" \
  run_suite build/tsan -L "$tsan_labels" || suite_failed=1

stage "fuzzing (${fuzz_seconds}s each)"
pids=()
for fuzzer in build/san/fuzz/*_fuzzer; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer" _fuzzer)
  work=$scratch/fuzz-$name
  mkdir -p "$work"
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$work/"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" >"$scratch/$name.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} name=${entry#*:}
  if wait "$pid"; then
    echo "fuzzer $name: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzzer $name: FAILED"; tail -n 60 "$scratch/$name.log"; failed=1
  fi
done
stage ""
echo "== total: $SECONDS s"
summary
exit $((failed | suite_failed))
