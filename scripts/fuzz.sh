#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs each for a bounded time, starting from the seed
# corpus in the repository.
#   scripts/fuzz.sh            30 s per harness
#   scripts/fuzz.sh 600        10 minutes per harness
#   VELMORA_FUZZ_JOBS=2 scripts/fuzz.sh 600   two processes per harness
# Prints the inputs each harness ran. New inputs go to build-fuzz/corpus/<harness>/ (the
# seeds are never written to); a finding stops the run with the harness's crash file in
# build-fuzz/ and a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
jobs=${VELMORA_FUZZ_JOBS:-1}
VELMORA_EXTRA_PACKAGES="clang libclang-rt-14-dev" scripts/bootstrap.sh

out=build-fuzz
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVELMORA_FUZZ=ON -DVELMORA_SANITIZE=address,undefined \
  -DVELMORA_WERROR=ON -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_EXAMPLES=OFF \
  -DVELMORA_E2E_TESTS=OFF >"$out.configure.log" 2>&1 || { cat "$out.configure.log" >&2; exit 1; }
harnesses=(reply service_request)
cmake --build "$out" -j"$(nproc)" --target "${harnesses[@]/#/velmora_fuzz_}" >&2

# Inputs run, from a harness's log: the final stats of a single process, or, with -fork,
# the newest progress line ("#N: cov: ..."), which counts the runs of all its jobs.
inputs_run() {
  local log=$1 n
  n=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}' || true)
  if [[ -z $n || $n == 0 ]]; then
    n=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
  fi
  echo "${n:-0}"
}

status=0
for harness in "${harnesses[@]}"; do
  name=fuzz_$harness
  seeds=tests/fuzz/corpus/$harness
  work=$out/corpus/$harness
  mkdir -p "$work"
  log=$out/$name.log
  echo "fuzz: $name for ${seconds} s, $jobs job(s)" >&2
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
        -print_final_stats=1 -artifact_prefix="$out/$name-")
  if ((jobs > 1)); then
    args+=(-fork="$jobs")
  fi
  if "$out/tests/fuzz/velmora_$name" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name: $(inputs_run "$log") inputs, no finding" >&2
  else
    echo "fuzz: $name found a fault after $(inputs_run "$log") inputs; the end of its log:" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit $status
