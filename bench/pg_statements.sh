#!/usr/bin/env bash
# Where one send's time goes in PostgreSQL: each service given (one build's velmora-service
# or another's) in turn on a database of its own, plain HTTP on loopback, one non-blocking
# sendMessage at a time for SECONDS (bench/e2e_bench.cpp, `tput lib`), on a server of
# scripts/postgres.sh with fsync on and pg_stat_statements loaded. Prints, for each run,
# the sends per second and then every statement the service ran: calls, mean execution
# time in microseconds and WAL bytes per call. Services alternate for REPEAT rounds, since
# this machine's speed drifts.
#
#   bench/pg_statements.sh SERVICE... [-- BUILD_DIR]   (REPEAT=2 SECONDS_PER_RUN=5 DB_RTT_MS=)
#   DB_RTT_MS=0.5: the services reach the database through bench/relay.cpp, as across a
#   network with that round trip (the statistics are read directly).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
services=()
build=$root/build
while [[ $# -gt 0 ]]; do
  if [[ $1 == -- ]]; then build=$2; break; fi
  services+=("$1")
  shift
done
[[ ${#services[@]} -gt 0 ]] || { echo "usage: $0 SERVICE... [-- BUILD_DIR]" >&2; exit 2; }
repeat=${REPEAT:-2}
secs=${SECONDS_PER_RUN:-5}
drv=$build/bench/velmora_e2e_bench

. "$root/bench/start_service.sh"  # work, pids, stopped on exit
after_services_stopped() { "$root/scripts/postgres.sh" stop "$work/pg" >/dev/null 2>&1 || true; }
chmod 755 "$work"  # the database server runs as another user
pg_uri=$(POSTGRES_FSYNC=on POSTGRES_OPTIONS="-c shared_preload_libraries=pg_stat_statements" \
  "$root/scripts/postgres.sh" start "$work/pg" $$)
# In the template, so that every database made from now on has the view.
psql -q "${pg_uri%/*}/template1" -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"

service_db=${pg_uri%/*}
if [[ -n ${DB_RTT_MS:-} ]]; then
  taskset -c 1 "$build/bench/velmora_relay" 0 "${service_db##*:}" "$(awk -v r="$DB_RTT_MS" 'BEGIN { print r / 2 }')" \
    >"$work/relay.out" 2>"$work/relay.err" &
  pids+=($!)  # stopped on exit with the services
  for _ in $(seq 50); do grep -qs ready "$work/relay.out" && break; sleep 0.1; done
  service_db="${service_db%:*}:$(awk '{print $2}' "$work/relay.out")"
fi

run=0
for ((r = 0; r < repeat; r++)); do
  for bin in "${services[@]}"; do
    run=$((run + 1))
    name=run$run
    psql -q "$pg_uri" -c "CREATE DATABASE $name" >/dev/null
    no_quotas "$bin"
    start_service "$work" "$name" taskset -c 1 "$bin" --listen 127.0.0.1:0 --data "$work/$name" \
      --db "$service_db/$name" --http "${quotas[@]}"
    db="${pg_uri%/*}/$name"
    psql -q "$db" -c "SELECT pg_stat_statements_reset()" >/dev/null
    origin=origin_$name
    rate=$(BENCH_H1=${!origin} taskset -c 0 "$drv" tput lib h1 1 "$secs" | awk '{print $1}')
    echo "== $bin: $rate sends/s"
    psql -q "$db" -c "SELECT calls, round((total_exec_time / calls)::numeric * 1000, 1) AS us,
        round((wal_bytes / calls)::numeric) AS wal, left(regexp_replace(query, '\s+', ' ', 'g'), 80) AS statement
      FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '$name')
        AND query NOT LIKE '%pg_stat_statements%' ORDER BY total_exec_time DESC"
    kill "${pids[-1]}"
    wait "${pids[-1]}" 2>/dev/null || true
  done
done
