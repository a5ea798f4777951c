#!/usr/bin/env bash
# One example program against a velmora-service of its own: it sends a message to ann, must
# print it when it arrives, and must end by itself.
#
# run_example_test.sh EXAMPLE_BINARY VELMORA_SERVICE_BINARY WORK_DIR
set -euo pipefail

example=$1 service=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=service.sh
source "$here/service.sh"
trap 'stop_service || true' EXIT

rm -rf "$work"
start_service "$service" "$work/data" --db :memory:
if ! timeout 60 "$example" "$ORIGIN" "$work/data/cert.pem" >"$work/example.out" 2>&1; then
  echo "FAIL: $(basename "$example") did not end by itself with 0"
  cat "$work/example.out"
  exit 1
fi
cat "$work/example.out"
grep -q '^message from bob[^:]*: "hello from bob"' "$work/example.out"
