#!/usr/bin/env bash
# Runs the command blocks of docs/deploy.md marked "<!-- run -->", in order, as one script,
# so that the page cannot drift from what the tools do. The blocks run in an empty folder
# holding a link to the checkout's scripts/, with the tools of this build first on PATH and
# the port 8443 replaced by a free one.
#
# The port comes from below the kernel's ephemeral range, so that the outgoing connections
# of tests running beside this one cannot take it between the check and the service's bind.
# Should something still hold it then, the blocks run once more on another port.
#
# deploy_doc_test.sh SOURCE_DIR VELMORA_BINARY VELMORA_SERVICE_BINARY WORK_DIR
# Exits 77 (skipped) when the service binary is not given.
set -uo pipefail

source_dir=$1 cli=$2 service=${3:-} work=$4
if [[ -z $service || ! -x $service ]]; then
  echo "velmora-service is not built: skipped"
  exit 77
fi
doc=$source_dir/docs/deploy.md

pick_port() {
  python3 - <<'PY'
import random, socket
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
for _ in range(200):
    port = random.randrange(10000, max(low, 10001))
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port below the ephemeral range")
PY
}

# run_blocks PORT: runs the marked blocks in a fresh $work; the exit status is theirs.
run_blocks() {
  local port=$1
  rm -rf "$work"
  mkdir -p "$work/bin" "$work/run"
  ln -s "$cli" "$work/bin/velmora"
  ln -s "$service" "$work/bin/velmora-service"
  ln -s "$source_dir/scripts" "$work/run/scripts"
  {
    echo "set -euo pipefail"
    awk '
      /^<!-- run -->$/ { marked = 1; next }
      marked && /^```sh$/ { inside = 1; marked = 0; blocks++; next }
      inside && /^```$/ { inside = 0; print ""; next }
      inside { print }
      END { if (blocks < 5) { print "echo \"only " blocks " marked blocks found\" >&2; exit 1" } }
    ' "$doc" | sed "s/8443/$port/g"
  } >"$work/script.sh"

  # Its own process group, so that whatever it leaves running ends with it.
  (
    cd "$work/run" || exit 1
    PATH="$work/bin:$PATH" setsid bash "$work/script.sh" >"$work/output" 2>&1 &
    pid=$!
    deadline=$((SECONDS + 120))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: the blocks did not finish within 120 s"
      kill -KILL -- "-$pid" 2>/dev/null
      wait "$pid"
      exit 124
    fi
    wait "$pid"
    rc=$?
    kill -KILL -- "-$pid" 2>/dev/null
    exit "$rc"
  )
}

port=$(pick_port) || exit 1
run_blocks "$port"
rc=$?
if ((rc != 0)) && grep -qs 'Address already in use' "$work/run/service.log"; then
  echo "port $port was taken before the service bound it; once more on another"
  port=$(pick_port) || exit 1
  run_blocks "$port"
  rc=$?
fi
if ((rc != 0)); then
  echo "FAIL: the marked blocks of docs/deploy.md ended with $rc"
  echo "--- script"
  cat -n "$work/script.sh"
  echo "--- output"
  cat "$work/output"
  [[ -f $work/run/service.log ]] && { echo "--- service.log"; cat "$work/run/service.log"; }
  exit 1
fi
echo "docs/deploy.md: every marked block ran"
