// A rule file swapped for a link between the directory search and the erase or the copy:
// the host calls are wrapped to make the swap at the worst moment, and the link's target,
// outside the folder, must be neither read into the archive nor erased.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "errors/errors.h"
#include "files/files.h"
#include "platform/sys.h"
#include "support/support.h"

namespace {

// The swap: a link to the secret put over the rule file in one rename, as another user
// of the folder could do at any moment.
// The batch the moves of a test wait in, as a run's do.
MoveBatch Batch = NewMoveBatch(TestHost());

std::string SecretPath;
const char* SwapName = nullptr;
bool Swapped = false;

void SwapNow(int dirFd, const char* path)
{
    if (Swapped || std::strcmp(path, SwapName) != 0) return;
    Swapped = true;
    const std::string temporary = std::string(SwapName) + ".tmp";
    if (symlinkat(SecretPath.c_str(), dirFd, temporary.c_str()) != 0 ||
        renameat(dirFd, temporary.c_str(), dirFd, SwapName) != 0)
        ADD_FAILURE() << "swap: " << std::strerror(errno);
}

int SwapBeforeUnlink(int dirFd, const char* path, int flags)
{
    SwapNow(dirFd, path);
    return RealSysTable().unlinkat(dirFd, path, flags);
}

int SwapBeforeOpen(int dirFd, const char* path, int flags, mode_t mode)
{
    SwapNow(dirFd, path);
    return RealSysTable().openat(dirFd, path, flags, mode);
}

int RefuseRename(int, const char*, int, const char*, unsigned)
{
    errno = EXDEV;
    return -1;
}

int SwapBeforeRename(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags)
{
    SwapNow(fromDirFd, from);
    return RealSysTable().renameat2(fromDirFd, from, toDirFd, to, flags);
}

// Another run moving a file of the same name into the same archive puts its own over this
// one's, right after this one's rename.
ino_t TheirInode = 0;

int ReplacedAfterRename(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags)
{
    const int result = RealSysTable().renameat2(fromDirFd, from, toDirFd, to, flags);
    if (result == 0 && !Swapped) {
        Swapped = true;
        WriteFileBytes("ARC/THEIRS", "theirs");
        struct stat st {};
        lstat("ARC/THEIRS", &st);
        TheirInode = st.st_ino;
        if (renameat(AT_FDCWD, "ARC/THEIRS", toDirFd, to) != 0) ADD_FAILURE() << "replace: " << std::strerror(errno);
    }
    return result;
}

int NoSleep(const struct timespec*, struct timespec*) { return 0; }
int NoWait(struct pollfd*, nfds_t, int) { return 0; }

struct RaceTest : ::testing::Test {
    TempDir dir, outside;
    std::unique_ptr<ScopedCwd> cwd;
    struct stat secretBefore {};
    SearchRec rec;
    void SetUp() override
    {
        cwd = std::make_unique<ScopedCwd>(dir.path);
        mkdir("ARC", 0755);
        WriteFileBytes("OLD.RUL", "rule");
        SecretPath = outside / "secret";
        WriteFileBytes(SecretPath, "not yours");
        lstat(SecretPath.c_str(), &secretBefore);
        SwapName = "OLD.RUL";
        Swapped = false;
        Sys.nanosleep = NoSleep;
        Sys.poll = NoWait;
        SetShareMode(TestHost(), 2);
        // As in the sweep: the search has just returned the file.
        ASSERT_EQ(FindFirst(TestHost(), "*.RUL", attrArchive, rec), 0);
    }
    void TearDown() override
    {
        RestoreSysTable();
        FinishMoves(Batch);
        struct stat after {};
        ASSERT_EQ(lstat(SecretPath.c_str(), &after), 0) << "the link's target was erased";
        EXPECT_EQ(ReadFileBytes(SecretPath), "not yours");
        EXPECT_EQ(after.st_mtim.tv_sec, secretBefore.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, secretBefore.st_mtim.tv_nsec);
        EXPECT_TRUE(Swapped) << "the swap never happened; the test shows nothing";
    }
};

// Swapped before the erase looks at the entry: its open sees a link and refuses.
TEST_F(RaceTest, EraseLooksAtTheEntryWithoutFollowingIt)
{
    Sys.openat = SwapBeforeOpen;
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 5);
    EXPECT_TRUE(FileExists("OLD.RUL")); // the link itself, left alone
}

// Swapped after the look, right before the unlink: only the link goes.
TEST_F(RaceTest, EraseRemovesTheNameNeverTheTarget)
{
    Sys.unlinkat = SwapBeforeUnlink;
    EraseEntry(TestHost(), rec);
    EXPECT_FALSE(FileExists("OLD.RUL"));
}

// Swapped before a copy opens its source (the rename refused, as between two file
// systems): the secret is not copied into the archive.
TEST_F(RaceTest, AMoveNeverCopiesThroughALink)
{
    Sys.openat = SwapBeforeOpen;
    Sys.renameat2 = RefuseRename;
    EXPECT_NE(MoveEntry(Batch, rec, Text("ARC\\OLD.RUL")).code, 0);
    EXPECT_NE(ReadFileBytes("ARC/OLD.RUL"), "not yours");
    EXPECT_TRUE(FileExists("OLD.RUL"));
}

// Swapped after every look, right before the rename: the link that was renamed goes back
// and stays, and nothing reaches the archive.
TEST_F(RaceTest, AMoveRenamesBackWhatWasSwappedIn)
{
    Sys.renameat2 = SwapBeforeRename;
    MoveEntry(Batch, rec, Text("ARC\\OLD.RUL"));
    struct stat st {};
    ASSERT_EQ(lstat("OLD.RUL", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(FileExists("ARC/OLD.RUL"));
}

// The other run's file in the archive is not taken for a swap and carried off into this
// folder (where a kill would leave it, and the archive without it): the move was done,
// and the archive keeps the later file itself.
TEST_F(RaceTest, AMoveLeavesTheFileAnotherRunPutOverItsOwn)
{
    Sys.renameat2 = ReplacedAfterRename;
    EXPECT_EQ(MoveEntry(Batch, rec, Text("ARC\\OLD.RUL")).code, 0);
    EXPECT_FALSE(FileExists("OLD.RUL"));
    EXPECT_EQ(ReadFileBytes("ARC/OLD.RUL"), "theirs");
    struct stat st {};
    ASSERT_EQ(lstat("ARC/OLD.RUL", &st), 0);
    EXPECT_EQ(st.st_ino, TheirInode) << "the other run's file was carried off and copied back";
}

} // namespace
