#!/usr/bin/env bash
# Installs what is missing, builds and starts Quorel Vidor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh debug
exec build/debug/quorel-desktop "$@"
