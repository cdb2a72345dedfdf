// Record files: DOS's read-only rule whoever runs the program, folders and missing
// folders, stamps across time zones and their clamping, and attributes through the mode
// and user.DOSATTRIB.
#include "platform/hostfs/hostfs_fixture.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

TEST(RecordFile, ReadOnlyFilesRefuseWritingAndErasingEvenForRoot)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "LOCKED.RUL", "keep");
    chmod((dir / "LOCKED.RUL").c_str(), 0444);
    // The rule holds by any spelling of the name.
    ExpectWritingAndErasingRefused("LOCKED.RUL", dir / "LOCKED.RUL", "keep");
    ExpectWritingAndErasingRefused("locked.rul", dir / "LOCKED.RUL", "keep");

    FileModeGuard guard;
    SearchRec rec;
    ASSERT_TRUE(FindEntry("locked.rul", rec));
    RecordFile file;
    FileMode = 0x40;
    ResetEntry(file, rec, 1);
    ASSERT_EQ(TakeIoResult(), 0);
    char buffer[8];
    EXPECT_EQ(read(file.handle, buffer, sizeof buffer), 4);
    CloseFile(file);
    EXPECT_EQ(TakeIoResult(), 0);
    CloseFile(file);
    EXPECT_EQ(TakeIoResult(), 103);
}

// A folder is no file to open, and a file is not made in a folder that is not there.
TEST(RecordFile, FoldersAndMissingFoldersAreRefused)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    mkdir((dir / "SUB.DIR").c_str(), 0755);
    int handle = -1;
    EXPECT_EQ(DosOpen("SUB.DIR", 0x40, handle), 5);
    TextRec text;
    AssignText(text, "GONE\\NEW.LOG");
    AppendOrCreateText(text);
    EXPECT_EQ(TakeIoResult(), 3);
    EXPECT_TRUE(Entries(dir.path) == std::vector<std::string> {"SUB.DIR"});
}

struct TimeZone {
    std::string saved;
    bool had;
    explicit TimeZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

uint32_t Packed(int year, int month, int day, int hour, int minute, int second)
{
    return uint32_t(year - 1980) << 25 | uint32_t(month) << 21 | uint32_t(day) << 16 |
           uint32_t(hour) << 11 | uint32_t(minute) << 5 | uint32_t(second / 2);
}

// The packed stamp the search gives the file once its modification time is `seconds`.
uint32_t StampOfHostTime(const std::string& path, time_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    SearchRec rec;
    EXPECT_TRUE(FindEntry(path, rec));
    return rec.stamp;
}

TEST(Stamps, LocalTimeInEachZoneAndClampedRange)
{
    TempDir dir;
    const std::string path = dir / "S.DAT";
    WriteFileBytes(path, "x");
    const time_t moment = 1700000000; // 2023-11-14 22:13:20 UTC
    {
        TimeZone tz("UTC0");
        EXPECT_EQ(StampOfHostTime(path, moment), Packed(2023, 11, 14, 22, 13, 20));
        EXPECT_EQ(StampOfHostTime(path, moment + 1), Packed(2023, 11, 14, 22, 13, 20));
        EXPECT_EQ(StampOfHostTime(path, 315532799), Packed(1980, 1, 1, 0, 0, 0)); // 1979-12-31 23:59:59
        EXPECT_EQ(StampOfHostTime(path, -86400), Packed(1980, 1, 1, 0, 0, 0));
        EXPECT_EQ(StampOfHostTime(path, 4354819200), Packed(2107, 12, 31, 23, 59, 58)); // 2108-01-01
        EXPECT_EQ(StampOfHostTime(path, 4354819199), Packed(2107, 12, 31, 23, 59, 58));
    }
    {
        TimeZone tz("JST-9");
        EXPECT_EQ(StampOfHostTime(path, moment), Packed(2023, 11, 15, 7, 13, 20));
        // In local time the first moment of 1980 is nine hours earlier in UTC.
        EXPECT_EQ(StampOfHostTime(path, 315532800 - 9 * 3600), Packed(1980, 1, 1, 0, 0, 0));
        EXPECT_EQ(StampOfHostTime(path, 315532800 - 9 * 3600 + 2), Packed(1980, 1, 1, 0, 0, 2));
    }
}

ssize_t RefuseXattrAt(int, const char*, int, const char*, void*, size_t)
{
    errno = ENOTSUP;
    return -1;
}

ssize_t RefuseXattr(int, const char*, void*, size_t)
{
    errno = ENOTSUP;
    return -1;
}

// The search reads the mode and user.DOSATTRIB; a fresh look at an entry that changed
// since reads them again; a file system without extended attributes leaves the mode alone.
TEST(Attributes, TheSearchAndAFreshLookReadTheModeAndDosAttrib)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "A.RUL", "x");
    chmod((dir / "A.RUL").c_str(), 0664);
    SearchRec rec;
    ASSERT_TRUE(FindEntry("A.RUL", rec));
    EXPECT_EQ(rec.attr, attrArchive);
    uint16_t attr = 0;
    ASSERT_EQ(GetEntryAttr(rec, attr), 0);
    EXPECT_EQ(attr, attrArchive);
    chmod((dir / "A.RUL").c_str(), 0444);
    ASSERT_EQ(GetEntryAttr(rec, attr), 0);
    EXPECT_EQ(attr, attrArchive | attrReadOnly);

    if (setxattr((dir / "A.RUL").c_str(), "user.DOSATTRIB", "0x22", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(GetEntryAttr(rec, attr), 0);
    EXPECT_EQ(attr & 0xFF, attrHidden | attrArchive | attrReadOnly);
    EXPECT_NE(attr & 0x8000, 0);

    Sys.getxattrat = RefuseXattrAt;
    Sys.fgetxattr = RefuseXattr;
    ASSERT_TRUE(FindEntry("A.RUL", rec));
    RestoreSysTable();
    EXPECT_EQ(rec.attr, attrArchive | attrReadOnly);
}

} // namespace
