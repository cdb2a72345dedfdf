// The host clock read as DOS gives it: local date with day of the week, local time with
// hundredths, the time zone taken from TZ.
#include "platform/platform.h"
#include "platform/sys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct timespec fixedNow;

int FixedClock(clockid_t, struct timespec* ts)
{
    *ts = fixedNow;
    return 0;
}

struct ClockCase {
    const char* zone;
    time_t seconds;
    long nanos;
    ClockDate date;
    ClockTime time;
};

TEST(Clock, LocalDateAndTimeFromTheHostClock)
{
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    const ClockCase cases[] = {
        // Tuesday 1998-03-10 09:05:07.459 UTC.
        {"UTC0", 889520707, 459000000, {1998, 3, 10, 2}, {9, 5, 7, 45}},
        // The same moment an hour east: the zone moves the hour.
        {"XXX-1", 889520707, 459000000, {1998, 3, 10, 2}, {10, 5, 7, 45}},
        // Sunday 2000-01-02 00:00:00, and the day before it six hours west.
        {"UTC0", 946771200, 999999999, {2000, 1, 2, 0}, {0, 0, 0, 99}},
        {"XXX6", 946771200, 0, {2000, 1, 1, 6}, {18, 0, 0, 0}},
    };
    Sys.clock_gettime = FixedClock;
    for (const ClockCase& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        fixedNow = {c.seconds, c.nanos};
        ClockDate date {};
        ClockTime time {};
        GetClockDate(date);
        GetClockTime(time);
        const std::string at = std::string(c.zone) + " " + std::to_string(c.seconds);
        EXPECT_EQ(date.year, c.date.year) << at;
        EXPECT_EQ(date.month, c.date.month) << at;
        EXPECT_EQ(date.day, c.date.day) << at;
        EXPECT_EQ(date.dayOfWeek, c.date.dayOfWeek) << at;
        EXPECT_EQ(time.hour, c.time.hour) << at;
        EXPECT_EQ(time.minute, c.time.minute) << at;
        EXPECT_EQ(time.second, c.time.second) << at;
        EXPECT_EQ(time.hundredths, c.time.hundredths) << at;
    }
    RestoreSysTable();
    if (previous) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

} // namespace
