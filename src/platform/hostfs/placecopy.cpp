// The copy of a move that cannot rename, made as MoveHeldEntry tells (platform.h), read through
// the descriptor that holds the source and its lease: nameless in the target's folder,
// never seen half made, with the source's ACL and never the archive folder's default one.
// The copies of a batch wait, open and nameless, each in the move it belongs to
// (WaitingCopy), to be flushed together and named (FlushPlacedCopies), and the folder is
// flushed once for them.
//
// Kept between copies, in the host record: that the archive's file system refused nameless
// files and which pair of file systems the kernel would not copy between, which spare a
// refused call per file (neither can be wrong in a harmful way, since the ways they lead
// to work everywhere); that a nameless copy took a name in this run, before which none
// waits for its batch; and the buffer the copies are made through.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A block of the copy's data, and room for the longest extended attribute value the host
// has, and after it for the longest list of their names.
constexpr size_t copyBlock = 1 << 16;
static_assert(copyBlock >= XATTR_SIZE_MAX);
constexpr size_t copyBufferSize = copyBlock + XATTR_LIST_MAX;

char* CopyBufferOf(HostRecord& host)
{
    if (host.copyBuffer.empty()) host.copyBuffer.resize(copyBufferSize);
    return host.copyBuffer.data();
}

// Whether the data read can be torn: written to, or cut, while it was copied. Not whether
// it is the same version (SameVersion): a new link count or mode changes only the change
// time, and the copy holds the data all the same. A file renamed over the source while it
// was copied unlinks it, which moves its change time, and the copy is then the one whole
// version of it left.
bool SameData(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}

// The copy being made: its descriptor, and its temporary name once it has one.
struct NewCopy {
    int fd = -1;
    std::string name; // empty while it has none
};

// A waiting copy is its move's: what the copy and its target's resolved name held goes
// into it, and comes back out when it is named.
WaitingCopy ToWaiting(NewCopy& copy, HostName& target)
{
    WaitingCopy waiting {.fd = copy.fd, .temporaryName = copy.name, .folderFd = target.dirFd,
                         .ownsFolder = !target.borrowedFd, .leaf = target.leaf, .targetFound = target.found,
                         .folderDevice = target.dirDev, .folderInode = target.dirIno};
    copy = NewCopy {};
    target = HostName {}; // its descriptor goes with the waiting copy
    return waiting;
}

HostName TargetOf(const WaitingCopy& waiting)
{
    HostName target;
    target.dirFd = waiting.folderFd;
    target.borrowedFd = !waiting.ownsFolder;
    target.leaf = waiting.leaf;
    target.found = waiting.targetFound;
    target.dirDev = static_cast<dev_t>(waiting.folderDevice);
    target.dirIno = static_cast<ino_t>(waiting.folderInode);
    return target;
}

// Gives a new file a fresh temporary name, by `make` (a create or a link under the name,
// negative with errno set on failure), trying other names while the one tried is taken.
// False, with `name` empty, when it fails.
template <typename Make> bool TakeTemporaryName(HostRecord& host, std::string& name, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = TemporaryName(host);
        if (make(name.c_str()) >= 0) return true;
        if (errno != EEXIST) break;
    }
    name.clear();
    return false;
}

uint16_t CreateCopy(HostRecord& host, int folderFd, NewCopy& copy)
{
    if (host.namelessWorks) {
        copy.fd = Sys.openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (copy.fd >= 0) return dosOk;
        if (errno == ENOENT) return dosPathNotFound; // the folder removed meanwhile
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return DosCodeOf(errno, ioOpen);
        host.namelessWorks = false;
    }
    const auto create = [&](const char* name) {
        return copy.fd = Sys.openat(folderFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    if (TakeTemporaryName(host, copy.name, create)) return dosOk;
    return errno == ENOENT ? uint16_t {dosPathNotFound} : DosCodeOf(errno, ioOpen);
}

// A new file takes the default ACL of the folder it is made in. The copy is to have the
// source's permissions and nothing else, so the inherited access ACL goes at once, before
// any data reaches the file; the source's own ACL, where it has one, is set later with the
// other attributes. A file system without ACLs has nothing to remove.
uint16_t DropInheritedAcl(int fd)
{
    if (Sys.fremovexattr(fd, "system.posix_acl_access") == 0 || errno == ENODATA || errno == EOPNOTSUPP) return dosOk;
    return DosCodeOf(errno, ioOpen);
}

// Nothing of a failed copy is left: the nameless file goes with its descriptor.
void DropCopy(int folderFd, NewCopy& copy)
{
    if (!copy.name.empty()) Sys.unlinkat(folderFd, copy.name.c_str(), 0);
    if (copy.fd >= 0) Sys.close(copy.fd);
    copy = NewCopy {};
}

// A short write is carried on from where it stopped, read again.
uint16_t CopyRangeByHand(char* buffer, int in, int out, off_t offset, off_t length)
{
    while (length > 0) {
        const size_t want = length < static_cast<off_t>(copyBlock) ? static_cast<size_t>(length) : copyBlock;
        const ssize_t got = Sys.pread(in, buffer, want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return DosCodeOf(errno, ioRead);
        if (got == 0) return dosOk; // shrunk meanwhile: the state check after the copy tells
        const ssize_t put = Sys.pwrite(out, buffer, static_cast<size_t>(got), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? DosCodeOf(errno, ioWrite) : uint16_t {ioDiskWriteError};
        offset += put;
        length -= put;
    }
    return dosOk;
}

// In the kernel where it can, by hand where the file systems differ in kind.
uint16_t CopyRange(HostRecord& host, int in, int out, off_t offset, off_t length, const DevicePair& devices)
{
    DevicePair& refused = host.noKernelCopy;
    if (refused.known && refused.from == devices.from && refused.to == devices.to)
        return CopyRangeByHand(CopyBufferOf(host), in, out, offset, length);
    off_t inOffset = offset, outOffset = offset;
    while (length > 0) {
        const ssize_t done = Sys.copy_file_range(in, &inOffset, out, &outOffset, static_cast<size_t>(length), 0);
        if (done == 0) return dosOk; // shrunk meanwhile: the state check after the copy tells
        if (done > 0) {
            length -= done;
        } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            refused = devices;
            refused.known = true;
            return CopyRangeByHand(CopyBufferOf(host), in, out, inOffset, length);
        } else if (errno != EINTR) {
            return DosCodeOf(errno, ioWrite);
        }
    }
    return dosOk;
}

// The data regions only, so a sparse file stays sparse: a terabyte of holes costs nothing.
// A file with as many blocks as bytes has no hole worth asking about.
uint16_t CopyData(HostRecord& host, int in, int out, const struct stat& st, const DevicePair& devices)
{
    const off_t size = st.st_size;
    const bool holes = st.st_blocks * 512 < size;
    off_t position = 0;
    bool dataToTheEnd = !holes; // the last region copied ends where the file does
    while (position < size) {
        off_t data = holes ? Sys.lseek(in, position, SEEK_DATA) : position;
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO) break; // nothing but a hole to the end
            data = position;           // no hole information: all of it is data
        } else if (holes) {
            const off_t next = Sys.lseek(in, data, SEEK_HOLE);
            if (next >= 0 && next < size) hole = next;
        }
        if (data >= size) break;
        if (const uint16_t code = CopyRange(host, in, out, data, hole - data, devices)) return code;
        position = hole;
        dataToTheEnd = hole == size;
    }
    // A file that ends in a hole gets its size here; one whose data reach its end has it.
    // (A source cut while it was copied leaves a shorter copy, which the state check after
    // the copy drops.)
    if (!dataToTheEnd && Sys.ftruncate(out, size) != 0) return DosCodeOf(errno, ioWrite);
    return dosOk;
}

// As cp -p does: the extended user attributes (user.DOSATTRIB among them, byte for byte)
// and the access ACL, which a file system may refuse with no failure; owner and group
// where the process may set them, without the owner the set-id bits not carried over. The
// mode comes after the source's ACL, whose mask is the source's group bits, so it leaves
// that ACL as it is. The times come last, after every write.
uint16_t CopyMetadata(HostRecord& host, int in, int out, const struct stat& st)
{
    char* const value = CopyBufferOf(host);
    char* const names = value + copyBlock;
    const ssize_t listed = Sys.flistxattr(in, names, XATTR_LIST_MAX);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (std::strncmp(name, "user.", 5) != 0 && std::strcmp(name, "system.posix_acl_access") != 0) continue;
        const ssize_t got = Sys.fgetxattr(in, name, value, copyBlock);
        if (got >= 0) Sys.fsetxattr(out, name, value, static_cast<size_t>(got), 0);
    }
    mode_t mode = st.st_mode & 07777;
    if (Sys.fchown(out, st.st_uid, st.st_gid) != 0) {
        Sys.fchown(out, static_cast<uid_t>(-1), st.st_gid);
        mode &= 0777;
    }
    Sys.fchmod(out, mode);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return Sys.futimens(out, times) == 0 ? uint16_t {dosOk} : DosCodeOf(errno, ioOpen);
}

// Links a nameless file under a name: by its descriptor where the process may, else
// through /proc, which needs no privilege.
int LinkNameless(int fd, int folderFd, const char* name)
{
    if (Sys.linkat(fd, "", folderFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return Sys.linkat(AT_FDCWD, path, folderFd, name, AT_SYMLINK_FOLLOW);
}

// The failure of the host call just made to place the copy. A nameless copy that could
// not be linked under any name tells that nameless files are no use in this folder.
uint16_t PlaceFailure(HostRecord& host, const NewCopy& copy)
{
    if (copy.name.empty() && (errno == ENOENT || errno == EPERM)) host.namelessWorks = false;
    return DosCodeOf(errno, ioOpen);
}

// Gives the whole, flushed copy its final name in one step. A free name is linked (or
// renamed without replacing), so that nothing that turns up there meanwhile is lost; a
// taken one is looked at again and replaced whole by a rename, never emptied.
uint16_t PlaceUnderName(HostRecord& host, int folderFd, NewCopy& copy, const HostName& target)
{
    const char* leaf = target.leaf.c_str();
    if (!target.found) {
        const bool nameless = copy.name.empty();
        int rc = nameless ? LinkNameless(copy.fd, folderFd, leaf)
                          : Sys.renameat2(folderFd, copy.name.c_str(), folderFd, leaf, RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL && !nameless) {
            // A file system without that flag: a link cannot replace either.
            rc = Sys.linkat(folderFd, copy.name.c_str(), folderFd, leaf, 0);
            if (rc == 0) Sys.unlinkat(folderFd, copy.name.c_str(), 0);
        }
        if (rc == 0) {
            copy.name.clear();
            return dosOk;
        }
        if (errno != EEXIST) return PlaceFailure(host, copy);
    }
    struct stat st {};
    if (Sys.fstatat(folderFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
        if (const uint16_t code = CheckReplaceable(host, folderFd, target.leaf, st)) return code;
    // A rename needs a name to start from.
    const auto link = [&](const char* name) { return LinkNameless(copy.fd, folderFd, name); };
    if (copy.name.empty() && !TakeTemporaryName(host, copy.name, link)) return PlaceFailure(host, copy);
    if (Sys.renameat2(folderFd, copy.name.c_str(), folderFd, leaf, 0) != 0) return PlaceFailure(host, copy);
    copy.name.clear();
    return dosOk;
}

// Flushes the whole copy and gives it its name, after which it is the archive's file.
uint16_t NameCopy(HostRecord& host, int folderFd, NewCopy& copy, const HostName& target, CopyStep& failed,
                  bool flushed = false)
{
    failed = copyStepCommit;
    if (!flushed && Sys.fsync(copy.fd) != 0) return DosCodeOf(errno, ioWrite);
    failed = copyStepPlace;
    const bool nameless = copy.name.empty();
    const uint16_t code = PlaceUnderName(host, folderFd, copy, target);
    host.namelessNamed = host.namelessNamed || (code == dosOk && nameless);
    return code;
}

// One attempt at the whole copy; `again` when nameless files turned out unusable and a
// named temporary file must be tried instead. A copy that may wait is left, whole and
// checked, to FlushPlacedCopies (`waits`), `target` with it.
uint16_t TryPlaceCopy(HostRecord& host, const SearchRec& source, const struct stat& st, int folderFd,
                      HostName& target, FileVersion& version, CopyStep& failed, bool& again, WaitingCopy& waiting,
                      bool mayWait)
{
    const int in = source.found.held;
    again = false;
    NewCopy copy;
    failed = copyStepCreate;
    uint16_t code = CreateCopy(host, folderFd, copy);
    if (code == dosOk) code = DropInheritedAcl(copy.fd);
    if (code == dosOk) {
        failed = copyStepData;
        code = CopyData(host, in, copy.fd, st, DevicePair {st.st_dev, target.dirDev, true});
    }
    if (code == dosOk) {
        failed = copyStepCommit;
        code = CopyMetadata(host, in, copy.fd, st);
    }
    struct stat now {};
    if (code == dosOk && Sys.fstat(copy.fd, &now) == 0) {
        version.copyDevice = now.st_dev;
        version.copyInode = now.st_ino;
    }
    if (code == dosOk && (Sys.fstat(in, &now) != 0 || !SameData(now, st))) {
        failed = copyStepSourceChanged;
        code = dosAccessDenied;
    }
    // A program that opened the source meanwhile waits on its lease to write to it: the
    // copy would miss what it writes, so the move is left, and the program let go on.
    if (code == dosOk && LeaseBroken(source)) {
        failed = copyStepInUse;
        code = ioSharingFailure;
    }
    // The first nameless copy of a run is named at once: should no name take it, the copy
    // can be made again as a named one while its source is open.
    if (code == dosOk && (host.namelessNamed || !copy.name.empty()) && mayWait) {
        waiting = ToWaiting(copy, target);
        return dosOk;
    }
    if (code == dosOk) {
        const bool nameless = copy.name.empty(); // made so only while nameless files worked
        code = NameCopy(host, folderFd, copy, target, failed);
        again = nameless && !host.namelessWorks;
    }
    DropCopy(folderFd, copy);
    return code;
}

// Local file systems on which one flush of the whole file system commits every file's
// data and metadata and then empties the device's cache: ext2 to ext4, XFS, Btrfs. A
// network file system may keep writes in the server's cache until asked for each file.
bool FlushesWhole(int fd)
{
    static constexpr long wholeFlushing[] = {0xEF53, 0x58465342, 0x9123683E};
    struct statfs st {};
    return Sys.fstatfs(fd, &st) == 0 &&
           std::find(std::begin(wholeFlushing), std::end(wholeFlushing), static_cast<long>(st.f_type)) !=
               std::end(wholeFlushing);
}

} // namespace

void CopyHeldEntry(HostRecord& host, const SearchRec& source, HostName& target, bool mayWait, HostMove& move)
{
    move.step = copyStepCreate;
    struct stat st {};
    // Held by its look alone, the file is not readable.
    if (source.found.held < 0) move.code = dosAccessDenied;
    else if (Sys.fstat(source.found.held, &st) != 0) move.code = DosCodeOf(errno, ioRead);
    if (move.code != dosOk) return;
    move.version = VersionOf(st);
    const int folderFd = MovedFolderFd(host, target, true);
    if (folderFd < 0) {
        move.code = errno == ENOENT ? uint16_t {dosPathNotFound} : DosCodeOf(errno, ioOpen);
        return;
    }
    bool again = false;
    move.code = TryPlaceCopy(host, source, st, folderFd, target, move.version, move.step, again, move.waiting, mayWait);
    if (again)
        move.code = TryPlaceCopy(host, source, st, folderFd, target, move.version, move.step, again, move.waiting, mayWait);
}

uint16_t FlushPlacedCopies(HostRecord& host, WaitingCopy* const* copies, PlacedCopy* const* placed, size_t count)
{
    // One flush for the copies of the first one's file system where that is enough, so that
    // a batch costs one commit instead of one a copy; any other copy is flushed by itself.
    const bool whole = count > 0 && FlushesWhole(copies[0]->fd);
    const uint64_t wholeDevice = whole ? copies[0]->folderDevice : 0;
    const uint16_t wholeCode = !whole || Sys.syncfs(copies[0]->fd) == 0 ? uint16_t {dosOk} : DosCodeOf(errno, ioWrite);
    for (size_t i = 0; i < count; ++i) {
        WaitingCopy& waiting = *copies[i];
        HostName target = TargetOf(waiting);
        NewCopy copy {waiting.fd, waiting.temporaryName};
        const bool flushed = whole && waiting.folderDevice == wholeDevice;
        PlacedCopy result {dosPathNotFound, copyStepPlace};
        int folderFd = -1;
        // Its folder as it is held now, to be flushed with the others once the copy is named.
        if (flushed && wholeCode != dosOk) result = PlacedCopy {wholeCode, copyStepCommit};
        else folderFd = MovedFolderFd(host, target, true);
        if (folderFd >= 0) result.code = NameCopy(host, folderFd, copy, target, result.step, flushed);
        DropCopy(folderFd >= 0 ? folderFd : target.dirFd, copy);
        ReleaseHostName(target);
        waiting = WaitingCopy {};
        *placed[i] = result;
    }
    return FlushCopiedFolders(host);
}
