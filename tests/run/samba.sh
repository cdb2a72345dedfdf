#!/usr/bin/env bash
# Zimbrel on a folder that a real Samba server shares, as on the file servers it is made
# for: a private smbd on 127.0.0.1 stores the attributes that an SMB client sets, and the
# real binary must leave hidden and system files alone, never delete read-only ones, and
# give each archive copy the attributes and creation time a client saw on its source; a
# file that a client hides while a delete is stopped halfway is left, and a file a client
# holds open is left with a sharing failure until it is closed.
# Exits 77 (skipped) only where smbd or smbclient cannot be had.
# Usage: samba.sh <zimbrel binary>
set -euo pipefail
zimbrel="$(realpath "$1")"
PATH="$PATH:/usr/sbin:/sbin"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v smbd >/dev/null 2>&1 || skip "smbd is not installed (Debian: samba)"
command -v smbclient >/dev/null 2>&1 || skip "smbclient is not installed"
[ "$(id -u)" -eq 0 ] || skip "smbd must start as root to serve its guest account"
guest=nobody
id "$guest" >/dev/null 2>&1 || skip "no account '$guest' for the server's guests"

# The guest account must be able to reach the shares through every folder above them.
base="${TMPDIR:-/tmp}"
reachable() {
    local dir
    dir="$(realpath "$1")"
    while [ "$dir" != / ]; do
        [ $(( 0$(stat -c %a "$dir") & 1 )) -eq 1 ] || return 1
        dir="$(dirname "$dir")"
    done
}
reachable "$base" || base=/tmp
work="$(mktemp -d "$base/zimbrel-samba.XXXXXX")"
server=""
client=""
sweep=""

stop_client() {
    [ -n "$client" ] || return 0
    exec 7>&-
    kill -TERM "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    client=""
}
stop_server() {
    [ -n "$server" ] || return 0
    kill -TERM "$server" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    wait "$server" 2>/dev/null || true
    # The server leads a process group of its own: its helpers end with it, and whatever
    # of it is still there after that goes too.
    for _ in $(seq 50); do
        kill -0 -- "-$server" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$server" 2>/dev/null || true
    server=""
}
cleanup() {
    [ -z "$sweep" ] || kill -KILL "$sweep" 2>/dev/null || true
    stop_client
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

chmod 755 "$work"
mkdir -p "$work"/{private,lock,state,cache,pid,ncalrpc,share/rules,share/arc}
chmod 700 "$work/private"
chmod 755 "$work/share"
chmod 1777 "$work/share/rules" "$work/share/arc"
setfattr -n user.zimbrel -v 1 "$work/share/rules" 2>/dev/null \
    || skip "the temporary folder $base keeps no user extended attributes"

conf="$work/smb.conf"
write_conf() {
    cat >"$conf" <<EOF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $1
  disable netbios = yes
  private dir = $work/private
  lock directory = $work/lock
  state directory = $work/state
  cache directory = $work/cache
  pid directory = $work/pid
  ncalrpc dir = $work/ncalrpc
  log file = $work/smbd.log
  log level = 1
  map to guest = Bad User
  guest account = $guest
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  store dos attributes = yes
[rules]
  path = $work/share/rules
  guest ok = yes
  guest only = yes
  read only = no
[arc]
  path = $work/share/arc
  guest ok = yes
  guest only = yes
  read only = no
EOF
}

# True once the server of PID $1 listens on port $2: its own socket, not another's.
listening() {
    local hex inode
    hex="$(printf '%04X' "$2")"
    for inode in $(awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' /proc/net/tcp); do
        ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
    done
    return 1
}

# A free port above the well-known ones; another test may take it first, so a server that
# cannot bind is started again on another.
port=""
for attempt in 1 2 3 4 5; do
    candidate=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    grep -qi ":$(printf '%04X' "$candidate") " /proc/net/tcp /proc/net/tcp6 2>/dev/null && continue
    write_conf "$candidate"
    # In the foreground the server makes a process group of its own (never with
    # --no-process-group, whose end would take this script with it).
    smbd -F -s "$conf" </dev/null >>"$work/smbd.out" 2>&1 &
    server=$!
    for _ in $(seq 150); do
        listening "$server" "$candidate" && { port="$candidate"; break; }
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] && break
    stop_server
done
[ -n "$port" ] || { cat "$work/smbd.out" "$work/smbd.log" >&2 2>/dev/null || true; fail "smbd did not start"; }

smb() {
    local share="$1"
    shift
    timeout 60 smbclient "//127.0.0.1/$share" -p "$port" -s "$conf" -N -m SMB3 -c "$*" 2>&1
}

# Each rule file with the attributes a client gives it and a creation time of its own;
# all are old enough for a run of one month.
names=(H S R HS HR NOARC PLAIN)
modes=(+h +s +r +hs +hr -a "")
echo "rule" >"$work/local.txt"
commands=""
for i in "${!names[@]}"; do
    name="${names[$i]}.RUL"
    commands+="put $work/local.txt $name; "
    commands+="utimes $name 2019:0$(( i + 1 )):1$i-10:20:3$i 2020:01:02-03:04:05 2020:01:02-03:04:05 2020:01:02-03:04:05; "
    if [ -n "${modes[$i]}" ]; then commands+="setmode $name ${modes[$i]}; "; fi
done
smb rules "$commands" >"$work/put.txt" || { cat "$work/put.txt" >&2; fail "smbclient could not put the rule files"; }

# What a client sees of a file: its attributes and its creation time.
seen() { smb "$1" "allinfo $2" | grep -E '^(attributes|create_time):'; }
declare -A before
for name in "${names[@]}"; do
    before[$name]="$(seen rules "$name.RUL")"
    [ -n "${before[$name]}" ] || fail "allinfo shows nothing of $name.RUL"
done
echo "${before[H]}" | grep -q 'attributes: HA (22)' || fail "the server did not store hidden: ${before[H]}"
echo "${before[HR]}" | grep -q 'attributes: RHA (23)' || fail "the server did not store hidden and read-only: ${before[HR]}"
# The server keeps its binary form, which is what this test is about.
value="$(getfattr -n user.DOSATTRIB -e hex "$work/share/rules/H.RUL" 2>/dev/null | sed -n 's/^user.DOSATTRIB=//p')"
case "$value" in
    0x0000*) ;;
    *) fail "the server kept user.DOSATTRIB of H.RUL as '$value', not in its binary form" ;;
esac

run() { # folder, parameters...
    local dir="$1"
    shift
    (cd "$dir" && timeout 60 "$zimbrel" "$@" </dev/null >"$dir.out" 2>&1) || fail "zimbrel $* ended with $?"
}
listed() { grep -E "^  [A-Z]+\.RUL " "$1.out" | awk '{ print $1 }' | LC_ALL=C sort | tr '\n' ' '; }
present() { (cd "$1" && ls | LC_ALL=C sort | tr '\n' ' '); }
expect() { # what, got, wanted, output file
    [ "$2" = "$3" ] || { cat "$4" >&2; fail "$1: '$2', expected '$3'"; }
}

# The view, a deletion and a move, each in a copy of the shared folder.
for dir in view remove move; do cp -a "$work/share/rules" "$work/$dir"; done
shown="NOARC.RUL PLAIN.RUL R.RUL "
untouched="H.RUL HR.RUL HS.RUL R.RUL S.RUL "

run "$work/view" 1
expect "listed by the view" "$(listed "$work/view")" "$shown" "$work/view.out"
expect "left by the view" "$(present "$work/view")" "H.RUL HR.RUL HS.RUL NOARC.RUL PLAIN.RUL R.RUL S.RUL " "$work/view.out"

run "$work/remove" 1 -r
expect "listed by -r" "$(listed "$work/remove")" "$shown" "$work/remove.out"
expect "left by -r" "$(present "$work/remove")" "$untouched" "$work/remove.out"

run "$work/move" 1 "-m$work/share/arc"
expect "listed by -m" "$(listed "$work/move")" "$shown" "$work/move.out"
expect "left by -m" "$(present "$work/move")" "$untouched" "$work/move.out"
expect "moved by -m" "$(present "$work/share/arc")" "NOARC.RUL PLAIN.RUL " "$work/move.out"
for name in NOARC PLAIN; do
    after="$(seen arc "$name.RUL")"
    [ "$after" = "${before[$name]}" ] \
        || fail "$name.RUL in the archive shows"$'\n'"$after"$'\n'"where its source showed"$'\n'"${before[$name]}"
done

# A folder of old rule files in the share, each the guest's, so that a client may set its
# attributes: folder, count.
old_folder() {
    mkdir "$1"
    chmod 1777 "$1"
    (cd "$1" && seq -f 'R%05g.RUL' 0 $(( $2 - 1 )) | xargs touch -d '2001-02-03 12:00:00')
    chown -R "$guest" "$1"
}
printf x >"$work/key"

# A delete of 20 000 files stopped once 1 000 are gone; a client hides every file still
# there through the server, and the run, continued, deletes none of them but the one it
# may have been erasing when it stopped.
count=20000
race="$work/share/rules/RACE"
old_folder "$race" "$count"
# The run itself is the job (no timeout around it), so that the stop reaches it.
(cd "$race" && exec "$zimbrel" 3 -r -e <"$work/key" >"$race.out" 2>&1) &
sweep=$!
while kill -0 "$sweep" 2>/dev/null && [ "$(ls -U "$race" | wc -l)" -gt $(( count - 1000 )) ]; do :; done
kill -STOP "$sweep" 2>/dev/null || fail "the delete ended before 1 000 files were gone; the case shows nothing"
until grep -q '^State:[[:space:]]*T' "/proc/$sweep/status" 2>/dev/null; do
    kill -0 "$sweep" 2>/dev/null || fail "the delete ended before it stopped; the case shows nothing"
    sleep 0.01
done
(cd "$race" && ls -U | grep '\.RUL$' | LC_ALL=C sort) >"$work/race.left"
{ echo "cd RACE"; sed 's/.*/setmode & +h/' "$work/race.left"; } >"$work/race.cmds"
timeout 180 smbclient //127.0.0.1/rules -p "$port" -s "$conf" -N -m SMB3 <"$work/race.cmds" >"$work/race.smb" 2>&1 \
    || { kill -CONT "$sweep"; tail "$work/race.smb" >&2; fail "smbclient could not hide the files left"; }
last="$(tail -n 1 "$work/race.left")"
seen rules "RACE\\$last" | grep -Eq '^attributes: R?H' \
    || { kill -CONT "$sweep"; tail -n 3 "$work/race.smb" >&2; fail "the server did not store hidden on $last"; }
kill -CONT "$sweep"
status=0
wait "$sweep" || status=$?
sweep=""
gone=0
while read -r name; do [ -e "$race/$name" ] || gone=$(( gone + 1 )); done <"$work/race.left"
[ "$gone" -le 1 ] || { tail "$race.out" >&2; fail "$gone of $(wc -l <"$work/race.left") files hidden by a client while the delete was stopped are gone"; }
# The server opens a file to set its attributes: where that met the one file the run was
# acting on as it stopped, the run may leave that file with a sharing failure.
[ "$status" -eq 0 ] || { [ "$status" -eq 1 ] && [ "$(grep -c ' Sharing failure: ' "$race.out")" -eq 1 ]; } \
    || { tail "$race.out" >&2; fail "the delete whose files a client hid ended with $status"; }
rm -rf "$race"

# A client holds a file open: a delete leaves it with a sharing failure (exit code 1
# with -e) and takes the others; once the client has closed it, the next run takes it.
inuse="$work/share/rules/INUSE"
old_folder "$inuse" 3
mkfifo "$work/client.in"
stdbuf -oL smbclient //127.0.0.1/rules -p "$port" -s "$conf" -N -m SMB3 <"$work/client.in" >"$work/client.out" 2>&1 &
client=$!
exec 7>"$work/client.in"
# Reading commands from a pipe, smbclient acts on them only once its input buffer is full:
# blank lines, which it passes over, fill it.
printf 'cd INUSE\nopen R00001.RUL\n' >&7
head -c 65536 /dev/zero | tr '\0' '\n' >&7
# Open once the server itself holds the file open for the client.
held() {
    local pid
    for pid in $(pgrep -g "$server"); do
        ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "$inuse/R00001.RUL\$" && return 0
    done
    return 1
}
for _ in $(seq 200); do held && grep -q 'fnum' "$work/client.out" && break; sleep 0.05; done
fnum="$(sed -n 's/.*fnum \([0-9][0-9]*\).*/\1/p' "$work/client.out" | head -n 1)"
held && [ -n "$fnum" ] || { cat "$work/client.out" >&2; fail "smbclient could not open R00001.RUL"; }
status=0
(cd "$inuse" && timeout 60 "$zimbrel" 3 -r -l -e <"$work/key" >"$inuse.out" 2>&1) || status=$?
[ "$status" -eq 1 ] || { cat "$inuse.out" >&2; fail "a delete beside a file a client holds open ended with $status, not 1"; }
# The message ends the file's row, or stands on the next one where the row has no room.
grep -A1 '^  R00001\.RUL ' "$inuse.out" | grep -q 'Sharing failure: R00001\.RUL$' \
    || { cat "$inuse.out" >&2; fail "no sharing failure on the row of the file a client holds open"; }
expect "left beside a file a client holds open" "$(present "$inuse")" "R00001.RUL RULES.LOG " "$inuse.out"
printf 'close %s\nquit\n' "$fnum" >&7
exec 7>&-
wait "$client" || true
client=""
run "$inuse" 3 -r -l -e
expect "left once the client closed the file" "$(present "$inuse")" "RULES.LOG " "$inuse.out"

stop_server
echo "hidden, system and read-only files kept; the archive copies show their sources' attributes and creation times;" \
     "files hidden by a client during a delete kept; a file a client holds open left until closed"
