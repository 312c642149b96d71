#!/usr/bin/env bash
# Checks the systemd units with systemd-analyze verify, as installed with their programs in BIN.
#   verify-units.sh PACKAGING_DIR BIN
# Any complaint fails, warnings too (an unknown key is only a warning to systemd). Exit 77
# (skipped) where systemd-analyze is missing.
set -euo pipefail
src=$1 bin=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (no systemd on this machine)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/runtime"
fail=0
check() { # unit [--user]
  local unit=$1 out
  shift
  sed "s|@KASTREL_BIN_DIR@|$bin|g" "$src/$unit.in" >"$tmp/$unit"
  if ! out=$(XDG_RUNTIME_DIR="$tmp/runtime" systemd-analyze "$@" verify --man=no "$tmp/$unit" 2>&1) || [ -n "$out" ]; then
    echo "FAIL $unit:"; echo "$out"; fail=1
  else
    echo "ok $unit"
  fi
}
check receptrad.service
check dispatrad.service --user
exit $fail
