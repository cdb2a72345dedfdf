// Record files: DOS's read-only rule whoever runs the program, block transfers, stamps
// across time zones and their clamping, and attributes through user.DOSATTRIB.
#include "platform/hostfs/hostfs_fixture.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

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
    RecordFile file;
    AssignFile(file, "locked.rul");

    FileMode = 0x40;
    ResetFile(file, 1);
    ASSERT_EQ(TakeIoResult(), 0);
    char buffer[8];
    EXPECT_EQ(BlockRead(file, buffer, 8), 4);
    CloseFile(file);
    EXPECT_EQ(TakeIoResult(), 0);
}

TEST(RecordFile, CreateEmptiesAndBlocksMoveWholeRecords)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "OUT.DAT", "old contents");
    TakeIoResult();
    RecordFile file;
    AssignFile(file, "OUT.DAT");
    RewriteFile(file, 1);
    EXPECT_EQ(BlockWrite(file, "abcdef", 6), 6);
    CloseFile(file);
    EXPECT_EQ(TakeIoResult(), 0);
    EXPECT_EQ(ReadFileBytes(dir / "OUT.DAT"), "abcdef");

    ResetFile(file, 4);
    char buffer[16];
    EXPECT_EQ(BlockRead(file, buffer, 4), 1); // 6 bytes: one whole record of 4
    EXPECT_EQ(BlockRead(file, buffer, 4), 0);
    CloseFile(file);
    EXPECT_EQ(BlockRead(file, buffer, 1), 0);
    EXPECT_EQ(TakeIoResult(), 103);

    mkdir((dir / "SUB.DIR").c_str(), 0755);
    AssignFile(file, "SUB.DIR");
    ResetFile(file, 1);
    EXPECT_EQ(TakeIoResult(), 5);
    EraseFile(file);
    EXPECT_EQ(TakeIoResult(), 5);
    AssignFile(file, "GONE\\NEW.DAT");
    RewriteFile(file, 1);
    EXPECT_EQ(TakeIoResult(), 3);
}

TEST(RecordFile, AWriteThatGetsNothingOutFails)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    RecordFile file;
    AssignFile(file, "FULL.DAT");
    RewriteFile(file, 1);
    ASSERT_EQ(TakeIoResult(), 0);
    Sys.write = FullDiskWrite;
    EXPECT_EQ(BlockWrite(file, "abc", 3), 0);
    EXPECT_EQ(TakeIoResult(), 101);
    uint16_t done = 7;
    EXPECT_EQ(DosWrite(file.handle, "abc", 3, done), 0); // DOS: a short count, no error
    EXPECT_EQ(done, 0);
    RestoreSysTable();
    CloseFile(file);
    TakeIoResult();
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

uint32_t StampOfHostTime(const std::string& path, time_t seconds, long nanos = 0)
{
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    RecordFile file;
    AssignFile(file, path);
    FileMode = 0x40;
    ResetFile(file, 128);
    FileStamp stamp;
    EXPECT_EQ(GetFileStamp(file, stamp), 0);
    CloseFile(file);
    return stamp.packed;
}

TEST(Stamps, LocalTimeInEachZoneAndClampedRange)
{
    TempDir dir;
    FileModeGuard guard;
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

TEST(Stamps, CopyKeepsTheExactTimeAndPackedStampsApplyAsLocalTime)
{
    TempDir dir;
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    FileModeGuard guard;
    FileMode = 0x40;
    WriteFileBytes(dir / "SRC.DAT", "x");
    WriteFileBytes(dir / "DST.DAT", "y");
    struct timespec times[2] = {{1600000001, 123456789}, {1600000001, 123456789}};
    utimensat(AT_FDCWD, (dir / "SRC.DAT").c_str(), times, 0);

    RecordFile source, target;
    AssignFile(source, dir / "SRC.DAT");
    AssignFile(target, dir / "DST.DAT");
    ResetFile(source, 1);
    ResetFile(target, 128); // read-only open: a stamp needs no write access
    FileStamp stamp;
    ASSERT_EQ(GetFileStamp(source, stamp), 0);
    EXPECT_EQ(SetFileStamp(target, stamp), 0);
    CloseFile(source);
    CloseFile(target);
    ASSERT_EQ(TakeIoResult(), 0);
    struct stat st {};
    stat((dir / "DST.DAT").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000001);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

    // A stamp whose packed form was changed applies the packed local time.
    FileStamp changed;
    changed.packed = Packed(2020, 7, 1, 12, 30, 10); // summer: UTC+2
    ResetFile(target, 128);
    EXPECT_EQ(SetFileStamp(target, changed), 0);
    CloseFile(target);
    stat((dir / "DST.DAT").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1593599410); // 2020-07-01 10:30:10 UTC
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(SetFileStamp(target, changed), 103);
    EXPECT_EQ(TakeIoResult(), 103);
}

TEST(Attributes, ReadOnlyBitAndDosAttribRoundTrip)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "A.RUL", "x");
    chmod((dir / "A.RUL").c_str(), 0664);
    uint16_t attr = 0;
    ASSERT_EQ(GetFileAttr("A.RUL", attr), 0);
    EXPECT_EQ(attr, attrArchive);
    ASSERT_EQ(SetFileAttr("A.RUL", attrArchive | attrReadOnly), 0);
    struct stat st {};
    stat((dir / "A.RUL").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(SetFileAttr("A.RUL", attrArchive), 0);
    stat((dir / "A.RUL").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    mkdir((dir / "SUB").c_str(), 0755);
    EXPECT_EQ(GetFileAttr("SUB", attr), 0);
    EXPECT_EQ(attr, attrDirectory);
    EXPECT_EQ(GetFileAttr("NONE.RUL", attr), 2);
    EXPECT_EQ(SetFileAttr("NONE.RUL", 0), 2);

    if (setxattr((dir / "A.RUL").c_str(), "user.DOSATTRIB", "0x22", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(GetFileAttr("A.RUL", attr), 0);
    EXPECT_EQ(attr & 0xFF, attrHidden | attrArchive);
    EXPECT_NE(attr & 0x8000, 0);
    // Copying the word to another file carries the extended attribute with it.
    WriteFileBytes(dir / "B.RUL", "y");
    ASSERT_EQ(SetFileAttr("B.RUL", attr | attrReadOnly), 0);
    uint16_t copied = 0;
    ASSERT_EQ(GetFileAttr("B.RUL", copied), 0);
    EXPECT_EQ(copied, attr | attrReadOnly);
    // Clearing hidden on a file that carried the attribute keeps a plain value there.
    ASSERT_EQ(SetFileAttr("B.RUL", 0x8000 | attrArchive), 0);
    ASSERT_EQ(GetFileAttr("B.RUL", copied), 0);
    EXPECT_EQ(copied, 0x8000 | attrArchive);
    // An ordinary word removes a stale mark altogether.
    ASSERT_EQ(SetFileAttr("A.RUL", attrArchive), 0);
    char value[16];
    EXPECT_LT(getxattr((dir / "A.RUL").c_str(), "user.DOSATTRIB", value, sizeof value), 0);
}

int RefuseXattr(int, const char*, const void*, size_t, int)
{
    errno = ENOTSUP;
    return -1;
}

TEST(Attributes, FileSystemWithoutXattrsKeepsReadOnlyOnly)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "C.RUL", "x");
    Sys.fsetxattr = RefuseXattr;
    EXPECT_EQ(SetFileAttr("C.RUL", attrHidden | attrReadOnly | attrArchive), 0);
    RestoreSysTable();
    uint16_t attr = 0;
    ASSERT_EQ(GetFileAttr("C.RUL", attr), 0);
    EXPECT_EQ(attr, attrReadOnly | attrArchive);
}

} // namespace
