#!/usr/bin/env bash
# Renders each manual page as man -l would and fails on any warning; the pages must
# also be valid UTF-8, since the Swedish page carries its letters unescaped. A page
# under sv/ is rendered with groff's Swedish macros too, as man -L sv renders it, and in
# every rendering the screen headings that the pages show keep their columns: the
# countdown at column 70.
# Usage: manpages.sh <page>...
set -euo pipefail
# Columns are counted in characters.
export LC_ALL=C.UTF-8

fail() { echo "FAIL: $*" >&2; exit 1; }

for page in "$@"; do
    [ -f "$page" ] || fail "$page missing"
    iconv -f UTF-8 -t UTF-8 "$page" >/dev/null 2>&1 || fail "$page is not valid UTF-8"
    # -k passes the page through preconv, as man does, so UTF-8 input reaches groff intact.
    macros=("")
    [[ "$page" == */sv/* ]] && macros+=(-msv)
    for extra in "${macros[@]}"; do
        warnings="$(groff -k -ww -z $extra -man -Tutf8 "$page" 2>&1)"
        [ -z "$warnings" ] || fail "groff $extra warns about $page:"$'\n'"$warnings"
        headings="$(groff -k $extra -man -Tutf8 -P -cbou "$page" 2>/dev/null | grep 'ESC avbryter!' | grep '[0-4]/4$')"
        [ "$(wc -l <<<"$headings")" -eq 3 ] || fail "$page: expected three screen headings, found:"$'\n'"$headings"
        while IFS= read -r line; do
            text="${line#"${line%%[! ]*}"}"
            count="${text%[0-4]/4}"
            [ "${#count}" -eq 69 ] || fail "groff $extra renders the countdown of $page at column $((${#count} + 1)), not 70: $text"
        done <<<"$headings"
    done
    if command -v mandoc >/dev/null 2>&1; then
        warnings="$(mandoc -T lint -W warning "$page" 2>&1)" || true
        [ -z "$warnings" ] || fail "mandoc warns about $page:"$'\n'"$warnings"
    fi
done
echo "$# pages render without warnings"
