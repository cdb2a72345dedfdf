// The table of real host calls behind every platform service.
#include "platform/sys.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace {

// The C library declares open, openat, ioctl, fcntl and syscall with variable arguments, and a
// pointer with fixed parameters cannot hold such a function. Wrappers with the table's exact
// signatures stand in for them, while other calls go into the table directly.
int OpenReal(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAtReal(int dirFd, const char* path, int flags, mode_t mode) { return ::openat(dirFd, path, flags, mode); }

int OpenAt2Real(int dirFd, const char* path, int flags, unsigned long long resolve)
{
#ifdef SYS_openat2
    // Zeroed first, so mode stays 0: openat2 refuses a mode when the flags create no file.
    struct open_how how {};
    // Widened through unsigned so the sign bit is not copied upwards: flags of 0x80000000 stay
    // that value instead of becoming 0xFFFFFFFF80000000, whose unknown bits openat2 rejects with
    // EINVAL.
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
#else
    (void)dirFd, (void)path, (void)flags, (void)resolve;
    // The same answer an older kernel gives, so a caller's fallback need not tell the two cases
    // apart.
    errno = ENOSYS;
    return -1;
#endif
}

// The C library of the build host may predate the call; its number is shared by the
// architectures with the common system call table.
#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || \
                                 defined(__arm__) || defined(__riscv) || defined(__powerpc__) ||   \
                                 defined(__s390__) || defined(__loongarch__))
#define SYS_getxattrat 464
#endif

ssize_t GetXattrAtReal(int dirFd, const char* path, int flags, const char* name, void* value, size_t size)
{
#ifdef SYS_getxattrat
    // Laid out as the kernel reads it: 8 + 4 + 4 bytes, 16 without padding. The inner flags must
    // be 0 for a read; the lookup flags travel as an argument of their own.
    struct {
        uint64_t value;
        uint32_t size;
        uint32_t flags;
    } args {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    return ::syscall(SYS_getxattrat, dirFd, path, flags, name, &args, sizeof args);
#else
    (void)dirFd, (void)path, (void)flags, (void)name, (void)value, (void)size;
    errno = ENOSYS;
    return -1;
#endif
}

// On failure both outputs keep their values and errno tells why. Success can still deliver 0
// columns or rows, where the terminal does not know its size.
int WindowSizeReal(int fd, unsigned short* columns, unsigned short* rows)
{
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return -1;
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return 0;
}

int StatusFlagsReal(int fd) { return ::fcntl(fd, F_GETFL); }
int SetLeaseReal(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
int GetLeaseReal(int fd) { return ::fcntl(fd, F_GETLEASE); }

// Gives at least 1. A process bound to 2 of 16 cores gets 2 from its affinity mask; the fallback
// counts the cores online and ignores that binding.
int ProcessorCountReal()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails with EINVAL where the kernel's mask is larger than the fixed cpu_set_t.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// Filled by name, in the order of the table: an entry given to the wrong call reads as
// wrong at a glance, and one out of its place does not compile.
constexpr SysTable realTable = {
    .open = OpenReal,
    .openat = OpenAtReal,
    .openat2 = OpenAt2Real,
    .readlinkat = ::readlinkat,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .unlinkat = ::unlinkat,
    .fsync = ::fsync,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .fgetxattr = ::fgetxattr,
    .getxattrat = GetXattrAtReal,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .rewinddir = ::rewinddir,
    .closedir = ::closedir,
    .getcwd = ::getcwd,
    .flock = ::flock,
    .setLease = SetLeaseReal,
    .getLease = GetLeaseReal,
    .geteuid = ::geteuid,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .faccessat = ::faccessat,
    .fchown = ::fchown,
    .copy_file_range = ::copy_file_range,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .flistxattr = ::flistxattr,
    .fstatvfs = ::fstatvfs,
    .getrlimit = ::getrlimit,
    .fstatfs = ::fstatfs,
    .syncfs = ::syncfs,
    .getpid = ::getpid,
    .gethostname = ::gethostname,
    .kill = ::kill,
    .clock_gettime = ::clock_gettime,
    .isatty = ::isatty,
    .getStatusFlags = StatusFlagsReal,
    .poll = ::poll,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .tcflush = ::tcflush,
    .getWindowSize = WindowSizeReal,
    .nanosleep = ::nanosleep,
    .sigaction = ::sigaction,
    .raise = ::raise,
    .pipe2 = ::pipe2,
    .exit = ::exit,
    .processorCount = ProcessorCountReal,
    .pthread_create = ::pthread_create,
    .pthread_sigmask = ::pthread_sigmask,
};

} // namespace

// A new thread starts with the real calls, whatever its creator has replaced.
thread_local constinit SysTable Sys = realTable;

const SysTable& RealSysTable() { return realTable; }

// Resets the calling thread's table only.
void RestoreSysTable() { Sys = realTable; }
