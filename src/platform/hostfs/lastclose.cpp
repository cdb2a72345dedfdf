// The last closes of erased files, made by a few threads of the host record's while the
// sweep goes on. On a disk mounted with `discard` that close sleeps until the device has
// been told that the file's blocks are free: the unlink, made while the file is still
// held, only takes its name away, and the freeing waits for the descriptor's end. One
// erase at a time pays every such wait in turn; handed over, they overlap.
//
// Nothing is judged here: the erase was made, and its result told, by the caller. A
// descriptor handed over reaches a file with no name, which no other program can open
// anew, so the lease it holds until its close matters to no one.
//
// The threads live from the first close handed over until EndEntryErases (the end of the
// sweep) or the record's end: no thread outlives a sweep, so a fork or the program's end
// between sweeps finds none.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <pthread.h>

#include <new>

namespace {

constexpr int closeThreads = static_cast<int>(eraseWindowThreads);

} // namespace

// A ring of descriptors: `handed` only grows, `claimed` follows it; the slot of a count is
// that count modulo the window's size. A slot is free once its close is claimed.
struct EraseWindow {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t closeWaiting = PTHREAD_COND_INITIALIZER; // the threads sleep here
    pthread_cond_t roomMade = PTHREAD_COND_INITIALIZER;     // the caller sleeps here
    pthread_t threads[closeThreads] = {};
    int threadCount = 0;
    pid_t threadsOf = 0; // the process the threads run in
    int idle = 0;
    bool stopping = false;
    bool ownerWaiting = false;
    SysTable table {}; // the caller's table as it was at the last hand-over
    uint64_t handed = 0, claimed = 0;
    int fds[eraseWindowFiles] = {};
};

namespace {

uint64_t Waiting(const EraseWindow& window) { return window.handed - window.claimed; }

void* CloseThreadMain(void* argument)
{
    EraseWindow& window = *static_cast<EraseWindow*>(argument);
    pthread_mutex_lock(&window.lock);
    for (;;) {
        if (Waiting(window) == 0) {
            if (window.stopping) break;
            ++window.idle;
            pthread_cond_wait(&window.closeWaiting, &window.lock);
            --window.idle;
            continue;
        }
        const int fd = window.fds[window.claimed++ % eraseWindowFiles];
        // One wake-up for several hand-overs: the caller waits for half the window.
        if (window.ownerWaiting && Waiting(window) <= eraseWindowFiles / 2) pthread_cond_signal(&window.roomMade);
        Sys = window.table;
        pthread_mutex_unlock(&window.lock);
        Sys.close(fd);
        pthread_mutex_lock(&window.lock);
    }
    pthread_mutex_unlock(&window.lock);
    return nullptr;
}

// One more thread, where none is idle and fewer than closeThreads run. A close needs
// little stack.
void StartCloseThreadLocked(EraseWindow& window)
{
    if (window.idle > 0 || window.threadCount >= closeThreads) return;
    if (!StartQuietThread(window.threads[window.threadCount], 64 * 1024, CloseThreadMain, &window)) return;
    ++window.threadCount;
    window.threadsOf = Sys.getpid();
}

// The record's window, its threads those of this process. A child forked while they lived
// has none of them, and their lock and conditions may have been held or waited on as it
// forked: the child starts the window afresh (the descriptors it held are closed by the
// child's end). Asked at every close handed over, before the lock is touched: one
// question to the host, which keeps no answer a fork would make stale.
EraseWindow* WindowOfThisProcess(HostRecord& host)
{
    if (host.erasing && host.erasing->threadCount > 0 && host.erasing->threadsOf != Sys.getpid())
        new (host.erasing) EraseWindow;
    return host.erasing;
}

} // namespace

void HandOverLastClose(HostRecord& host, int fd)
{
    if (!WindowOfThisProcess(host)) host.erasing = new (std::nothrow) EraseWindow;
    EraseWindow* window = host.erasing;
    if (window) {
        pthread_mutex_lock(&window->lock);
        StartCloseThreadLocked(*window);
        if (window->threadCount > 0) {
            window->ownerWaiting = true;
            while (Waiting(*window) == eraseWindowFiles) pthread_cond_wait(&window->roomMade, &window->lock);
            window->ownerWaiting = false;
            window->fds[window->handed++ % eraseWindowFiles] = fd;
            window->table = Sys;
            if (window->idle > 0) pthread_cond_signal(&window->closeWaiting);
            pthread_mutex_unlock(&window->lock);
            return;
        }
        pthread_mutex_unlock(&window->lock);
    }
    // No thread to be had: closed here, its wait paid here.
    Sys.close(fd);
}

void EndEntryErases(HostRecord& host)
{
    if (!WindowOfThisProcess(host)) return;
    EraseWindow& window = *host.erasing;
    pthread_mutex_lock(&window.lock);
    window.stopping = true;
    pthread_cond_broadcast(&window.closeWaiting);
    pthread_mutex_unlock(&window.lock);
    // Every thread leaves only once nothing waits: each close handed over is made.
    for (int i = 0; i < window.threadCount; ++i) pthread_join(window.threads[i], nullptr);
    window.threadCount = 0;
    window.stopping = false;
}

void DropEraseWindow(HostRecord& host)
{
    EndEntryErases(host);
    delete host.erasing;
    host.erasing = nullptr;
}
