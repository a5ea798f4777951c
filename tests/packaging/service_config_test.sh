#!/usr/bin/env bash
# velmora-service --config FILE: the file sets options by their long names, the command line
# wins over it, and a file that names an unknown option, breaks a rule between options or
# cannot be read stops the start with exit 2 and a message, never a service half-configured.
#   service_config_test.sh SERVICE WORK_DIR
set -uo pipefail
service=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Starts the service; passes when its "listening" line shows EXPECTED, then stops it.
starts() {
  local name=$1 expected=$2; shift 2
  "$service" "$@" >"$name.out" 2>"$name.err" &
  local pid=$! line=""
  for _ in $(seq 100); do
    line=$(head -n 1 "$name.out")
    [[ -n $line ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  [[ $line == "listening $expected"* ]] || fail "$name: '$line', not 'listening $expected' ($(cat "$name.err"))"
}

# Exits 2 without serving, saying MESSAGE on standard error.
refused() {
  local name=$1 message=$2; shift 2
  "$service" "$@" >"$name.out" 2>"$name.err"
  local rc=$?
  [[ $rc == 2 ]] || fail "$name: exit $rc, not 2"
  [[ ! -s $name.out ]] || fail "$name: served: $(cat "$name.out")"
  grep -qF -- "$message" "$name.err" || fail "$name: no '$message' in: $(cat "$name.err")"
}

cat >plain.conf <<'CONF'
# a comment, then options by their long names
listen = "127.0.0.1:0"
http = true
db = ":memory:"
access-log = true
max-connections = 10
CONF
printf 'listen = "not an address"\nhttp = true\ndb = ":memory:"\n' >overridden.conf
printf 'listen = "127.0.0.1:0"\nhtttp = true\n' >misspelt.conf
printf 'http = true\ncert = "%s"\nkey = "%s"\n' "$PWD/plain.conf" "$PWD/plain.conf" >conflict.conf
printf 'listen = "127.0.0.1:0"\nhttp = true\ndb = ":memory:"\nmax-connections = 0\n' >invalid.conf

starts from_file "http://127.0.0.1:" --config plain.conf
starts command_line_wins "http://127.0.0.1:" --config overridden.conf --listen 127.0.0.1:0
refused unknown_name "htttp" --config misspelt.conf
refused rule_between_options "--http excludes --cert" --config conflict.conf
refused invalid_value "--max-connections" --config invalid.conf
refused missing_file "missing.conf" --config missing.conf
refused file_value_checked "--listen wants ADDR:PORT" --config overridden.conf

((failures == 0)) && echo "velmora-service --config: every case passed"
exit $((failures > 0))
