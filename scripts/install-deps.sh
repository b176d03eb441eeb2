#!/usr/bin/env bash
# Installs what is missing: Debian packages from scripts/apt-packages.txt and
# the npm packages of the committed lock file. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v '^\s*#' scripts/apt-packages.txt | sed '/^\s*$/d')
# One query for every package: a query per package costs a second on each start.
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${binary:Package} ${Status}\n' "${wanted[@]}" 2>/dev/null | sed 's/:[a-z0-9]* / /')
missing=()
for p in "${wanted[@]}"; do
  # nodejs may come from elsewhere on a developer machine; a working node is enough.
  if [[ $p == nodejs ]] && command -v node >/dev/null && command -v npm >/dev/null; then continue; fi
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  # npm comes with Debian's nodejs only as a separate package.
  [[ " ${missing[*]} " == *" nodejs "* ]] && missing+=(npm)
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if [[ -f package-lock.json ]]; then
  stamp=node_modules/.qv-lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
