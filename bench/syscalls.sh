#!/usr/bin/env bash
# System calls of the main thread per file: a delete of 10 000 old rule files and a move
# of 10 000 within one file system, each under strace -f, counted one line a call (strace
# -c leaves out calls it cannot name). A call that strace split into "<unfinished ...>"
# and "<... resumed>" counts once; signal and exit lines are no calls.
#   bash bench/syscalls.sh [ZIMBREL]     the Release build of bench/run when none is given
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zimbrel="$(realpath "${1:-$repo/build-bench/zimbrel}")"
command -v strace >/dev/null || { echo "syscalls.sh: strace is needed (apt-get install strace)" >&2; exit 1; }
export TZ=UTC
work="$(mktemp -d "${TMPDIR:-/tmp}/zsyscalls.XXXXXX")"
trap 'rm -rf "$work"' EXIT
gcc -O2 -Wall -Wextra -Werror -o "$work/mkrules" "$repo/bench/mkrules.c"
printf x >"$work/key"
files=10000
"$work/mkrules" "$work/SRC" "$files" 100 old >/dev/null

mainCalls() { # the first pid of the trace is the main thread; the search's workers are others
    awk 'NR == 1 { main = $1 } $1 == main && $2 !~ /^(---|\+\+\+|<\.\.\.)/ { sub(/\(.*/, "", $2); print $2 }' "$1"
}
report() { # name, trace
    local total; total="$(mainCalls "$2" | wc -l)"
    printf '%s: %d calls on the main thread, %.2f a file; per name:\n' "$1" "$total" "$(echo "$total / $files" | bc -l)"
    mainCalls "$2" | sort | uniq -c | sort -rn | awk -v n="$files" '$1 >= n / 2 { printf "  %-12s %6.2f\n", $2, $1 / n }'
}

cp -a "$work/SRC" "$work/D"
(cd "$work/D" && strace -f -o "$work/trace.delete" "$zimbrel" 3 -r <"$work/key" >/dev/null 2>&1)
report "delete, 3 -r" "$work/trace.delete"
cp -a "$work/SRC" "$work/M"
mkdir "$work/ARC"
(cd "$work/M" && strace -f -o "$work/trace.move" "$zimbrel" 3 '-m..\ARC' <"$work/key" >/dev/null 2>&1)
report "move within one file system, 3 -m..\\ARC" "$work/trace.move"
