#!/usr/bin/env bash
# systemd-analyze checks the installed units as systemd would load them: no unknown or
# malformed setting, an executable that exists and a manual page that man finds; and
# the service's hardening must keep its exposure level at 2.0 or below (the threshold
# counts tenths), so that an edit that drops a protection fails here. Skipped (77)
# without systemd-analyze.
# Usage: units.sh <root the package was unpacked into>
set -euo pipefail
root="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
units="$root/usr/lib/systemd/system"
# The one change: the binary where the package was unpacked, which verify looks for.
sed "s|^ExecStart=/usr/bin/zimbrel |ExecStart=$root/usr/bin/zimbrel |" "$units/zimbrel@.service" >"$work/zimbrel@.service"
grep -q "^ExecStart=$root/usr/bin/zimbrel " "$work/zimbrel@.service" || fail "ExecStart does not run /usr/bin/zimbrel"
cp "$units/zimbrel@.timer" "$work/"

man=no
command -v man >/dev/null 2>&1 && man=yes
rc=0
report="$(MANPATH="$root/usr/share/man" systemd-analyze verify --man="$man" \
    "$work/zimbrel@.service" "$work/zimbrel@.timer" 2>&1)" || rc=$?
# verify reports an unknown setting and ignores it with status 0: any word from it fails.
[ "$rc" -eq 0 ] && [ -z "$report" ] || fail "systemd-analyze verify (status $rc):"$'\n'"$report"

rc=0
report="$(systemd-analyze security --offline=yes --threshold=20 "$work/zimbrel@.service" 2>&1)" || rc=$?
[ "$rc" -eq 0 ] || fail "the service's exposure is above 2:"$'\n'"$(grep -E '✗|Overall' <<<"$report")"
echo "units verified (man pages checked: $man); $(grep -o 'Overall exposure level.*' <<<"$report")"
