// Record files: DOS's read-only rule whoever runs the program, folders and missing
// folders, stamps across time zones and their clamping, and attributes through the mode
// and user.DOSATTRIB.
#include "platform/hostfs/hostfs.h"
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

    // Reading is allowed.
    int handle = -1;
    ASSERT_EQ(DosOpen(TestHost(), "locked.rul", 0x40, handle), 0);
    char buffer[8];
    uint16_t done = 0;
    EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, done), 0);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(DosClose(handle), 0);
}

// A folder is no file to open, and a file is not made in a folder that is not there.
TEST(RecordFile, FoldersAndMissingFoldersAreRefused)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    mkdir((dir / "SUB.DIR").c_str(), 0755);
    int handle = -1;
    EXPECT_EQ(DosOpen(TestHost(), "SUB.DIR", 0x40, handle), 5);
    TextRec text;
    AssignText(text, TestHost(), "GONE\\NEW.LOG");
    AppendOrCreateText(text);
    EXPECT_EQ(TakeTextResult(text), 3);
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
        if (tz) setenv("TZ", tz, 1);
        else unsetenv("TZ");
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

// What the C library's local time packs to, clamped to the DOS range.
uint32_t LibraryStamp(int64_t seconds)
{
    const time_t host = static_cast<time_t>(seconds);
    struct tm t {};
    if (!localtime_r(&host, &t)) return seconds < 0 ? Packed(1980, 1, 1, 0, 0, 0) : Packed(2107, 12, 31, 23, 59, 58);
    if (t.tm_year + 1900 < 1980) return Packed(1980, 1, 1, 0, 0, 0);
    if (t.tm_year + 1900 > 2107) return Packed(2107, 12, 31, 23, 59, 58);
    return Packed(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The days a thread keeps pack what the library gives, on the days of a change of offset
// (whole hours, 15 and 30 minutes), of a leap second and at the ends of the range: every
// instant twice, the second time from its day kept, in each zone, and with TZ unset.
TEST(Stamps, TheDaysKeptPackWhatTheLibraryGives)
{
    const char* zones[] = {nullptr, "UTC", "Europe/Stockholm", "Asia/Kathmandu", "Australia/Lord_Howe",
                           "right/UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"};
    const int64_t centres[] = {
        1711846800, 1729990800, // Stockholm in 2024: on to summer time, back
        504901800,              // Kathmandu from +05:30 to +05:45 at midnight
        499188600, 511282800,   // Lord Howe in 1985-1986: on 30 minutes, back
        1712415600, 1728142200, // and in 2024
        1483228826,             // the leap second at the end of 2016 under right/UTC
        315532800, 4354819200,  // 1980 and 2108 begin in UTC
        0,                      // negative seconds
    };
    // Forwards a day is first met before a change, backwards after it.
    for (const char* zone : zones) {
        TimeZone tz(zone);
        StampDays days = {};
        for (const int way : {1, -1}) {
            std::fill(std::begin(days), std::end(days), StampDay {});
            for (const int64_t centre : centres)
                for (int64_t step = -2 * 86400; step < 2 * 86400; step += step >= -2 && step < 2 ? 1 : 1277)
                    for (int pass = 0; pass < 2; ++pass)
                        ASSERT_EQ(PackStamp(centre + way * step, days), LibraryStamp(centre + way * step))
                            << (zone ? zone : "unset") << " " << centre + way * step << " " << pass;
        }
        for (const int64_t far : {INT64_MIN, int64_t {-1} << 40, int64_t {1} << 40, INT64_MAX})
            EXPECT_EQ(PackStamp(far, days), LibraryStamp(far)) << far;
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
    // The hold's fresh look.
    const auto heldAttr = [&rec] {
        EXPECT_EQ(HoldEntry(rec).code, 0);
        ReleaseEntry(rec);
        return rec.found.attrWord;
    };
    EXPECT_EQ(heldAttr(), attrArchive);
    chmod((dir / "A.RUL").c_str(), 0444);
    EXPECT_EQ(heldAttr(), attrArchive | attrReadOnly);

    if (setxattr((dir / "A.RUL").c_str(), "user.DOSATTRIB", "0x22", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    const uint16_t attr = heldAttr();
    EXPECT_EQ(attr & 0xFF, attrHidden | attrArchive | attrReadOnly);
    EXPECT_NE(attr & 0x8000, 0);

    Sys.getxattrat = RefuseXattrAt;
    Sys.fgetxattr = RefuseXattr;
    ASSERT_TRUE(FindEntry("A.RUL", rec));
    RestoreSysTable();
    EXPECT_EQ(rec.attr, attrArchive | attrReadOnly);
}

} // namespace
