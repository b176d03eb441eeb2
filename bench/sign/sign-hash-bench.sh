#!/bin/sh
# Hashing a large file through `quorel-sign` beside `sha256sum` on the same
# file, in turn (farm-bench --vs): time, and so throughput (the goal is at
# least 0.9 of sha256sum's), and peak memory, which stays at the one 1 MiB
# buffer whatever the file's size. The command line hashes the whole file and
# then stops at its label check (an empty --label), so no sign-in and no
# network is timed. Not a test: it prints farm-bench's table.
#
#   bench/sign/sign-hash-bench.sh [QUOREL_SIGN] [SIZE_MIB] [RUNS]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
sign=${1:-$root/build/release/quorel-sign}
size=${2:-1024}
runs=${3:-7}
[ -x "$sign" ] || { echo "sign-hash-bench: no executable at $sign (build the release preset)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-sign-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
app="$work/config/com.quorel.vidor"
mkdir -p "$app"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_STATE_HOME="$work/state"

# A paired computer with agent tools on, under the build's own API host: the
# gate lets the command line through (exit 2 for a short digest, not 78).
code=78
for host in api.orbiline.example api.orbiline.test; do
  printf '{"device":{"tier":"bench","api_origin":"https://%s","device_id":"dev_bench","name":"Bench PC","key_storage":"software"},"active_key":"k","agent_tools":true}' \
    "$host" > "$app/state.json"
  code=0
  "$sign" --key k --alg ECDSA_SHA_256 --digest 00 2>/dev/null || code=$?
  [ "$code" = 2 ] && break
done
[ "$code" = 2 ] || { echo "sign-hash-bench: $sign does not pass its gate here" >&2; exit 2; }

head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/big.bin"
# The command line must get through the whole file and refuse only the label.
out=$("$sign" --key k --alg ECDSA_SHA_256 --label= "$work/big.bin" 2>&1 || true)
case "$out" in
  "quorel-sign: --label is required"*) ;;
  *) echo "sign-hash-bench: unexpected answer: $out" >&2; exit 2 ;;
esac

echo "file: $size MiB; A: $sign (SHA-256 in 1 MiB chunks); B: sha256sum"
farm-bench -n "$runs" --warmup 2 --timeout 900 --vs "sha256sum $work/big.bin" -- \
  "$sign" --key k --alg ECDSA_SHA_256 --label= "$work/big.bin"
