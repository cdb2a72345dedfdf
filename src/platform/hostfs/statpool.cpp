// The directory search's workers: a few threads that take the entries the search has read
// of a folder and look at their status and DOS attributes, while the search reads on and
// then hands out those looked at, so that a sweep waits for the host's answers in parallel
// instead of one after the other. The queue is a fixed ring, so its memory stays the same
// whatever the folder's size.
// A run's pool is its host record's (HostRecord::pool), started by the first search that
// wants workers and ended with the record.
//
// Kept for the process: the pools that have workers (Pools), for what no record is handed
// to: a fork, which must not leave a child locks held by threads it lacks, and the
// program's end, which must find the workers done with the search's folder and names.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>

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
} // namespace

// A worker's start: its pool and its place there.
struct WorkerStart {
    StatPool* pool;
    int index;
};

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
    // The listing had nothing more yet: no worker lists until the search says it has
    // more (WakeStatPoolLister), which it counts in `wakes`, so that a wake that came
    // while the lister was at it is not lost.
    bool starved = false;
    uint64_t wakes = 0;
    bool ownerWaiting = false;
    bool forking = false; // the program forks: workers take up nothing new
    StatPool* next = nullptr; // in Pools, once it has workers
    ListNextEntry list = nullptr;
    LookAtEntries look = nullptr;
    void* context = nullptr; // the search's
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
    // Each worker's own local days, cleared for every search (StampDays).
    StampDays days[maxWorkers] = {};
    WorkerStart starts[maxWorkers] = {};
};

namespace {

struct PoolList {
    StatPool* first = nullptr;
    bool hooked = false; // the fork and end hooks are in place
};
PoolList Pools;

uint64_t RoomLocked(const StatPool& pool) { return ringSize - (pool.tail - pool.finished); }

// Reads the next entries of the listing into free slots. The lock is held on entry and
// on return, and let go meanwhile; only one worker lists at a time.
void ListLocked(StatPool& pool)
{
    pool.listing = true;
    const uint64_t from = pool.tail;
    const uint64_t room = std::min(RoomLocked(pool), pool.chunk);
    Sys = pool.table;
    const ListNextEntry list = pool.list;
    void* context = pool.context;
    const uint64_t wakes = pool.wakes;
    pthread_mutex_unlock(&pool.lock);
    uint64_t got = 0;
    Listed last = Listed::entry;
    for (; got < room; ++got) {
        last = list(context, pool.ring[(from + got) % ringSize]);
        if (last != Listed::entry) break;
        pool.done[(from + got) % ringSize] = false;
    }
    pthread_mutex_lock(&pool.lock);
    pool.listing = false;
    // A search that let the pool go meanwhile wants none of it.
    if (pool.owned) {
        pool.tail += got;
        pool.published = pool.tail;
        pool.listed = last == Listed::ended;
        pool.starved = last == Listed::later && pool.wakes == wakes;
        // The lister goes on listing while there is room; another worker looks.
        if (got > 0) pthread_cond_signal(&pool.workWaiting);
    }
    if (pool.ownerWaiting) pthread_cond_signal(&pool.entryDone);
}

// Looks at the next entries listed. The lock is held on entry and on return.
void LookLocked(StatPool& pool, StampDays& days)
{
    const uint64_t from = pool.claimed;
    const uint64_t to = std::min(pool.published, from + pool.chunk);
    pool.claimed = to;
    ++pool.inHand;
    Sys = pool.table;
    const LookAtEntries look = pool.look;
    const void* context = pool.context;
    pthread_mutex_unlock(&pool.lock);
    // In at most two runs: the chunk may wrap round the ring's end.
    for (uint64_t i = from; i < to;) {
        const uint64_t run = std::min(to - i, ringSize - i % ringSize);
        look(context, &pool.ring[i % ringSize], static_cast<size_t>(run), days);
        i += run;
    }
    pthread_mutex_lock(&pool.lock);
    for (uint64_t i = from; i < to; ++i) pool.done[i % ringSize] = true;
    --pool.inHand;
    if (pool.ownerWaiting) pthread_cond_signal(&pool.entryDone);
}

bool CanListLocked(const StatPool& pool)
{
    return pool.owned && !pool.listed && !pool.listing && !pool.starved && RoomLocked(pool) >= pool.chunk;
}

void* WorkerMain(void* argument)
{
    const WorkerStart& start = *static_cast<const WorkerStart*>(argument);
    StatPool& pool = *start.pool;
    pthread_mutex_lock(&pool.lock);
    while (!pool.stopping) {
        // Listing comes first: it is what keeps the others busy.
        if (pool.forking) pthread_cond_wait(&pool.workWaiting, &pool.lock);
        else if (CanListLocked(pool)) ListLocked(pool);
        else if (pool.owned && pool.claimed < pool.published) LookLocked(pool, pool.days[start.index]);
        else pthread_cond_wait(&pool.workWaiting, &pool.lock);
    }
    pthread_mutex_unlock(&pool.lock);
    return nullptr;
}

// Stops the listing, takes back what no worker has begun and waits for the rest. The
// lock is held.
void WithdrawLocked(StatPool& pool)
{
    pool.owned = false;
    pool.published = pool.claimed;
    pool.ownerWaiting = true;
    while (pool.inHand > 0 || pool.listing) pthread_cond_wait(&pool.entryDone, &pool.lock);
    pool.ownerWaiting = false;
    pool.list = nullptr;
    pool.look = nullptr;
    pool.context = nullptr;
}

// A fork (a test makes them; the program does not) waits until no worker is inside a host
// call or the C library, so that the child inherits no lock held by a thread it lacks.
void PauseWorkersForFork()
{
    for (StatPool* pool = Pools.first; pool; pool = pool->next) {
        pthread_mutex_lock(&pool->lock);
        pool->forking = true;
        pool->ownerWaiting = true;
        while (pool->inHand > 0 || pool->listing) pthread_cond_wait(&pool->entryDone, &pool->lock);
        pool->ownerWaiting = false;
    }
}

void ResumeWorkersAfterFork()
{
    for (StatPool* pool = Pools.first; pool; pool = pool->next) {
        pool->forking = false;
        pthread_cond_broadcast(&pool->workWaiting);
        pthread_mutex_unlock(&pool->lock);
    }
}

// The child has none of the workers: it starts afresh, and a search it carries on from
// the parent ends where the parent's workers had got to.
void ForgetWorkersInChild()
{
    for (StatPool* pool = Pools.first; pool; pool = pool->next) {
        const pthread_mutex_t freshLock = PTHREAD_MUTEX_INITIALIZER;
        const pthread_cond_t freshCondition = PTHREAD_COND_INITIALIZER;
        pool->lock = freshLock;
        pool->workWaiting = pool->entryDone = freshCondition;
        pool->coresCounted = false;
        pool->workers = 0;
        pool->stopping = pool->owned = pool->listing = pool->starved = pool->ownerWaiting = pool->forking = false;
        pool->inHand = 0;
        // What was listed and not yet looked at stays so: the workers it starts for a
        // search of its own must find nothing of the parent's to look at.
        pool->published = pool->claimed;
    }
    Pools.first = nullptr;
}

void StopWorkers(StatPool& pool);

// The program's end, in the middle of a search or not.
void StopAllWorkers()
{
    for (StatPool* pool = Pools.first; pool; pool = pool->next) StopWorkers(*pool);
}

// Starts workers until there are `wanted`, as far as the cores allow: a worker costs
// its start and its wake-ups, so a search asks for as many as its folder keeps busy.
void StartWorkers(StatPool& pool, int wanted)
{
    if (!pool.coresCounted) {
        pool.coresCounted = true;
        const int cores = Sys.processorCount();
        pool.capacity = cores <= 1 ? 0 : std::min(cores, maxWorkers);
    }
    wanted = std::min(wanted, pool.capacity);
    if (pool.workers >= wanted) return;
    // A worker needs little stack: a name, a status and a short attribute value.
    for (int i = pool.workers; i < wanted; ++i) {
        pool.starts[pool.workers] = WorkerStart {&pool, pool.workers};
        if (StartQuietThread(pool.threads[pool.workers], 256 * 1024, WorkerMain, &pool.starts[pool.workers]))
            ++pool.workers;
    }
    if (pool.workers == 0) return;
    if (!Pools.hooked)
        Pools.hooked = std::atexit(StopAllWorkers) == 0 &&
                       pthread_atfork(PauseWorkersForFork, ResumeWorkersAfterFork, ForgetWorkersInChild) == 0;
    bool listed = false;
    for (StatPool* other = Pools.first; other; other = other->next) listed = listed || other == &pool;
    if (!listed) {
        pool.next = Pools.first;
        Pools.first = &pool;
    }
}

void StopWorkers(StatPool& pool)
{
    pthread_mutex_lock(&pool.lock);
    if (pool.owned) WithdrawLocked(pool);
    pthread_mutex_unlock(&pool.lock);
    pool.coresCounted = false;
    if (pool.workers == 0) return;
    pthread_mutex_lock(&pool.lock);
    pool.stopping = true;
    pthread_cond_broadcast(&pool.workWaiting);
    pthread_mutex_unlock(&pool.lock);
    for (int i = 0; i < pool.workers; ++i) pthread_join(pool.threads[i], nullptr);
    pool.stopping = false;
    pool.workers = 0;
}

size_t WorkersFor(size_t entries)
{
    return std::min<size_t>(maxWorkers, (entries + entriesPerWorker - 1) / entriesPerWorker);
}

} // namespace

bool TakeStatPool(HostRecord& host, ListNextEntry list, LookAtEntries look, void* context, size_t entries)
{
    if (entries == 0) return false;
    // Plain storage, zero until a search wants workers, so that a run that never does
    // never touches the ring's pages; never freed while the process may still use it.
    if (!host.pool) host.pool = new (std::nothrow) StatPool;
    if (!host.pool || host.pool->owned) return false;
    StatPool& pool = *host.pool;
    const size_t wanted = WorkersFor(entries);
    StartWorkers(pool, static_cast<int>(wanted));
    if (pool.workers == 0) return false;
    // About four chunks a worker.
    const uint64_t chunk = entries / (4 * static_cast<uint64_t>(std::min<size_t>(wanted, pool.workers)));
    pthread_mutex_lock(&pool.lock);
    pool.chunk = std::clamp(chunk, smallestChunk, largestChunk);
    pool.owned = true;
    pool.listed = pool.starved = false;
    pool.list = list;
    pool.look = look;
    pool.context = context;
    pool.table = Sys;
    pool.finished = pool.tail = pool.published = pool.claimed = 0;
    pool.head = pool.ready = pool.reported = 0;
    for (StampDays& days : pool.days) std::fill(std::begin(days), std::end(days), StampDay {});
    pthread_cond_signal(&pool.workWaiting);
    pthread_mutex_unlock(&pool.lock);
    return true;
}

const PooledEntry* TakeLookedEntry(HostRecord& host)
{
    StatPool& pool = *host.pool;
    // The entry handed out last is given back with this call.
    const uint64_t finished = pool.head;
    // The room made is told every chunk, and a lister woken once half the ring is free:
    // the listing keeps ahead, and each wake-up lists many entries.
    if (pool.head == pool.ready || finished - pool.reported >= pool.chunk) {
        pthread_mutex_lock(&pool.lock);
        pool.finished = pool.reported = finished;
        pool.table = Sys;
        if (CanListLocked(pool) && (RoomLocked(pool) >= ringSize / 2 || pool.head == pool.tail))
            pthread_cond_signal(&pool.workWaiting);
        for (;;) {
            while (pool.ready < pool.published && pool.done[pool.ready % ringSize]) ++pool.ready;
            if (pool.ready > pool.head) break;
            // A forked child's pool is gone: its search ends rather than waiting forever.
            if (!pool.owned || (pool.listed && !pool.listing && pool.head == pool.tail)) {
                pthread_mutex_unlock(&pool.lock);
                return nullptr;
            }
            pool.ownerWaiting = true;
            pthread_cond_wait(&pool.entryDone, &pool.lock);
            pool.ownerWaiting = false;
        }
        pthread_mutex_unlock(&pool.lock);
    }
    return &pool.ring[pool.head++ % ringSize];
}

void WakeStatPoolLister(HostRecord& host)
{
    StatPool& pool = *host.pool;
    pthread_mutex_lock(&pool.lock);
    ++pool.wakes;
    pool.starved = false;
    if (CanListLocked(pool)) pthread_cond_signal(&pool.workWaiting);
    pthread_mutex_unlock(&pool.lock);
}

void WidenStatPool(HostRecord& host, size_t entries)
{
    if (host.pool && host.pool->owned) StartWorkers(*host.pool, static_cast<int>(WorkersFor(entries)));
}

void ReleaseStatPool(HostRecord& host)
{
    if (!host.pool) return;
    pthread_mutex_lock(&host.pool->lock);
    if (host.pool->owned) WithdrawLocked(*host.pool);
    pthread_mutex_unlock(&host.pool->lock);
}

void StopStatPool(HostRecord& host)
{
    if (host.pool) StopWorkers(*host.pool);
}

void DropStatPool(HostRecord& host)
{
    if (!host.pool) return;
    StopWorkers(*host.pool);
    for (StatPool** at = &Pools.first; *at; at = &(*at)->next)
        if (*at == host.pool) {
            *at = host.pool->next;
            break;
        }
    delete host.pool;
    host.pool = nullptr;
}
