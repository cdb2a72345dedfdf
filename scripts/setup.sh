# Installs what the build and the tests need and a new machine may lack. Sourced by the
# run and test commands; safe to source again.

zimbrel_apt_install() {
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "zimbrel: please install: $*" >&2
        return 1
    fi
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    if [ -z "${ZIMBREL_APT_UPDATED:-}" ]; then
        $sudo apt-get update -qq >/dev/null
        export ZIMBREL_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

# Installs each Debian package whose probe command or file is missing.
zimbrel_need() {
    local missing=()
    while [ $# -ge 2 ]; do
        local probe="$1" package="$2"
        shift 2
        if [[ "$probe" == /* ]]; then
            [ -e "$probe" ] || missing+=("$package")
        else
            command -v "$probe" >/dev/null 2>&1 || missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] || zimbrel_apt_install "${missing[@]}"
}

# GNU gettext's xgettext and msgfmt make the template and the catalogs at build time;
# nlohmann's JSON library writes the --json listing.
zimbrel_need_build_tools() {
    zimbrel_need cmake cmake g++ g++ make make xgettext gettext msgfmt gettext \
        /usr/include/nlohmann/json.hpp nlohmann-json3-dev
}

# The package test needs dpkg (and dpkg-shlibdeps for the package's dependencies); the
# manual page test needs groff; the language tests the locales' sources, from which they
# generate en_GB.UTF-8, sv_SE.UTF-8 and de_DE.UTF-8 into a folder of their own (LOCPATH),
# so that neither root nor the machine's own locales are needed; the Samba test needs
# setfattr and getfattr, the copy's ACL
# tests setfacl and getfacl, and Samba's server and client where they can be had (without
# them that test is skipped). The --json tests check every line with Python's jsonschema
# against the installed schema, and load a unit's system call filter with libseccomp.
zimbrel_need_test_tools() {
    zimbrel_need /usr/include/gtest/gtest.h libgtest-dev tmux tmux \
        dpkg-deb dpkg dpkg-shlibdeps dpkg-dev groff groff setfattr attr setfacl acl \
        /usr/share/i18n/locales/en_GB locales \
        python3 python3 /usr/lib/python3/dist-packages/jsonschema/__init__.py python3-jsonschema \
        /usr/include/seccomp.h libseccomp-dev
    zimbrel_need_samba || echo "zimbrel: samba or smbclient could not be installed; the Samba test will be skipped" >&2
}

# The test starts a private server of its own; the system's file server, which the
# package would start and enable on every interface, is kept from starting and from
# coming up at boot (Debian's policy-rc.d, set only for the install and only where the
# machine has none).
zimbrel_need_samba() {
    [ -x /usr/sbin/smbd ] && command -v smbclient >/dev/null 2>&1 && return 0
    local policy=/usr/sbin/policy-rc.d sudo="" rc=0 ours=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    if [ ! -e /usr/sbin/smbd ] && [ ! -e "$policy" ] && command -v apt-get >/dev/null 2>&1; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && ours=1
    fi
    zimbrel_need /usr/sbin/smbd samba smbclient smbclient || rc=$?
    if [ -n "$ours" ]; then
        $sudo rm -f "$policy"
        if command -v systemctl >/dev/null 2>&1; then
            $sudo systemctl disable smbd nmbd samba-ad-dc >/dev/null 2>&1 || true
        fi
    fi
    return $rc
}

# The package's tests lint it with lintian, check its units with systemd-analyze (which
# also asks man for the page the units name), trace the service's system calls with
# strace, try the logrotate example, and check the binary's hardening with devscripts'
# hardening-check (devscripts alone, without the many tools it recommends). Each one is
# optional: where it cannot be installed, its test or check is skipped.
zimbrel_need_package_tools() {
    local probe
    for probe in lintian:lintian systemd-analyze:systemd man:man-db strace:strace logrotate:logrotate; do
        zimbrel_need "${probe%%:*}" "${probe#*:}" || echo "zimbrel: ${probe#*:} not installed; its checks are skipped" >&2
    done
    command -v hardening-check >/dev/null 2>&1 || zimbrel_apt_install --no-install-recommends devscripts \
        || echo "zimbrel: devscripts not installed; hardening-check is skipped" >&2
}

# The fuzz targets need clang++ and its libFuzzer runtime, which Debian ships apart from
# the compiler, named after clang's major version.
zimbrel_fuzz_runtime() {
    local dir
    dir="$(clang++ --print-runtime-dir 2>/dev/null)" || return 1
    compgen -G "$dir/libclang_rt.fuzzer*.a" >/dev/null
}

zimbrel_need_fuzz_tools() {
    zimbrel_need clang++ clang
    command -v clang++ >/dev/null 2>&1 || return 1
    zimbrel_fuzz_runtime && return 0
    local major
    major="$(clang++ -dumpversion | cut -d. -f1)"
    zimbrel_apt_install "libclang-rt-$major-dev" && zimbrel_fuzz_runtime
}
