#!/usr/bin/env bash
# Builds the front end and one CMake preset (default: debug).
#   scripts/build.sh [preset [target…]]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
if [[ -f package.json ]] && node -e 'process.exit(require("./package.json").scripts?.build ? 0 : 1)'; then
  npm run --silent build
fi
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j"$(nproc)" "${targets[@]}"
