#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan + UBSan, its own
# build folder) and runs them.
#   scripts/fuzz.sh TARGET [SECONDS]   one target, default 300 s
#   scripts/fuzz.sh all [SECONDS]      every target at once, each for SECONDS
# Targets: json json_bulk base64 envelope device_store history_store agent_access url minisign mcp channel cdp.
# json_bulk, channel and cdp run at least 60 s: the fast reader must agree with
# the strict one, the channel faces every local program, and the DevTools
# client reads whatever listens on the debugging port.
# Each run starts from the seeds in tests/fuzz/corpus/TARGET and keeps what
# it finds in build/fuzz/corpus/TARGET, so longer runs build on earlier ones;
# a crashing input is written to build/fuzz/artifacts/TARGET/. With
# QV_RESULTS_DIR set, each target leaves fuzz-TARGET.json there (one passed
# or one failed suite) for the closing "N passed, N failed" line.
# Exits non-zero when any target crashed, leaked, timed out or ran out of memory.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
all_targets=(json json_bulk base64 envelope device_store history_store agent_access url minisign mcp channel cdp)
declare -A at_least=([json_bulk]=60 [channel]=60 [cdp]=60)

if [[ $# -lt 1 ]]; then
  echo "usage: scripts/fuzz.sh TARGET|all [SECONDS]   (targets: ${all_targets[*]})" >&2
  exit 2
fi
if [[ $1 == all ]]; then
  targets=("${all_targets[@]}")
else
  [[ " ${all_targets[*]} " == *" $1 "* ]] || { echo "no fuzz target '$1' (targets: ${all_targets[*]})" >&2; exit 2; }
  targets=("$1")
fi
seconds=${2:-300}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }

record() {  # target passed failed
  [[ -n ${QV_RESULTS_DIR:-} ]] || return 0
  echo "{\"suite\":\"fuzz-$1\",\"passed\":$2,\"failed\":$3}" > "$QV_RESULTS_DIR/fuzz-$1.json"
}

build=(cmake --build build/fuzz -j"${QV_FUZZ_JOBS:-$(nproc)}")
for t in "${targets[@]}"; do build+=(--target "fuzz_$t"); done
if ! { cmake --preset fuzz >/dev/null && "${build[@]}"; }; then
  echo "fuzz: the build failed" >&2
  for t in "${targets[@]}"; do record "$t" 0 1; done
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
seconds_of() {  # target
  local least=${at_least[$1]:-0}
  echo $(( seconds > least ? seconds : least ))
}
for t in "${targets[@]}"; do
  corpus="$root/build/fuzz/corpus/$t" artifacts="$root/build/fuzz/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  log="$root/build/fuzz/$t.log"
  # Seeds first, then what earlier runs found; new finds go to the first folder.
  "$root/build/fuzz/tests/fuzz/fuzz_$t" "$corpus" "$root/tests/fuzz/corpus/$t" \
    -max_total_time="$(seconds_of "$t")" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" > "$log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$t.log" | grep -o '[0-9]*$')
    echo "fuzz $t: ${runs:-?} runs in $(seconds_of "$t") s, no crash"
    record "$t" 1 0
  else
    echo "fuzz $t: FAILED (log: build/fuzz/$t.log, input: build/fuzz/artifacts/$t/)" >&2
    grep -E '^==[0-9]+==ERROR|SUMMARY|runtime error|deadly signal|ALARM|out-of-memory' "build/fuzz/$t.log" | head -5 >&2
    record "$t" 0 1
    failed=1
  fi
done
exit $failed
