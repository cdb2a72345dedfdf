// The table of real host calls behind every platform service.
#include "platform/sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int OpenReal(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAtReal(int dirFd, const char* path, int flags, mode_t mode) { return ::openat(dirFd, path, flags, mode); }

int WindowSizeReal(int fd, unsigned short* columns, unsigned short* rows)
{
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return -1;
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return 0;
}

const SysTable realTable = {
    OpenReal,        OpenAtReal,  ::close,     ::read,       ::write,      ::lseek,
    ::ftruncate,     ::fstat,     ::fstatat,   ::unlinkat,   ::fsync,      ::fchmod,
    ::fchmodat,      ::futimens,  ::fgetxattr, ::fsetxattr,  ::fremovexattr,
    ::fdopendir,     ::readdir,   ::rewinddir, ::closedir,   ::getcwd,     ::chdir,
    ::clock_gettime, ::isatty,    ::poll,      ::tcgetattr,  ::tcsetattr,  WindowSizeReal,
    ::nanosleep,
    ::sigaction,     ::raise,     ::pipe2,     ::exit,
};

} // namespace

SysTable Sys = realTable;

const SysTable& RealSysTable() { return realTable; }

void RestoreSysTable() { Sys = realTable; }
