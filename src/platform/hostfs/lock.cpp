// One run at a time in a folder: the exclusive lock that a run which can change anything
// takes on the folder it sweeps, held until the program ends.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace {

// Never closed: the lock lasts as long as the process, and the host drops it however the
// program ends, a kill included, so a crashed run never leaves the folder locked.
int LockFd = -1;

} // namespace

uint16_t LockCurrentFolder()
{
    if (LockFd >= 0) return dosOk;
    // A lock needs a descriptor open for reading; the folder itself, not its path, is what
    // is locked, so renaming it during the run changes nothing.
    const int fd = Sys.openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return DosCodeOf(errno, ioOpen);
    int result;
    do result = Sys.flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int err = errno;
        Sys.close(fd);
        return err == EWOULDBLOCK ? uint16_t {dosLockViolation} : DosCodeOf(err, ioOpen);
    }
    LockFd = fd;
    return dosOk;
}
