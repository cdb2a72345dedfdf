#!/usr/bin/env bash
# Renders each manual page as man -l would and fails on any warning; the pages must
# also be valid UTF-8, since the Swedish page carries its letters unescaped.
# Usage: manpages.sh <page>...
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

for page in "$@"; do
    [ -f "$page" ] || fail "$page missing"
    iconv -f UTF-8 -t UTF-8 "$page" >/dev/null 2>&1 || fail "$page is not valid UTF-8"
    # -k passes the page through preconv, as man does, so UTF-8 input reaches groff intact.
    warnings="$(groff -k -ww -z -man -Tutf8 "$page" 2>&1)"
    [ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
    if command -v mandoc >/dev/null 2>&1; then
        warnings="$(mandoc -T lint -W warning "$page" 2>&1)" || true
        [ -z "$warnings" ] || fail "mandoc warns about $page:"$'\n'"$warnings"
    fi
done
echo "$# pages render without warnings"
