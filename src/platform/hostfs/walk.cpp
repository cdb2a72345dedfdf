// The walk into a host folder that follows no link but root's and the runner's, the
// current directory in DOS terms, and what a run asks of its folders: whether one takes
// new files, and the lock on the one it sweeps.
#include "platform/cp437.h"
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Opens one entry of a folder without following it: a folder comes back as itself, a
// symbolic link as the link. Both ways refuse to follow; openat2 also holds where a
// name could carry more than one part.
int OpenEntryUnfollowed(int dirFd, const char* name)
{
    constexpr int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    // Without openat2 (or where a filter refuses it), single parts with O_NOFOLLOW.
    if (!HostLacks(HostCall::openat2)) {
        const int fd = Sys.openat2(dirFd, name, flags, RESOLVE_NO_SYMLINKS);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        NoteHostLacks(HostCall::openat2);
    }
    return Sys.openat(dirFd, name, flags, 0);
}

// A link's target, host bytes taken as they stand: an absolute one starts again at the
// root, and ".." is the parent of the folder reached so far.
uint16_t WalkHostPath(uid_t runner, std::string_view target, HostName& out, int& linksLeft)
{
    if (!target.empty() && target[0] == '/') {
        const int root = Sys.open("/", folderOpenFlags, 0);
        if (root < 0) return DosCodeOf(errno, ioOpen);
        Sys.close(out.dirFd);
        out.dirFd = root;
        if (!IdentifyFolder(out)) return dosPathNotFound;
    }
    while (!target.empty()) {
        const std::string part(target.substr(0, target.find('/')));
        target.remove_prefix(std::min(part.size() + 1, target.size()));
        if (part.empty() || part == ".") continue;
        if (const uint16_t code = EnterEntry(runner, out, part, linksLeft)) return code;
    }
    return dosOk;
}

} // namespace

bool IdentifyFolder(HostName& folder)
{
    struct stat st {};
    if (Sys.fstat(folder.dirFd, &st) != 0) return false;
    folder.dirDev = st.st_dev;
    folder.dirIno = st.st_ino;
    folder.dirMtime = st.st_mtim;
    return true;
}

// The link and its owner are read from one descriptor, so that the link judged is the
// link read.
uint16_t EnterEntry(uid_t runner, HostName& out, const std::string& host, int& linksLeft)
{
    const int fd = OpenEntryUnfollowed(out.dirFd, host.c_str());
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? dosTooManyFiles : dosPathNotFound;
    struct stat st {};
    const bool looked = Sys.fstat(fd, &st) == 0;
    if (looked && S_ISDIR(st.st_mode)) {
        Sys.close(out.dirFd);
        out.dirFd = fd;
        return IdentifyFolder(out) ? dosOk : dosPathNotFound;
    }
    if (!looked || !S_ISLNK(st.st_mode) || --linksLeft < 0) {
        Sys.close(fd);
        return dosPathNotFound;
    }
    // Root and the runner could write its target anyway; anyone else's link on the way to
    // a folder that root then writes in would let them choose where root writes.
    if (st.st_uid != 0 && st.st_uid != runner) {
        Sys.close(fd);
        out.unsafeLink = true;
        return dosAccessDenied;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    const ssize_t length = Sys.readlinkat(fd, "", target.data(), target.size());
    Sys.close(fd);
    // A target that grew since the stat is one we did not judge whole.
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return dosPathNotFound;
    target.resize(static_cast<size_t>(length));
    return WalkHostPath(runner, target, out, linksLeft);
}

std::string GetCurrentDir()
{
    std::vector<char> buffer(256);
    while (!Sys.getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return "C:\\"; // the folder has gone; the root is all there is
        buffer.resize(buffer.size() * 2);
    }
    // Characters without a code page 437 form (and bytes that are not UTF-8) become '?':
    // such a folder cannot be named in DOS terms, only shown.
    std::string dos = "C:";
    std::string_view rest = buffer.data();
    while (!rest.empty()) {
        char32_t u = 0;
        int used = DecodeUtf8(rest, u);
        unsigned char c = '?';
        if (used <= 0) used = 1;
        else if (u == '/') c = '\\';
        else if (!UnicodeToCp437(u, c)) c = '?';
        dos.push_back(static_cast<char>(c));
        rest.remove_prefix(static_cast<size_t>(used));
    }
    return dos;
}

// Whether a folder takes new files, asked once before a run moves anything into it: a
// read-only file system, or a folder the runner may not write and enter, would otherwise
// refuse every file one by one.
uint16_t CheckFolderWritable(HostRecord& host, std::string_view dosPath)
{
    HostName folder;
    uint16_t result = ResolveDosFolder(host, dosPath, folder);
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

// One run at a time in a folder: the exclusive lock that a run which can change anything
// takes on the folder it sweeps. Its descriptor is never closed: the lock lasts as long as
// the process, and the host drops it however the program ends, a kill included, so a
// crashed run never leaves the folder locked.
uint16_t LockCurrentFolder(HostRecord& host)
{
    if (host.lockFd >= 0) return dosOk;
    // A lock needs a descriptor open for reading; the folder itself, not its path, is what
    // is locked, so renaming it during the run changes nothing.
    const int fd = Sys.openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return DosCodeOf(errno, ioOpen);
    // It never waits, so no signal can interrupt it.
    if (Sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        Sys.close(fd);
        return err == EWOULDBLOCK ? uint16_t {dosLockViolation} : DosCodeOf(err, ioOpen);
    }
    host.lockFd = fd;
    return dosOk;
}
