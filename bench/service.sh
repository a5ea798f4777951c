#!/usr/bin/env bash
# Throughput of velmora-service, one build against another, on the end-to-end driver
# (bench/e2e_bench.cpp, `tput lib`: the library's non-blocking sendMessage, N in flight).
# Both services run at once on loopback (HTTP/1.1 and HTTPS, database in memory so that
# the HTTP layer is what is measured, or on disk with DB=file), pinned to one CPU and the
# client to the other; the two sides take turns run by run (which goes first alternates),
# because this VM's speed drifts within seconds. Prints medians and after/before ratios,
# of calls per second and of the service's CPU time (user and system) per call, then the
# latency of one blocking sendMessage at a time (median and p99 of LATENCY_CALLS each run).
#
#   bench/service.sh BEFORE_SERVICE AFTER_SERVICE [BUILD_DIR]
#   (REPEAT=7 SECONDS_PER_RUN=1 IN_FLIGHT="1 16 64" DB=memory|file|postgres LATENCY_CALLS=2000, 0: none)
#   DB=postgres: a database of its own for each service on one server of scripts/postgres.sh
#   with fsync on (POSTGRES_OPTIONS adds server settings, e.g. "-c commit_delay=100").
#
# A before binary from an earlier commit:
#   git worktree add --detach /tmp/before REV && cmake -S /tmp/before -B /tmp/before/build \
#     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF && \
#   cmake --build /tmp/before/build --target velmora-service
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
before=$1
after=$2
build=${3:-$root/build}
repeat=${REPEAT:-7}
secs=${SECONDS_PER_RUN:-1}
in_flight=${IN_FLIGHT:-1 16 64}
db=${DB:-memory}
server_cpu=${SERVER_CPU:-1}
client_cpu=${CLIENT_CPU:-0}
drv=$build/bench/velmora_e2e_bench

. "$root/bench/start_service.sh"  # work, pids, stopped on exit
if [[ $db == postgres ]]; then
  after_services_stopped() { "$root/scripts/postgres.sh" stop "$work/pg" >/dev/null 2>&1 || true; }
  pg_uri=$(POSTGRES_FSYNC=on "$root/scripts/postgres.sh" start "$work/pg" $$)
fi
# start NAME BINARY http|https -> sets origin_NAME
start() {
  local name=$1 bin=$2 proto=$3 args=(--listen 127.0.0.1:0 --data "$work/$1")
  if [[ $db == memory ]]; then args+=(--db :memory:); fi
  if [[ $db == postgres ]]; then
    psql -q "$pg_uri" -c "CREATE DATABASE $name" >/dev/null
    args+=(--db "${pg_uri%/*}/$name")
  fi
  if [[ $proto == http ]]; then args+=(--http); fi
  no_quotas "$bin"
  args+=("${quotas[@]}")
  mkdir -p "$work/$name"
  start_service "$work" "$name" taskset -c "$server_cpu" "$bin" "${args[@]}"
  printf -v "pid_$name" '%s' "${pids[-1]}"  # taskset execs the service: the same process
}
ticks_per_s=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
start before_h1 "$before" http
start after_h1 "$after" http
start before_tls "$before" https
start after_tls "$after" https

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# column N LINES... -> the median of the lines' Nth fields
column() { local c=$1; shift; printf '%s\n' "$@" | awk -v c="$c" '{print $c}' | median; }
run() {  # origin ca proto pid n -> "calls/s service-CPU-microseconds-per-call"
  local var=BENCH_H1 t0 t1 rate
  if [[ $3 == h2 ]]; then var=BENCH_H2; fi
  t0=$(cpu_ticks "$4")
  rate=$(env "$var=$1" BENCH_CA="$2" taskset -c "$client_cpu" "$drv" tput lib "$3" "$5" "$secs" | awk '{print $1}' || echo 0)
  t1=$(cpu_ticks "$4")
  awk -v r="$rate" -v d=$((t1 - t0)) -v hz="$ticks_per_s" -v s="$secs" \
    'BEGIN { printf "%s %.1f\n", r, (r > 0 ? d / hz * 1e6 / (r * s) : 0) }'
}
lat() {  # origin ca proto pid -> median_us p99_us
  local var=BENCH_H1
  if [[ $3 == h2 ]]; then var=BENCH_H2; fi
  env "$var=$1" BENCH_CA="$2" taskset -c "$client_cpu" "$drv" lat lib "$3" "$latency_calls" || echo "0 0"
}
# in_turns MEASURE PROTO ARGS...: REPEAT runs of MEASURE (origin, CA, the driver's protocol,
# the service's pid, ARGS) against each side, the first of each pair alternating; the lines
# it printed go to the arrays b (before) and a (after).
in_turns() {
  local measure=$1 proto=$2 r p=h1
  shift 2
  local bo=origin_before_$proto ao=origin_after_$proto bp=pid_before_$proto ap=pid_after_$proto
  local bca=$work/before_$proto/cert.pem aca=$work/after_$proto/cert.pem
  if [[ $proto == tls ]]; then p=h2; fi  # the driver's HTTPS setting (the service speaks HTTP/1.1)
  b=() a=()
  for ((r = 0; r < repeat; r++)); do
    if ((r % 2 == 0)); then
      b+=("$($measure "${!bo}" "$bca" $p "${!bp}" "$@")"); a+=("$($measure "${!ao}" "$aca" $p "${!ap}" "$@")")
    else
      a+=("$($measure "${!ao}" "$aca" $p "${!ap}" "$@")"); b+=("$($measure "${!bo}" "$bca" $p "${!bp}" "$@")")
    fi
  done
}
label() { if [[ $1 == tls ]]; then echo HTTPS; else echo HTTP/1.1; fi; }

printf '%-40s | %10s | %10s | %6s | %8s | %8s | %6s\n' "service (median of $repeat, db $db)" "before/s" "after/s" \
  ratio "CPU µs b" "CPU µs a" ratio
printf '%s\n' "$(printf '%.0s-' {1..108})"
for proto in h1 tls; do
  for n in $in_flight; do
    in_turns run "$proto" "$n"
    bm=$(column 1 "${b[@]}"); am=$(column 1 "${a[@]}"); bc=$(column 2 "${b[@]}"); ac=$(column 2 "${a[@]}")
    printf '%-40s | %10.0f | %10.0f | %6s | %8.1f | %8.1f | %6s\n' "sendMessage $(label $proto), $n in flight" \
      "$bm" "$am" "$(ratio "$am" "$bm")" "$bc" "$ac" "$(ratio "$ac" "$bc")"
  done
done

latency_calls=${LATENCY_CALLS:-2000}
if ((latency_calls > 0)); then
  printf '%-40s | %10s | %10s | %6s | %8s | %8s | %6s\n' "one blocking call at a time (µs)" "p50 b" "p50 a" ratio \
    "p99 b" "p99 a" ratio
  for proto in h1 tls; do
    in_turns lat "$proto"
    b50=$(column 1 "${b[@]}"); a50=$(column 1 "${a[@]}"); b99=$(column 2 "${b[@]}"); a99=$(column 2 "${a[@]}")
    printf '%-40s | %10.0f | %10.0f | %6s | %8.0f | %8.0f | %6s\n' "sendMessage $(label $proto)" "$b50" "$a50" \
      "$(ratio "$a50" "$b50")" "$b99" "$a99" "$(ratio "$a99" "$b99")"
  done
fi
