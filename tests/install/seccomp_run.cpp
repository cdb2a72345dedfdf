// Runs a program under a system call filter as systemd loads a unit's SystemCallFilter=:
// the calls named in a file (one a line, as systemd-analyze syscall-filter lists them)
// are allowed, every other call is refused with EPERM (SystemCallErrorNumber=EPERM),
// calls that libseccomp does not know included. For the package's test where no systemd
// runs to load the unit itself.
// Usage: zimbrel_seccomp_run ALLOWED-CALLS PROGRAM [ARGUMENT...]
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ALLOWED-CALLS PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return 2;
    std::ifstream calls(argv[1]);
    std::string name;
    int allowed = 0;
    while (std::getline(calls, name)) {
        const int number = seccomp_syscall_resolve_name(name.c_str());
        // A name this libseccomp does not know is one the filter cannot name either.
        if (number == __NR_SCMP_ERROR) continue;
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) == 0) ++allowed;
    }
    if (allowed == 0 || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "%s: the filter could not be loaded\n", argv[0]);
        return 2;
    }
    seccomp_release(filter);
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return 127;
}
