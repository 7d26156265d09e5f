#!/bin/bash
# Runs the terminal path's benchmarks one after the other, each next to its peer in the
# same run, and prints every figure with its ratio and goal:
#   hand-over plus adoption of 8 sessions (2 MiB and 64 KiB of scrollback each), and how
#     long the handed-over manager's tasks take to end (the old daemon's exit);
#   throughput and keystroke echo through the session manager, next to a bare
#     pseudo-terminal and tmux;
#   throughput and keystroke echo through the relay, next to a bare pseudo-terminal and
#     ssh -tt to a private sshd on a loopback port;
#   the idle owner daemon with 8 sessions, next to an idle tmux server with 8 panes;
#   how soon a security settings change is applied, by the file watch and by the poll.
#
# usage: bench/run_all.sh [build-dir]   (default build/dev, configured with
#        -DMG_BUILD_BENCH=ON; the benchmark programs and mossgate-host are built first)
# Environment: MG_BENCH_MB (file size of the throughput runs, default 100),
# MG_BENCH_IDLE_SECS (default 60), MG_BENCH_USER (the normal user that runs the
# benchmarks that refuse root when this script runs as root, default mgtest), and those
# of each benchmark. The relay benchmark needs sshd (openssh-server) for its peer; it
# runs as root when it can, as sshd hands out terminals only then.
set -u
cd "$(dirname "$0")/.."
build=${1:-build/dev}
export MG_BENCH_MB=${MG_BENCH_MB:-100}
user=${MG_BENCH_USER:-mgtest}

ninja -C "$build" handover_bench client_bench relay_bench idle_bench sec_watch_bench mossgate-host >/dev/null || exit 1

scratch=$(mktemp -d /tmp/mg-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Runs a benchmark as the normal user when this script is root, in a private HOME.
as_user() {
  if [ "$(id -u)" = 0 ]; then
    chown -R "$user" "$scratch" "$build/bench"
    runuser -u "$user" -- env HOME="$scratch" TMPDIR="$scratch" "$@"
  else
    env HOME="$scratch" TMPDIR="$scratch" "$@"
  fi
}

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%FT%TZ)"
echo
echo "== hand-over plus adoption of 8 kept sessions"
as_user "$build/bench/handover_bench" --benchmark_counters_tabular=true 2>/dev/null |
  awk '/^BM_|^Benchmark/ {print}
       /^BM_HandoffAndAdopt8\/2097152/ {full=$2}
       /^BM_HandoffAndAdopt8\/65536/ {small=$2}
       END {
         if (full != "") printf "ratio to goal: 2 MiB each %.0f ms / 1000 ms = %.2fx (%s)\n", full, full/1000, full < 1000 ? "met" : "missed";
         if (small != "") printf "ratio to goal: 64 KiB each %.0f ms / 300 ms = %.2fx (%s)\n", small, small/300, small < 300 ? "met" : "missed";
       }'
echo
echo "== through the session manager: throughput and keystroke echo"
as_user "$build/bench/client_bench" 2>/dev/null
echo
echo "== through the relay: throughput and keystroke echo"
if [ "$(id -u)" = 0 ]; then
  env HOME="$scratch" TMPDIR="$scratch" "$build/bench/relay_bench" 2>/dev/null
else
  "$build/bench/relay_bench" 2>/dev/null
fi
echo
echo "== the idle owner daemon"
as_user "$build/bench/idle_bench" 2>/dev/null
echo
echo "== a security settings change applied: file watch, next to the 250 ms poll"
as_user "$build/bench/sec_watch_bench" --benchmark_counters_tabular=true 2>/dev/null
echo
echo "== load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
