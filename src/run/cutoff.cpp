// The cut-off day of an age run: so many months or days before today, as YYYY-MM-DD.
#include "run/run.h"

namespace {

constexpr uint16_t MonthLengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

uint16_t LengthOfMonth(uint16_t year, uint8_t month)
{
    return static_cast<uint16_t>(MonthLengths[month] + (month == 2 && IsLeapYear(NumberText(year)) ? 1 : 0));
}

void StepBackMonths(DateRecord& r, int32_t count)
{
    if (r.Month - count <= 0) {
        r.Year = static_cast<uint16_t>(r.Year - 1);
        r.Month = static_cast<uint8_t>(r.Month + 12 - count);
    } else {
        r.Month = static_cast<uint8_t>(r.Month - count);
    }
    // Only a day that does not exist in the target month moves, to that month's last.
    if (r.Day > MonthLengths[r.Month]) r.Day = static_cast<uint8_t>(LengthOfMonth(r.Year, r.Month));
}

// Borrows whole months until the day is a real one, so that the cut-off is always the
// calendar date that many days back, also where one month before is shorter than the count.
void StepBackDays(DateRecord& r, int32_t count)
{
    int32_t day = r.Day - count;
    while (day <= 0) {
        if (--r.Month == 0) {
            r.Month = 12;
            r.Year = static_cast<uint16_t>(r.Year - 1);
        }
        day += LengthOfMonth(r.Year, r.Month);
    }
    r.Day = static_cast<uint8_t>(day);
}

} // namespace

void ComputeCutoff(RunRecord& run)
{
    DateRecord cutoff = run.todayRecord;
    if (run.runSettings.daysMode) StepBackDays(cutoff, run.runSettings.ageCount);
    else StepBackMonths(cutoff, run.runSettings.ageCount);
    run.cutoffDay = cutoff;
    uint16_t length = 0;
    run.cutoffDate = FirstWord(DropFirstWord(DateText(cutoff)), length);
}
