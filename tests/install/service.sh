#!/usr/bin/env bash
# Runs the installed service's command line as systemd would run it for an instance, on
# a real rule folder: the unit's own WorkingDirectory, EnvironmentFile and ExecStart,
# with the instance's specifiers expanded, the environment file read as systemd reads
# it, standard input /dev/null and an environment holding only that file's settings.
# The folder's name holds a "-", which the instance name must escape. /etc/zimbrel is
# taken from a temporary folder. Where strace and systemd-analyze are at hand, every
# system call of the runs must pass the unit's SystemCallFilter, which only systemd
# itself could otherwise show.
# Under the unit's filter itself, loaded as systemd loads it by a small helper with
# libseccomp (where systemd runs, it does not run our strace), a view of many files makes
# at most one refused getxattrat: a call the filter refuses is remembered, not tried per
# file.
# Usage: service.sh <root the package was unpacked into> [<the filter helper, or none>]
set -euo pipefail
root="$(cd "$1" && pwd)"
helper="${2:-none}"
unit="$root/usr/lib/systemd/system/zimbrel@.service"
example="$root/usr/share/doc/zimbrel/examples/srv-rules.conf"
fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The value of a [Service] setting; the last one wins, as in systemd.
Setting() {
    awk -v key="$1" '/^\[/ { section = $0 }
        section == "[Service]" && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
        END { print value }' "$unit"
}

# systemd-escape --path, for the letters, digits, dots and dashes of these folders.
EscapePath() {
    local path="${1#/}" out="" c i
    for ((i = 0; i < ${#path}; ++i)); do
        c="${path:i:1}"
        case "$c" in
        /) out+="-" ;;
        [A-Za-z0-9_:]) out+="$c" ;;
        .) if [ -z "$out" ] || [ "${out: -1}" = "-" ]; then out+='\x2e'; else out+="."; fi ;;
        *) out+="$(printf '\\x%02x' "'$c")" ;;
        esac
    done
    printf '%s' "$out"
}

# %i, %I and %% in a unit's value for the instance.
Expand() {
    local text="$1" out=""
    while [[ "$text" == *%* ]]; do
        out+="${text%%\%*}"
        text="${text#*%}"
        case "${text:0:1}" in
        i) out+="$instance" ;;
        I) out+="$unescaped" ;;
        %) out+="%" ;;
        *) fail "specifier %${text:0:1} not known to this test" ;;
        esac
        text="${text:1}"
    done
    printf '%s' "$out$text"
}

# An environment file as systemd reads it: KEY=VALUE lines, # and ; comments, blanks
# around the parts dropped and one pair of quotes around the value removed.
envNames=() envPairs=()
declare -A envValue
ReadEnvironmentFile() {
    local line key value
    envNames=() envPairs=()
    envValue=()
    while IFS= read -r line || [ -n "$line" ]; do
        line="${line#"${line%%[![:space:]]*}"}"
        [[ -z "$line" || "$line" == [\#\;]* ]] && continue
        [[ "$line" == *=* ]] || fail "environment file line without '=': $line"
        key="${line%%=*}" value="${line#*=}"
        key="${key%"${key##*[![:space:]]}"}"
        value="${value#"${value%%[![:space:]]*}"}"
        value="${value%"${value##*[![:space:]]}"}"
        if [[ "$value" =~ ^\"(.*)\"$ || "$value" =~ ^\'(.*)\'$ ]]; then value="${BASH_REMATCH[1]}"; fi
        [[ "$value" == *[\\\$\`]* ]] && fail "environment file escapes are not known to this test: $line"
        envNames+=("$key")
        envValue[$key]="$value"
        envPairs+=("$key=$value")
    done <"$1"
}

folder="$work/srv/rule-files"
archive="$work/archive"
mkdir -p "$folder" "$archive"
if command -v systemd-escape >/dev/null 2>&1; then
    instance="$(systemd-escape --path "$folder")"
    [ "$instance" = "$(EscapePath "$folder")" ] || fail "EscapePath disagrees with systemd-escape"
else
    instance="$(EscapePath "$folder")"
fi
unescaped="$(printf '%b' "$(sed 's|-|/|g' <<<"$instance")")"

[ "$(Setting StandardInput)" = null ] || fail "standard input is not /dev/null"
[ "$(Setting Type)" = oneshot ] || fail "the service is not a oneshot job"
workingDirectory="$(Expand "$(Setting WorkingDirectory)")"
[ "$workingDirectory" = "$folder" ] || fail "the instance $instance works in $workingDirectory, not in $folder"
environmentFile="$(Expand "$(Setting EnvironmentFile)")"
[[ "$environmentFile" == /etc/zimbrel/* ]] || fail "the environment file $environmentFile is not in /etc/zimbrel"
execStart="$(Setting ExecStart)"
[[ "$execStart" != *[\"\'\\]* ]] || fail "ExecStart quoting is not known to this test: $execStart"

# Runs the service once with CONF as the instance's file; the output goes to $work/out.
RunService() {
    mkdir -p "$work$(dirname "$environmentFile")"
    cp "$1" "$work$environmentFile"
    ReadEnvironmentFile "$work$environmentFile"
    local argv=() word name
    read -r -a words <<<"$execStart"
    for word in "${words[@]}"; do
        if [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
            name="${BASH_REMATCH[1]}"
            local split=()
            read -r -a split <<<"${envValue[$name]-}"
            argv+=("${split[@]}")
        elif [[ "$word" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
            argv+=("${envValue[${BASH_REMATCH[1]}]-}")
        else
            argv+=("$(Expand "$word")")
        fi
    done
    [ "${argv[0]}" = /usr/bin/zimbrel ] || fail "ExecStart runs ${argv[0]}, not /usr/bin/zimbrel"
    argv[0]="$root/usr/bin/zimbrel"
    echo "run: ${argv[*]}"
    runs=$((runs + 1))
    local tracer=()
    [ "$trace" = yes ] && tracer=(strace -f -qq -o "$work/trace.$runs")
    status=0
    (cd "$workingDirectory" && exec env -i PATH=/usr/bin:/bin "${envPairs[@]}" timeout 60 "${tracer[@]}" "${argv[@]}" \
        </dev/null >"$work/out" 2>&1) || status=$?
}
runs=0

# The system calls of a named set of systemd-analyze syscall-filter, its own sets
# opened up.
FilterSet() {
    local line
    while read -r line; do
        case "$line" in
        '' | '#'* | "$1") ;;
        @*) FilterSet "$line" ;;
        *) echo "$line" ;;
        esac
    done < <(systemd-analyze syscall-filter --no-pager "$1")
}

# A sanitizer's run-time makes calls of its own, which the packaged program does not.
trace=no
if command -v strace >/dev/null 2>&1 && command -v systemd-analyze >/dev/null 2>&1 \
    && strace -f -qq -o /dev/null true 2>/dev/null \
    && ! grep -qaE "__(asan|tsan|msan)_init|__ubsan_handle" "$root/usr/bin/zimbrel"; then
    trace=yes
fi

MakeRules() {
    rm -f "$folder"/*
    echo "old rule" >"$folder/OLD.RUL"
    touch -d "2001-01-01 12:00" "$folder/OLD.RUL"
    echo "new rule" >"$folder/NEW.RUL"
}

# The example as shipped lists and logs, and touches no rule file.
MakeRules
RunService "$example"
[ "$status" -eq 0 ] || { cat "$work/out" >&2; fail "the example's run ended with $status"; }
grep -q '^  OLD\.RUL ' "$work/out" || { cat "$work/out" >&2; fail "the example's run did not list OLD.RUL"; }
! grep -q 'NEW\.RUL' "$work/out" || fail "the example's run listed NEW.RUL"
[ -f "$folder/OLD.RUL" ] && [ -f "$folder/NEW.RUL" ] || fail "the example's run removed a rule file"
grep -q 'OLD\.RUL' "$folder/RULES.LOG" || fail "the example's run wrote no RULES.LOG record"

# A move to an archive elsewhere, as the example's comment suggests.
MakeRules
printf '# a move run\nZIMBREL_OPTIONS="-d10 -m%s -l"\n' "$archive" >"$work/move.conf"
RunService "$work/move.conf"
[ "$status" -eq 0 ] || { cat "$work/out" >&2; fail "the move run ended with $status"; }
[ ! -e "$folder/OLD.RUL" ] && cmp -s "$archive/OLD.RUL" <(echo "old rule") \
    || { cat "$work/out" >&2; fail "the move run did not move OLD.RUL to the archive"; }
[ -f "$folder/NEW.RUL" ] && [ ! -e "$archive/NEW.RUL" ] || fail "the move run moved NEW.RUL"
# An archive that is not there: the run is refused before anything is touched, and -e
# makes that a failed unit.
MakeRules
printf 'ZIMBREL_OPTIONS="-d10 -m%s/gone -r"\n' "$work" >"$work/refused.conf"
RunService "$work/refused.conf"
[ "$status" -eq 2 ] || { cat "$work/out" >&2; fail "the refused run ended with $status, not 2"; }
[ -f "$folder/OLD.RUL" ] && [ -f "$folder/NEW.RUL" ] || fail "the refused run removed a rule file"
if [ "$trace" = yes ]; then
    # systemd applies the allow lists, then takes out what a "~" list names.
    allowed=() denied=()
    while IFS= read -r filter; do
        if [[ "$filter" == "~"* ]]; then
            for set in ${filter#\~}; do mapfile -t -O "${#denied[@]}" denied < <(FilterSet "$set"); done
        else
            for set in $filter; do mapfile -t -O "${#allowed[@]}" allowed < <(FilterSet "$set"); done
        fi
    done < <(awk '/^SystemCallFilter=/ { sub(/^[^=]*=/, ""); print }' "$unit")
    [ ${#allowed[@]} -gt 0 ] || fail "the unit has no SystemCallFilter allow list"
    used="$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work"/trace.* | LC_ALL=C sort -u)"
    # getxattrat is a shortcut: the program falls back on open and fgetxattr after any
    # refusal of it. A call this strace cannot name is newer than it, and so than the
    # filter lists of systemd here, which answer such calls with ENOSYS.
    outside="$(LC_ALL=C comm -23 <(echo "$used") \
        <(LC_ALL=C comm -23 <(printf '%s\n' "${allowed[@]}" | LC_ALL=C sort -u) \
                           <(printf '%s\n' "${denied[@]}" | LC_ALL=C sort -u)) \
        | grep -vE '^(getxattrat|syscall_0x[0-9a-f]+)$' || true)"
    [ -z "$outside" ] || fail "system calls the unit's filter refuses:"$'\n'"$outside"
    echo "all $(wc -l <<<"$used") system calls of the runs pass the unit's filter"
    if [ "$helper" != none ] && [ -x "$helper" ]; then
        LC_ALL=C comm -23 <(printf '%s\n' "${allowed[@]}" | LC_ALL=C sort -u) \
            <(printf '%s\n' "${denied[@]}" | LC_ALL=C sort -u) >"$work/allowed"
        MakeRules
        for i in $(seq -w 1 200); do echo "rule $i" >"$folder/R$i.RUL"; done
        touch -d "2001-01-01 12:00" "$folder"/R*.RUL
        status=0
        (cd "$folder" && exec strace -f -qq -o "$work/filtered" "$helper" "$work/allowed" "$root/usr/bin/zimbrel" -e 3 \
            </dev/null >"$work/out" 2>&1) || status=$?
        [ "$status" -eq 0 ] || { cat "$work/out" >&2; fail "the view under the unit's filter ended with $status"; }
        [ "$(grep -c '^  R[0-9]*\.RUL ' "$work/out")" -eq 200 ] || { cat "$work/out" >&2; fail "the filtered view did not list the 200 files"; }
        refused="$(grep -cE '^[0-9]+ +(getxattrat|syscall_0x1d0)\(.*= -1 EPERM' "$work/filtered" || true)"
        [ "$refused" -le 1 ] || fail "getxattrat was refused $refused times under the unit's filter, not at most once"
        echo "under the unit's filter getxattrat was refused $refused times over 201 files"
    else
        echo "no libseccomp helper: the filter is not loaded"
    fi
else
    echo "strace or systemd-analyze missing, or a sanitizer build: the system call filter is not tried"
fi
echo "the service's command line runs in $folder as instance $instance"
