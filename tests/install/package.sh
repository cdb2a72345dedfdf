#!/usr/bin/env bash
# Builds the Debian package from a configured build folder, unpacks it into a temporary
# root and runs the binary it installs once, as a user would after installing it.
# Usage: package.sh <build folder> <source folder> <version>
set -euo pipefail
build="$1" source="$2" version="$3"

fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The package goes to a folder of its own, so parallel runs and the build folder stay apart.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.txt" 2>&1) \
    || { cat "$work/cpack.txt" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb="${debs[0]}"

arch="$(dpkg --print-architecture)"
for field in "Package=zimbrel" "Version=$version" "Architecture=$arch" \
             "Maintainer=Zimbrel-teamet <zimbrel@example.invalid>"; do
    name="${field%%=*}" want="${field#*=}"
    got="$(dpkg-deb -f "$deb" "$name")"
    [ "$got" = "$want" ] || fail "$name is '$got', expected '$want'"
done
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no description"

root="$work/root"
dpkg -x "$deb" "$root"
[ -x "$root/usr/bin/zimbrel" ] || fail "usr/bin/zimbrel missing or not executable"
# Each page in its place, and the right one: an English page under sv/ would pass a mere
# existence check.
cmp -s "$source/man/zimbrel.1" "$root/usr/share/man/man1/zimbrel.1" \
    || fail "usr/share/man/man1/zimbrel.1 missing or not the English page"
cmp -s "$source/man/sv/zimbrel.1" "$root/usr/share/man/sv/man1/zimbrel.1" \
    || fail "usr/share/man/sv/man1/zimbrel.1 missing or not the Swedish page"

# Without parameters the program shows its usage screen; with input at its end no key
# is ever waiting, so it must end at once, touch nothing, and leave 25 plain lines.
here="$work/empty"
mkdir "$here"
rc=0
(cd "$here" && timeout 30 "$root/usr/bin/zimbrel" </dev/null >"$work/screen.txt" 2>"$work/errors.txt") || rc=$?
[ "$rc" -eq 0 ] || { cat "$work/errors.txt" >&2; fail "installed zimbrel exited with $rc"; }
lines="$(wc -l <"$work/screen.txt")"
[ "$lines" -eq 25 ] || { cat "$work/screen.txt" >&2; fail "usage screen has $lines lines, expected 25"; }
head -n 1 "$work/screen.txt" | grep -q "^Zimbrel $version " || fail "the first line is not the banner"
[ -z "$(ls -A "$here")" ] || fail "the usage run wrote into its folder: $(ls -A "$here")"
echo "package $(basename "$deb") installs and runs"
