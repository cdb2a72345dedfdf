// What the platform's file services share among themselves. Nothing above the platform
// includes it.
// - Where the state is: the host record of a run (HostRecord), which holds the folders of
//   -i and -m (HoldFolder, names.cpp), the lock, the move's folders, names and copies, and
//   the search's workers; a search is its record's, and an entry holds its folder by a
//   shared FolderHandle (search.cpp).
// - Where a result is made: every call returns its DOS code (DosCodeOf turns an errno into
//   one), with the step and the errno where the caller tells them; a text file keeps its
//   calls' result in its own record (textfile.cpp).
// - Where the move's rules are: MoveHeldEntry (move.cpp), once for each move; the copy
//   (placecopy.cpp) where no rename serves.
// Also the resolver, the walk, the name rules of 8.3 names and the DOS stamp.
#pragma once

#include "platform/platform.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A DOS name as the host sees it. `dirFd` is an O_PATH descriptor of the folder that holds
// the leaf, owned by the record unless it is borrowed; ReleaseHostName closes what the
// record owns and empties it.
struct HostName {
    int dirFd = -1;
    bool borrowedFd = false; // `dirFd` belongs to the resolver's folder cache: not closed
    std::string leaf;    // host name found, or the upper-cased DOS name for a new file
    bool found = false;  // the leaf exists; `st` is its lstat
    struct stat st {};
    dev_t dirDev = 0;
    ino_t dirIno = 0;
    struct timespec dirMtime {}; // the folder's modification time as walked
    bool unsafeLink = false;      // the walk stopped at a link it will not follow (5)
};

// Two host times, to the nanosecond.
inline bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder of the run held by HoldFolder (platform.h), found again by its path text, upper
// case (the walk's key, which tells an absolute path from a relative one). The program
// never changes its current folder, so a relative path's text names one folder all run.
struct HeldFolder {
    std::string key;
    HostName folder; // what a name in it borrows
    unsigned holds = 0;
    // The folded names whose host name there is not spelt as its own upper-case form,
    // hashed and sorted: for any other folded name the only host name that can match is
    // that upper-case spelling, which one lstat settles, where a scan of the folder would
    // be needed for every file a move puts there. Taken once, at the first name looked up
    // there that the folder does not hold; the program's own names (upper case) never make
    // them wrong. A mixed-case name that another program adds later in the run stays
    // unseen: a file moved there then takes its upper-case name beside it (both fold to one
    // DOS name, which the search hides) instead of replacing it.
    bool spellingsKnown = false;
    std::vector<uint32_t> oddHashes {};
};

// A folder whose entries a move changed, held by a descriptor that can be flushed (the
// resolver's and the search's are O_PATH and cannot). Two serve a sweep, its own folder and
// the archive; a third and fourth slot cover a folder that changes under a long run.
struct MovedFolder {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1; // -1 for a free slot
    bool copies = false; // copies were linked into it since its last flush
};
inline constexpr size_t movedFolderSlots = 4;

// The names of a folder searched for one name at a time (the missing-rules report makes a
// search per index entry), by their padded 8 + 3 form, "" for an ambiguous one: one pass
// over the folder instead of one a name. Stale once the folder's modification time moves;
// a name another program adds within the same clock tick stays unseen until it moves again.
struct FolderNames {
    dev_t dev = 0; // of no folder at first: none has the inode 0
    ino_t ino = 0;
    struct timespec mtime {};
    std::unordered_map<std::string, std::string> hostOf; // padded form -> host name
};

// The pair of file systems between which the kernel last refused to copy, so that the
// refused call is not made again for every file; the way by hand works anywhere.
struct DevicePair {
    dev_t from = 0, to = 0;
    bool known = false;
};

// The 8.3 names of the folder last scanned whole for a name it does not hold (the scan for
// RULES.LOG before a sweep), which the search of that folder that follows reads instead of
// the folder: one read of it, not two. A record is a length byte (with notAFile for an
// entry the listing told is no regular file), then the host name. Stale once the folder's
// modification time moves, but for the program's own create of a name (NoteOwnFolderChange,
// which adds it); a name another program adds within the same clock tick stays unseen
// until the next run. The search takes them, and leaves none. They are kept in pieces that
// the search lets go as it takes them, so that the folder's names are never held twice.
inline constexpr unsigned char notAFile = 0x80;
static_assert(shortNameHostMax < notAFile);
struct ScannedNames {
    dev_t dev = 0; // of no folder at first: none has the inode 0
    ino_t ino = 0;
    struct timespec mtime {};
    std::vector<std::vector<char>> records;
};
using ScannedRecords = std::vector<std::vector<char>>;

struct StatPool;    // statpool.cpp
struct EraseWindow; // lastclose.cpp

// The host side of one run (platform.h): what the file services keep from one call to the
// next. RunProgram opens it and hands it to every call that needs it; CloseHost ends the
// search's workers and closes what it holds.
struct HostRecord {
    uint8_t fileMode = 0x42;     // SetFileMode
    uid_t effectiveUser = 0;     // asked once: the program never changes it
    std::string machinePrefix;   // `.zimbrel-HOST-`, the start of this machine's temporary names
    int lockFd = -1;             // LockCurrentFolder's; closed only by the process's end
    std::vector<HeldFolder> heldFolders;
    FolderNames literalNames;
    ScannedNames scanned;
    MovedFolder movedFolders[movedFolderSlots];
    // A flush of copies that failed as their folder left its slot: the next flush of the
    // copies fails too, so that their sources stay.
    uint16_t lostCopiesFlush = 0;
    // The folders whose left copies this run has removed, by device and inode.
    std::vector<std::pair<dev_t, ino_t>> clearedFolders;
    unsigned temporaryCounter = 0;
    // Cleared once the archive's file system has refused nameless files, or a nameless file
    // could not be given a name; and whether a nameless copy took a name in this run, before
    // which none waits for its batch.
    bool namelessWorks = true, namelessNamed = false;
    DevicePair noKernelCopy;
    std::vector<char> copyBuffer; // the copy's blocks, its attribute values and their names
    size_t waitingCopiesMax = 0;
    StatPool* pool = nullptr; // started by the first search that wants workers
    EraseWindow* erasing = nullptr; // made by the first close handed over (HandOverLastClose)
};

// 0 when the folder part resolved (the leaf may still be missing: see `found`); 2 for an
// empty name, 3 for a missing folder on the way or a name ending in a separator, 5 for a
// link on the way that the walk will not follow, 15 for a drive other than C:. When the
// folder part is a folder held by HoldFolder, `dirFd` is that held descriptor (borrowed),
// the path is not walked again and the folder not looked at (`dirMtime` stays 0).
// With `looked` given, for a name about to be given to a file: in a held folder where
// only its upper-case spelling can match, which a new file gets, the leaf is not looked
// at (`*looked` false, `found` false whether or not it exists): whether it is taken is
// left to the rename or create that follows.
uint16_t ResolveDosName(HostRecord& host, std::string_view dosName, HostName& out, bool* looked = nullptr);
// Every part is a folder; `out.dirFd` is the folder itself.
uint16_t ResolveDosFolder(HostRecord& host, std::string_view dosPath, HostName& out);
void ReleaseHostName(HostName& name);
// The folder's entries from the first, on a descriptor of their own; nullptr, errno set,
// when they cannot be read.
DIR* OpenListing(int dirFd);

// The walk (walk.cpp). Opens folders as the walk holds them.
inline constexpr int folderOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Takes the folder's identity and modification time into `folder`.
bool IdentifyFolder(HostName& folder);
// Makes the entry `host` of the folder reached so far the folder reached: a folder is
// entered, a link is followed, by walking its target the same way, only when it belongs
// to root or to the user running the program (5 otherwise, `out.unsafeLink` set). 0, 3,
// 4 or 5.
uint16_t EnterEntry(uid_t runner, HostName& out, const std::string& host, int& linksLeft);

// Looks at the entry afresh (lstat): `out` borrows its folder and names it by its host
// name, `found` and `st` as the look gave them. 2 when the entry is not there.
uint16_t LookAtEntry(const SearchRec& rec, HostName& out);
// The attribute word of the entry looked at afresh: the one the search read while the
// look shows the same file unchanged (inode and change time), else read again.
uint16_t AttrOfLookedEntry(const SearchRec& rec, const HostName& looked);

// After the program itself made the entry `name` in its folder: the folder's scanned names
// (ScannedNames) still hold, with it.
void NoteOwnFolderChange(HostRecord& host, const HostName& name);
// The scanned names of the folder as it is now, moved into `records`; false, nothing
// moved, where none are kept for it.
bool TakeScannedNames(HostRecord& host, const HostName& folder, ScannedRecords& records);
// Appends a name's record to the scanned names' records.
void AppendScannedName(ScannedRecords& records, std::string_view hostName, bool mayBeFile);

// Converts a host name to its code page 437 form upper-cased; false when it has none.
bool FoldHostName(std::string_view hostName, std::string& folded);
// 1 to 8 characters, optionally a dot and 1 to 3 more, none of the forbidden characters.
bool IsValidShortName(std::string_view cp437);

enum IoContext { ioOpen, ioRead, ioWrite };
uint16_t DosCodeOf(int err, IoContext context);

// The local days a thread's stamps fell in, by their first second in host time, each with
// whether one UTC offset holds all day: the C library converts a local time under a lock of
// its own, which the search's workers would fight over for every file. Each search and
// each of its workers keeps its own, cleared when the search starts, so that the time zone
// is read afresh for every search.
struct StampDay {
    int64_t start = 0;
    uint32_t date = 0; // packed; 0 for a slot not yet taken
    bool checked = false, even = false;
};
inline constexpr size_t stampDays = 64;
using StampDays = StampDay[stampDays];
// The packed DOS stamp of a host time in local time, clamped to 1980..2107.
uint32_t PackStamp(int64_t seconds, StampDays& days);

// Opens a text file of the program (access 0 read, 1 write, 2 both) under its one name
// only, as DosOpen tells (platform.h), so that a file read or written as root is no second
// name, made by someone else, of a file of theirs; `appending` as AppendOrCreateText does,
// a missing file made under its upper-cased DOS name. The read-only rule holds whoever
// runs the program; folders and devices are refused with 5.
uint16_t OpenExistingFile(HostRecord& host, std::string_view dosName, int access, int& fd, bool appending);

// The move's folders (move.cpp). The descriptor of a resolved name's folder that can be
// flushed (at the end of the sweep) and can hold new files; -1 with errno set when none
// can be opened. `alive`, for a copy: checked to be no folder removed meanwhile, whose
// inode number a new one reused (a descriptor that only flushes can do without), and
// flushed by the next FlushCopiedFolders.
int MovedFolderFd(HostRecord& host, const HostName& name, bool alive);
// Flushes the folders copies were named in since the last call: 0, or the first failure.
uint16_t FlushCopiedFolders(HostRecord& host);
// What a create refuses in a name's place (`st` its look), so that a move refuses the same.
uint16_t CheckReplaceable(const HostRecord& host, int dirFd, const std::string& leaf, const struct stat& st);

// The calls the kernel has been seen to lack, or a filter to refuse (host.cpp): each is
// then not tried again, which spares a refused call for every file or part of a path.
enum class HostCall : uint8_t { openat2 = 1, getxattrat = 2 };
bool HostLacks(HostCall call);
void NoteHostLacks(HostCall call);
// For a call the search's threads make at once: whether this caller may try it, its
// answer known to be given, or this caller the one that asks it first (`asking`) while
// the others do without it; and that first answer, refused or given.
bool MayTryCall(HostCall call, bool& asking);
void NoteCallAnswer(HostCall call, bool refused);

// Puts the lease-break handler in place (hold.cpp): before the first lease, since a break's
// SIGIO would otherwise end the program.
void HandleLeaseBreaks();
// Which file a status just taken shows, and in what state (hold.cpp).
FileVersion VersionOf(const struct stat& st);
// Whether two looks show the very same file in the same state: the same inode, mode and
// size, and the same change and modification times. The change time is compared too:
// unlike the modification time, no writer can set it back, and a written attribute, a
// new mode or a new link moves it. (A host with coarse time stamps may keep it for a
// change within the clock tick of the first look; Linux gives a change after a look a
// time of its own from 6.13 on.) The one test of "the same file" for the search's look
// against a fresh one, a source before and after its copy, a copied source at its erase.
bool SameVersion(const FileVersion& a, const FileVersion& b);
// Whether a look just taken shows the file the record's entry tells, as it was seen.
bool SeenUnchanged(const FoundEntry& seen, const struct stat& now);
// The record takes a look at its entry's file: its size, stamp and attributes, and what
// the entry knows of it (which file, in what state, whose, how many names), as the search
// fills it and as a hold that found it changed does.
void TakeEntryLook(SearchRec& rec, const struct stat& st, uint16_t attr, uint32_t stamp);

// Whether the entry's name still reaches the held file: another may have been put in its
// place since it was held.
bool NameReachesHeld(const SearchRec& rec);
// What opening the held entry under the file-open mode would refuse, with DOS's read-only
// rule whoever runs the program: 5 for a read-only file (for every mode: a move must not
// copy what its erase will refuse), or for a writing mode the runner may not use on it;
// 0 when none.
HostResult CheckHeldAccess(const HostRecord& host, const SearchRec& rec);
// The copy of a move that no rename can serve (placecopy.cpp), to the target resolved and
// judged by MoveHeldEntry: its step, code, version and waiting copy into `move`.
void CopyHeldEntry(HostRecord& host, const SearchRec& source, HostName& target, bool mayWait, HostMove& move);

// Starts a thread of the host side's own (host.cpp) with every signal blocked: the stops,
// Ctrl-C and the lease breaks stay the main thread's, whose handlers the console installed.
// False where none could be started.
bool StartQuietThread(pthread_t& thread, size_t stackBytes, void* (*main)(void*), void* argument);

// At most this many closes of erased files wait (lastclose.cpp); a hand-over that finds
// them all waiting waits for half of them.
inline constexpr std::size_t eraseWindowFiles = 16;
// The closes that run at once, each on a thread of its own: eight take a discarding disk's
// waits a fifth faster than four, for the same CPU; half the window, so that a thread that
// finishes one finds the next already waiting.
inline constexpr std::size_t eraseWindowThreads = 8;
// The last close of an erased file, whose name is gone (lastclose.cpp): made by one of the
// erase window's threads, so that a discarding disk's wait overlaps the sweep; made here
// where no thread can be had. `fd` is the window's from here on.
void HandOverLastClose(HostRecord& host, int fd);

// The held entry's look (hold.cpp), as HoldEntry took it: the fields of a status that the
// move's rules read (device, inode, mode, links, owner, size, times), in `name` with the
// entry's folder borrowed and its host name, `found` set. 2 for a record not held.
uint16_t LookOfHeld(const SearchRec& rec, HostName& name);

// The move's temporary copies (move.cpp): a fresh name for one, which no directory
// search returns, and the removal of those left behind, once a run for each folder, before
// the first file goes into the folder of the resolved `target`.
std::string TemporaryName(HostRecord& host);
void ClearLeftCopies(HostRecord& host, const HostName& target);

// The DOS attribute byte of a regular file in an open folder, from its mode and
// user.DOSATTRIB, with the host bit 0x8000 when that extended attribute was there. Safe
// to call from several threads at once.
uint16_t HostFileAttr(int dirFd, const char* hostName, mode_t mode);
// The same of an open regular file.
uint16_t FileAttrOfFd(int fd, mode_t mode);
// Read-only as DOS sees it: the owner's write permission cleared in `mode`, or bit 0x01
// of the attribute word in the open file's user.DOSATTRIB.
bool IsReadOnlyFile(int fd, mode_t mode);

// The names a search read (listednames.cpp).
// A block of the names a search read: records of a length byte (with `notAFile` for an
// entry the listing tells is no regular file, kept only for the twins), the hash of the
// folded name (4 bytes) and the host name. A length of 0, or the block's end, sends a
// reader on to the next block.
inline constexpr size_t nameBlockBytes = 64 * 1024;
struct NameBlock {
    std::unique_ptr<NameBlock> next; // set before the first record in it is published
    unsigned char bytes[nameBlockBytes];
};

// Where a reader of the names stands.
struct NameCursor {
    const NameBlock* block = nullptr;
    size_t at = 0;
    size_t taken = 0; // records passed
};

// The entries of the listing whose folded name is an 8.3 name the pattern matches, in the
// listing's order, written by the search as it reads and read behind it by the pool's
// lister: blocks never move, and a record is the lister's once `published` counts it.
struct ListedNames {
    std::unique_ptr<NameBlock> first;
    NameBlock* last = nullptr;
    size_t used = 0;     // bytes of `last`
    size_t written = 0;  // records
    size_t files = 0;    // records that may be files, which the looks take
    std::atomic<size_t> published {0};
    std::atomic<bool> complete {false}; // set once `published` counts every record
    // The listing's place: the pool's lister's (one at a time), or the search's where it
    // looks by itself.
    NameCursor listing;
};

// One record as a reader takes it.
struct NameRecord {
    std::string_view hostName;
    uint32_t hash = 0;
    bool mayBeFile = false;
};
// Adds a record and publishes it.
void AppendName(ListedNames& names, std::string_view hostName, bool mayBeFile, uint32_t hash);
// The record at the cursor, which moves past it; false when none is published yet. A
// record counted by `published` is there whole, and so is the block it lies in.
bool TakeName(const ListedNames& names, NameCursor& cursor, NameRecord& record);
// The folded names that two or more entries of a folder fold to, sorted, and their hashes,
// sorted.
struct Twins {
    std::vector<std::string> names;
    std::vector<uint32_t> hashes;
};
// Tells the twins from what the read kept: the hashes that repeat, then the folded names
// of the records of those hashes that repeat (two names may share a hash).
void FindTwins(const ListedNames& names, Twins& twins);
// Whether another entry of the folder folds to the name of this one.
bool IsTwin(const Twins& twins, std::string_view hostName, uint32_t hash);

// What the directory search learns of one folder entry it looked at.
struct EntryLook {
    bool shown = false; // a regular file under a valid 8.3 name the search returns
    bool passed = false; // a regular file under such a name that the filter passed over
    uint8_t foldedLength = 0;
    char folded[13] = {}; // the name in code page 437, upper case
    uint16_t attr = 0;    // as HostFileAttr gives it
    struct stat st {}; // the look itself
    uint32_t stamp = 0;   // the packed modification time
};

// The threads that look at a search's entries ahead of it (statpool.cpp): one worker at a
// time takes the next entries the search has read of its folder, the others look at them,
// and the search takes the looks back in the listing's order. One search at a time has the
// pool. Only an entry that may be a file the search shows is queued.
struct PooledEntry {
    char hostName[shortNameHostMax + 1] = {};
    uint32_t hash = 0; // HashName of its folded name, which the search's twins are told by
    EntryLook look;
};
// What the listing gave: the next entry worth a look, nothing yet (the search reads on and
// says when it has more), or its end.
enum class Listed : uint8_t { entry, later, ended };
// Fills the entry with the next one of the listing worth a look.
using ListNextEntry = Listed (*)(void* context, PooledEntry& entry);
// Looks at a run of entries, one after the other.
using LookAtEntries = void (*)(const void* context, PooledEntry* entries, size_t count, StampDays& days);
// Takes the pool for a listing of about `entries` entries still to come, with as many
// workers as they keep busy (at most one a core, and eight), started as far as the pool
// has fewer. False when the pool is another search's, or this search gets no workers
// (no entries, one core, or no thread could be started): the caller then reads and
// looks by itself.
bool TakeStatPool(HostRecord& host, ListNextEntry list, LookAtEntries look, void* context, size_t entries);
// The search has more of its listing, or its end, for the pool it has: a lister that
// found nothing more is woken.
void WakeStatPoolLister(HostRecord& host);
// The search's listing turned out to be of `entries` entries: workers are started as far
// as they keep busy (never stopped) for the pool it has.
void WidenStatPool(HostRecord& host, size_t entries);
// The next entry of the listing, once looked at; nullptr at the listing's end. Valid
// until the next call.
const PooledEntry* TakeLookedEntry(HostRecord& host);
// Stops the listing, takes back what is queued and waits for the entries in hand.
void ReleaseStatPool(HostRecord& host);
// Ends the workers: at the program's end, and in tests, so that the next search counts
// the cores again and starts its workers afresh.
void StopStatPool(HostRecord& host);
// Ends the workers and frees the pool, as the host record ends.
void DropStatPool(HostRecord& host);
// Makes the closes handed over, ends their threads and frees the window, as the host
// record ends.
void DropEraseWindow(HostRecord& host);
