#!/usr/bin/env bash
# Where a send's time goes in velmora-service: one service on a SQLite file (plain HTTP on
# loopback, pinned to CPU 1), the end-to-end driver keeping N non-blocking sendMessage calls
# in flight (pinned to CPU 0). Prints the rate and the service's CPU per send, the shares of
# its CPU samples by library and by the kernel's system-call entry points (perf), and the
# system calls per send (strace -c over a second run, which strace itself slows down).
# perf's sampling costs the service CPU too: take the rate and CPU per send from
# bench/service.sh, and the shares from here.
#
#   bench/service_profile.sh SERVICE_BINARY [BUILD_DIR]   (IN_FLIGHT=64 SECONDS_PER_RUN=5)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$1
build=${2:-$root/build}
n=${IN_FLIGHT:-64}
secs=${SECONDS_PER_RUN:-5}
drv=$build/bench/velmora_e2e_bench
for tool in perf strace; do
  command -v "$tool" >/dev/null || { echo "service_profile: needs $tool" >&2; exit 77; }
done

. "$root/bench/start_service.sh"  # work, pids, stopped on exit
no_quotas "$bin"
start_service "$work" svc taskset -c 1 "$bin" --listen 127.0.0.1:0 --data "$work/data" --http "${quotas[@]}"
pid=${pids[-1]}
load() { BENCH_H1=$origin_svc taskset -c 0 "$drv" tput lib h1 "$n" "$1" | awk '{print $1}'; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

load 1 >/dev/null  # warm: connections, the database's first pages
perf record -q -g -p "$pid" -o "$work/perf.data" -- sleep "$secs" >/dev/null 2>&1 &
perf_pid=$!
t0=$(ticks)
rate=$(load "$secs")
t1=$(ticks)
wait "$perf_pid" || true
awk -v r="$rate" -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$secs" -v n="$n" \
  'BEGIN { printf "%d in flight: %.0f sends/s, service CPU %.1f us per send\n", n, r, d / hz * 1e6 / (r * s) }'

echo "CPU samples by library (self):"
perf report -i "$work/perf.data" --no-children --sort dso -q -g none 2>/dev/null | awk 'NF { printf "  %s\n", $0 }' | head -8
echo "CPU samples under the kernel's entry points (with what they call):"
perf report -i "$work/perf.data" --children --sort sym -q -g none 2>/dev/null |
  grep -E '\[k\] (__x64_sys_[a-z0-9_]+|schedule)$' | awk '$1 + 0 >= 0.5 { printf "  %s %s\n", $1, $4 }' | head -14

strace -c -f -p "$pid" -o "$work/strace.txt" 2>/dev/null &
strace_pid=$!
sleep 0.5
rate2=$(load 3)
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
echo "system calls per send (under strace: $rate2 sends/s):"
awk -v sends="$(awk -v r="$rate2" 'BEGIN { print r * 3 }')" \
  '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { printf "  %-16s %6.2f\n", $NF, $4 / sends }' \
  "$work/strace.txt" | sort -k2 -gr | head -12
