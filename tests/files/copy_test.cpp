// Moves of found files on real files, through the rename and through the copy (the rename
// refused as between file systems): content, holes, stamp to the nanosecond, mode, owner,
// attributes and ACLs travel; an old archive file is replaced whole or kept whole; every
// failure leaves the source in place and nothing half made; a move never harms its own
// source, and erases it only while it is still the file copied.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>

#include "errors/errors.h"
#include "files/files.h"
#include "platform/sys.h"
#include "support/support.h"

namespace {

// The batch the moves of a test wait in, as a run's do.
MoveBatch Batch = NewMoveBatch(TestHost());

// The pauses after a failure pass at once.
int NoSleep(const struct timespec*, struct timespec*) { return 0; }
int NoWait(struct pollfd*, nfds_t, int) { return 0; }

// The rename refused as it is between two file systems, so the move takes the copy.
// Renames within one folder (the copy's own, into place) still work.
int RefuseRename(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags)
{
    if (fromDirFd == toDirFd) return RealSysTable().renameat2(fromDirFd, from, toDirFd, to, flags);
    errno = EXDEV;
    return -1;
}
// A file system without nameless files.
int OpenWithoutTmpfile(int dirFd, const char* path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return RealSysTable().openat(dirFd, path, flags, mode);
}

enum Way { byRename, byCopy, byNamedCopy };
constexpr Way allWays[] = {byRename, byCopy, byNamedCopy};
const char* WayName(Way way) { return way == byRename ? "rename: " : way == byCopy ? "copy: " : "named copy: "; }

void TakeWay(Way way)
{
    RestoreSysTable();
    Sys.nanosleep = NoSleep;
    Sys.poll = NoWait;
    if (way != byRename) Sys.renameat2 = RefuseRename;
    if (way == byNamedCopy) Sys.openat = OpenWithoutTmpfile;
}

std::string Xattr(const std::string& path, const char* name)
{
    char value[256];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// The code of the first waiting move, once settled; -1 when none waited.
int Settled()
{
    SettledMove settled;
    return SettleNextMove(Batch, settled) ? settled.result.code : -1;
}

// What the last move gave back.
uint16_t LastMove = 0;

// The move as the sweep makes it: the search finds the file, the move acts on the entry
// found, and a copy's batch of one is settled.
uint16_t Move(const std::string& source, const std::string& target)
{
    SearchRec rec;
    const uint16_t found = FindFirst(TestHost(), source, attrArchive | attrHidden | attrSystem, rec);
    EXPECT_EQ(found, 0) << source;
    if (found != 0) return found;
    const MoveResult moved = MoveEntry(Batch, rec, Text(target));
    return moved.waiting ? Settled() : moved.code;
}

struct CopyTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    void SetUp() override
    {
        cwd = std::make_unique<ScopedCwd>(dir.path);
        mkdir("ARC", 0755);
        // Held as a run holds its move folder: names in it are resolved where this walk led.
        EXPECT_EQ(HoldFolder(TestHost(), "ARC\\").code, 0);
        Sys.nanosleep = NoSleep;
        Sys.poll = NoWait;
        SetShareMode(TestHost(), 2);
    }
    void TearDown() override
    {
        RestoreSysTable();
        SetShareMode(TestHost(), 2);
        FinishMoves(Batch);
        ReleaseFolder(TestHost(), "ARC\\");
    }
};

struct timespec MtimeOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mtim;
}

TEST_F(CopyTest, MovesContentStampAndAttributes)
{
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    const std::pair<std::string, std::string> files[] = {
        {"EMPTY.RUL", ""}, {"EXACT.RUL", std::string(2048, 'x')}, {"BIG.RUL", big}};
    for (const Way way : allWays) {
        TakeWay(way);
        for (const auto& [name, bytes] : files) {
            const std::string what = WayName(way) + name;
            WriteFileBytes(name, bytes);
            struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
            utimensat(AT_FDCWD, name.c_str(), times, 0);
            LastMove = Move(name, "ARC\\" + name);
            EXPECT_EQ(LastMove, 0) << what;
            EXPECT_FALSE(FileExists(name)) << what;
            EXPECT_TRUE(ReadFileBytes("ARC/" + name) == bytes) << what;
            const struct timespec copied = MtimeOf("ARC/" + name);
            EXPECT_EQ(copied.tv_sec, 1000000000) << what;
            EXPECT_EQ(copied.tv_nsec, 123456789) << what;
            unlink(("ARC/" + name).c_str());
        }
        EXPECT_EQ(Entries("ARC"), std::vector<std::string> {}) << WayName(way) << "something left behind";
    }
}

// Everything mv and cp -a keep: mode, owner and group, extended attributes, the ACL, and
// holes. The rename keeps the very inode; the copy is a new file with the same.
TEST_F(CopyTest, AMovedFileKeepsModeOwnerAttributesAclAndHoles)
{
    if (geteuid() != 0) GTEST_SKIP() << "setting another owner needs root";
    // The archive folder's default ACL reaches no copy: a copy has the source's ACL or none.
    const bool defaultAcl = system("setfacl -d -m u:5555:rwx ARC 2>/dev/null") == 0;
    for (const Way way : allWays)
        for (const bool ownAcl : {false, true}) {
            TakeWay(way);
            const std::string what = std::string(WayName(way)) + (ownAcl ? "own ACL: " : "no ACL: ");
            WriteFileBytes("META.RUL", "");
            const int fd = open("META.RUL", O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "middle", 6, 10 << 20), 6);
            ASSERT_EQ(ftruncate(fd, 20 << 20), 0);
            close(fd);
            ASSERT_EQ(chown("META.RUL", 1234, 2345), 0);
            ASSERT_EQ(chmod("META.RUL", 0640), 0);
            const bool xattrs = setxattr("META.RUL", "user.note", "kept", 4, 0) == 0;
            const bool acl = xattrs && (!ownAcl || system("setfacl -m u:4444:r META.RUL 2>/dev/null") == 0) &&
                             (ownAcl || defaultAcl);
            const std::string aclBefore = Xattr("META.RUL", "system.posix_acl_access");
            struct stat before {};
            stat("META.RUL", &before);

            LastMove = Move("META.RUL", "ARC\\META.RUL");
            EXPECT_EQ(LastMove, 0) << what;
            EXPECT_FALSE(FileExists("META.RUL")) << what;
            struct stat after {};
            ASSERT_EQ(stat("ARC/META.RUL", &after), 0) << what;
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << what;
            EXPECT_EQ(after.st_uid, 1234u) << what;
            EXPECT_EQ(after.st_gid, 2345u) << what;
            EXPECT_EQ(after.st_size, 20 << 20) << what;
            EXPECT_LT(after.st_blocks, 2048) << what << "the holes were filled";
            EXPECT_EQ(after.st_ino == before.st_ino, way == byRename) << what;
            if (xattrs) {
                EXPECT_EQ(Xattr("ARC/META.RUL", "user.note"), "kept") << what;
            }
            if (acl) {
                EXPECT_EQ(Xattr("ARC/META.RUL", "system.posix_acl_access"), aclBefore) << what;
            }
            const std::string copy = ReadFileBytes("ARC/META.RUL");
            EXPECT_EQ(copy.compare(10 << 20, 6, "middle"), 0) << what;
            EXPECT_EQ(copy.find_first_not_of('\0'), size_t {10 << 20}) << what;
            unlink("ARC/META.RUL");
        }
}

// An old file under the target name is replaced by the new one in one step, never
// emptied and written into: a second name of it keeps the old bytes.
TEST_F(CopyTest, AnOldArchiveFileIsReplacedWholeNeverEmptied)
{
    for (const Way way : allWays) {
        TakeWay(way);
        WriteFileBytes("A.RUL", "new version");
        WriteFileBytes("ARC/A.RUL", "old version");
        link("ARC/A.RUL", "OLDLINK");
        LastMove = Move("A.RUL", "ARC\\A.RUL");
        EXPECT_EQ(LastMove, 0) << WayName(way);
        EXPECT_FALSE(FileExists("A.RUL")) << WayName(way);
        EXPECT_EQ(ReadFileBytes("ARC/A.RUL"), "new version") << WayName(way);
        EXPECT_EQ(ReadFileBytes("OLDLINK"), "old version") << WayName(way);
        EXPECT_EQ(Entries("ARC"), std::vector<std::string> {"A.RUL"}) << WayName(way);
        unlink("OLDLINK");
    }
}

// An old file whose host name folds to the target's is the target, whatever its case: it
// is replaced under its own spelling, and no second file of that DOS name appears.
TEST_F(CopyTest, AnOldArchiveFileIsReplacedUnderItsOwnSpelling)
{
    for (const Way way : allWays)
        for (const char* spelling : {"A.RUL", "a.rul", "A.rul"}) {
            const std::string what = std::string(WayName(way)) + spelling;
            TakeWay(way);
            // Held afresh, so that what it knows of its spellings is of the folder as it now is.
            ReleaseFolder(TestHost(), "ARC\\");
            WriteFileBytes("A.RUL", "new version");
            WriteFileBytes(std::string("ARC/") + spelling, "old version");
            ASSERT_EQ(HoldFolder(TestHost(), "ARC\\").code, 0);
            EXPECT_EQ(Move("A.RUL", "ARC\\A.RUL"), 0) << what;
            EXPECT_EQ(Entries("ARC"), std::vector<std::string> {spelling}) << what;
            EXPECT_EQ(ReadFileBytes(std::string("ARC/") + spelling), "new version") << what;
            unlink((std::string("ARC/") + spelling).c_str());
        }
}

TEST_F(CopyTest, HiddenAndArchiveBitsTravelWithTheCopy)
{
    WriteFileBytes("H.RUL", "h");
    if (setxattr("H.RUL", "user.DOSATTRIB", "0x2", 3, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    LastMove = Move("H.RUL", "ARC\\H.RUL");
    EXPECT_EQ(LastMove, 0);
    char value[32] = {};
    const ssize_t n = getxattr("ARC/H.RUL", "user.DOSATTRIB", value, sizeof value - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ParseNumber(Text(std::string("$") + std::string(value + 2, static_cast<size_t>(n - 2)))) & 0x27, 0x02);
    EXPECT_FALSE(FileExists("H.RUL"));
}

// A file server keeps more than the attributes in the value (the creation time), and a
// client looking at the archive must see what it saw before the move.
TEST_F(CopyTest, AMoveCarriesTheServersValueByteForByte)
{
    const std::string value("\0\0\5\0\5\0\0\0\x11\0\0\0\x20\0\0\0\x9c\x8e\x45\xf0\x4d\x93\xdd\x01", 24);
    WriteFileBytes("S.RUL", "s");
    if (setxattr("S.RUL", "user.DOSATTRIB", value.data(), value.size(), 0) != 0) GTEST_SKIP() << "no user xattrs here";
    LastMove = Move("S.RUL", "ARC\\S.RUL");
    EXPECT_EQ(LastMove, 0);
    EXPECT_FALSE(FileExists("S.RUL"));
    char copied[64];
    const ssize_t n = getxattr("ARC/S.RUL", "user.DOSATTRIB", copied, sizeof copied);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(copied, static_cast<size_t>(n)), value);
}

TEST_F(CopyTest, ReadOnlySourceByAgeAndByIndex)
{
    WriteFileBytes("RO.RUL", "keep me");
    chmod("RO.RUL", 0444);
    // An age run opens its sources for reading and writing: a read-only one is refused.
    LastMove = Move("RO.RUL", "ARC\\RO.RUL");
    EXPECT_EQ(LastMove, 5);
    EXPECT_FALSE(FileExists("ARC/RO.RUL"));
    EXPECT_EQ(ReadFileBytes("RO.RUL"), "keep me");

    // An index run opens them for reading, but the erase would refuse the source all the
    // same: refused before anything is copied, so that the file is not left in both places.
    SetShareMode(TestHost(), 0);
    LastMove = Move("RO.RUL", "ARC\\RO.RUL");
    EXPECT_EQ(LastMove, 5);
    EXPECT_FALSE(FileExists("ARC/RO.RUL"));
    EXPECT_EQ(ReadFileBytes("RO.RUL"), "keep me");
}

// The search's look is no licence: a source made read-only after it, by its mode or by
// the file server's attribute, is refused by every way, and nothing reaches the archive.
TEST_F(CopyTest, ASourceMadeReadOnlyAfterTheSearchIsRefused)
{
    for (const Way way : allWays)
        for (const bool byAttribute : {false, true}) {
            TakeWay(way);
            const std::string what = std::string(WayName(way)) + (byAttribute ? "attribute: " : "mode: ");
            WriteFileBytes("LATE.RUL", "keep me");
            SearchRec rec;
            ASSERT_EQ(FindFirst(TestHost(), "LATE.RUL", attrArchive | attrReadOnly, rec), 0);
            if (byAttribute) {
                if (setxattr("LATE.RUL", "user.DOSATTRIB", "0x1", 3, 0) != 0) GTEST_SKIP() << "no user xattrs here";
            } else {
                ASSERT_EQ(chmod("LATE.RUL", 0444), 0);
            }
            EXPECT_EQ(MoveEntry(Batch, rec, Text("ARC\\LATE.RUL")).code, 5) << what;
            EXPECT_EQ(ReadFileBytes("LATE.RUL"), "keep me") << what;
            EXPECT_EQ(Entries("ARC"), std::vector<std::string> {}) << what;
            chmod("LATE.RUL", 0644);
            unlink("LATE.RUL");
        }
}

// What a create would refuse at the target is refused before anything is copied, and
// the rename is not tried: a read-only file, a folder, a link, a missing folder.
TEST_F(CopyTest, TargetFailuresLeaveTheSource)
{
    TempDir outside;
    WriteFileBytes(outside / "shadow", "secret");
    for (const Way way : allWays) {
        TakeWay(way);
        const std::string what = WayName(way);
        WriteFileBytes("A.RUL", "a");
        WriteFileBytes("ARC/A.RUL", "old");
        chmod("ARC/A.RUL", 0444);
        mkdir("ARC/D.RUL", 0755);
        symlink((outside / "shadow").c_str(), "ARC/L.RUL");
        struct Case {
            const char* target;
            uint16_t code;
        };
        const Case cases[] = {{"ARC\\A.RUL", 5}, {"ARC\\D.RUL", 5}, {"ARC\\L.RUL", 5}, {"GONE\\A.RUL", 3}};
        for (const Case& c : cases) {
            LastMove = Move("A.RUL", c.target);
            EXPECT_EQ(LastMove, c.code) << what << c.target;
            EXPECT_EQ(ReadFileBytes("A.RUL"), "a") << what << c.target;
        }
        EXPECT_EQ(ReadFileBytes("ARC/A.RUL"), "old") << what;
        EXPECT_EQ(ReadFileBytes(outside / "shadow"), "secret") << what;
        EXPECT_EQ(Entries("ARC"), (std::vector<std::string> {"A.RUL", "D.RUL", "L.RUL"})) << what;
        chmod("ARC/A.RUL", 0644);
        unlink("ARC/A.RUL");
        unlink("ARC/L.RUL");
        rmdir("ARC/D.RUL");
    }
}

TEST_F(CopyTest, SourceGoneSinceTheSearch)
{
    for (const Way way : allWays) {
        TakeWay(way);
        WriteFileBytes("GONE.RUL", "g");
        SearchRec rec;
        ASSERT_EQ(FindFirst(TestHost(), "GONE.RUL", attrArchive, rec), 0);
        unlink("GONE.RUL");
        EXPECT_EQ(MoveEntry(Batch, rec, Text("ARC\\GONE.RUL")).code, 2) << WayName(way);
        EXPECT_FALSE(FileExists("ARC/GONE.RUL")) << WayName(way);
    }
}

TEST_F(CopyTest, AMoveOntoItselfIsRefusedInEverySpelling)
{
    mkdir("sub", 0755);
    ASSERT_EQ(symlink(".", "LINK"), 0);
    WriteFileBytes("SELF.RUL", "precious");
    WriteFileBytes("sub/TWIN.RUL", "twin");
    ASSERT_EQ(link("sub/TWIN.RUL", "sub/OTHER.RUL"), 0);
    const std::string spellings[] = {"SELF.RUL", ".\\SELF.RUL", "self.rul", "LINK\\SELF.RUL",
                                     dir.path + "/SELF.RUL", "C:" + dir.path + "/self.RUL"};
    for (const std::string& target : spellings) {
        LastMove = Move("SELF.RUL", target);
        EXPECT_NE(LastMove, 0) << target;
        EXPECT_EQ(ReadFileBytes("SELF.RUL"), "precious") << target;
    }
    // A second name of the same file counts as the file itself.
    LastMove = Move("SUB\\TWIN.RUL", "SUB\\OTHER.RUL");
    EXPECT_EQ(ReadFileBytes("sub/TWIN.RUL"), "twin");
}

// A child process with a file-size limit stands for a full disk. The copy never shows
// under any name, and the nameless or temporary file goes with the failure.
TEST_F(CopyTest, AShortWriteIsAFailedCopy)
{
    const std::string bytes(100000, 'z');
    WriteFileBytes("FULL.RUL", bytes);
    for (const Way way : {byCopy, byNamedCopy}) {
        const pid_t child = fork();
        if (child == 0) {
            TakeWay(way);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {50000, 50000};
            setrlimit(RLIMIT_FSIZE, &limit);
            LastMove = Move("FULL.RUL", "ARC\\FULL.RUL");
            _exit(LastMove == 101 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WayName(way);
        EXPECT_TRUE(ReadFileBytes("FULL.RUL") == bytes) << WayName(way);
        EXPECT_EQ(Entries("ARC"), std::vector<std::string> {}) << WayName(way);
    }
}

// Another version renamed into the source's place while the copy is made was never
// copied: it stays, and the archive holds the version that was. A source written to
// while it is copied keeps its place, and its copy is dropped before it takes a name.
// Both are told by the look at the source after the copy, which is all there is where the
// host gives no lease (with one, the writer's open would wait on it: the test opens the
// file from the holder's own process, and so would wait the kernel's whole break time).
std::function<void()> OnCopyData;
int NoLease(int, int)
{
    errno = EINVAL;
    return -1;
}
ssize_t CopyRangeWithChange(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags)
{
    const ssize_t done = RealSysTable().copy_file_range(in, inOffset, out, outOffset, count, flags);
    if (OnCopyData) {
        OnCopyData();
        OnCopyData = nullptr;
    }
    return done;
}

TEST_F(CopyTest, ASourceChangedDuringTheCopyIsNotErased)
{
    enum Change { replaced, written };
    for (const Change change : {replaced, written}) {
        const std::string what = change == replaced ? "replaced: " : "written: ";
        TakeWay(byCopy);
        Sys.copy_file_range = CopyRangeWithChange;
        Sys.setLease = NoLease;
        WriteFileBytes("OLD.RUL", "first version");
        OnCopyData = [change] {
            if (change == replaced) {
                WriteFileBytes("NEW.TMP", "second version");
                rename("NEW.TMP", "OLD.RUL");
            } else {
                const int fd = open("OLD.RUL", O_WRONLY | O_APPEND);
                EXPECT_EQ(write(fd, " and more", 9), 9);
                close(fd);
            }
        };
        // A copy that waits for its batch has its source looked at when the batch settles.
        LastMove = Move("OLD.RUL", "ARC\\OLD.RUL");
        EXPECT_FALSE(OnCopyData) << what << "the copy made no kernel copy";
        EXPECT_NE(LastMove, 0) << what;
        if (change == replaced) {
            EXPECT_EQ(ReadFileBytes("OLD.RUL"), "second version") << what;
            EXPECT_EQ(ReadFileBytes("ARC/OLD.RUL"), "first version") << what;
        } else {
            EXPECT_EQ(ReadFileBytes("OLD.RUL"), "first version and more") << what;
            EXPECT_EQ(Entries("ARC"), std::vector<std::string> {}) << what;
        }
        unlink("ARC/OLD.RUL");
    }
}

} // namespace

// Copies wait in a batch: flushed and named together, and the archive folder flushed once
// for all of them; only then are their sources erased, in the order they were copied. A
// flush that fails, of the copies or of their folder, keeps every source of its batch,
// each reported as not moved, and a copy not flushed never takes its name.
int FolderFlushes = 0;
enum FlushFault { noFault, folderFlushFails, copyFlushFails };
FlushFault Fault = noFault;
int FsyncWithFaults(int fd)
{
    struct stat st {};
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    FolderFlushes += folder ? 1 : 0;
    if ((folder && Fault == folderFlushFails) || (!folder && Fault == copyFlushFails)) {
        errno = EIO;
        return -1;
    }
    return RealSysTable().fsync(fd);
}
int SyncfsWithFaults(int fd)
{
    if (Fault != copyFlushFails) return RealSysTable().syncfs(fd);
    errno = EIO;
    return -1;
}

TEST_F(CopyTest, ABatchOfCopiesIsFlushedOnceBeforeItsSourcesGo)
{
    for (const FlushFault fault : {noFault, folderFlushFails, copyFlushFails}) {
        const bool fails = fault != noFault;
        const std::string what = fault == noFault ? "flushed: " : fault == folderFlushFails ? "folder: " : "copies: ";
        TakeWay(byCopy);
        Sys.fsync = FsyncWithFaults;
        Sys.syncfs = SyncfsWithFaults;
        FolderFlushes = 0;
        Fault = fault;
        for (const char* name : {"A.RUL", "B.RUL", "C.RUL"}) WriteFileBytes(name, name);
        // As the sweep moves them: one search, each entry moved as it is returned.
        std::vector<std::string> names;
        SearchRec rec;
        for (uint16_t rc = FindFirst(TestHost(), "*.RUL", attrArchive, rec); rc == 0; rc = FindNext(rec)) {
            names.emplace_back(rec.name, rec.nameLength);
            EXPECT_TRUE(MoveEntry(Batch, rec, Text("ARC\\" + names.back())).waiting) << what << names.back();
            EXPECT_TRUE(FileExists(names.back())) << what << names.back() << ": erased before its batch was flushed";
        }
        ASSERT_EQ(names.size(), 3u) << what;
        EXPECT_EQ(FolderFlushes, 0) << what << "the folder flushed for a single copy";
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Settled(), fails ? uint16_t {ioDiskWriteError} : uint16_t {0}) << what << names[i];
            EXPECT_EQ(FileExists(names[i]), fails) << what << names[i];
            if (fault == copyFlushFails) EXPECT_FALSE(FileExists("ARC/" + names[i])) << what << "named unflushed";
            else EXPECT_EQ(ReadFileBytes("ARC/" + names[i]), names[i]) << what << "not whole in the archive";
        }
        EXPECT_EQ(FolderFlushes, 1) << what;
        SettledMove settled;
        EXPECT_FALSE(SettleNextMove(Batch, settled)) << what << "nothing left to settle";
        for (const std::string& name : names) {
            unlink(name.c_str());
            unlink(("ARC/" + name).c_str());
        }
    }
}

namespace {

// A file another process holds open is moved by no way; closed, it is.
TEST_F(CopyTest, AFileOpenElsewhereStaysUntilClosed)
{
    if (const std::string why = LeaseMissing("."); !why.empty()) GTEST_SKIP() << why;
    for (const Way way : allWays) {
        TakeWay(way);
        WriteFileBytes("USED.RUL", "in use");
        OpenElsewhere holder("USED.RUL");
        ASSERT_TRUE(holder.open);
        EXPECT_EQ(Move("USED.RUL", "ARC\\USED.RUL"), ioSharingFailure) << WayName(way);
        EXPECT_EQ(ReadFileBytes("USED.RUL"), "in use") << WayName(way);
        EXPECT_FALSE(FileExists("ARC/USED.RUL")) << WayName(way);
        holder.Close();
        EXPECT_EQ(Move("USED.RUL", "ARC\\USED.RUL"), 0) << WayName(way);
        EXPECT_EQ(ReadFileBytes("ARC/USED.RUL"), "in use") << WayName(way);
        unlink("ARC/USED.RUL");
    }
}

// Another program opens the source while it is copied (here the test, which does not wait
// on the lease): the copy is dropped and the source stays for what that program writes.
bool Opened = false;
ssize_t OpenDuringCopy(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags)
{
    if (!Opened) {
        Opened = true;
        const int fd = open("USED.RUL", O_RDONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    return RealSysTable().copy_file_range(in, inOffset, out, outOffset, count, flags);
}
ssize_t PwriteOpeningFirst(int fd, const void* buffer, size_t count, off_t offset)
{
    OpenDuringCopy(-1, nullptr, -1, nullptr, 0, 0);
    return RealSysTable().pwrite(fd, buffer, count, offset);
}

TEST_F(CopyTest, AFileOpenedDuringItsCopyStays)
{
    if (const std::string why = LeaseMissing("."); !why.empty()) GTEST_SKIP() << why;
    for (const Way way : {byCopy, byNamedCopy}) {
        TakeWay(way);
        Opened = false;
        Sys.copy_file_range = OpenDuringCopy;
        Sys.pwrite = PwriteOpeningFirst;
        WriteFileBytes("USED.RUL", std::string(10000, 'u'));
        EXPECT_EQ(Move("USED.RUL", "ARC\\USED.RUL"), ioSharingFailure) << WayName(way);
        EXPECT_TRUE(Opened) << WayName(way);
        EXPECT_EQ(ReadFileBytes("USED.RUL"), std::string(10000, 'u')) << WayName(way);
        EXPECT_EQ(Entries("ARC"), std::vector<std::string> {}) << WayName(way) << "nothing of the copy is left";
    }
}

// Opened after the copy was made and before its source goes with its batch: the source
// stays, and so does nothing of the copy.
TEST_F(CopyTest, AFileOpenedBeforeItsBatchIsSettledStays)
{
    if (const std::string why = LeaseMissing("."); !why.empty()) GTEST_SKIP() << why;
    for (const Way way : {byCopy, byNamedCopy}) {
        TakeWay(way);
        WriteFileBytes("USED.RUL", "in use");
        SearchRec rec;
        ASSERT_EQ(FindFirst(TestHost(), "USED.RUL", attrArchive, rec), 0);
        ASSERT_TRUE(MoveEntry(Batch, rec, Text("ARC\\USED.RUL")).waiting) << WayName(way);
        const int fd = open("USED.RUL", O_RDONLY | O_NONBLOCK);
        EXPECT_LT(fd, 0) << WayName(way) << "the open waits on the lease";
        if (fd >= 0) close(fd);
        EXPECT_EQ(Settled(), ioSharingFailure) << WayName(way);
        EXPECT_EQ(ReadFileBytes("USED.RUL"), "in use") << WayName(way);
        EXPECT_EQ(Entries("ARC"), std::vector<std::string> {}) << WayName(way) << "the copy is gone";
    }
}

} // namespace
