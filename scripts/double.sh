#!/usr/bin/env bash
# Starts the identity-server double, the local stand-in for Orbiline that test
# builds talk to, prints its address and keeps it running until Ctrl-C.
# Options go to tests/identity-server/start.mjs (--dir, --port, --consent, --auto).
set -euo pipefail
cd "$(dirname "$0")/.."
exec node tests/identity-server/start.mjs "$@"
