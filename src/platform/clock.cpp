// The host clock as DOS reports it: the local date with its day of the week and the
// local time to the hundredth of a second, the host's time zone (TZ) honoured.
#include "platform/platform.h"
#include "platform/sys.h"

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
