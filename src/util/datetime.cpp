// Today's date and the date-time texts, seconds of the day and the leap-year test.
#include "platform/platform.h"
#include "util/util.h"

namespace {

struct WeekdayEntry {
    uint8_t clockNumber; // 0 is Sunday
    uint8_t bit;
    const char* abbreviation; // code page 437
};

constexpr WeekdayEntry weekdays[] = {
    {1, 1, "M\x86n "},  // Mån
    {2, 2, "Tis "},
    {3, 4, "Ons "},
    {4, 8, "Tor "},
    {5, 16, "Fre "},
    {6, 32, "L\x94r "}, // Lör
    {0, 64, "S\x94n "}, // Sön
};

} // namespace

DateRecord TakeToday()
{
    DateRecord today;
    ClockTime time {};
    GetClockTime(time);
    ClockDate date {};
    GetClockDate(date);
    today.Year = date.year;
    today.Month = date.month;
    today.Day = date.day;
    today.Hour = time.hour;
    today.Minute = time.minute;
    today.Second = time.second;
    for (const WeekdayEntry& entry : weekdays)
        if (entry.clockNumber == date.dayOfWeek) today.Weekday = entry.bit;
    return today;
}

Text DateText(DateRecord record)
{
    Text text;
    for (const WeekdayEntry& entry : weekdays)
        if (entry.bit == record.Weekday) text.Append(entry.abbreviation);
    text.Append(NumberText(record.Year).View());
    text.Append('-');
    text.Append(TwoDigitText(record.Month).View());
    text.Append('-');
    text.Append(TwoDigitText(record.Day).View());
    text.Append("  ");
    text.Append(TwoDigitText(record.Hour).View());
    text.Append(':');
    text.Append(TwoDigitText(record.Minute).View());
    text.Append(':');
    text.Append(TwoDigitText(record.Second).View());
    return text;
}

Text StampText(uint32_t stamp)
{
    // A sweep writes out the stamp of every file it looks at, so the digits go straight
    // into their places; every field of a packed stamp has two digits but the year.
    const unsigned date = stamp >> 16;
    const unsigned time = stamp & 0xFFFF;
    const unsigned year = 1980 + (date >> 9);
    const unsigned pairs[5] = {(date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2};
    constexpr size_t pairAt[5] = {5, 8, 12, 15, 18};
    char out[] = "0000-00-00  00:00:00";
    for (int i = 3, rest = static_cast<int>(year); i >= 0; --i, rest /= 10) out[i] = static_cast<char>('0' + rest % 10);
    for (int i = 0; i < 5; ++i) {
        out[pairAt[i]] = static_cast<char>('0' + pairs[i] / 10);
        out[pairAt[i] + 1] = static_cast<char>('0' + pairs[i] % 10);
    }
    return Text(std::string_view(out, sizeof out - 1));
}

int32_t SecondsOfDay()
{
    ClockTime time {};
    GetClockTime(time);
    return time.hour * 3600 + time.minute * 60 + time.second;
}

bool IsLeapYear(Text dateText)
{
    const uint16_t year = static_cast<uint16_t>(ParseNumber(dateText));
    if (year == 0) return false;
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}
