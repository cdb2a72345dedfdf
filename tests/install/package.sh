#!/usr/bin/env bash
# Builds the Debian package from a configured build folder into OUT, unpacks it into
# OUT/root for the tests that follow, checks what it holds against the source tree,
# and runs the binary it installs once, as a user would after installing it. In a
# hardened build (all but the sanitizer builds) the packaged binary must carry Debian's
# hardening, as hardening-check sees it where devscripts is installed; the fortified
# functions only where the build type fortifies (all but Debug).
# Usage: package.sh <build folder> <source folder> <version> <out folder> <hardened ON|OFF>
#                   <compiler id> <fortified ON|OFF>
set -euo pipefail
build="$1" source="$2" version="$3" out="$4" hardened="${5:-OFF}" compiler="${6:-GNU}" fortify="${7:-$hardened}"

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out/cpack" >"$out/cpack.txt" 2>&1) \
    || { cat "$out/cpack.txt" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$out"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
mv "${debs[0]}" "$out/"
deb="$out/$(basename "${debs[0]}")"

arch="$(dpkg --print-architecture)"
for field in "Package=zimbrel" "Version=$version" "Architecture=$arch" \
             "Maintainer=Zimbrel-teamet <zimbrel@example.invalid>" "Recommends=bash-completion"; do
    name="${field%%=*}" want="${field#*=}"
    got="$(dpkg-deb -f "$deb" "$name")"
    [ "$got" = "$want" ] || fail "$name is '$got', expected '$want'"
done
# dpkg-deb -f gives the continuation lines with their leading blank, as in the control
# file, which is where the 80 columns are counted.
description="$(dpkg-deb -f "$deb" Description)"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "the package has no long description"
long="$(awk 'length($0) > 80' <<<"$description")"
[ -z "$long" ] || fail "description lines over 80 columns:"$'\n'"$long"

root="$out/root"
dpkg -x "$deb" "$root"
dpkg -e "$deb" "$out/control"
for script in postinst postrm; do
    cmp -s "$out/control/$script" "$source/dist/$script" || fail "the package's $script is not dist/$script"
    [ -x "$out/control/$script" ] && sh -n "$out/control/$script" || fail "$script is not an executable shell script"
done
# A purge removes the links an enable of the timer made, dangling once the unit is gone,
# and leaves every other link and an instance's setting alone; a removal keeps them all.
fake="$out/purged"
wants="$fake/etc/systemd/system/timers.target.wants"
mkdir -p "$wants" "$fake/etc/systemd/system/multi-user.target.wants" "$fake/etc/zimbrel"
MakeLinks() {
    ln -sfn /usr/lib/systemd/system/zimbrel@.timer "$wants/zimbrel@srv-rules.timer"
    ln -sfn /lib/systemd/system/zimbrel@.timer "$wants/zimbrel@srv-other.timer"
    ln -sfn /usr/lib/systemd/system/other.timer "$wants/other.timer"
    ln -sfn /usr/lib/systemd/system/other.service "$fake/etc/systemd/system/multi-user.target.wants/other.service"
    touch "$fake/etc/zimbrel/srv-rules.conf"
}
MakeLinks
DPKG_ROOT="$fake" sh "$out/control/postrm" remove || fail "postrm remove failed"
[ -L "$wants/zimbrel@srv-rules.timer" ] || fail "postrm remove took an enabled timer's link"
DPKG_ROOT="$fake" sh "$out/control/postrm" purge || fail "postrm purge failed"
[ ! -e "$wants/zimbrel@srv-rules.timer" ] && [ ! -L "$wants/zimbrel@srv-rules.timer" ] \
    && [ ! -L "$wants/zimbrel@srv-other.timer" ] || fail "postrm purge left a timer's link: $(ls "$wants")"
[ -L "$wants/other.timer" ] && [ -L "$fake/etc/systemd/system/multi-user.target.wants/other.service" ] \
    && [ -e "$fake/etc/zimbrel/srv-rules.conf" ] || fail "postrm purge removed what is not its own" 

# Every file in its place, and nothing else: a file installed elsewhere would pass an
# existence check of the right place only if it were there too.
want="usr/bin/zimbrel
usr/lib/systemd/system/zimbrel@.service
usr/lib/systemd/system/zimbrel@.timer
usr/share/bash-completion/completions/zimbrel
usr/share/doc/zimbrel/changelog.gz
usr/share/doc/zimbrel/copyright
usr/share/doc/zimbrel/examples/logrotate
usr/share/doc/zimbrel/examples/srv-rules.conf
usr/share/locale/en/LC_MESSAGES/zimbrel.mo
usr/share/man/man1/zimbrel.1.gz
usr/share/man/sv/man1/zimbrel.1.gz
usr/share/zimbrel/zimbrel.schema.json"
got="$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)"
[ "$got" = "$want" ] || fail "the package's files differ from the expected list:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
[ -x "$root/usr/bin/zimbrel" ] || fail "usr/bin/zimbrel is not executable"
# The folder of the instances' files, which the units read and the manual's example
# writes into.
[ -d "$root/etc/zimbrel" ] && [ "$(stat -c %a "$root/etc/zimbrel")" = 755 ] && [ -z "$(ls -A "$root/etc/zimbrel")" ] \
    || fail "the package does not make an empty /etc/zimbrel of mode 755"
grep -qE '^drwxr-xr-x root/root .* \./etc/zimbrel/$' <<<"$(dpkg-deb -c "$deb")" || fail "etc/zimbrel is not root's in the package"
if command -v readelf >/dev/null 2>&1; then
    ! readelf -S "$root/usr/bin/zimbrel" | grep -q '\.symtab' || fail "usr/bin/zimbrel is not stripped"
fi

# Hardening: PIE, read-only relocations bound at once, the stack protector and the
# fortified functions, control flow marks on x86-64, and no .comment section.
binary="$root/usr/bin/zimbrel"
! readelf -S "$binary" | grep -q '\.comment' || fail "usr/bin/zimbrel has a .comment section"
if [ "$hardened" = ON ]; then
    readelf -h "$binary" | grep -q 'Type: *DYN' || fail "usr/bin/zimbrel is not a PIE"
    readelf -l "$binary" | grep -q GNU_RELRO || fail "usr/bin/zimbrel has no read-only relocations"
    readelf -d "$binary" | grep -qE '\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)' || fail "usr/bin/zimbrel is not bound at once"
    symbols="$(readelf --dyn-syms -W "$binary")"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "usr/bin/zimbrel has no stack protector"
    # glibc 2.36 fortifies its calls only under GCC; what another compiler's build calls
    # through a checked form depends on what it inlines, so only GCC's must show one.
    fortified=yes
    grep -qE '__[a-z0-9_]+_chk@' <<<"$symbols" || fortified=no
    [ "$fortified" = yes ] || [ "$compiler" != GNU ] || [ "$fortify" = OFF ] || fail "usr/bin/zimbrel calls no fortified function"
    # The control flow marks need every object linked in to carry them, the C library's
    # start files too; where these lack them (Debian 12's) no binary can have the marks.
    cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
    marks=no
    if [ "$(uname -m)" = x86_64 ]; then
        start="$("$cxx" -print-file-name=Scrt1.o)"
        readelf -n "$start" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK' && marks=yes
        [ "$marks" = no ] || readelf -n "$binary" | grep -q 'x86 feature: IBT, SHSTK' \
            || fail "usr/bin/zimbrel lacks the control flow marks (IBT, SHSTK)"
    fi
    if command -v hardening-check >/dev/null 2>&1; then
        report="$(hardening-check "$binary" || true)"
        echo "$report"
        # Stack clash protection shows only in a function whose frame exceeds a page,
        # which this program may not have; control flow marks, only as said above.
        unexplained="$(tail -n +2 <<<"$report" | grep -v ': yes' \
            | grep -v '^ Stack clash protection: unknown, no -fstack-clash-protection instructions found$' \
            | { if [ "$fortified" = no ]; then grep -v '^ Fortify Source functions: no, only unprotected functions found!$'; else cat; fi; } \
            | { if [ "$marks" = no ]; then grep -v '^ Control flow integrity: no, not found!$'; else cat; fi; } || true)"
        [ -z "$unexplained" ] || fail "hardening-check does not say yes:"$'\n'"$unexplained"
        [ "$marks" = yes ] || echo "the start files of the C library carry no control flow marks: $start"
    else
        echo "hardening-check is not installed: only readelf's checks were made"
    fi
else
    echo "not a hardened build (sanitizers): the hardening checks are left out"
fi

# The schema the tests check --json against is the one installed.
cmp -s "$root/usr/share/zimbrel/zimbrel.schema.json" "$source/dist/zimbrel.schema.json" \
    || fail "usr/share/zimbrel/zimbrel.schema.json is not the schema of dist/"
# Each page the right one: an English page under sv/ would pass a mere existence check.
zcat "$root/usr/share/man/man1/zimbrel.1.gz" | cmp -s - "$source/man/zimbrel.1" \
    || fail "usr/share/man/man1/zimbrel.1.gz is not the English page"
zcat "$root/usr/share/man/sv/man1/zimbrel.1.gz" | cmp -s - "$source/man/sv/zimbrel.1" \
    || fail "usr/share/man/sv/man1/zimbrel.1.gz is not the Swedish page"
got="$(zcat "$root/usr/share/doc/zimbrel/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
[ "$got" = "$version" ] || fail "the changelog's latest version is '$got', expected '$version'"

# Each catalog the one built from po/.
for po in "$source"/po/*.po; do
    language="$(basename "$po" .po)"
    cmp -s "$root/usr/share/locale/$language/LC_MESSAGES/zimbrel.mo" "$build/share/locale/$language/LC_MESSAGES/zimbrel.mo" \
        || fail "usr/share/locale/$language/LC_MESSAGES/zimbrel.mo is not the catalog built from po/$language.po"
done

# The copyright file's licence, taken back out of its indented form, is LICENSE's text.
licence="$(awk '/^License: /{n++; next} n==2{sub(/^ /, ""); if ($0 == ".") $0 = ""; print}' \
    "$root/usr/share/doc/zimbrel/copyright")"
[ "$licence" = "$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")" ] \
    || fail "the copyright file's licence text is not that of LICENSE"
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" "$root/usr/share/doc/zimbrel/copyright" \
    || fail "the copyright file does not name LICENSE's holder"

# Without parameters the program shows its usage screen; with input at its end no key
# is ever waiting, so it must end at once, touch nothing, and leave 25 plain lines.
here="$out/empty"
mkdir "$here"
rc=0
(cd "$here" && timeout 30 "$root/usr/bin/zimbrel" </dev/null >"$out/screen.txt" 2>"$out/errors.txt") || rc=$?
[ "$rc" -eq 0 ] || { cat "$out/errors.txt" >&2; fail "installed zimbrel exited with $rc"; }
lines="$(wc -l <"$out/screen.txt")"
[ "$lines" -eq 25 ] || { cat "$out/screen.txt" >&2; fail "usage screen has $lines lines, expected 25"; }
head -n 1 "$out/screen.txt" | grep -q "^Zimbrel $version " || fail "the first line is not the banner"
[ -z "$(ls -A "$here")" ] || fail "the usage run wrote into its folder: $(ls -A "$here")"
echo "package $(basename "$deb") holds what it should, and its zimbrel runs"
