// The cut-off day for months and days, across month and year ends and leap years.
#include <gtest/gtest.h>

#include "run/run.h"

namespace {

struct Case {
    const char* today;
    bool days;
    int count;
    const char* cutoff;
};

const Case cases[] = {
    // The worked values.
    {"1998-05-15", false, 3, "1998-02-15"},
    {"1998-03-31", false, 1, "1998-02-28"},
    {"2000-03-31", false, 1, "2000-02-29"},
    {"1998-02-10", false, 2, "1997-12-10"},
    {"1998-07-31", false, 12, "1997-07-31"},
    {"1998-05-20", true, 5, "1998-05-15"},
    {"1998-05-03", true, 5, "1998-04-28"},
    {"2000-03-05", true, 5, "2000-02-29"},
    {"1998-03-05", true, 5, "1998-02-28"},
    {"2000-02-20", true, 5, "2000-02-15"},
    {"1998-01-10", true, 10, "1997-12-31"},
    {"1998-05-31", true, 31, "1998-04-30"},
    // Months keep the day unless the target month lacks it.
    {"1998-08-31", false, 6, "1998-02-28"},
    {"1998-10-31", false, 1, "1998-09-30"},
    {"1998-04-15", false, 4, "1997-12-15"},
    {"2000-03-30", false, 1, "2000-02-29"},
    {"2000-03-28", false, 1, "2000-02-28"},
    {"1900-03-31", false, 1, "1900-02-28"},
    // Days across a leap-year February and the new year.
    {"2000-03-01", true, 1, "2000-02-29"},
    {"1998-03-01", true, 1, "1998-02-28"},
    {"1998-01-01", true, 1, "1997-12-31"},
    // Where one borrowed month is too short, the true date that many days back.
    {"1998-03-01", true, 30, "1998-01-30"},
    {"1998-05-01", true, 31, "1998-03-31"},
    {"2000-03-01", true, 31, "2000-01-30"},
    {"1998-03-02", true, 31, "1998-01-30"},
    {"1998-07-01", true, 31, "1998-05-31"},
};

TEST(Cutoff, MonthsAndDaysBeforeToday)
{
    for (const Case& c : cases) {
        RunRecord run;
        DateRecord& today = run.todayRecord;
        today.Year = static_cast<uint16_t>(ParseNumber(c.today));
        today.Month = static_cast<uint8_t>(ParseNumber(MidText(c.today, 6, 2)));
        today.Day = static_cast<uint8_t>(ParseNumber(MidText(c.today, 9, 2)));
        today.Weekday = 4;
        run.runSettings.daysMode = c.days;
        run.runSettings.ageCount = c.count;
        const DateRecord taken = today;
        ComputeCutoff(run);
        EXPECT_EQ(std::string(run.cutoffDate.View()), c.cutoff)
            << c.today << (c.days ? " days " : " months ") << c.count;
        // Today stays today.
        EXPECT_EQ(std::string(DateText(run.todayRecord).View()), std::string(DateText(taken).View())) << c.today;
    }
}

} // namespace
