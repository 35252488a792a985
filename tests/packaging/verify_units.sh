#!/bin/sh
# Checks the systemd units with systemd-analyze verify, as they are
# installed: the unit templates filled in with the program given.
# usage: verify_units.sh <units folder> <program>
# Exit status 77 (skipped) where systemd-analyze is missing.
set -u
units=$1
program=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze not found (package systemd): the units are not verified"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for template in "$units"/*.service.in; do
    unit=$(basename "$template" .in)
    sed -e "s|@KESTREL_BINARY@|$program|g" -e "s|@KESTREL_SYSCONF_DIR@|/etc|g" "$template" >"$work/$unit"
done
cp "$units"/*.target "$work/"
# The template unit is verified as an instance of it.
cp "$work/kestrel@.service" "$work/kestrel@office.service"
status=0
for unit in "$work/kestrel@office.service" "$work/kestrel-reconnect.service" "$work/kestrel.target"; do
    # Warnings count as failures: an unknown or misspelt setting is only a
    # warning to systemd, which then ignores it.
    out=$(systemd-analyze verify --man=no "$unit" 2>&1)
    rc=$?
    # Lines about other units of the host are not ours.
    ours=$(printf '%s\n' "$out" | grep -e "$work" -e kestrel || true)
    if [ "$rc" -ne 0 ] || [ -n "$ours" ]; then
        echo "FAIL: $(basename "$unit") (status $rc)"
        printf '%s\n' "$out"
        status=1
    else
        echo "ok: $(basename "$unit")"
    fi
done
exit $status
