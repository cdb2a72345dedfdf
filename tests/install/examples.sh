#!/usr/bin/env bash
# Runs the examples that the manual pages give, taken from the rendered pages as a reader
# copies them, on real folders, and checks what the text says of each: the options
# examples, the crontab line and its script, the dated output file of a crontab, the
# instance file of the systemd example, and the setfattr line that protects a file. The
# folders they name (/srv/rules, /srv/attic, /etc/zimbrel, ...) are taken from a
# temporary folder. Both pages must give the same commands.
# Usage: examples.sh <zimbrel binary> <English page> <Swedish page>
set -euo pipefail
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
english="$2" swedish="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C.UTF-8

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"
ln -s "$binary" "$work/bin/zimbrel"

# The page as plain text, one line per filled paragraph line, wide enough that no
# command is broken, not hyphenated and not padded.
Render() { groff -k -man -Tutf8 -P -cbou -rLL=400n -rHY=0 -dAD=l "$1" 2>/dev/null; }
Render "$english" >"$work/en.txt"
Render "$swedish" >"$work/sv.txt"

# The lines of a page's text that match an extended regular expression, blanks at the
# start removed.
Examples() { grep -E "$2" "$work/$1.txt" | sed 's/^ *//'; }
Same() {
    local en sv
    en="$(Examples en "$1")" sv="$(Examples sv "$1")"
    [ -n "$en" ] || fail "the English page has no example matching $1"
    [ "$en" = "$sv" ] || fail "the pages give different examples for $1:"$'\n'"$en"$'\n'"$sv"
    printf '%s\n' "$en"
}

# Runs a command line as cron would: /bin/sh, a bare environment and zimbrel on the
# PATH, the folders it names moved into the work folder.
AsCron() {
    local line="$1"
    line="${line//\/srv\//$work/srv/}"
    line="${line//\/var\/log\//$work/log/}"
    line="${line//\/etc\/zimbrel\//$work/etc/zimbrel/}"
    (cd "$work" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" SHELL=/bin/sh TZ="${TZ:-UTC}" \
        timeout 60 /bin/sh -c "$line" </dev/null)
}

# The rule folder: one file of 2001, one of 20 days ago, one of today.
Rules() {
    rm -rf "$work/srv" "$work/log" "$work/etc"
    mkdir -p "$work/srv/rules" "$work/srv/attic" "$work/srv/index" "$work/log" "$work/etc/zimbrel"
    echo old >"$work/srv/rules/OLD.RUL"
    touch -d "2001-02-03 12:00" "$work/srv/rules/OLD.RUL"
    echo weeks >"$work/srv/rules/WEEKS.RUL"
    touch -d "20 days ago" "$work/srv/rules/WEEKS.RUL"
    echo new >"$work/srv/rules/NEW.RUL"
}
Has() { [ -e "$work/srv/rules/$1" ]; }
Log() { iconv -f CP437 -t UTF-8 "$work/srv/rules/RULES.LOG"; }

# zimbrel 3: shows the files older than three months and touches nothing.
Rules
line="$(Same '^ *zimbrel 3$')"
out="$(AsCron "cd /srv/rules && $line")"
grep -q '^  OLD\.RUL ' <<<"$out" && ! grep -q 'WEEKS\|NEW' <<<"$out" || fail "'$line' did not show OLD.RUL alone:"$'\n'"$out"
Has OLD.RUL && Has WEEKS.RUL && Has NEW.RUL && ! Has RULES.LOG || fail "'$line' touched the folder"

# zimbrel -d10 -r -l: deletes the files older than 10 days, with a record in RULES.LOG.
Rules
line="$(Same '^ *zimbrel -d10 -r -l$')"
AsCron "cd /srv/rules && $line" >/dev/null
! Has OLD.RUL && ! Has WEEKS.RUL && Has NEW.RUL || fail "'$line' did not delete the files older than 10 days alone"
Log | grep -q '^WEEKS\.RUL ' || fail "'$line' wrote no record of WEEKS.RUL to RULES.LOG"

# The index example: the files DIR.IDX does not name go to the attic, and the names
# without a file are reported, in RULES.LOG too.
Rules
printf 'OLD\r\nNOSUCH\r\n' >"$work/srv/index/DIR.IDX"
line="$(Same '^ *zimbrel -i/srv/index -m/srv/attic -s -l$')"
AsCron "cd /srv/rules && $line" >/dev/null
Has OLD.RUL && ! Has WEEKS.RUL && ! Has NEW.RUL && [ -e "$work/srv/attic/WEEKS.RUL" ] && [ -e "$work/srv/attic/NEW.RUL" ] \
    || fail "'$line' did not move the files that DIR.IDX does not name"
Log | grep -q '^NOSUCH' || fail "'$line' did not report NOSUCH in RULES.LOG"

# The crontab line: no key is waited for, the screen goes to the file, and -e tells a
# failure (a read-only rule file) from success.
Rules
line="$(Same '^ *30 2 \* \* \*  ')"
command="$(sed -E 's/^([^ ]+ +){5}//' <<<"$line")"
rc=0
AsCron "$command" || rc=$?
[ "$rc" -eq 0 ] || fail "the crontab line ended with $rc"
! Has OLD.RUL && Has WEEKS.RUL && Has NEW.RUL || fail "the crontab line did not delete the file older than 3 months alone"
grep -q 'regelfiler raderade' "$work/log/zimbrel.txt" || fail "the crontab line's output file has no totals"
Log | grep -q '^OLD\.RUL ' || fail "the crontab line wrote no RULES.LOG record"
Rules
chmod a-w "$work/srv/rules/OLD.RUL"
rc=0
AsCron "$command" || rc=$?
[ "$rc" -eq 1 ] || fail "the crontab line with a read-only rule file ended with $rc, not 1"
Has OLD.RUL && grep -q 'File access denied: OLD.RUL' "$work/log/zimbrel.txt" || fail "the read-only file was not reported"

# The weekly script, written out as the page gives it: an index run that moves and
# reports, appending to its log file.
Rules
printf 'NEW\r\nNOSUCH\r\n' >"$work/srv/rules/DIR.IDX"
script="$(sed -n '/^ *#!\/bin\/sh$/,/^ *zimbrel /p' "$work/en.txt" | sed 's/^ *//')"
[ "$script" = "$(sed -n '/^ *#!\/bin\/sh$/,/^ *zimbrel /p' "$work/sv.txt" | sed 's/^ *//' | sed 's/från crontab-raden/from the crontab line/')" ] \
    || fail "the pages give different scripts"
crontab="$(sed -n 's/^#   \(.*\)$/\1/p' <<<"$script")"
[[ "$crontab" == "15 3 * * 0  /usr/local/bin/prune-rules" ]] || fail "the script's crontab line is '$crontab'"
for run in 1 2; do
    AsCron "$script" || fail "the script's run $run failed"
done
Has NEW.RUL && ! Has OLD.RUL && [ -e "$work/srv/attic/OLD.RUL" ] || fail "the script did not move the files DIR.IDX does not name"
[ "$(grep -c 'Saknande regler' <(Log))" -eq 2 ] || fail "the script's two runs did not report the missing names twice"
[ "$(grep -c 'NOSUCH' "$work/log/zimbrel.txt")" -ge 2 ] || fail "the script's log file did not keep both runs"

# A crontab's \% is cron's way of writing %: the dated output file.
Rules
redirect="$(grep -o '>/var/log/zimbrel-$(date +\\%F).txt' "$work/en.txt" | head -n 1)"
[ -n "$redirect" ] && grep -qF "$redirect" "$work/sv.txt" || fail "the pages do not both give the dated output file"
AsCron "cd /srv/rules && zimbrel 3 </dev/null ${redirect//\\%/%}"
[ -s "$work/log/zimbrel-$(date +%F).txt" ] || fail "the dated output file was not made: $(ls "$work/log")"

# The systemd example's instance file: its options, which the unit gives zimbrel after
# -e, delete the files older than three months. The unit keeps the settings the page
# says it has.
Rules
line="$(Same '^ *# printf ')"
AsCron "${line#\# }"
options="$(sed -n 's/^ZIMBREL_OPTIONS="\(.*\)"$/\1/p' "$work/etc/zimbrel/srv-rules.conf")"
[ "$options" = "3 -r -l" ] || fail "the instance file sets '$options'"
AsCron "cd /srv/rules && zimbrel -e $options" >/dev/null || fail "the instance's options failed"
! Has OLD.RUL && Has WEEKS.RUL || fail "the instance's options did not delete the file older than 3 months alone"
unit="$(dirname "$english")/../dist/systemd/zimbrel@.service.in"
for setting in PrivateTmp=yes ProtectHome=yes "ExecStart=@ZIMBREL_BINDIR@/zimbrel -e \$ZIMBREL_OPTIONS" \
               StandardInput=null "EnvironmentFile=/etc/zimbrel/%i.conf"; do
    grep -qxF "$setting" "$unit" || fail "the unit does not have $setting, which the pages describe"
done

# setfattr: the quoted value is stored as the text 0x22, hidden and system, and no run
# touches the file; the unquoted one stores one byte, which counts as unreadable and so
# as hidden too.
Rules
line="$(grep -oE "setfattr -n user\.DOSATTRIB -v [^ ]+ KEEP\.RUL" "$work/en.txt" || true)"
[ -n "$line" ] && grep -qF "$line" "$work/sv.txt" || fail "the pages do not both give the setfattr line"
echo keep >"$work/srv/rules/KEEP.RUL"
touch -d "2001-02-03 12:00" "$work/srv/rules/KEEP.RUL"
if ! command -v setfattr >/dev/null 2>&1 || ! AsCron "cd /srv/rules && $line" 2>/dev/null; then
    echo "setfattr is missing or $work takes no user attributes: the setfattr example is not tried"
else
    [ "$(getfattr --absolute-names --only-values -n user.DOSATTRIB "$work/srv/rules/KEEP.RUL")" = 0x22 ] \
        || fail "'$line' did not store the text 0x22"
    out="$(AsCron "cd /srv/rules && zimbrel 1 -r")"
    Has KEEP.RUL && ! Has OLD.RUL && ! grep -q KEEP <<<"$out" || fail "'$line' did not keep KEEP.RUL out of the run"
    setfattr -n user.DOSATTRIB -v 0x22 "$work/srv/rules/KEEP.RUL"
    [ "$(getfattr --absolute-names --only-values -n user.DOSATTRIB "$work/srv/rules/KEEP.RUL" | od -An -tx1 | tr -d ' ')" = 22 ] \
        || fail "setfattr without the quotes did not store one byte"
    out="$(AsCron "cd /srv/rules && zimbrel 1 -r")"
    Has KEEP.RUL && ! grep -q KEEP <<<"$out" || fail "the one-byte value did not keep KEEP.RUL out of the run"
    echo "the setfattr example keeps KEEP.RUL out of every run"
fi
echo "the manual pages' examples do what the pages say"
