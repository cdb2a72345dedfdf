// Copy, move and erase on real files: content, stamp to the nanosecond and attributes
// travel; every failure leaves the source in place; a move never harms its own source.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include "errors/errors.h"
#include "files/files.h"
#include "platform/sys.h"
#include "support/support.h"

namespace {

// The pauses after a failure pass at once.
int NoSleep(const struct timespec*, struct timespec*) { return 0; }
int NoWait(struct pollfd*, nfds_t, int) { return 0; }

struct CopyTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    void SetUp() override
    {
        cwd = std::make_unique<ScopedCwd>(dir.path);
        mkdir("ARC", 0755);
        Sys.nanosleep = NoSleep;
        Sys.poll = NoWait;
        SetShareMode(2);
        TakeIoResult();
    }
    void TearDown() override
    {
        RestoreSysTable();
        SetShareMode(2);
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
    for (const auto& [name, bytes] : files) {
        WriteFileBytes(name, bytes);
        struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
        utimensat(AT_FDCWD, name.c_str(), times, 0);
        CopyFile(name, "ARC\\" + name, true);
        EXPECT_EQ(LastIoResult, 0) << name;
        EXPECT_FALSE(FileExists(name)) << name;
        EXPECT_EQ(ReadFileBytes("ARC/" + name), bytes) << name;
        const struct timespec copied = MtimeOf("ARC/" + name);
        EXPECT_EQ(copied.tv_sec, 1000000000) << name;
        EXPECT_EQ(copied.tv_nsec, 123456789) << name;
    }
}

TEST_F(CopyTest, HiddenAndArchiveBitsTravelWithTheCopy)
{
    WriteFileBytes("H.RUL", "h");
    if (setxattr("H.RUL", "user.DOSATTRIB", "0x2", 3, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    CopyFile("H.RUL", "ARC\\H.RUL", false);
    char value[32] = {};
    const ssize_t n = getxattr("ARC/H.RUL", "user.DOSATTRIB", value, sizeof value - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ParseNumber(Text(std::string("$") + std::string(value + 2, static_cast<size_t>(n - 2)))) & 0x27, 0x02);
    EXPECT_TRUE(FileExists("H.RUL"));
}

// A file server keeps more than the attributes in the value (the creation time), and a
// client looking at the archive must see what it saw before the move.
TEST_F(CopyTest, AMoveCarriesTheServersValueByteForByte)
{
    const std::string value("\0\0\5\0\5\0\0\0\x11\0\0\0\x20\0\0\0\x9c\x8e\x45\xf0\x4d\x93\xdd\x01", 24);
    WriteFileBytes("S.RUL", "s");
    if (setxattr("S.RUL", "user.DOSATTRIB", value.data(), value.size(), 0) != 0) GTEST_SKIP() << "no user xattrs here";
    CopyFile("S.RUL", "ARC\\S.RUL", true);
    EXPECT_EQ(LastIoResult, 0);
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
    CopyFile("RO.RUL", "ARC\\RO.RUL", true);
    EXPECT_EQ(LastIoResult, 5);
    EXPECT_FALSE(FileExists("ARC/RO.RUL"));
    EXPECT_EQ(ReadFileBytes("RO.RUL"), "keep me");

    // An index run opens them for reading: the copy is made, read-only too, and the
    // source cannot be erased, so both remain.
    SetShareMode(0);
    CopyFile("RO.RUL", "ARC\\RO.RUL", true);
    EXPECT_EQ(LastIoResult, 5);
    EXPECT_EQ(ReadFileBytes("ARC/RO.RUL"), "keep me");
    EXPECT_EQ(ReadFileBytes("RO.RUL"), "keep me");
    struct stat st {};
    stat("ARC/RO.RUL", &st);
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(CopyTest, TargetFailuresLeaveTheSource)
{
    WriteFileBytes("A.RUL", "a");
    WriteFileBytes("ARC/A.RUL", "old");
    chmod("ARC/A.RUL", 0444);
    CopyFile("A.RUL", "ARC\\A.RUL", true);
    EXPECT_EQ(LastIoResult, 5);
    EXPECT_EQ(ReadFileBytes("ARC/A.RUL"), "old");
    EXPECT_TRUE(FileExists("A.RUL"));

    CopyFile("A.RUL", "GONE\\A.RUL", true);
    EXPECT_EQ(LastIoResult, 3);
    EXPECT_TRUE(FileExists("A.RUL"));

    // A writable file at the target is emptied and overwritten.
    chmod("ARC/A.RUL", 0644);
    CopyFile("A.RUL", "ARC\\A.RUL", true);
    EXPECT_EQ(LastIoResult, 0);
    EXPECT_EQ(ReadFileBytes("ARC/A.RUL"), "a");
    EXPECT_FALSE(FileExists("A.RUL"));
}

// A link planted at the target is not followed, so nothing outside is emptied.
TEST_F(CopyTest, ALinkAtTheTargetIsRefused)
{
    TempDir outside;
    WriteFileBytes(outside / "shadow", "secret");
    WriteFileBytes("L.RUL", "l");
    ASSERT_EQ(symlink((outside / "shadow").c_str(), "ARC/L.RUL"), 0);
    CopyFile("L.RUL", "ARC\\L.RUL", true);
    EXPECT_EQ(LastIoResult, 5);
    EXPECT_EQ(ReadFileBytes(outside / "shadow"), "secret");
    EXPECT_EQ(ReadFileBytes("L.RUL"), "l");
}

TEST_F(CopyTest, SourceGoneSinceTheSearch)
{
    LastIoResult = 0;
    CopyFile("NONE.RUL", "ARC\\NONE.RUL", true);
    EXPECT_FALSE(FileExists("ARC/NONE.RUL"));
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
        CopyFile("SELF.RUL", target, true);
        EXPECT_NE(LastIoResult, 0) << target;
        EXPECT_EQ(ReadFileBytes("SELF.RUL"), "precious") << target;
    }
    // A second name of the same file counts as the file itself.
    CopyFile("SUB\\TWIN.RUL", "SUB\\OTHER.RUL", true);
    EXPECT_EQ(ReadFileBytes("sub/TWIN.RUL"), "twin");
}

// A child process with a file-size limit stands for a full disk.
TEST_F(CopyTest, AShortWriteIsAFailedCopy)
{
    std::string bytes(100000, 'z');
    WriteFileBytes("FULL.RUL", bytes);
    struct timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
    utimensat(AT_FDCWD, "FULL.RUL", times, 0);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {50000, 50000};
        setrlimit(RLIMIT_FSIZE, &limit);
        CopyFile("FULL.RUL", "ARC\\FULL.RUL", true);
        _exit(LastIoResult == 101 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFileBytes("FULL.RUL"), bytes);
    EXPECT_LT(ReadFileBytes("ARC/FULL.RUL").size(), bytes.size());
    EXPECT_NE(MtimeOf("ARC/FULL.RUL").tv_sec, 1000000000);
}

TEST_F(CopyTest, EraseTestsTheOpenFirst)
{
    WriteFileBytes("E.RUL", "e");
    EraseFile(Text("E.RUL"));
    EXPECT_EQ(LastIoResult, 0);
    EXPECT_FALSE(FileExists("E.RUL"));
    EraseFile(Text("E.RUL"));
    EXPECT_EQ(LastIoResult, 2);
}

} // namespace
