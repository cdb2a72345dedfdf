// The folders of a run: the walk that follows no link but root's and the runner's own,
// ".." as the parent of the folder reached, the folder held open however its path
// changes, and the lock that keeps a second run out.
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

int NoOpenat2(int, const char*, int, unsigned long long)
{
    errno = ENOSYS;
    return -1;
}

// Creates a file through the held folder and tells where on the host it went.
bool CreatesIn(const std::string& dosFolder, const std::string& hostFolder)
{
    TextRec text;
    AssignText(text, TestHost(), dosFolder + "PROBE.LOG");
    AppendOrCreateText(text);
    if (TakeTextResult(text) != 0) return false;
    CloseText(text);
    const bool there = FileExists(hostFolder + "/PROBE.LOG");
    unlink((hostFolder + "/PROBE.LOG").c_str());
    return there;
}

TEST(Walk, FollowsOnlyTrustedLinks)
{
    TempDir dir, outside;
    chmod(dir.path.c_str(), 0777);
    mkdir((dir / "REAL").c_str(), 0755);
    mkdir((dir / "REAL/INNER").c_str(), 0755);
    WriteFileBytes(dir / "FILE", "a file");
    symlink("REAL", (dir / "OWN").c_str());
    symlink((dir / "REAL").c_str(), (dir / "ABS").c_str());
    symlink("OWN", (dir / "CHAIN").c_str());
    symlink("REAL/../REAL/INNER", (dir / "UP").c_str());
    symlink("LOOP", (dir / "LOOP").c_str());
    symlink("NOWHERE", (dir / "DANGLE").c_str());
    const bool planted = PlantLinkAsOther(outside.path, dir / "THEIRS");
    // Root's own link whose target passes through theirs.
    symlink("../THEIRS", (dir / "REAL/BACK").c_str());
    ScopedCwd cwd(dir.path);

    struct Case {
        const char* path;
        uint16_t code;
        const char* reached; // host folder under dir, for a folder held
        bool needsPlant;
    };
    const Case cases[] = {
        {"REAL\\", 0, "REAL", false},
        {"real\\inner\\", 0, "REAL/INNER", false},
        {"REAL\\INNER\\..\\..\\REAL\\", 0, "REAL", false},
        {"OWN\\INNER\\", 0, "REAL/INNER", false},
        {"ABS\\", 0, "REAL", false},
        {"CHAIN\\", 0, "REAL", false},
        {"UP\\", 0, "REAL/INNER", false},
        {"C:\\", 0, nullptr, false},
        {"LOOP\\", 3, nullptr, false},
        {"DANGLE\\", 3, nullptr, false},
        {"FILE\\", 3, nullptr, false},
        {"NONE\\", 3, nullptr, false},
        {"E:\\REAL\\", 15, nullptr, false},
        {"THEIRS\\", 5, nullptr, true},
        {"REAL\\..\\THEIRS\\", 5, nullptr, true},
        {"REAL\\BACK\\", 5, nullptr, true},
    };
    // With openat2 and, as on a host without it, with O_NOFOLLOW alone.
    for (bool withOpenat2 : {true, false}) {
        if (!withOpenat2) Sys.openat2 = NoOpenat2;
        for (const Case& c : cases) {
            if (c.needsPlant && !planted) continue;
            const std::string what = std::string(c.path) + (withOpenat2 ? "" : " without openat2");
            const FolderHold held = HoldFolder(TestHost(), c.path);
            EXPECT_EQ(held.code, c.code) << what;
            // Only another user's link is told as unsafe: every planted case is one.
            EXPECT_EQ(held.unsafe, c.needsPlant) << what;
            if (c.reached) {
                EXPECT_TRUE(CreatesIn(c.path, dir / c.reached)) << what;
            }
            if (c.code == 0) ReleaseFolder(TestHost(), c.path);
        }
        RestoreSysTable();
    }
    EXPECT_TRUE(Entries(outside.path).empty());
    if (!planted) GTEST_SKIP() << "links of another user need root and setpriv";
}

// Once held, the folder is the one the walk reached: a link put in its place, or a part
// of its path renamed, changes nothing until it is released.
TEST(Walk, AHeldFolderStaysTheFolderWalked)
{
    TempDir dir, outside;
    chmod(dir.path.c_str(), 0777);
    mkdir((dir / "SRV").c_str(), 0755);
    chmod((dir / "SRV").c_str(), 0777);
    mkdir((dir / "SRV/ARKIV").c_str(), 0755);
    ScopedCwd cwd(dir.path);
    ASSERT_EQ(HoldFolder(TestHost(), "SRV\\ARKIV\\").code, 0);
    ASSERT_EQ(HoldFolder(TestHost(), "srv\\arkiv\\").code, 0); // the same folder, held twice
    ASSERT_EQ(rename((dir / "SRV/ARKIV").c_str(), (dir / "SRV/WAS").c_str()), 0);
    const bool planted = PlantLinkAsOther(outside.path, dir / "SRV/ARKIV");
    if (!planted) {
        ASSERT_EQ(symlink(outside.path.c_str(), (dir / "SRV/ARKIV").c_str()), 0);
    }

    EXPECT_TRUE(CreatesIn("SRV\\ARKIV\\", dir / "SRV/WAS"));
    WriteFileBytes(dir / "SRV/WAS/OLD.RUL", "old");
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), "SRV\\ARKIV\\OLD.RUL", attrArchive, rec), 0);
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
    EXPECT_FALSE(FileExists(dir / "SRV/WAS/OLD.RUL"));
    EXPECT_TRUE(Entries(outside.path).empty());

    ReleaseFolder(TestHost(), "SRV\\ARKIV\\");
    EXPECT_TRUE(CreatesIn("SRV\\ARKIV\\", dir / "SRV/WAS")); // still held once
    ReleaseFolder(TestHost(), "SRV\\ARKIV\\");
    if (!planted) GTEST_SKIP() << "links of another user need root and setpriv";
    // Let go, the path is walked afresh, and their link is refused.
    TextRec text;
    AssignText(text, TestHost(), "SRV\\ARKIV\\NEW.LOG");
    AppendOrCreateText(text);
    EXPECT_EQ(TakeTextResult(text), 5);
    EXPECT_TRUE(Entries(outside.path).empty());
}

// The lock is the folder's, not its path's, and only one holder gets it.
TEST(Walk, OneLockPerFolder)
{
    TempDir taken, mine;
    const int other = open(taken.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    {
        ScopedCwd cwd(taken.path);
        EXPECT_EQ(LockCurrentFolder(TestHost()), 33);
    }
    close(other);
    ScopedCwd cwd(mine.path);
    EXPECT_EQ(LockCurrentFolder(TestHost()), 0);
    EXPECT_EQ(LockCurrentFolder(TestHost()), 0); // already held
    const std::string moved = mine.path + ".moved";
    ASSERT_EQ(rename(mine.path.c_str(), moved.c_str()), 0);
    const int probe = open(moved.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(probe);
    rename(moved.c_str(), mine.path.c_str());
}

} // namespace
