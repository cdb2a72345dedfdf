// The clock and the country information as DOS gives them: the date and time of the host
// clock, its whole seconds, and code page 437 upper-casing. platform.h includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------------------
// Country information
// ---------------------------------------------------------------------------------------

// Code page 437 upper-casing as DOS's country information gives it.
char CountryUpperChar(char c);
void CountryUpperBuffer(char* text, std::size_t length);

// ---------------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------------

struct ClockDate {
    uint16_t year;
    uint8_t month, day, dayOfWeek; // dayOfWeek 0 is Sunday
};
struct ClockTime {
    uint8_t hour, minute, second, hundredths;
};
void GetClockDate(ClockDate& date);
void GetClockTime(ClockTime& time);
// The host clock in whole seconds, for telling one second from the next without the
// local time's arithmetic: the sweep asks before every file.
int64_t ClockSeconds();
// The host clock to the nanosecond, as seconds since the epoch.
struct HostTime {
    int64_t seconds = 0;
    int32_t nanos = 0;
};
HostTime ClockNow();
// A host time as ISO 8601 in local time with its UTC offset, to the nanosecond, the
// host's time zone (TZ) honoured: "2026-03-10T14:05:09.123456789+01:00".
std::string LocalTimeText(HostTime time);
// The same into `out`, which keeps its room: a listing asks it for every file.
void LocalTimeText(HostTime time, std::string& out);
