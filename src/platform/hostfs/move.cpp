// The host side of a move and of an erase: one rename of the entry where source and archive
// share a file system (the copy, where they do not, is placecopy.cpp), and the erase of an
// entry, for a move only while it is still the file that was copied. The folders that
// copies were linked into are flushed once a batch, before that batch's sources go; every
// folder touched once more at the end of the sweep, by the descriptors the host record
// keeps for that (MovedFolder).
//
// A copy that must replace an old archive file, or that cannot be nameless, lives under
// `.zimbrel-HOST-PID-N.tmp` until it takes its name in one rename. A run killed in
// between leaves it there: a whole copy, never the only one, since the source is erased
// only after that rename. Before a run first puts a file into a folder it removes what
// earlier runs of this machine left there, but only what carries this machine's name and
// the number of a process that is not running: a run on another machine that shares the
// archive, or one at work here, keeps its own.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// A folder that does not flush (EINVAL) has nothing to put on storage.
uint16_t FlushFolder(const MovedFolder& folder)
{
    return Sys.fsync(folder.fd) == 0 || errno == EINVAL ? uint16_t {dosOk} : DosCodeOf(errno, ioWrite);
}

void ReleaseFolder(HostRecord& host, MovedFolder& folder)
{
    const uint16_t code = FlushFolder(folder);
    if (folder.copies && host.lostCopiesFlush == dosOk) host.lostCopiesFlush = code;
    Sys.close(folder.fd);
    folder = MovedFolder {};
}

bool Removed(int folderFd)
{
    struct stat st {};
    return Sys.fstat(folderFd, &st) != 0 || st.st_nlink == 0;
}

bool HasVersion(const struct stat& st, const FileVersion& version)
{
    return version.known && S_ISREG(st.st_mode) && SameVersion(VersionOf(st), version);
}

// Whether this process may open the file (`st` its look) as `access` asks. Root may open
// any plain file (a read-only file system refuses the rename or the write that follows in
// any case), and the owner whatever its own permission bits grant, which are its entry of
// any ACL; only someone else asks the host.
bool MayOpen(const HostRecord& host, int dirFd, const char* leaf, const struct stat& st, int access)
{
    const uid_t user = host.effectiveUser;
    const bool ownerMay = ((access & R_OK) == 0 || (st.st_mode & S_IRUSR) != 0) &&
                          ((access & W_OK) == 0 || (st.st_mode & S_IWUSR) != 0);
    return user == 0 || (user == st.st_uid && ownerMay) ||
           Sys.faccessat(dirFd, leaf, access, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// What the target's name, resolved and looked at, refuses to the source (`st` the held
// look): one that reaches the source itself would empty it when the copy takes its name,
// and what a create there would refuse is refused before anything is renamed or copied.
void JudgeTarget(const HostRecord& host, const struct stat& st, const HostName& target, HostMove& move)
{
    move.step = copyStepCreate;
    if (!target.found) return;
    struct stat reached = target.st;
    if (S_ISLNK(reached.st_mode)) Sys.fstatat(target.dirFd, target.leaf.c_str(), &reached, 0);
    if (reached.st_dev == st.st_dev && reached.st_ino == st.st_ino) {
        move.step = copyStepOntoItself;
        move.code = dosAccessDenied;
        return;
    }
    move.code = CheckReplaceable(host, target.dirFd, target.leaf, target.st);
}

// Whether one rename can serve: one file system, a plain file with no other name that a
// rename would leave sharing the archive's file, whose lease still holds, and folders that
// can be flushed at the end.
bool RenameServes(HostRecord& host, const SearchRec& rec, const HostName& source, const HostName& target)
{
    const struct stat& st = source.st;
    return target.dirDev == st.st_dev && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           MovedFolderFd(host, source, false) >= 0 && MovedFolderFd(host, target, false) >= 0 && !LeaseBroken(rec);
}

// Renames the looked-at source to the target, replacing only a target that was found, and
// checks what then stands under the target's name: 0 when the move is done, 1 when
// something else stood there, -1 when the rename failed.
int RenameAndCheck(const HostName& source, const HostName& target)
{
    const struct stat& st = source.st;
    const unsigned flags = target.found ? 0 : RENAME_NOREPLACE;
    if (Sys.renameat2(source.dirFd, source.leaf.c_str(), target.dirFd, target.leaf.c_str(), flags) != 0) return -1;
    struct stat moved {};
    const bool present = Sys.fstatat(target.dirFd, target.leaf.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
    bool done = present && moved.st_dev == st.st_dev && moved.st_ino == st.st_ino;
    // Something else under the target's name: either another run has put its own file of
    // that name over this one since (as a later move may), or another program swapped
    // something under the source's name before the rename. What a move could have put
    // there, a plain file of one name that is not read-only, stays: taking it back would
    // carry another run's file off into this folder. Anything else goes back, and the copy
    // deals with what is there.
    if (!done && present) {
        done = S_ISREG(moved.st_mode) && moved.st_nlink == 1 &&
               (HostFileAttr(target.dirFd, target.leaf.c_str(), moved.st_mode) & attrReadOnly) == 0;
        if (!done) Sys.renameat2(target.dirFd, target.leaf.c_str(), source.dirFd, source.leaf.c_str(), RENAME_NOREPLACE);
    }
    return done ? 0 : 1;
}

// EraseEntry, and with `version` EraseEntryVersion, of a held entry. The sweep's erase
// acts on the look its hold took a moment ago, which its caller has judged; a move's erase
// of a copied source looks again, since its batch has waited, and what the name reaches
// must still be the file copied: another version may have been renamed into place while
// the copy was made, or the file written to. Either way the file's lease must still hold:
// a program that opened it meanwhile is writing to it, or about to. The unlink is made
// while the file is held, so that its name is gone at once and the freeing of its blocks
// waits for the last close, which the erase window makes.
SourceErase EraseHeldEntry(HostRecord& host, SearchRec& rec, const FileVersion* version)
{
    HostName name;
    uint16_t code = version ? LookAtEntry(rec, name) : LookOfHeld(rec, name);
    const bool changed = code == dosOk && version && !HasVersion(name.st, *version);
    if (changed) code = dosAccessDenied;
    if (code == dosOk && LeaseBroken(rec)) code = ioSharingFailure;
    const uint16_t attr = code != dosOk ? 0 : version ? AttrOfLookedEntry(rec, name) : rec.found.attrWord;
    if (code == dosOk && (!S_ISREG(name.st.st_mode) || (attr & attrReadOnly) != 0)) code = dosAccessDenied;
    int err = 0;
    if (code == dosOk && Sys.unlinkat(name.dirFd, name.leaf.c_str(), 0) != 0) code = DosCodeOf(err = errno, ioOpen);
    // A move's erase is flushed with the rest at the end of the sweep, where a descriptor
    // can be had: an erase lost to a crash leaves a second whole copy, never none.
    if (code == dosOk && version) MovedFolderFd(host, name, false);
    ReleaseHostName(name);
    if (code == dosOk && rec.found.held >= 0) {
        HandOverLastClose(host, rec.found.held);
        rec.found.held = -1;
    }
    ReleaseEntry(rec);
    return SourceErase {code, err, changed};
}

constexpr char tempSuffix[] = ".tmp";

// Digits only, at least one, no more than a process number can have; false otherwise.
bool TakeNumber(std::string_view& text, unsigned long& value)
{
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    const size_t length = static_cast<size_t>(end - text.data());
    if (err != std::errc {} || length > 10) return false;
    text.remove_prefix(length);
    return true;
}

// The process number of a name this machine's runs make, exactly `.zimbrel-HOST-PID-N.tmp`;
// 0 for any other name. The rest after this machine's name must be two numbers and the
// suffix, so another machine whose name begins with this one's never matches.
pid_t LeftBy(const HostRecord& host, std::string_view name)
{
    const std::string& prefix = host.machinePrefix;
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    unsigned long pid = 0, counter = 0;
    if (!TakeNumber(name, pid) || !name.starts_with('-')) return 0;
    name.remove_prefix(1);
    if (!TakeNumber(name, counter) || name != tempSuffix) return 0;
    return pid > 0 && pid <= 0x3fffffff ? static_cast<pid_t>(pid) : 0;
}

bool Gone(pid_t pid) { return pid != Sys.getpid() && Sys.kill(pid, 0) != 0 && errno == ESRCH; }

} // namespace

int MovedFolderFd(HostRecord& host, const HostName& name, bool alive)
{
    for (MovedFolder& folder : host.movedFolders) {
        if (folder.fd < 0 || folder.dev != name.dirDev || folder.ino != name.dirIno) continue;
        if (!alive || !Removed(folder.fd)) {
            folder.copies = folder.copies || alive;
            return folder.fd;
        }
        ReleaseFolder(host, folder);
    }
    // Reopened through the descriptor, never by path: the path may reach another folder by now.
    const int fd = Sys.openat(name.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (alive && Removed(fd)) {
        Sys.close(fd);
        errno = ENOENT;
        return -1;
    }
    MovedFolder* slot = &host.movedFolders[0]; // the first free slot, else the first one
    for (MovedFolder& folder : host.movedFolders)
        if (folder.fd < 0 && slot->fd >= 0) slot = &folder;
    if (slot->fd >= 0) ReleaseFolder(host, *slot);
    *slot = MovedFolder {name.dirDev, name.dirIno, fd, alive};
    return fd;
}

uint16_t CheckReplaceable(const HostRecord& host, int dirFd, const std::string& leaf, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return dosAccessDenied; // a link, a folder, a pipe, a device
    if ((HostFileAttr(dirFd, leaf.c_str(), st.st_mode) & attrReadOnly) != 0) return dosAccessDenied;
    if (!MayOpen(host, dirFd, leaf.c_str(), st, W_OK)) return DosCodeOf(errno, ioOpen);
    return dosOk;
}

HostResult CheckHeldAccess(const HostRecord& host, const SearchRec& rec)
{
    static constexpr int accessOfMode[] = {R_OK, W_OK, R_OK | W_OK, R_OK | W_OK};
    if ((rec.found.attrWord & attrReadOnly) != 0) return HostResult {dosAccessDenied};
    HostName name;
    HostResult result {LookOfHeld(rec, name)};
    if (result.code == dosOk && !MayOpen(host, name.dirFd, name.leaf.c_str(), name.st, accessOfMode[host.fileMode & 3]))
        result = HostResult {DosCodeOf(errno, ioOpen), errno};
    ReleaseHostName(name);
    return result;
}

HostMove MoveHeldEntry(HostRecord& host, const SearchRec& rec, std::string_view targetName, bool mayWait)
{
    HostMove move;
    const HostResult access = CheckHeldAccess(host, rec);
    move.code = access.code;
    move.err = access.err;
    if (move.code == dosOk && LeaseBroken(rec)) move.code = ioSharingFailure;
    HostName source, target;
    if (move.code == dosOk) move.code = LookOfHeld(rec, source);
    bool looked = true;
    if (move.code == dosOk) {
        move.step = copyStepCreate;
        move.code = ResolveDosName(host, targetName, target, &looked);
    }
    // A target not looked at, the folder having told that its name is most likely free,
    // is looked at once the rename finds it taken, and judged as it would have been at once.
    for (int pass = 0; move.code == dosOk && pass < 2; ++pass) {
        JudgeTarget(host, source.st, target, move);
        if (move.code != dosOk) break;
        ClearLeftCopies(host, target);
        if (!RenameServes(host, rec, source, target)) break;
        const int renamed = RenameAndCheck(source, target);
        move.renamed = renamed == 0;
        if (renamed >= 0 || looked || errno != EEXIST) break;
        looked = true;
        target.found = Sys.fstatat(target.dirFd, target.leaf.c_str(), &target.st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (move.code == dosOk && !move.renamed && !looked) {
        target.found = Sys.fstatat(target.dirFd, target.leaf.c_str(), &target.st, AT_SYMLINK_NOFOLLOW) == 0;
        JudgeTarget(host, source.st, target, move);
    }
    // A copy of a file that is not under the name would be archived beside a source that
    // is not erased.
    if (move.code == dosOk && !move.renamed && !NameReachesHeld(rec)) {
        move.step = copyStepSourceChanged;
        move.code = dosAccessDenied;
    }
    if (move.code == dosOk && !move.renamed) CopyHeldEntry(host, rec, target, mayWait, move);
    ReleaseHostName(source);
    ReleaseHostName(target);
    return move;
}

HostResult EraseEntry(HostRecord& host, SearchRec& rec)
{
    if (!rec.found.holding) {
        const HoldResult held = HoldEntry(rec);
        if (held.code != dosOk) return HostResult {held.code, held.err};
        if (!held.plain) return HostResult {dosAccessDenied};
    }
    const SourceErase erase = EraseHeldEntry(host, rec, nullptr);
    return HostResult {erase.code, erase.err};
}

SourceErase EraseEntryVersion(HostRecord& host, SearchRec& rec, const FileVersion& version)
{
    return EraseHeldEntry(host, rec, &version);
}

void DropArchivedCopy(HostRecord& host, std::string_view targetName, const FileVersion& version)
{
    HostName name;
    if (version.copyInode != 0 && ResolveDosName(host, targetName, name) == dosOk && name.found &&
        static_cast<uint64_t>(name.st.st_dev) == version.copyDevice &&
        static_cast<uint64_t>(name.st.st_ino) == version.copyInode &&
        Sys.unlinkat(name.dirFd, name.leaf.c_str(), 0) == 0)
        MovedFolderFd(host, name, false);
    ReleaseHostName(name);
}

uint16_t FlushCopiedFolders(HostRecord& host)
{
    uint16_t code = std::exchange(host.lostCopiesFlush, uint16_t {dosOk});
    for (MovedFolder& folder : host.movedFolders) {
        if (!folder.copies) continue;
        folder.copies = false;
        const uint16_t flushed = FlushFolder(folder);
        if (code == dosOk) code = flushed;
    }
    return code;
}

void FlushMovedFolders(HostRecord& host)
{
    for (MovedFolder& folder : host.movedFolders)
        if (folder.fd >= 0) ReleaseFolder(host, folder);
    host.lostCopiesFlush = dosOk;
}

std::string TemporaryName(HostRecord& host)
{
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "%ld-%u", static_cast<long>(Sys.getpid()), ++host.temporaryCounter);
    return host.machinePrefix + numbers + tempSuffix;
}

void ClearLeftCopies(HostRecord& host, const HostName& target)
{
    for (const auto& [dev, ino] : host.clearedFolders)
        if (dev == target.dirDev && ino == target.dirIno) return;
    host.clearedFolders.emplace_back(target.dirDev, target.dirIno);
    DIR* dir = OpenListing(target.dirFd);
    if (!dir) return;
    while (const struct dirent* entry = Sys.readdir(dir)) {
        const pid_t pid = LeftBy(host, entry->d_name);
        if (pid == 0 || !Gone(pid)) continue;
        // A plain file only: a link or anything else of that name is somebody else's.
        struct stat st {};
        if (Sys.fstatat(target.dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        Sys.unlinkat(target.dirFd, entry->d_name, 0);
    }
    Sys.closedir(dir);
}
