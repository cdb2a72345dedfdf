// The DOS-shaped host services: files and folders, and through the headers it includes,
// clock.h (the clock and the country information) and screen.h (the 80 x 25 console, the
// keyboard and the program's texts). With cp437.h, the code page, this is the only header
// other folders include from platform/; it names no host type, so everything above it
// stays a DOS program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cp437.h"
#include "platform/clock.h"
#include "platform/screen.h"

// The longest 8.3 name, and the longest host spelling of one: no entry with a longer name
// can be a file the program sees.
inline constexpr std::size_t shortNameMax = 12;
inline constexpr std::size_t shortNameHostMax = shortNameMax * cp437Utf8Max;

// ---------------------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------------------

// DOS error codes and the text-file layer's own codes, as the rest of the program sees them.
enum : uint16_t {
    dosOk = 0,
    dosFileNotFound = 2,
    dosPathNotFound = 3,
    dosTooManyFiles = 4,
    dosAccessDenied = 5,
    dosBadHandle = 6,
    dosInvalidDrive = 15,
    dosNoMoreFiles = 18,
    dosLockViolation = 33,
    ioDiskWriteError = 101,
    ioFileNotOpen = 103,
    ioNotOpenForInput = 104,
    ioNotOpenForOutput = 105,
    // Another program has the file open: it is left alone.
    ioSharingFailure = 162,
};

// Every file call returns its result, but for the text layer's, which keep theirs in the
// text file's own record (TakeTextResult): no result waits anywhere for whoever calls next.

// ---------------------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------------------

// Takes the host's arguments once at start. They are split again at blanks and the bytes
// below them (not at DEL), as DOS splits its command line, and turned into code page 437; a character
// with no code page 437 form becomes 0x7F, a control byte, which no visible name holds.
void SetCommandLine(int argc, const char* const* argv);
int ParamCount();
// The n-th parameter from 1; the empty text outside 1 to ParamCount().
std::string_view ParamStr(int n);
// The host's arguments as they were given, each whole (blanks and control characters
// kept), in code page 437 like the parameters; the empty text outside 1 to ArgumentCount().
int ArgumentCount();
std::string_view ArgumentStr(int n);

// ---------------------------------------------------------------------------------------
// The host record
// ---------------------------------------------------------------------------------------

// What the file services keep for a run: the folders it holds, the lock, the move's
// folders and copies, the search's workers. RunProgram opens one and hands it to every
// call that needs it; it ends with its handle, the workers stopped and what it holds closed.
struct HostRecord;
struct HostCloser {
    void operator()(HostRecord* host) const;
};
using HostHandle = std::unique_ptr<HostRecord, HostCloser>;
HostHandle OpenHost();

// The DOS access-and-sharing byte with which a move judges its source as DOS would open
// it: access in the low bits (0 read, 1 write, 2 read and write), sharing above. Only the
// access part matters on this host, where no open ever locks another program out.
// 0x42 until set.
void SetFileMode(HostRecord& host, uint8_t mode);

// ---------------------------------------------------------------------------------------
// File-size limit
// ---------------------------------------------------------------------------------------

// A write past the file-size limit (ulimit -f, systemd's LimitFSIZE=) then fails, as a
// full disk does, instead of ending the program by its signal in the middle of a line of
// the log or of a copy. Called once, first thing at start; for the whole process.
void IgnoreFileSizeSignal();

// ---------------------------------------------------------------------------------------
// Moves
// ---------------------------------------------------------------------------------------

// Which file a copy was made of and in what state, so that a move erases its source only
// while the name still reaches that very file, unchanged.
struct FileVersion {
    uint64_t device = 0, inode = 0;
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t modSeconds = 0, changeSeconds = 0;
    int32_t modNanos = 0, changeNanos = 0;
    bool known = false;
    // The copy made of it, where it was copied rather than renamed.
    uint64_t copyDevice = 0, copyInode = 0;
};

// The step of a move that failed.
enum CopyStep : uint8_t {
    copyStepAccess,        // the source refused as DOS's open for the file-open mode refuses
                           // it (5 for a read-only file, whatever the mode), or in use (162)
    copyStepCreate,        // the target refused as a create refuses it (a missing folder
                           // 3; a link, a folder, anything but a plain file, a read-only
                           // file or one this process may not write 5), or the new file
                           // could not be made in its folder
    copyStepData,          // reading the source or writing the copy (a full disk: 101)
    copyStepCommit,        // the copy's times or its flush to stable storage
    copyStepPlace,         // giving the copy the target name
    copyStepSourceChanged, // the source changed while it was copied, or its name reaches
                           // another file than the one held: nothing of it is left in the
                           // archive
    copyStepOntoItself,    // the target reaches the source itself (its folder by another
                           // spelling, a link to it or a second name): nothing copied
    copyStepInUse,         // another program opened the source while it was copied; the
                           // copy was dropped (162)
};
// A copy whose source stays until its batch is settled, open and nameless or under a
// temporary name, with the target's folder and name it is to take.
struct WaitingCopy {
    int fd = -1;                // the copy; -1 when none waits
    std::string temporaryName;  // empty while it has no name
    int folderFd = -1;          // its folder, owned by the copy when `ownsFolder`
    bool ownsFolder = false;
    std::string leaf;           // the target's host name
    bool targetFound = false;   // an old file stood there when it was resolved
    uint64_t folderDevice = 0, folderInode = 0;
};
// What the host made of a move: renamed, copied, or the failure and its step.
struct HostMove {
    uint16_t code = 0;
    CopyStep step = copyStepAccess;
    int err = 0;          // the host's errno behind the failure, where it is known
    bool renamed = false; // done in one rename
    FileVersion version;  // the source as it was copied
    WaitingCopy waiting;  // the copy, where it waits for its batch
};
// Moves the held entry (HoldEntry) to the target name, its rules judged once, in this
// order: the source as DOS would open it under the file-open mode; the target (onto the
// source itself, or a name a create refuses); then one rename of its folder entry where
// nothing about the case is unusual (both in one file system, the entry a plain file with
// no other name whose lease still holds, folders that can be flushed), else a copy, read
// through the descriptor that holds the source, that no one ever sees half made: a
// nameless new file gets the data with its holes, the times, mode, owner and group (where
// the process may set them), extended user attributes and ACLs; it is flushed and only
// then takes the target name in one step, replacing an old file there whole. On a failure
// nothing is left behind and an old file is kept whole. Where `mayWait` (fewer than
// WaitingCopiesMax wait) the copy, whole and checked against its source, may be left in
// `waiting` to be flushed and named with its batch (FlushPlacedCopies); else it has its
// name, `waiting` holds nothing, and its folder waits. The entry stays held either way.
struct SearchRec;
HostMove MoveHeldEntry(HostRecord& host, const SearchRec& source, std::string_view targetName, bool mayWait);
size_t WaitingCopiesMax(const HostRecord& host);

// Erases the held entry, as EraseEntry does, but only while its name still reaches the
// file of `version`, unchanged: `changed` (and 5), with nothing done, when it is not. The
// entry is given up after.
struct SourceErase {
    uint16_t code = 0;
    int err = 0;
    bool changed = false;
};
SourceErase EraseEntryVersion(HostRecord& host, SearchRec& rec, const FileVersion& version);
// Removes the copy of `version` from the target name, where it is still that very copy:
// for a source another program opened after its copy took its name, whose archive copy
// misses what that program writes.
void DropArchivedCopy(HostRecord& host, std::string_view targetName, const FileVersion& version);

// What became of a waiting copy: 0 when it is whole under its name, else the failure and
// its step (the flush or the name).
struct PlacedCopy {
    uint16_t code;
    CopyStep step;
};
// Flushes the waiting copies and names them, in the order given (`*placed[i]` for
// `*copies[i]`, which then holds nothing), then puts on stable storage the folders that
// copies were given their names in since the last call, once for the batch: 0, or the
// code of the first failure, after which none of those copies may be counted on.
uint16_t FlushPlacedCopies(HostRecord& host, WaitingCopy* const* copies, PlacedCopy* const* placed, size_t count);
// Puts on stable storage the folders that renames, copies and erases changed; once, at
// the end of a sweep, rather than after every file.
void FlushMovedFolders(HostRecord& host);

// ---------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------

enum : uint16_t {
    attrReadOnly = 0x01,
    attrHidden = 0x02,
    attrSystem = 0x04,
    attrVolume = 0x08,
    attrDirectory = 0x10,
    attrArchive = 0x20,
};

// A file's attributes are read as a file server keeps them, and an attribute word may
// carry host bits above the DOS byte. Read-only is also refused for writing and erasing
// when only the file server's attribute says so.

// ---------------------------------------------------------------------------------------
// Text files
// ---------------------------------------------------------------------------------------

enum : uint16_t {
    textClosed = 0xD7B0,
    textInput = 0xD7B1,
    textOutput = 0xD7B2,
    textAppend = 0xD7B3,
};

struct TextRec;
using TextDriverFunc = uint16_t (*)(TextRec& rec);

inline constexpr std::size_t textNameSize = 256;
inline constexpr std::size_t textBufferSize = 128;

// A text file variable with pluggable driver slots, as DOS's text layer keeps it. The
// layer calls `openFunc` on every open, `inOutFunc` to fill or empty the buffer,
// `flushFunc` after each line read and each write, and `closeFunc` on close.
//
// The layer's calls return nothing: what they come to is kept in the record's `result`,
// the code a slot returned or the layer's own. A failing call stores its code there,
// replacing what was kept; a successful one leaves it alone; TakeTextResult returns it
// and clears it. Each file so keeps the failures of its own calls, and no other file's
// call can take them.
struct TextRec {
    int handle = 0;
    uint16_t mode = textClosed;
    uint16_t bufSize = textBufferSize;
    uint16_t privateWord = 0;
    uint16_t bufPos = 0;
    uint16_t bufEnd = 0;
    char* bufPtr = nullptr;
    TextDriverFunc openFunc = nullptr;
    TextDriverFunc inOutFunc = nullptr;
    TextDriverFunc flushFunc = nullptr;
    TextDriverFunc closeFunc = nullptr;
    uint16_t result = 0; // the latest failure since it was last taken; 0 when none
    int err = 0;         // the host's errno behind the latest failed write, where it gave one
    HostRecord* host = nullptr; // where the disk driver resolves the name
    uint8_t userData[16] = {};
    char name[textNameSize] = {};
    char buffer[textBufferSize] = {};
};

// The record's result since it was last taken (0 when none of its calls failed); it is
// cleared.
uint16_t TakeTextResult(TextRec& rec);
// Binds the record to the platform's own disk-file driver and the DOS name, resolved with
// the folders the host record holds. A result not yet taken stays with the record.
void AssignText(TextRec& rec, HostRecord& host, std::string_view dosName);
// Lets an ordinary text file use a larger buffer of the caller's for fewer host writes.
void SetTextBuffer(TextRec& rec, char* buffer, uint16_t size);
void ResetText(TextRec& rec); // open for reading
// Opens the file for appending: its last 128 bytes are read and it is cut at the first
// Ctrl-Z among them; every write then lands at the file's end, whatever else appends to
// it meanwhile. A missing file is created; one that another program creates at the same
// moment is appended to, never emptied.
void AppendOrCreateText(TextRec& rec);
// Reads one line into `out` (at most `max` bytes; the rest of a longer line is skipped).
// A line ends at CR, with an LF right after it skipped, or at a lone LF; Ctrl-Z ends the
// file. Returns the length read.
std::size_t ReadTextLine(TextRec& rec, char* out, std::size_t max);
// How a line read ended: at CR LF, at a CR alone, at an LF alone, or with the text.
enum class LineEnd : uint8_t { crLf, cr, lf, none };
struct TextLine {
    std::size_t length;
    LineEnd end;
};
// ReadTextLine that also says how the line ended, for a reader to whom the line ends of a
// file tell something of how it was made.
TextLine ReadTextLineAndEnd(TextRec& rec, char* out, std::size_t max);
bool EndOfText(TextRec& rec);
// Output goes out when the buffer fills (up to its last line end) and at flush and close.
// A write the host takes only in part (a full disk, a file-size limit) keeps the whole
// lines that reached the file and takes back the one it cut, and fails with 101; from then
// on nothing more goes out, and each later emptying of the buffer fails with 101 too.
void WriteText(TextRec& rec, std::string_view text);
void WriteTextChar(TextRec& rec, char c);
void WriteTextNumber(TextRec& rec, int32_t value);
void WriteTextLineEnd(TextRec& rec); // CR LF
void FlushText(TextRec& rec);
void CloseText(TextRec& rec); // 103 when not open

// DOS directly, for text drivers of the program's own: each returns a DOS error code.
// Access 0x40 opens for reading, 0x41 for writing, 0x42 for both; no open denies others.
// Text files are opened under their one name only: a file with more than one hard link
// fails with 5, as the text layer's own opens do.
uint16_t DosOpen(HostRecord& host, std::string_view dosName, uint8_t access, int& handle);
uint16_t DosRead(int handle, void* buffer, uint16_t count, uint16_t& done);
// The size of the open file in bytes, holes included, without reading it.
uint16_t DosFileSize(int handle, uint64_t& size);
uint16_t DosClose(int handle);

// ---------------------------------------------------------------------------------------
// Directory search
// ---------------------------------------------------------------------------------------

// A folder held open, by its descriptor and its identity: the search that opened it and
// every entry found there share it, and it is closed when the last of them lets it go.
struct FolderHandle {
    int fd = -1;
    uint64_t device = 0, inode = 0;
    FolderHandle(int fd, uint64_t device, uint64_t inode) : fd(fd), device(device), inode(inode) {}
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();
};
using FolderRef = std::shared_ptr<const FolderHandle>;

// What the search saw of a file it returned, and where: the erase and the move act on that
// very entry, in the folder it was found in, and never look its name up again. Once the
// entry is held (HoldEntry) the fields tell the fresh look, and `held` is the file itself.
struct FoundEntry {
    FolderRef folder; // the folder it was found in, open as long as the entry is
    char hostName[shortNameHostMax + 1] = {}; // the entry's name in that folder, as the host spells it
    FileVersion version; // which file, in what state (the change time: a written attribute moves it too)
    uint32_t owner = 0;
    uint64_t links = 0;
    uint16_t attrWord = 0; // the attributes as read, host bits included
    // Set by HoldEntry: the fields tell its look. `held` is the file it opened, owned by
    // whoever holds the record (-1 when not held, or held by its look alone where the
    // runner may not open it); with its lease when the host gave one, and the count of
    // lease breaks the process had seen when it was taken.
    bool holding = false;
    int held = -1;
    bool leased = false;
    uint32_t leaseBreaks = 0;
};

struct SearchRec {
    char name[13] = {}; // 8.3 name in upper case, NUL-terminated
    uint8_t nameLength = 0;
    int64_t size = 0; // in bytes, whatever its size
    uint32_t stamp = 0; // packed DOS stamp
    uint8_t attr = 0;
    // The search this record follows: ended when the record starts another, at the
    // listing's end, or when the last record that follows it goes.
    std::shared_ptr<struct SearchState> search;
    // The files the search's filter passed over (SearchFilter) since it returned the entry
    // before, or at the end since the last one: the caller passes over them too, and may
    // do for each what it does for a file it passes over.
    uint32_t passedOver = 0;
    FoundEntry found;
};

// What the caller passes over anyway, so that the search need not look closely at it:
// such entries are never returned, and their DOS attributes are not read. The default
// passes over nothing.
struct SearchFilter {
    // Only files whose packed date (the stamp's high word) comes before this valid packed
    // date; the default, above every 16-bit date, lets every date through.
    uint32_t datesBefore = 0x10000;
    // Names (8.3, upper case, code page 437) passed over. Called from several threads at
    // once; `context` must stay as it is until the search has ended or the program ends.
    bool (*skipName)(const void* context, std::string_view folded) = nullptr;
    const void* context = nullptr;
};

// Both return a DOS error code, 0 when an entry was found, 18 when there are no more.
// The pattern may carry a folder part; wildcards follow DOS. Hidden, system, directory
// and volume entries come back only when the mask asks for them.
uint16_t FindFirst(HostRecord& host, std::string_view pattern, uint8_t attrMask, SearchRec& rec,
                   const SearchFilter& filter = {});
uint16_t FindNext(SearchRec& rec);

// The entry the search returned last into `rec`, reached in the folder it was found in
// under the host name the search saw, never by its DOS name again; no link in its place
// is followed. 2 when the entry is gone.
//
// Holds the entry for an erase or a move: opens it afresh (read only, no link followed,
// never waiting) and asks the kernel for a write lease, which is granted only while no
// other program has the file open; the record then tells the fresh look. Where the look
// shows another file, or a changed one (inode, change or modification time, size), than
// the search saw, `changed` is set and the record's size, stamp and attributes are those
// of the file now there, for the caller to judge again; `plain` is false for anything but
// a plain file there now, which no search returns. `code`: 0 held; 2 gone; 4 out of
// descriptors; 162 another program has it open: nothing is held, but the look is taken
// and `changed` set as for a held file, so that the caller can pass over one its rules
// do not select. Where the host gives no lease (a file system without them, a runner
// that neither owns the file nor may lease it) the file is held without one and
// `leaseErrno` tells why.
struct HoldResult {
    uint16_t code = 0;
    int err = 0; // the host's errno behind a failing code
    bool changed = false;
    bool plain = true;
    int leaseErrno = 0;
};
// What a host call made of its work: the DOS code (0 done) and, behind a failure the host
// gave, its errno (0 where the refusal is the program's own: a read-only attribute, say).
struct HostResult {
    uint16_t code = 0;
    int err = 0;
};
HoldResult HoldEntry(SearchRec& rec);
// Gives the held file up, and with it its lease; nothing for a record not held.
void ReleaseEntry(SearchRec& rec);
// Whether another program has opened the held file since its lease was taken: the act
// must then leave it (162). False for a file held without a lease.
bool LeaseBroken(const SearchRec& rec);


// Erases the entry: held, as HoldEntry holds it, unless it already is, and given up after.
// Anything but a plain file, and a read-only one, fails with 5; a lease broken meanwhile
// with 162; a failure of the host with its errno. The result is the unlink's: once it is
// returned the name is gone, and what is left of the file is the host's to free.
HostResult EraseEntry(HostRecord& host, SearchRec& rec);

// An erase may sleep until the disk has been told of the freed blocks (a file system
// mounted with `discard`); the sleep is in the last close of the erased file, after its
// name is gone. Erases (EraseEntry, EraseEntryVersion) hand that close to a few threads
// of the host record's, so the waits of several files overlap while the sweep goes on,
// each file's row told with its unlink's result as before. Once the sweep is done, the
// closes handed over are waited for and the threads end.
void EndEntryErases(HostRecord& host);

// ---------------------------------------------------------------------------------------
// Current directory
// ---------------------------------------------------------------------------------------

// "C:\" followed by the host's current directory with "\" for "/", in code page 437;
// a character without a code page 437 form is "?". Never cut short.
std::string GetCurrentDir();
// The host's current directory in the host's own bytes, never cut short; empty when it
// cannot be had.
std::string HostCurrentDir();
// The host path that a DOS name reaches, as the file services resolve it (a folder held
// by HoldFolder is that folder, however its path has changed): its folder in full as the
// host names it now, then the leaf found there, or the name a new file would get. A name
// that ends in a backslash is a folder, given alone. Empty when its folder cannot be
// reached. For messages and listings: nothing is ever opened by this path.
std::string HostPathOf(HostRecord& host, std::string_view dosName);

// A folder the run works in (those of -i and -m), walked once and held open until it is
// released as often as it was held. The walk opens each part without following it; a
// part that is a symbolic link is followed only when the link belongs to root or to the
// user running the program, and its target is walked the same way. Every later name
// with this folder text in front is resolved in the folder the walk reached, however its
// path has changed since. `code` is 0; 3 for a folder that is not there, 4, 15; or 5 with
// `unsafe` for a link on the way that belongs to anyone else.
struct FolderHold {
    uint16_t code = 0;
    bool unsafe = false;
};
FolderHold HoldFolder(HostRecord& host, std::string_view dosPath);
void ReleaseFolder(HostRecord& host, std::string_view dosPath);
// Whether files can be made in a folder (one held by HoldFolder is the folder its walk
// reached): 0 when they can; 5 when its file system is mounted read-only or the runner may
// not write and enter it (as the effective user and groups; root is refused only by a
// read-only file system); 3 for a folder that is not there. A check the host cannot make
// refuses nothing.
uint16_t CheckFolderWritable(HostRecord& host, std::string_view dosPath);

// An exclusive lock on the current folder, for a run that can change anything, held
// until the program ends (its host record's end leaves it in place); it never waits. 0 when taken (or already held), 33 when
// another program holds it, another code when the host would not lock.
uint16_t LockCurrentFolder(HostRecord& host);
