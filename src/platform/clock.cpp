// The host clock as DOS reports it: the local date with its day of the week and the
// local time to the hundredth of a second, the host's time zone (TZ) honoured; and host
// times as ISO 8601 texts for the listing a script reads.
#include "platform/platform.h"
#include "platform/sys.h"

#include <string>

namespace {

// A clock that cannot be read gives the epoch rather than stack garbage.
struct tm LocalNow(long& nanos)
{
    struct timespec now {};
    if (Sys.clock_gettime(CLOCK_REALTIME, &now) != 0) now = {};
    struct tm local {};
    const time_t seconds = now.tv_sec;
    if (!localtime_r(&seconds, &local)) local = {};
    nanos = now.tv_nsec;
    return local;
}

} // namespace

void GetClockDate(ClockDate& date)
{
    long nanos = 0;
    const struct tm local = LocalNow(nanos);
    date.year = static_cast<uint16_t>(local.tm_year + 1900);
    date.month = static_cast<uint8_t>(local.tm_mon + 1);
    date.day = static_cast<uint8_t>(local.tm_mday);
    date.dayOfWeek = static_cast<uint8_t>(local.tm_wday);
}

void GetClockTime(ClockTime& time)
{
    long nanos = 0;
    const struct tm local = LocalNow(nanos);
    time.hour = static_cast<uint8_t>(local.tm_hour);
    time.minute = static_cast<uint8_t>(local.tm_min);
    // A leap second shows as the 59th, as DOS never counts to 60.
    time.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    time.hundredths = static_cast<uint8_t>(nanos / 10000000);
}

int64_t ClockSeconds()
{
    struct timespec now {};
    if (Sys.clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return now.tv_sec;
}

HostTime ClockNow()
{
    struct timespec now {};
    if (Sys.clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
    return HostTime {now.tv_sec, static_cast<int32_t>(now.tv_nsec)};
}

namespace {

// The C library's local time takes a lock and looks at the zone for every call, and a
// listing asks it for every file. The UTC offset of each hour is kept instead, where the
// hour's first and last second show the same one (an hour of a change is left to the
// library), and the fields are counted from it.
struct ZoneHour {
    int64_t hour = INT64_MIN;
    long offset = 0;
    bool even = false;
};
constexpr size_t zoneHours = 64;
ZoneHour ZoneHours[zoneHours];

bool OffsetAt(int64_t seconds, long& offset)
{
    const time_t host = static_cast<time_t>(seconds);
    struct tm t {};
    if (!localtime_r(&host, &t)) return false;
    offset = t.tm_gmtoff;
    return true;
}

// The civil date of a count of days since 1970-01-01, by the proleptic Gregorian calendar.
void CivilOfDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// `value` in `width` decimal digits, zeros in front.
void AppendDigits(std::string& out, uint64_t value, int width)
{
    char digits[20];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<size_t>(width));
}

} // namespace

void LocalTimeText(HostTime time, std::string& out)
{
    const int64_t hour = FloorDiv(time.seconds, 3600);
    ZoneHour& slot = ZoneHours[static_cast<uint64_t>(hour) % zoneHours];
    if (slot.hour != hour) {
        long first = 0, last = 0;
        const bool known = OffsetAt(hour * 3600, first) && OffsetAt(hour * 3600 + 3599, last);
        slot = ZoneHour {hour, first, known && first == last};
    }
    long offset = slot.offset;
    if (!slot.even && !OffsetAt(time.seconds, offset)) offset = 0;
    const int64_t local = time.seconds + offset;
    const int64_t days = FloorDiv(local, 86400);
    const auto second = static_cast<unsigned>(local - days * 86400);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilOfDays(days, year, month, day);
    const long zone = offset < 0 ? -offset : offset;
    out.clear();
    if (year < 0 || year > 9999) {
        out.append(std::to_string(year));
    } else {
        AppendDigits(out, static_cast<uint64_t>(year), 4);
    }
    out.push_back('-');
    AppendDigits(out, month, 2);
    out.push_back('-');
    AppendDigits(out, day, 2);
    out.push_back('T');
    AppendDigits(out, second / 3600, 2);
    out.push_back(':');
    AppendDigits(out, second / 60 % 60, 2);
    out.push_back(':');
    AppendDigits(out, second % 60, 2);
    out.push_back('.');
    AppendDigits(out, static_cast<uint64_t>(time.nanos < 0 ? 0 : time.nanos), 9);
    out.push_back(offset < 0 ? '-' : '+');
    AppendDigits(out, static_cast<uint64_t>(zone / 3600), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<uint64_t>(zone / 60 % 60), 2);
}

std::string LocalTimeText(HostTime time)
{
    std::string out;
    LocalTimeText(time, out);
    return out;
}
