// The directory search's workers: a few threads that read a folder's listing and take
// the status and the DOS attributes of its entries while the search hands out those it
// has, so that a sweep waits for the host's answers in parallel instead of one after the
// other. The queue is a fixed ring, so memory stays the same whatever the folder's size.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

namespace {

// A ring of this many entries is a few hundred kilobytes at most, and keeps every worker
// busy while the search formats and writes what it has.
constexpr uint64_t ringSize = 4096;
// Entries a worker takes at once, at most and at least: the lock and a wake-up cost less
// than one host call per entry this way. A smaller folder gets smaller chunks, so that
// every worker it has gets some.
constexpr uint64_t largestChunk = 256, smallestChunk = 16;
constexpr int maxWorkers = 8;
// Entries that keep a worker busy for longer than its start and its wake-ups take: on a
// virtual disk the status and the attributes of one file take a few microseconds, and
// starting a thread takes tens of them.
constexpr size_t entriesPerWorker = 256;

// Counters only grow; an entry's slot in the ring is its number modulo the ring's size.
// The lister fills slots from `tail` on, as far as the search's `finished` leaves room;
// entries below `published` are there for the others to look at from `claimed` on, and
// an entry is the search's once `done`. The search alone reads `head` and `ready`.
struct StatPool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t workWaiting = PTHREAD_COND_INITIALIZER; // workers sleep here
    pthread_cond_t entryDone = PTHREAD_COND_INITIALIZER;   // the search sleeps here
    bool coresCounted = false; // by the first search that asked for workers
    int capacity = 0;          // the workers the cores allow
    int workers = 0;   // started
    pthread_t threads[maxWorkers] = {};
    bool stopping = false;
    bool owned = false;
    bool listing = false; // a worker is reading the listing
    bool listed = false;  // the listing has ended
    bool ownerWaiting = false;
    bool forking = false; // the program forks: workers take up nothing new
    bool exitHookSet = false;
    ListNextEntry list = nullptr;
    LookAtEntries look = nullptr;
    const void* context = nullptr;
    SysTable table {}; // the search's table as it was when it last came by
    uint64_t chunk = largestChunk; // this search's
    uint64_t finished = 0, tail = 0, published = 0, claimed = 0;
    int inHand = 0; // chunks being looked at
    // The search's own counters, which it moves for every entry, in a cache line the
    // workers never write.
    alignas(64) uint64_t head = 0;
    uint64_t ready = 0, reported = 0;
    alignas(64) PooledEntry ring[ringSize];
    bool done[ringSize] = {};
};
// Plain storage with no destructor: workers still asleep at the program's end touch
// nothing that the end takes away. All zero before the program starts, so that a run
// that never takes the pool never touches the ring's pages.
constinit StatPool Pool;

uint64_t RoomLocked() { return ringSize - (Pool.tail - Pool.finished); }

// Reads the next entries of the listing into free slots. The lock is held on entry and
// on return, and let go meanwhile; only one worker lists at a time.
void ListLocked()
{
    Pool.listing = true;
    const uint64_t from = Pool.tail;
    const uint64_t room = std::min(RoomLocked(), Pool.chunk);
    Sys = Pool.table;
    const ListNextEntry list = Pool.list;
    const void* context = Pool.context;
    pthread_mutex_unlock(&Pool.lock);
    uint64_t got = 0;
    bool ended = false;
    for (; got < room; ++got) {
        if (!list(context, Pool.ring[(from + got) % ringSize])) {
            ended = true;
            break;
        }
        Pool.done[(from + got) % ringSize] = false;
    }
    pthread_mutex_lock(&Pool.lock);
    Pool.listing = false;
    // A search that let the pool go meanwhile wants none of it.
    if (Pool.owned) {
        Pool.tail += got;
        Pool.published = Pool.tail;
        Pool.listed = ended;
        // The lister goes on listing while there is room; another worker looks.
        if (got > 0) pthread_cond_signal(&Pool.workWaiting);
    }
    if (Pool.ownerWaiting) pthread_cond_signal(&Pool.entryDone);
}

// Looks at the next entries listed. The lock is held on entry and on return.
void LookLocked()
{
    const uint64_t from = Pool.claimed;
    const uint64_t to = std::min(Pool.published, from + Pool.chunk);
    Pool.claimed = to;
    ++Pool.inHand;
    Sys = Pool.table;
    const LookAtEntries look = Pool.look;
    const void* context = Pool.context;
    pthread_mutex_unlock(&Pool.lock);
    // In at most two runs: the chunk may wrap round the ring's end.
    for (uint64_t i = from; i < to;) {
        const uint64_t run = std::min(to - i, ringSize - i % ringSize);
        look(context, &Pool.ring[i % ringSize], static_cast<size_t>(run));
        i += run;
    }
    pthread_mutex_lock(&Pool.lock);
    for (uint64_t i = from; i < to; ++i) Pool.done[i % ringSize] = true;
    --Pool.inHand;
    if (Pool.ownerWaiting) pthread_cond_signal(&Pool.entryDone);
}

bool CanListLocked()
{
    return Pool.owned && !Pool.listed && !Pool.listing && RoomLocked() >= Pool.chunk;
}

void* WorkerMain(void*)
{
    pthread_mutex_lock(&Pool.lock);
    while (!Pool.stopping) {
        // Listing comes first: it is what keeps the others busy.
        if (Pool.forking) pthread_cond_wait(&Pool.workWaiting, &Pool.lock);
        else if (CanListLocked()) ListLocked();
        else if (Pool.owned && Pool.claimed < Pool.published) LookLocked();
        else pthread_cond_wait(&Pool.workWaiting, &Pool.lock);
    }
    pthread_mutex_unlock(&Pool.lock);
    return nullptr;
}

// Stops the listing, takes back what no worker has begun and waits for the rest. The
// lock is held.
void WithdrawLocked()
{
    Pool.owned = false;
    Pool.published = Pool.claimed;
    Pool.ownerWaiting = true;
    while (Pool.inHand > 0 || Pool.listing) pthread_cond_wait(&Pool.entryDone, &Pool.lock);
    Pool.ownerWaiting = false;
    Pool.list = nullptr;
    Pool.look = nullptr;
    Pool.context = nullptr;
}

// A fork (a test makes them; the program does not) waits until no worker is inside a host
// call or the C library, so that the child inherits no lock held by a thread it lacks.
void PauseWorkersForFork()
{
    pthread_mutex_lock(&Pool.lock);
    Pool.forking = true;
    Pool.ownerWaiting = true;
    while (Pool.inHand > 0 || Pool.listing) pthread_cond_wait(&Pool.entryDone, &Pool.lock);
    Pool.ownerWaiting = false;
}

void ResumeWorkersAfterFork()
{
    Pool.forking = false;
    pthread_cond_broadcast(&Pool.workWaiting);
    pthread_mutex_unlock(&Pool.lock);
}

// The child has none of the workers: it starts afresh, and a search it carries on from
// the parent ends where the parent's workers had got to.
void ForgetWorkersInChild()
{
    const pthread_mutex_t freshLock = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t freshCondition = PTHREAD_COND_INITIALIZER;
    Pool.lock = freshLock;
    Pool.workWaiting = Pool.entryDone = freshCondition;
    Pool.coresCounted = false;
    Pool.workers = 0;
    Pool.stopping = Pool.owned = Pool.listing = Pool.ownerWaiting = Pool.forking = false;
    Pool.inHand = 0;
    // What was listed and not yet looked at stays so: the workers it starts for a search
    // of its own must find nothing of the parent's to look at.
    Pool.published = Pool.claimed;
}

// Starts workers until there are `wanted`, as far as the cores allow: a worker costs
// its start and its wake-ups, so a search asks for as many as its folder keeps busy.
// Workers get no signal: Ctrl-C, SIGTERM and SIGHUP stay the main thread's, whose
// handlers the console installed.
void StartWorkers(int wanted)
{
    if (!Pool.coresCounted) {
        Pool.coresCounted = true;
        const int cores = Sys.processorCount();
        Pool.capacity = cores <= 1 ? 0 : std::min(cores, maxWorkers);
    }
    wanted = std::min(wanted, Pool.capacity);
    if (Pool.workers >= wanted) return;
    sigset_t all, previous;
    sigfillset(&all);
    if (Sys.pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A worker needs little stack: a name, a status and a short attribute value.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (int i = Pool.workers; i < wanted; ++i)
        if (Sys.pthread_create(&Pool.threads[Pool.workers], &attr, WorkerMain, nullptr) == 0) ++Pool.workers;
    pthread_attr_destroy(&attr);
    Sys.pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The program may end in the middle of a search (ESC, Ctrl-C): the workers must be
    // done with the search's folder and names before the end takes them away.
    if (Pool.workers > 0 && !Pool.exitHookSet)
        Pool.exitHookSet = std::atexit(StopStatPool) == 0 && pthread_atfork(PauseWorkersForFork, ResumeWorkersAfterFork, ForgetWorkersInChild) == 0;
}

} // namespace

bool TakeStatPool(ListNextEntry list, LookAtEntries look, const void* context, size_t entries)
{
    if (Pool.owned || entries == 0) return false;
    const size_t wanted = std::min<size_t>(maxWorkers, (entries + entriesPerWorker - 1) / entriesPerWorker);
    StartWorkers(static_cast<int>(wanted));
    if (Pool.workers == 0) return false;
    // About four chunks a worker.
    const uint64_t chunk = entries / (4 * static_cast<uint64_t>(std::min<size_t>(wanted, Pool.workers)));
    pthread_mutex_lock(&Pool.lock);
    Pool.chunk = std::clamp(chunk, smallestChunk, largestChunk);
    Pool.owned = true;
    Pool.listed = false;
    Pool.list = list;
    Pool.look = look;
    Pool.context = context;
    Pool.table = Sys;
    Pool.finished = Pool.tail = Pool.published = Pool.claimed = 0;
    Pool.head = Pool.ready = Pool.reported = 0;
    pthread_cond_signal(&Pool.workWaiting);
    pthread_mutex_unlock(&Pool.lock);
    return true;
}

const PooledEntry* TakeLookedEntry()
{
    // The entry handed out last is given back with this call.
    const uint64_t finished = Pool.head;
    // The room made is told every chunk, and a lister woken once half the ring is free:
    // the listing keeps ahead, and each wake-up lists many entries.
    if (Pool.head == Pool.ready || finished - Pool.reported >= Pool.chunk) {
        pthread_mutex_lock(&Pool.lock);
        Pool.finished = Pool.reported = finished;
        Pool.table = Sys;
        if (CanListLocked() && (RoomLocked() >= ringSize / 2 || Pool.head == Pool.tail))
            pthread_cond_signal(&Pool.workWaiting);
        for (;;) {
            while (Pool.ready < Pool.published && Pool.done[Pool.ready % ringSize]) ++Pool.ready;
            if (Pool.ready > Pool.head) break;
            // A forked child's pool is gone: its search ends rather than waiting forever.
            if (!Pool.owned || (Pool.listed && !Pool.listing && Pool.head == Pool.tail)) {
                pthread_mutex_unlock(&Pool.lock);
                return nullptr;
            }
            Pool.ownerWaiting = true;
            pthread_cond_wait(&Pool.entryDone, &Pool.lock);
            Pool.ownerWaiting = false;
        }
        pthread_mutex_unlock(&Pool.lock);
    }
    return &Pool.ring[Pool.head++ % ringSize];
}

void ReleaseStatPool()
{
    pthread_mutex_lock(&Pool.lock);
    if (Pool.owned) WithdrawLocked();
    pthread_mutex_unlock(&Pool.lock);
}

void StopStatPool()
{
    ReleaseStatPool();
    Pool.coresCounted = false;
    if (Pool.workers == 0) return;
    pthread_mutex_lock(&Pool.lock);
    Pool.stopping = true;
    pthread_cond_broadcast(&Pool.workWaiting);
    pthread_mutex_unlock(&Pool.lock);
    for (int i = 0; i < Pool.workers; ++i) pthread_join(Pool.threads[i], nullptr);
    Pool.stopping = false;
    Pool.workers = 0;
}
