#!/usr/bin/env bash
# What the package gives the administrator besides the units: bash completion of the
# options and of the folders glued to -m and -i, and the logrotate example, which must
# rotate a RULES.LOG that Zimbrel then starts again.
# Usage: admin.sh <root the package was unpacked into>
set -euo pipefail
root="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Completion, in a folder with subfolders, a folder with a blank (which Zimbrel cannot
# take) and a rule file (which is no folder).
here="$work/rules"
mkdir -p "$here/ARKIV" "$here/old" "$here/sub/inner" "$here/has blank"
touch "$here/F.RUL"
Complete() {
    (cd "$here" && bash --norc -c 'source "$1"; COMP_WORDS=(zimbrel "$2"); COMP_CWORD=1; _zimbrel
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "' _ \
        "$root/usr/share/bash-completion/completions/zimbrel" "$1")
}
failures=0
while IFS='|' read -r word want; do
    got="$(Complete "$word")"
    [ "$got" = "$want" ] || { echo "completing '$word': got '$got', expected '$want'" >&2; failures=$((failures + 1)); }
done <<'EOF_CASES'
-m|-mARKIV/ -mold/ -msub/
-mo|-mold/
/mAR|/mARKIV/
-M|-MARKIV/ -Mold/ -Msub/
-isub/|-isub/inner/
/Isu|/Isub/
-mnothere|
-|--help --version -d -e -i -l -m -r -s
|--help --version -d -e -i -l -m -r -s
--v|--version
/|/d /e /i /l /m /r /s
-r|-r
12|
EOF_CASES
[ "$failures" -eq 0 ] || fail "$failures completions wrong"
grep -q '^complete -F _zimbrel zimbrel$' "$root/usr/share/bash-completion/completions/zimbrel" \
    || fail "the completion is not bound to zimbrel"

# logrotate, where it is installed: the example for this folder rotates RULES.LOG, and
# the next run with -l makes a new one.
if command -v logrotate >/dev/null 2>&1; then
    sed "s|^/srv/rules/RULES.LOG {|$here/RULES.LOG {|" "$root/usr/share/doc/zimbrel/examples/logrotate" >"$work/logrotate.conf"
    grep -q "^$here/RULES.LOG {" "$work/logrotate.conf" || fail "the logrotate example does not name /srv/rules/RULES.LOG"
    (cd "$here" && "$root/usr/bin/zimbrel" 1 -l </dev/null >/dev/null)
    [ -s "$here/RULES.LOG" ] || fail "no RULES.LOG to rotate"
    cp "$here/RULES.LOG" "$work/first.log"
    logrotate -f -s "$work/state" "$work/logrotate.conf" >"$work/logrotate.txt" 2>&1 \
        || { cat "$work/logrotate.txt" >&2; fail "logrotate refused the example"; }
    [ ! -e "$here/RULES.LOG" ] && cmp -s "$here/RULES.LOG.1" "$work/first.log" \
        || fail "logrotate did not rotate RULES.LOG to RULES.LOG.1"
    (cd "$here" && "$root/usr/bin/zimbrel" 1 -l </dev/null >/dev/null)
    [ -s "$here/RULES.LOG" ] || fail "the run after the rotation made no new RULES.LOG"
    echo "logrotate example rotates RULES.LOG"
else
    echo "logrotate is not installed: its example is not tried"
fi
echo "completion and the examples work"
