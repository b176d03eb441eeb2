#!/usr/bin/env bash
# Builds the front end and one CMake preset (default: debug).
#   scripts/build.sh [preset [target…]]
# Each step is skipped when what it makes is newer than everything it reads,
# so a second build with nothing changed starts the program at once.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done

# True when a file or folder under the given paths is newer than $1 (or $1
# is missing). Folders count too, so a removed source shows as a change.
newer_than() {
  local made=$1
  shift
  [[ -e $made ]] || return 0
  [[ -n $(find "$@" -path frontend/dist -prune -o -newer "$made" -print -quit 2>/dev/null) ]]
}

if [[ -f package.json ]] && node -e 'process.exit(require("./package.json").scripts?.build ? 0 : 1)'; then
  front=(frontend package.json package-lock.json vite.config.ts)
  [[ -f tsconfig.json ]] && front+=(tsconfig.json)
  if newer_than frontend/dist/index.html "${front[@]}"; then
    npm run --silent build
  fi
fi
# The build folder reconfigures itself when a CMake file changes; the preset
# is read again only for a new folder or a changed preset file.
if newer_than "build/$preset/CMakeCache.txt" CMakePresets.json; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "build/$preset" -j"$(nproc)" "${targets[@]}"
