// Date texts, stamp texts, seconds of the day and the leap-year test, on a fixed clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/sys.h"
#include "support/support.h"
#include "util/util.h"

namespace {

// Checks date and time texts against exact strings. The fixture tests swap the clock entry of the
// Sys table for FakeClock and set the zone to UTC, so At decides which moment TakeToday and
// SecondsOfDay see. The plain tests build their records, stamps and strings by hand and need no
// clock.
std::string S(const Text& text) { return std::string(text.View()); }

// Written by At and read by FakeClock, so a test calls At before it asks for the time.
time_t fakeNow = 0;
int FakeClock(clockid_t, struct timespec* ts)
{
    ts->tv_sec = fakeNow;
    ts->tv_nsec = 250000000;
    return 0;
}

struct FixedClock : ::testing::Test {
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        // Makes the C library take up the new TZ, which localtime_r need not do by itself.
        tzset();
        Sys.clock_gettime = FakeClock;
    }
    // Without this, later tests in the same process would still read the fake clock.
    void TearDown() override { RestoreSysTable(); }
    // The fixture's time zone is UTC, so local time is UTC time here.
    static void At(int year, int month, int day, int hour, int minute, int second)
    {
        fakeNow = LocalTime(year, month, day, hour, minute, second);
    }
};

TEST_F(FixedClock, TodayAndItsDateText)
{
    At(1998, 3, 10, 9, 5, 7); // a Tuesday
    DateRecord today = TakeToday();
    EXPECT_EQ(today.Year, 1998);
    EXPECT_EQ(today.Month, 3);
    EXPECT_EQ(today.Day, 10);
    EXPECT_EQ(today.Weekday, 2);
    const Text text = DateText(today);
    EXPECT_EQ(S(text), "Tis 1998-03-10  09:05:07");
    uint16_t length = 0;
    // Dropping the weekday word leaves the date in front.
    EXPECT_EQ(S(FirstWord(DropFirstWord(text), length)), "1998-03-10");

    At(2026, 12, 20, 0, 0, 0); // a Sunday
    today = TakeToday();
    // Both expected weekdays fit one bit per day from Monday: Tuesday is 1 << 1, Sunday 1 << 6.
    EXPECT_EQ(today.Weekday, 64);
    EXPECT_EQ(S(DateText(today)), "S\x94n 2026-12-20  00:00:00");
}

TEST_F(FixedClock, SecondsOfDayAroundMidnight)
{
    At(1998, 3, 10, 23, 59, 59);
    EXPECT_EQ(SecondsOfDay(), 23 * 3600 + 59 * 60 + 59);
    At(1998, 3, 11, 0, 0, 0);
    EXPECT_EQ(SecondsOfDay(), 0);
}

TEST(DateTexts, RecordsWithoutWeekdayOrDay)
{
    DateRecord record;
    record.Year = 1998;
    record.Month = 3;
    record.Day = 0;
    record.Hour = 9;
    EXPECT_EQ(S(DateText(record)), "1998-03-00  09:00:00");
    // Without the weekday word the date is taken as the first word and the time is cut.
    uint16_t length = 0;
    EXPECT_EQ(S(FirstWord(DropFirstWord(DateText(record)), length)), "09:00:00");
    // Two digits are a minimum, so a third is kept.
    record.Day = 100;
    EXPECT_EQ(S(DateText(record)).substr(0, 11), "1998-03-100");
}

TEST(DateTexts, StampTexts)
{
    // The year counts from 1980; a zero month and day are printed as they are.
    EXPECT_EQ(S(StampText(0)), "1980-00-00  00:00:00");
    // 1998-03-10 09:05:06: date (18 << 9 | 3 << 5 | 10), time (9 << 11 | 5 << 5 | 3)
    const uint32_t stamp = (uint32_t((18 << 9) | (3 << 5) | 10) << 16) | ((9 << 11) | (5 << 5) | 3);
    EXPECT_EQ(S(StampText(stamp)), "1998-03-10  09:05:06");
    // Each field at its maximum, unchecked: 1980 + 127 = 2107, month 15, and 31 * 2 = 62 seconds.
    EXPECT_EQ(S(StampText(0xFFFFFFFF)), "2107-15-31  31:63:62");
}

TEST(DateTexts, LeapYears)
{
    struct Case {
        const char* text;
        bool leap;
    };
    // 2000 and 2400 divide by 400, 1900 only by 100. Year 0000 and text without a leading number
    // count as not leap.
    const Case cases[] = {
        {"2000-03-01", true}, {"1900-01-01", false}, {"1996-02-01", true},
        {"1998-02-01", false}, {"0000-02-01", false}, {"X998", false}, {"2400", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsLeapYear(c.text), c.leap) << c.text;
}

} // namespace
