// The entry held for its erase or its move: opened afresh where the search found it, looked
// at through that very descriptor, and leased, so that what is acted on is the file the
// caller judged, and never one another program has open. The search's workers look up to
// thousands of entries ahead of the sweep, and a Samba client may hide, save or open a
// file in between; the hold is the look that decides.
//
// Kept for the process: the count of lease breaks (LeaseBreaks) that the SIGIO handler
// raises, which spares a question to the kernel per file while no other program has
// opened any held file. A signal reaches the process, not a record, so the count is the
// process's; its handler is put in place with each host record (OpenHost).
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<uint32_t> LeaseBreaks {0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "raised from a signal handler");

void NoteLeaseBreak(int) { LeaseBreaks.fetch_add(1, std::memory_order_relaxed); }

// The record made to tell the file now there, as the search would have filled it.
void TakeFreshLook(SearchRec& rec, const struct stat& st, uint16_t attr)
{
    StampDays days = {};
    TakeEntryLook(rec, st, attr, PackStamp(st.st_mtim.tv_sec, days));
}

// Without a descriptor (the runner may not read the file, or another program's lease on
// it would make the open wait): the look by name, as an erase without a hold would make
// it, so that a file in use is judged all the same.
HoldResult LookWithoutHold(SearchRec& rec, int dirFd, int err)
{
    HoldResult result;
    if (err == EWOULDBLOCK) result.code = ioSharingFailure;
    else result.leaseErrno = err;
    struct stat st {};
    if (Sys.fstatat(dirFd, rec.found.hostName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result.err = errno;
        result.code = result.err == ENOENT ? uint16_t {dosFileNotFound} : DosCodeOf(result.err, ioOpen);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.plain = false;
        return result;
    }
    rec.found.holding = result.code == dosOk;
    if (SeenUnchanged(rec.found, st)) return result;
    result.changed = true;
    TakeFreshLook(rec, st, HostFileAttr(dirFd, rec.found.hostName, st.st_mode));
    return result;
}

} // namespace

void HandleLeaseBreaks()
{
    struct sigaction action {};
    action.sa_handler = NoteLeaseBreak;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    Sys.sigaction(SIGIO, &action, nullptr);
}

HoldResult HoldEntry(SearchRec& rec)
{
    HoldResult result;
    ReleaseEntry(rec);
    if (!rec.found.folder) {
        result.code = dosFileNotFound;
        return result;
    }
    const int dirFd = rec.found.folder->fd;
    // Non-blocking: an open that would break another program's lease (Samba's kernel
    // oplocks) says so at once instead of waiting for it, and a pipe put in the file's
    // place does not hold the run up.
    const int fd = Sys.openat(dirFd, rec.found.hostName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EWOULDBLOCK) return LookWithoutHold(rec, dirFd, err);
        if (err == ELOOP || err == ENXIO) result.plain = false; // a link, a socket
        else if (err == ENOENT) result.code = dosFileNotFound;
        else result.code = DosCodeOf(err, ioOpen);
        result.err = result.plain ? err : 0;
        return result;
    }
    struct stat st {};
    const bool looked = Sys.fstat(fd, &st) == 0;
    if (!looked || !S_ISREG(st.st_mode)) {
        if (!looked) result = HoldResult {DosCodeOf(errno, ioOpen), errno};
        result.plain = looked ? false : result.plain;
        Sys.close(fd);
        return result;
    }
    // Judged on the fresh look whether or not it can be held: a file in use that is now
    // hidden, or young, is passed over as any other.
    if (!SeenUnchanged(rec.found, st)) {
        result.changed = true;
        TakeFreshLook(rec, st, FileAttrOfFd(fd, st.st_mode));
    }
    const uint32_t breaks = LeaseBreaks.load(std::memory_order_relaxed);
    if (Sys.setLease(fd, F_WRLCK) == 0) {
        rec.found.leased = true;
    } else if (errno == EAGAIN) {
        Sys.close(fd);
        result.code = ioSharingFailure;
        return result;
    } else {
        result.leaseErrno = errno;
    }
    rec.found.holding = true;
    rec.found.held = fd;
    rec.found.leaseBreaks = breaks;
    return result;
}

void ReleaseEntry(SearchRec& rec)
{
    FoundEntry& found = rec.found;
    if (found.held >= 0) Sys.close(found.held);
    found.held = -1;
    found.holding = found.leased = false;
}

bool LeaseBroken(const SearchRec& rec)
{
    const FoundEntry& found = rec.found;
    if (!found.leased || found.held < 0) return false;
    if (LeaseBreaks.load(std::memory_order_relaxed) == found.leaseBreaks) return false;
    // The count moves with a break of any held file's lease; the kernel tells whether this
    // one's is still a whole write lease.
    return Sys.getLease(found.held) != F_WRLCK;
}

FileVersion VersionOf(const struct stat& st)
{
    return FileVersion {.device = st.st_dev, .inode = st.st_ino, .mode = st.st_mode, .size = st.st_size,
                        .modSeconds = st.st_mtim.tv_sec, .changeSeconds = st.st_ctim.tv_sec,
                        .modNanos = static_cast<int32_t>(st.st_mtim.tv_nsec),
                        .changeNanos = static_cast<int32_t>(st.st_ctim.tv_nsec), .known = true};
}

bool SameVersion(const FileVersion& a, const FileVersion& b)
{
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
           a.modSeconds == b.modSeconds && a.modNanos == b.modNanos && a.changeSeconds == b.changeSeconds &&
           a.changeNanos == b.changeNanos;
}

bool SeenUnchanged(const FoundEntry& seen, const struct stat& now) { return SameVersion(seen.version, VersionOf(now)); }

void TakeEntryLook(SearchRec& rec, const struct stat& st, uint16_t attr, uint32_t stamp)
{
    FoundEntry& found = rec.found;
    found.version = VersionOf(st);
    found.owner = st.st_uid;
    found.links = st.st_nlink;
    found.attrWord = attr;
    rec.size = st.st_size;
    rec.stamp = stamp;
    rec.attr = static_cast<uint8_t>(attr & 0xFF);
}

bool NameReachesHeld(const SearchRec& rec)
{
    struct stat st {};
    return rec.found.folder && Sys.fstatat(rec.found.folder->fd, rec.found.hostName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<uint64_t>(st.st_dev) == rec.found.version.device &&
           static_cast<uint64_t>(st.st_ino) == rec.found.version.inode;
}

uint16_t LookOfHeld(const SearchRec& rec, HostName& name)
{
    ReleaseHostName(name);
    const FoundEntry& found = rec.found;
    if (!found.folder) return dosFileNotFound;
    name.dirFd = found.folder->fd;
    name.borrowedFd = true;
    name.dirDev = static_cast<dev_t>(found.folder->device);
    name.dirIno = static_cast<ino_t>(found.folder->inode);
    name.leaf = found.hostName;
    name.found = true;
    name.st = {};
    const FileVersion& version = found.version;
    name.st.st_dev = static_cast<dev_t>(version.device);
    name.st.st_ino = static_cast<ino_t>(version.inode);
    name.st.st_mode = version.mode;
    name.st.st_nlink = static_cast<nlink_t>(found.links);
    name.st.st_uid = found.owner;
    name.st.st_size = version.size;
    name.st.st_ctim = {version.changeSeconds, version.changeNanos};
    name.st.st_mtim = {version.modSeconds, version.modNanos};
    return dosOk;
}
