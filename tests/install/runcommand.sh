#!/usr/bin/env bash
# Runs the repository's run command on a fresh copy of the sources, as a new user would:
# its first build says so in one line on standard error, later runs say nothing but
# what Zimbrel itself writes.
# Usage: runcommand.sh <source folder>
set -euo pipefail
source="$1"

fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/repo" "$work/here"
for part in CMakeLists.txt LICENSE cmake dist src man run scripts fuzz tests; do
    cp -R "$source/$part" "$work/repo/"
done

cd "$work/here"
out="$(bash "$work/repo/run" --version 2>"$work/first.err")" || fail "the first run failed: $(cat "$work/first.err")"
[ "$out" = "zimbrel 1.02" ] || fail "the first run wrote '$out'"
[ "$(wc -l <"$work/first.err")" -eq 1 ] || fail "the first build wrote other than one line:"$'\n'"$(cat "$work/first.err")"
grep -q "building" "$work/first.err" || fail "the first build did not say it builds: $(cat "$work/first.err")"

out="$(bash "$work/repo/run" --version 2>"$work/second.err")" || fail "the second run failed"
[ "$out" = "zimbrel 1.02" ] || fail "the second run wrote '$out'"
[ ! -s "$work/second.err" ] || fail "a later run was not quiet: $(cat "$work/second.err")"
echo "the first build says so once; later runs are quiet"
