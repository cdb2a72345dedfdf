// Whether a folder takes new files, asked once before a run moves anything into it: a
// read-only file system, or a folder the runner may not write and enter, would otherwise
// refuse every file one by one.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

uint16_t CheckFolderWritable(std::string_view dosPath)
{
    HostName folder;
    uint16_t result = ResolveDosFolder(dosPath, folder);
    // Root passes every permission test, but not a file system mounted read-only (a
    // unit's ReadOnlyPaths=, or every path outside its ReadWritePaths=): the mount flags
    // are asked first. The access test is made as the effective user, who does the move.
    struct statvfs fs {};
    if (result == dosOk && Sys.fstatvfs(folder.dirFd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
        result = dosAccessDenied;
    if (result == dosOk && Sys.faccessat(folder.dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM))
        result = dosAccessDenied;
    ReleaseHostName(folder);
    return result;
}
