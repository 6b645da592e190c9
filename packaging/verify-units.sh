#!/usr/bin/env bash
# Checks the update-check service and timer with systemd-analyze, the service pointing at
# the built program. Any complaint fails, not only the ones systemd-analyze exits on.
# Usage: verify-units.sh PROGRAM SERVICE.in TIMER
set -euo pipefail
program=$1 service_in=$2 timer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
sed "s|@VELLUMO_INSTALLED_BINARY@|$program|g" "$service_in" > "$work/vellumo-update-check.service"
cp "$timer" "$work/vellumo-update-check.timer"
cd "$work"
status=0
complaints=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify \
  ./vellumo-update-check.timer ./vellumo-update-check.service 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$complaints" ]; then
  printf 'systemd-analyze verify (status %s):\n%s\n' "$status" "$complaints" >&2
  exit 1
fi
grep -qx 'ExecStart=.* --check-update' vellumo-update-check.service
grep -qx 'RandomizedDelaySec=.*' vellumo-update-check.timer
echo "units verify"
