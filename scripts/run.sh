#!/usr/bin/env bash
# Installs what is missing, builds and starts Quorel Vidor.
#
# The build it starts is the test build, which talks to the identity-server
# double (the local stand-in for Orbiline in tests/identity-server/): this
# script starts the double first, points the app at it, and stops it when the
# app ends. `scripts/run.sh --no-double` starts the same build without it.
# Other arguments go to quorel-desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

with_double=1
if [[ ${1:-} == --no-double ]]; then with_double=0; shift; fi

scripts/install-deps.sh

# The double starts while the build checks what is up to date.
if ((with_double)); then
  dir="$root/build/identity-server"
  mkdir -p "$dir"
  rm -f "$dir/double.env"
  node tests/identity-server/start.mjs --dir "$dir" > "$dir/double.log" 2>&1 &
  double_pid=$!
  trap 'kill "$double_pid" 2>/dev/null || true' EXIT
fi

scripts/build.sh debug quorel-desktop

if ((with_double)); then
  for _ in $(seq 1 500); do
    [[ -s $dir/double.env ]] && break
    kill -0 "$double_pid" 2>/dev/null || { cat "$dir/double.log" >&2; exit 1; }
    sleep 0.02
  done
  [[ -s $dir/double.env ]] || { echo "the identity-server double did not start; see $dir/double.log" >&2; exit 1; }
  set -a; . "$dir/double.env"; set +a
  echo "identity-server double (local stand-in, not the real service) at https://127.0.0.1:$QV_DOUBLE_PORT"
  echo "its phone page, for approvals: $QV_DOUBLE_PAGES/phone"
  # Sign-in addresses go through the double's own page port (see README).
  PATH="$QV_DOUBLE_BIN:$PATH" build/debug/quorel-desktop "$@"
else
  exec build/debug/quorel-desktop "$@"
fi
