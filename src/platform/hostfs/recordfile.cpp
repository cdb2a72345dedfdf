// The direct DOS file calls: the opens of text files by name with DOS's read-only rule,
// the DOS code of a host errno, and the packed date-time stamp of a host time. Each call
// returns its result to its caller.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

struct ErrnoCode {
    int err;
    uint16_t code;
};
// Codes that do not depend on what was being done.
constexpr ErrnoCode errnoCodes[] = {
    {ENOENT, dosFileNotFound},   {ENOTDIR, dosPathNotFound}, {ENAMETOOLONG, dosPathNotFound},
    {ELOOP, dosPathNotFound},    {EMFILE, dosTooManyFiles},  {ENFILE, dosTooManyFiles},
    {EACCES, dosAccessDenied},   {EPERM, dosAccessDenied},   {EROFS, dosAccessDenied},
    {EISDIR, dosAccessDenied},   {ETXTBSY, dosAccessDenied}, {EBUSY, dosAccessDenied},
    {EEXIST, dosAccessDenied},   {EBADF, dosBadHandle},
    // A full disk or quota is a write that could not be made.
    {ENOSPC, ioDiskWriteError},  {EDQUOT, ioDiskWriteError}, {EFBIG, ioDiskWriteError},
};

// The packed DOS time of a time of day, and the packed date and time of broken-down local
// time, valid fields assumed.
uint32_t PackTime(unsigned hour, unsigned minute, unsigned second) { return hour << 11 | minute << 5 | second / 2; }
uint32_t PackFields(const struct tm& t)
{
    const uint32_t date = (static_cast<uint32_t>(t.tm_year + 1900 - 1980) << 9) |
                          (static_cast<uint32_t>(t.tm_mon + 1) << 5) | static_cast<uint32_t>(t.tm_mday);
    return date << 16 | PackTime(t.tm_hour, t.tm_min, t.tm_sec);
}
int SecondOfDay(const struct tm& t) { return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; }

bool IsLocalTimeOf(int64_t seconds, uint32_t date, int second)
{
    const time_t host = static_cast<time_t>(seconds);
    struct tm t {};
    return localtime_r(&host, &t) && (PackFields(t) >> 16) == date && SecondOfDay(t) == second;
}

// A symbolic link in a file's place is never followed: in a folder others can write to,
// a link named RULES.LOG or planted in the archive would otherwise have a run as root
// append to, or empty, a file anywhere on the system.
uint16_t OpenResolved(int dirFd, const char* leaf, int flags, int& fd)
{
    fd = Sys.openat(dirFd, leaf, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd >= 0) return dosOk;
    if (errno == ELOOP) return dosAccessDenied;
    // A create fails so only when the folder, held open since it was walked, has been
    // removed: it is the folder that is not found.
    if (errno == ENOENT && (flags & O_CREAT)) return dosPathNotFound;
    return DosCodeOf(errno, ioOpen);
}

constexpr int accessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};

// What an open file must be: a plain file (a folder, a pipe or a device is no record file;
// refusing them keeps an open from hanging on a pipe and a read from failing on a folder),
// writable when it is to be written, and the file's one name.
// A file that is none of these is closed again, and `fd` is -1.
uint16_t CheckOpened(int& fd, bool writing, bool existed, struct stat& st)
{
    uint16_t code = dosOk;
    if (Sys.fstat(fd, &st) != 0) code = DosCodeOf(errno, ioOpen);
    else if (!S_ISREG(st.st_mode)) code = dosAccessDenied;
    // The host lets root write to any file; DOS lets nobody write to a read-only one.
    else if (writing && existed && IsReadOnlyFile(fd, st.st_mode)) code = dosAccessDenied;
    else if (st.st_nlink > 1) code = dosAccessDenied;
    if (code != dosOk) {
        Sys.close(fd);
        fd = -1;
    }
    return code;
}

} // namespace

uint16_t DosCodeOf(int err, IoContext context)
{
    for (const ErrnoCode& entry : errnoCodes)
        if (entry.err == err) return entry.code;
    // EIO and the rest: a read fault or a write fault where data moved, otherwise access
    // denied, the nearest DOS has for "the host would not".
    switch (context) {
    case ioRead: return 100;
    case ioWrite: return ioDiskWriteError;
    default: return dosAccessDenied;
    }
}

// A time within a day known to keep one UTC offset all day (the local times at its two
// ends show it) is packed here; a day of a change or of a leap second is left to the
// library.
uint32_t PackStamp(int64_t seconds, StampDays& days)
{
    static constexpr uint32_t earliest = 0x00210000; // 1980-01-01 00:00:00
    static constexpr uint32_t latest = 0xFF9FBF7D;   // 2107-12-31 23:59:58
    StampDay& day = days[(seconds / 86400) & (stampDays - 1)];
    const bool inDay = day.date != 0 && seconds >= day.start && seconds - day.start < 86400;
    if (inDay && !day.checked) {
        day.checked = true;
        day.even = IsLocalTimeOf(day.start, day.date, 0) && IsLocalTimeOf(day.start + 86399, day.date, 86399);
    }
    if (inDay && day.even) {
        const auto second = static_cast<unsigned>(seconds - day.start);
        return day.date << 16 | PackTime(second / 3600, second / 60 % 60, second % 60);
    }
    const time_t host = static_cast<time_t>(seconds);
    struct tm t {};
    if (!localtime_r(&host, &t)) return seconds < 0 ? earliest : latest;
    if (t.tm_year + 1900 < 1980) return earliest;
    if (t.tm_year + 1900 > 2107) return latest;
    const uint32_t stamp = PackFields(t);
    if (!inDay) day = StampDay {seconds - SecondOfDay(t), stamp >> 16};
    return stamp;
}

uint16_t OpenExistingFile(HostRecord& host, std::string_view dosName, int access, int& fd, bool appending)
{
    fd = -1;
    if (access < 0 || access > 2) return 12; // invalid access code
    const int flags = accessFlags[access] | (appending ? O_APPEND : 0);
    HostName name;
    uint16_t code = ResolveDosName(host, dosName, name);
    bool existed = name.found;
    if (code == dosOk && !existed && appending) {
        code = OpenResolved(name.dirFd, name.leaf.c_str(), flags | O_CREAT | O_EXCL, fd);
        if (code == dosOk) NoteOwnFolderChange(host, name);
        else if (code == dosAccessDenied && errno == EEXIST) existed = true; // raced into being
    }
    if (code == dosOk && !existed && fd < 0) code = dosFileNotFound;
    if (code == dosOk && existed) code = OpenResolved(name.dirFd, name.leaf.c_str(), flags, fd);
    ReleaseHostName(name);
    struct stat st {};
    if (code == dosOk) code = CheckOpened(fd, access != 0, existed, st);
    return code;
}

uint16_t DosOpen(HostRecord& host, std::string_view dosName, uint8_t access, int& handle)
{
    return OpenExistingFile(host, dosName, access & 0x0F, handle, false);
}

uint16_t DosRead(int handle, void* buffer, uint16_t count, uint16_t& done)
{
    done = 0;
    ssize_t got;
    do got = Sys.read(handle, buffer, count);
    while (got < 0 && errno == EINTR);
    if (got < 0) return DosCodeOf(errno, ioRead);
    done = static_cast<uint16_t>(got);
    return dosOk;
}

uint16_t DosFileSize(int handle, uint64_t& size)
{
    size = 0;
    struct stat st {};
    if (Sys.fstat(handle, &st) != 0) return DosCodeOf(errno, ioRead);
    size = static_cast<uint64_t>(st.st_size);
    return dosOk;
}

uint16_t DosClose(int handle)
{
    if (Sys.close(handle) != 0 && errno != EINTR) return DosCodeOf(errno, ioWrite);
    return dosOk;
}
