#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite:
#   native unit tests (debug test build), the same under ASan/UBSan,
#   the front-end and identity-server suites (Vitest), the MCP suite and the
#   window end-to-end suite, and every fuzz target for 30 s
#   (QV_FUZZ_SECONDS). Ends with "N passed, N failed".
# QV_QUICK=1 skips the sanitized build and the fuzzing (for a fast local loop).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh || exit 1

results="$root/build/test-results"
rm -rf "$results"; mkdir -p "$results"
export QV_RESULTS_DIR="$results"
status=0
jobs=$(nproc)

run_native() {  # preset
  local preset=$1
  scripts/build.sh "$preset" || { echo "{\"suite\":\"build-$preset\",\"failed\":1}" > "$results/build-$preset.json"; status=1; return; }
  (cd "build/$preset" && ctest -j"$jobs" --output-on-failure --timeout 300 \
     --output-junit "$results/native-$preset.xml") || status=1
}

run_native debug
if [[ ${QV_QUICK:-0} != 1 ]]; then
  run_native asan
  # Each libFuzzer target for a short while, all at once; a crash is a
  # failed suite. Longer runs: scripts/fuzz.sh TARGET SECONDS.
  scripts/fuzz.sh all "${QV_FUZZ_SECONDS:-30}" || status=1
fi

# Node suites: front-end logic, identity-server double, MCP, end to end.
if [[ -f package.json ]]; then
  export QV_BUILD_DIR="$root/build/debug"
  if node -e 'process.exit(require("./package.json").scripts?.["test:node"] ? 0 : 1)'; then
    npm run --silent test:node || status=1
  fi
  # The MCP suite again, against the sanitized build: malformed input and the
  # sign-in's threads under ASan/UBSan, through a real client.
  if [[ ${QV_QUICK:-0} != 1 ]] && node -e 'process.exit(require("./package.json").scripts?.["test:mcp-asan"] ? 0 : 1)'; then
    QV_ASAN_BUILD_DIR="$root/build/asan" npm run --silent test:mcp-asan || status=1
  fi
  if node -e 'process.exit(require("./package.json").scripts?.["test:e2e"] ? 0 : 1)'; then
    npm run --silent test:e2e || status=1
  fi
fi

node scripts/summarize.mjs "$results" || status=1
exit $status
