// The host record of a run (HostRecord, hostfs.h): made once at the start with what the
// process tells of itself, and ended with its handle.
//
// Kept for the process: the calls the kernel lacks (LackedCalls), a probe of the kernel
// whose answer holds for every record and thread.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<uint8_t> LackedCalls {0};

// `.zimbrel-HOST-`: HOST is the machine's name as a file name may hold it, "unknown"
// without one.
std::string MachinePrefix()
{
    char name[256] = {};
    std::string text;
    if (Sys.gethostname(name, sizeof name - 1) == 0) text = name;
    if (text.size() > 64) text.resize(64);
    for (char& c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!safe) c = '_';
    }
    return ".zimbrel-" + (text.empty() ? std::string("unknown") : text) + "-";
}

// Each waiting copy holds a descriptor, and so does its source, held under its lease
// until it is erased: a quarter each of what the process may have open, which leaves the
// rest of the run (a few dozen) far more than it needs.
size_t CopiesThatMayWait()
{
    struct rlimit limit {};
    if (Sys.getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 1, 256);
}

} // namespace

HostHandle OpenHost()
{
    HostHandle host(new HostRecord);
    host->effectiveUser = Sys.geteuid();
    host->machinePrefix = MachinePrefix();
    host->waitingCopiesMax = CopiesThatMayWait();
    HandleLeaseBreaks();
    return host;
}

void HostCloser::operator()(HostRecord* host) const
{
    DropEraseWindow(*host);
    DropStatPool(*host);
    for (HeldFolder& held : host->heldFolders) Sys.close(held.folder.dirFd);
    FlushMovedFolders(*host);
    delete host;
}

bool HostLacks(HostCall call)
{
    return (LackedCalls.load(std::memory_order_relaxed) & static_cast<uint8_t>(call)) != 0;
}

void NoteHostLacks(HostCall call) { LackedCalls.fetch_or(static_cast<uint8_t>(call), std::memory_order_relaxed); }

// Beside a call's bit, which tells it lacked: one that tells it asked, one that it answered.
constexpr uint8_t AskedBit(HostCall call) { return static_cast<uint8_t>(static_cast<uint8_t>(call) << 2); }
constexpr uint8_t GivenBit(HostCall call) { return static_cast<uint8_t>(static_cast<uint8_t>(call) << 4); }

bool MayTryCall(HostCall call, bool& asking)
{
    const uint8_t known = LackedCalls.load(std::memory_order_acquire);
    asking = (known & AskedBit(call)) == 0 &&
             (LackedCalls.fetch_or(AskedBit(call), std::memory_order_acq_rel) & AskedBit(call)) == 0;
    return asking || (known & GivenBit(call)) != 0;
}

void NoteCallAnswer(HostCall call, bool refused)
{
    LackedCalls.fetch_or(refused ? static_cast<uint8_t>(call) : GivenBit(call), std::memory_order_release);
}

void SetFileMode(HostRecord& host, uint8_t mode) { host.fileMode = mode; }

size_t WaitingCopiesMax(const HostRecord& host) { return host.waitingCopiesMax; }

bool StartQuietThread(pthread_t& thread, size_t stackBytes, void* (*main)(void*), void* argument)
{
    sigset_t all, previous;
    sigfillset(&all);
    if (Sys.pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    const bool started = Sys.pthread_create(&thread, &attr, main, argument) == 0;
    pthread_attr_destroy(&attr);
    Sys.pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}
