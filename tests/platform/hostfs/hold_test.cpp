// The hold of a found entry before its erase or move: the fresh look through the held file,
// what it tells of another file or another version than the search saw, and the lease that
// tells a file another program has open.
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct HoldTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    SearchRec rec;

    void SetUp() override
    {
        cwd = std::make_unique<ScopedCwd>(dir.path);
        WriteFileBytes("OLD.RUL", "rule");
        SetLocalMtime("OLD.RUL", 2020, 1, 1);
        ASSERT_EQ(FindFirst(TestHost(), "*.RUL", attrArchive, rec), 0);
    }
    void TearDown() override
    {
        ReleaseEntry(rec);
        RestoreSysTable();
    }
};

// What another program does to the file between the search and the act, and what the hold
// then tells: nothing changed, or the state of the file now there.
struct Change {
    const char* what;
    void (*make)();
    bool changed;
    bool plain;
    uint8_t attr;  // of the record after the hold
    int64_t size;  // of the record after the hold
};

void Nothing() {}
void Hide() { ASSERT_EQ(setxattr("OLD.RUL", "user.DOSATTRIB", "0x22", 4, 0), 0); }
void MakeSystem() { ASSERT_EQ(setxattr("OLD.RUL", "user.DOSATTRIB", "0x24", 4, 0), 0); }
void RewriteInPlace()
{
    // Same inode, new bytes, a modification time of now.
    const int fd = open("OLD.RUL", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new rule", 8), 8);
    close(fd);
}
void ReplaceByRename()
{
    WriteFileBytes("NEW.TMP", "new version");
    ASSERT_EQ(rename("NEW.TMP", "OLD.RUL"), 0);
}
void ReplaceByFolder()
{
    ASSERT_EQ(unlink("OLD.RUL"), 0);
    ASSERT_EQ(mkdir("OLD.RUL", 0755), 0);
}
void ReplaceByLink()
{
    ASSERT_EQ(unlink("OLD.RUL"), 0);
    ASSERT_EQ(symlink("/etc/passwd", "OLD.RUL"), 0);
}

const Change changes[] = {
    {"nothing", Nothing, false, true, attrArchive, 4},
    {"hidden", Hide, true, true, attrArchive | attrHidden, 4},
    {"system", MakeSystem, true, true, attrArchive | attrSystem, 4},
    {"rewritten in place", RewriteInPlace, true, true, attrArchive, 8},
    {"replaced by a rename", ReplaceByRename, true, true, attrArchive, 11},
    {"replaced by a folder", ReplaceByFolder, false, false, 0, 0},
    {"replaced by a link", ReplaceByLink, false, false, 0, 0},
};

TEST_F(HoldTest, TellsWhatChangedSinceTheSearch)
{
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        rmdir("OLD.RUL");
        unlink("OLD.RUL");
        WriteFileBytes("OLD.RUL", "rule");
        SetLocalMtime("OLD.RUL", 2020, 1, 1);
        ASSERT_EQ(FindFirst(TestHost(), "*.RUL", attrArchive, rec), 0);
        const uint32_t searchStamp = rec.stamp;
        change.make();
        if (::testing::Test::HasFatalFailure()) GTEST_SKIP() << "no user xattrs here";
        const HoldResult held = HoldEntry(rec);
        EXPECT_EQ(held.code, 0);
        EXPECT_EQ(held.plain, change.plain);
        if (!change.plain) {
            EXPECT_LT(rec.found.held, 0) << "nothing held in its place";
            continue;
        }
        EXPECT_GE(rec.found.held, 0);
        EXPECT_EQ(held.changed, change.changed);
        EXPECT_EQ(rec.attr, change.attr);
        EXPECT_EQ(rec.size, change.size);
        // A new version's stamp is of now, the search's of 2020.
        if (change.size != 4) {
            EXPECT_GT(rec.stamp >> 25, searchStamp >> 25);
        }
        ReleaseEntry(rec);
        EXPECT_LT(rec.found.held, 0);
    }
}

TEST_F(HoldTest, AGoneFileIsNotFound)
{
    ASSERT_EQ(unlink("OLD.RUL"), 0);
    EXPECT_EQ(HoldEntry(rec).code, 2);
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 2);
}

// Open in another process, the file is not held; closed again, it is, and erased.
TEST_F(HoldTest, AFileOpenElsewhereIsAShareFailureUntilClosed)
{
    if (const std::string why = LeaseMissing("."); !why.empty()) GTEST_SKIP() << why;
    OpenElsewhere holder("OLD.RUL");
    ASSERT_TRUE(holder.open);
    EXPECT_EQ(HoldEntry(rec).code, ioSharingFailure);
    EXPECT_LT(rec.found.held, 0);
    // In use and hidden since the search: the look tells it, for the file to be passed over.
    if (setxattr("OLD.RUL", "user.DOSATTRIB", "0x22", 4, 0) == 0) {
        const HoldResult hidden = HoldEntry(rec);
        EXPECT_EQ(hidden.code, ioSharingFailure);
        EXPECT_TRUE(hidden.changed);
        EXPECT_EQ(rec.attr & attrHidden, attrHidden);
        ASSERT_EQ(removexattr("OLD.RUL", "user.DOSATTRIB"), 0);
        ASSERT_EQ(FindFirst(TestHost(), "*.RUL", attrArchive, rec), 0);
    }
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, ioSharingFailure);
    EXPECT_TRUE(FileExists("OLD.RUL"));
    holder.Close();
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
    EXPECT_FALSE(FileExists("OLD.RUL"));
}

// Opened by another program after it was held (here the test itself, which does not wait
// on the lease): the erase leaves it, and the break's signal ends nothing.
TEST_F(HoldTest, ALeaseBrokenAfterTheHoldLeavesTheFile)
{
    if (const std::string why = LeaseMissing("."); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(HoldEntry(rec).code, 0);
    ASSERT_TRUE(rec.found.leased);
    EXPECT_FALSE(LeaseBroken(rec));
    const int opener = open("OLD.RUL", O_RDONLY | O_NONBLOCK);
    EXPECT_LT(opener, 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(LeaseBroken(rec));
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, ioSharingFailure);
    EXPECT_LT(rec.found.held, 0);
    EXPECT_TRUE(FileExists("OLD.RUL"));
}

int NoLease(int, int)
{
    errno = EINVAL;
    return -1;
}

// A file system that gives no leases: held without one, the reason told, erased as before.
TEST_F(HoldTest, WithoutLeasesTheFileIsHeldAndErasedAllTheSame)
{
    Sys.setLease = NoLease;
    const HoldResult held = HoldEntry(rec);
    EXPECT_EQ(held.code, 0);
    EXPECT_EQ(held.leaseErrno, EINVAL);
    EXPECT_FALSE(rec.found.leased);
    EXPECT_FALSE(LeaseBroken(rec));
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
    EXPECT_FALSE(FileExists("OLD.RUL"));
}

} // namespace
