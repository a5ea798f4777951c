#!/usr/bin/env bash
# Pushed delivery (subscribe) against polling (receiveMessage every 0.5 s), in one run
# against one velmora-service: send-to-callback latency on loopback and through
# bench/relay.cpp at 20 ms round trip, and the requests an idle receiver costs the service
# per minute (from its /metrics). Prints a Markdown table.
#
#   bench/push.sh [BUILD_DIR]   (default build/); COUNT (messages per latency row, default
#                               100), IDLE_CLIENTS (default 50), IDLE_SECONDS (default 60)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
count=${COUNT:-100}
idle_clients=${IDLE_CLIENTS:-50}
idle_seconds=${IDLE_SECONDS:-60}
cmake --build "$build" --target velmora_push_bench velmora_relay velmora-service -j2 >/dev/null
bench=$build/bench/velmora_push_bench
relay=$build/bench/velmora_relay

# shellcheck source=bench/start_service.sh
source "$root/bench/start_service.sh"
start_service "$work" svc "$build/tools/velmora-service/velmora-service" --listen 127.0.0.1:0 --data "$work/data"
ca=$work/data/cert.pem
port=${origin_svc##*:}
"$relay" 0 "$port" 10 >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 50); do grep -qs ready "$work/relay.out" && break; sleep 0.1; done
relayed=https://127.0.0.1:$(awk '{print $2}' "$work/relay.out")

# The receiveMessage requests the service has answered so far.
fetches() {
  curl -s --cacert "$ca" "$origin_svc/metrics" |
    awk '/^velmora_requests_total\{operation="receiveMessage"/ { n += $2 } END { print n + 0 }'
}

echo "| measure | pushed (subscribe) | polled every 0.5 s | ratio |"
echo "|---|---|---|---|"
for where in loopback relay; do
  origin=$origin_svc
  [[ $where == relay ]] && origin=$relayed
  read -r push50 push99 < <("$bench" lat push "$origin" "$ca" "$count")
  read -r poll50 poll99 < <("$bench" lat poll "$origin" "$ca" "$count")
  label="send to callback, $where"
  [[ $where == relay ]] && label="send to callback, 20 ms RTT relay"
  echo "| $label, p50 (ms) | $push50 | $poll50 | $(awk -v a="$poll50" -v b="$push50" 'BEGIN { printf "%.0fx", a / b }') |"
  echo "| $label, p99 (ms) | $push99 | $poll99 | $(awk -v a="$poll99" -v b="$push99" 'BEGIN { printf "%.0fx", a / b }') |"
done
for mode in push poll; do
  before=$(fetches)
  "$bench" idle "$mode" "$origin_svc" "$ca" "$idle_clients" "$idle_seconds"
  after=$(fetches)
  printf -v "idle_$mode" '%s' "$(awk -v n=$((after - before)) -v c="$idle_clients" -v s="$idle_seconds" \
    'BEGIN { printf "%.1f", n / c / (s / 60) }')"
done
echo "| requests per idle receiver per minute ($idle_clients receivers, ${idle_seconds} s) | $idle_push | $idle_poll | $(awk -v a="$idle_poll" -v b="$idle_push" 'BEGIN { printf "%.0fx", a / b }') |"
