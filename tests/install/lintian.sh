#!/usr/bin/env bash
# Lints the package that install.deb built and fails on any error or warning tag;
# informational and pedantic tags are shown but pass, but for the hardening tags of a
# hardened build (all but the sanitizer builds). Clang gets no fortified C library calls
# from the headers of glibc before 2.40, so its build may lack those, and so does a
# build whose type does not fortify (Debug). Skipped (77) without lintian.
# Usage: lintian.sh <out folder of package.sh> <hardened ON|OFF> <compiler id> <fortified ON|OFF>
set -euo pipefail
out="$1" hardened="${2:-OFF}" compiler="${3:-GNU}" fortify="${4:-$hardened}"
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed"; exit 77; }
shopt -s nullglob
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: expected one .deb in $out" >&2; exit 1; }
# Status 1 means tags at the levels of --fail-on; anything above it, that lintian
# itself failed.
rc=0
tags="$(lintian --fail-on error,warning --display-info --pedantic "${debs[0]}" 2>"$out/lintian.err")" || rc=$?
[ "$rc" -le 1 ] || { cat "$out/lintian.err" >&2; echo "FAIL: lintian failed with $rc" >&2; exit 1; }
echo "$tags"
bad="$(grep -E '^[EW]: ' <<<"$tags" || true)"
if [ "$hardened" = ON ]; then
    allowed='^$'
    [ "$compiler" = GNU ] && [ "$fortify" = ON ] || allowed=' hardening-no-fortify-functions '
    bad+="$(grep -E '^[IP]: .* hardening-' <<<"$tags" | grep -vE "$allowed" || true)"
fi
[ -z "$bad" ] && [ "$rc" -eq 0 ] || { echo "FAIL: lintian errors, warnings or hardening tags:"$'\n'"$bad" >&2; exit 1; }
echo "lintian: no errors or warnings"
