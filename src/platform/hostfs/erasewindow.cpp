// The erase window: a few threads of the host record's that erase held entries while the
// sweep goes on, so that the waits of erases in flight overlap. On a disk mounted with
// `discard` the last close of an erased file sleeps until the device has been told its
// blocks are free, after the folder's lock is let go; one erase at a time pays every
// such wait in turn.
//
// Each erase is the one EraseEntry makes (its lease asked right before the unlink, the
// read-only and plain-file tests), on an entry that stays held, and so leased, until its
// result is taken: the window owns the entry meanwhile. Since it may wait a little for a
// thread, it looks at the name once more, as a move's erase of a copied source does: a
// file renamed into its place, or one given a new attribute, differs from what was
// judged, and is left. Results are taken in the order the erases were begun, by their tickets, so the
// caller tells them in its own order. An erase no thread has begun when its result is
// asked for is made by the caller itself rather than waited for.
//
// The threads live from the first erase that wants one until EndEntryErases (the end of
// the sweep) or the record's end: no thread outlives a sweep, so a fork or the program's
// end between sweeps finds none, and nothing is kept for the process.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <new>

namespace {

enum class SlotState : uint8_t { free, queued, claimed, done };

// The wait is the discard at the last close of the erased file, after the folder's lock is
// let go (eraseWindowThreads).
constexpr int eraseThreads = static_cast<int>(eraseWindowThreads);

} // namespace

// `state` is read without the lock by the caller asking whether its erase is done: set to
// `done` once `result` is written.
struct EraseSlot {
    SearchRec entry;
    FileVersion version; // what the name must still reach
    bool moved = false;  // the source of a copy: its folder flushed with the moves'
    SourceErase result;
    std::atomic<SlotState> state {SlotState::free};
};

// Tickets only grow; a ticket's slot is its number modulo the window's size. Erases from
// `taken` to `begun` are the caller's; from `claimed` on they wait for a thread.
struct EraseWindow {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t workWaiting = PTHREAD_COND_INITIALIZER; // threads sleep here
    pthread_cond_t eraseDone = PTHREAD_COND_INITIALIZER;   // the caller sleeps here
    pthread_t threads[eraseThreads] = {};
    int threadCount = 0;
    int idle = 0;
    bool stopping = false;
    // The caller sleeps until this many erases from the oldest not taken are done.
    bool ownerWaiting = false;
    uint64_t ownerWants = 0;
    SysTable table {}; // the caller's table as it was at the last erase begun
    uint64_t begun = 0, claimed = 0, taken = 0;
    EraseSlot slots[eraseWindowFiles];
};

namespace {

EraseSlot& SlotOf(EraseWindow& window, uint64_t ticket) { return window.slots[ticket % eraseWindowFiles]; }

// The erase of one slot, outside the lock: the entry is the slot's alone meanwhile.
SourceErase EraseOfSlot(EraseSlot& slot) { return EraseWaitedEntry(slot.entry, slot.version); }

// The erases done in a row from the oldest not taken, up to `most`.
uint64_t DoneFromOldestLocked(EraseWindow& window, uint64_t most)
{
    uint64_t done = 0;
    while (done < most && window.taken + done < window.begun &&
           SlotOf(window, window.taken + done).state.load(std::memory_order_relaxed) == SlotState::done)
        ++done;
    return done;
}

void FinishSlotLocked(EraseWindow& window, EraseSlot& slot, SourceErase result)
{
    slot.result = result;
    slot.state.store(SlotState::done, std::memory_order_release);
    if (window.ownerWaiting && DoneFromOldestLocked(window, window.ownerWants) >= window.ownerWants)
        pthread_cond_signal(&window.eraseDone);
}

// Waits, the lock held, until `wanted` erases from the oldest not taken are done.
void AwaitDoneLocked(EraseWindow& window, uint64_t wanted)
{
    window.ownerWaiting = true;
    window.ownerWants = wanted;
    while (DoneFromOldestLocked(window, wanted) < wanted) pthread_cond_wait(&window.eraseDone, &window.lock);
    window.ownerWaiting = false;
}

void* EraseThreadMain(void* argument)
{
    EraseWindow& window = *static_cast<EraseWindow*>(argument);
    pthread_mutex_lock(&window.lock);
    while (!window.stopping) {
        if (window.claimed == window.begun) {
            ++window.idle;
            pthread_cond_wait(&window.workWaiting, &window.lock);
            --window.idle;
            continue;
        }
        EraseSlot& slot = SlotOf(window, window.claimed++);
        slot.state.store(SlotState::claimed, std::memory_order_relaxed);
        Sys = window.table;
        pthread_mutex_unlock(&window.lock);
        const SourceErase result = EraseOfSlot(slot);
        pthread_mutex_lock(&window.lock);
        FinishSlotLocked(window, slot, result);
    }
    pthread_mutex_unlock(&window.lock);
    return nullptr;
}

// One more thread, where none is idle and the window has fewer than one a slot. The
// threads get no signal: the stops and the lease breaks stay the main thread's.
void StartEraseThreadLocked(EraseWindow& window)
{
    if (window.idle > 0 || window.threadCount >= eraseThreads) return;
    sigset_t all, previous;
    sigfillset(&all);
    if (Sys.pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A look, a name and an unlink: little stack.
    pthread_attr_setstacksize(&attr, 128 * 1024);
    if (Sys.pthread_create(&window.threads[window.threadCount], &attr, EraseThreadMain, &window) == 0)
        ++window.threadCount;
    pthread_attr_destroy(&attr);
    Sys.pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

bool BeginEntryErase(HostRecord& host, SearchRec& rec, uint64_t& ticket, const FileVersion* copied)
{
    if (!rec.found.holding) return false;
    if (!host.erasing) host.erasing = new (std::nothrow) EraseWindow;
    if (!host.erasing) return false;
    EraseWindow& window = *host.erasing;
    pthread_mutex_lock(&window.lock);
    StartEraseThreadLocked(window);
    if (window.threadCount == 0 || window.begun - window.taken >= eraseWindowFiles) {
        pthread_mutex_unlock(&window.lock);
        return false;
    }
    EraseSlot& slot = SlotOf(window, window.begun);
    // The entry, with its descriptor and lease, is the slot's until its result is taken;
    // the search it came from is not: the slot keeps only the folder it was found in.
    slot.entry = rec;
    slot.entry.search.reset();
    slot.version = copied ? *copied : rec.found.version;
    slot.moved = copied != nullptr;
    slot.result = {};
    slot.state.store(SlotState::queued, std::memory_order_relaxed);
    rec.found.held = -1;
    rec.found.holding = rec.found.leased = false;
    window.table = Sys;
    ticket = window.begun++;
    if (window.idle > 0) pthread_cond_signal(&window.workWaiting);
    pthread_mutex_unlock(&window.lock);
    return true;
}

bool EntryEraseDone(HostRecord& host, uint64_t ticket)
{
    return SlotOf(*host.erasing, ticket).state.load(std::memory_order_acquire) == SlotState::done;
}

void AwaitEntryErases(HostRecord& host, size_t fewest)
{
    if (!host.erasing) return;
    EraseWindow& window = *host.erasing;
    pthread_mutex_lock(&window.lock);
    const uint64_t begun = window.begun - window.taken;
    AwaitDoneLocked(window, fewest < begun ? fewest : begun);
    pthread_mutex_unlock(&window.lock);
}

SourceErase TakeEntryErase(HostRecord& host, uint64_t ticket)
{
    EraseWindow& window = *host.erasing;
    EraseSlot& slot = SlotOf(window, ticket);
    pthread_mutex_lock(&window.lock);
    // Not begun by any thread: made here, at once, rather than waited for. Erases are
    // claimed in their order and taken in it, so such a one is the next to claim.
    if (slot.state.load(std::memory_order_relaxed) == SlotState::queued && window.claimed == ticket) {
        ++window.claimed;
        slot.state.store(SlotState::claimed, std::memory_order_relaxed);
        pthread_mutex_unlock(&window.lock);
        const SourceErase result = EraseOfSlot(slot);
        pthread_mutex_lock(&window.lock);
        FinishSlotLocked(window, slot, result);
    }
    AwaitDoneLocked(window, 1);
    const SourceErase result = slot.result;
    slot.state.store(SlotState::free, std::memory_order_relaxed);
    window.taken = ticket + 1;
    pthread_mutex_unlock(&window.lock);
    // Given up here, in the caller's thread, as every entry the search returned is: the
    // folder it holds may be the last hold on it.
    if (slot.moved && result.code == dosOk) NoteErasedInFolder(host, slot.entry);
    ReleaseEntry(slot.entry);
    slot.entry = SearchRec {};
    return result;
}

void EndEntryErases(HostRecord& host)
{
    if (!host.erasing) return;
    EraseWindow& window = *host.erasing;
    // Whatever was begun and not taken is finished first, its entry given up.
    while (window.taken < window.begun) TakeEntryErase(host, window.taken);
    pthread_mutex_lock(&window.lock);
    window.stopping = true;
    pthread_cond_broadcast(&window.workWaiting);
    pthread_mutex_unlock(&window.lock);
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
