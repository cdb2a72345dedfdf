// The text-file layer around the driver slots of a TextRec, and the platform's own
// buffered disk driver behind AssignText. What each call comes to is kept in the record
// it was made on, never anywhere else, until TakeTextResult takes it.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace {

constexpr char ctrlZ = 0x1A;
constexpr uint16_t appendTail = 128;

// Bits of the record's private word, the layer's own state.
constexpr uint16_t privateNameTooLong = 0x0001; // AssignText could not hold the name
constexpr uint16_t privateEnded = 0x0002;       // a refill or a write failed: the text has ended
constexpr uint16_t privateMoreFollows = 0x0008; // the buffer is emptied to make room

bool IsOpenMode(uint16_t mode) { return mode == textInput || mode == textOutput || mode == textAppend; }
bool IsOutputMode(uint16_t mode) { return mode == textOutput || mode == textAppend; }

uint16_t CallSlot(TextDriverFunc func, TextRec& rec) { return func ? func(rec) : uint16_t {dosOk}; }

// The latest failure wins: a caller that takes the result after a run of calls hears of
// the last thing that went wrong, and a success in between hides nothing.
void Fail(TextRec& rec, uint16_t code)
{
    if (code != dosOk) rec.result = code;
}

// Reads until the count is whole, retrying on EINTR, unless the host fails (-1 when
// nothing was read) or the file ends.
ssize_t ReadSome(int fd, char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t got = Sys.read(fd, bytes + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The length of the whole lines at the start of `bytes`: up to the end of their last CR LF.
size_t WholeLinesLength(const char* bytes, size_t count)
{
    for (size_t end = count; end > 1; --end)
        if (bytes[end - 1] == '\n' && bytes[end - 2] == '\r') return end;
    return 0;
}

// A write that comes short (a full disk, a file-size limit) keeps the whole lines that
// reached the file and takes back the one it cut, so that the file never ends in a cut
// line for the next writer to follow, and no line that fitted is lost with it. The file
// is cut only when nothing but this write has landed behind the point it began at, and
// never below that point: what others appended, and what was there, stays.
bool WriteWholeLines(int fd, const char* bytes, size_t count, int& err)
{
    struct stat before {};
    const bool sized = Sys.fstat(fd, &before) == 0;
    size_t done = 0;
    while (done < count) {
        const ssize_t put = Sys.write(fd, bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            err = put < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (done == count) return true;
    const size_t kept = WholeLinesLength(bytes, done);
    struct stat after {};
    if (sized && kept < done && Sys.fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(done))
        Sys.ftruncate(fd, before.st_size + static_cast<off_t>(kept));
    return false;
}

uint16_t DiskInOut(TextRec& rec)
{
    if (rec.mode == textInput) {
        const ssize_t got = ReadSome(rec.handle, rec.bufPtr, rec.bufSize);
        if (got < 0) return DosCodeOf(errno, ioRead);
        rec.bufPos = 0;
        rec.bufEnd = static_cast<uint16_t>(got);
        return dosOk;
    }
    // Once a write has failed nothing more goes out: the text dropped meanwhile would
    // leave a gap inside a line.
    if (rec.privateWord & privateEnded) return ioDiskWriteError;
    // A buffer emptied to make room goes out up to its last line end and keeps the rest,
    // so that every write ends a line.
    uint16_t count = rec.bufPos;
    if (rec.privateWord & privateMoreFollows)
        if (const void* end = memrchr(rec.bufPtr, '\n', count))
            count = static_cast<uint16_t>(static_cast<const char*>(end) - rec.bufPtr + 1);
    if (count == 0) return dosOk;
    if (!WriteWholeLines(rec.handle, rec.bufPtr, count, rec.err)) {
        rec.privateWord |= privateEnded;
        return ioDiskWriteError;
    }
    std::memmove(rec.bufPtr, rec.bufPtr + count, rec.bufPos - count);
    rec.bufPos = static_cast<uint16_t>(rec.bufPos - count);
    rec.bufEnd = 0;
    return dosOk;
}

uint16_t DiskClose(TextRec& rec) { return DosClose(std::exchange(rec.handle, 0)); }

// Cuts an appended file at the first Ctrl-Z among its last 128 bytes, the end mark of an
// old DOS text, so that the new text follows the old one directly. This is done once, at
// the open; the writes after it land at the end by themselves (O_APPEND), so that no
// line of another writer in between is overwritten.
uint16_t CutAtEndMark(int fd)
{
    struct stat st {};
    if (Sys.fstat(fd, &st) != 0) return DosCodeOf(errno, ioRead);
    const off_t start = st.st_size > appendTail ? st.st_size - appendTail : 0;
    char tail[appendTail];
    if (Sys.lseek(fd, start, SEEK_SET) < 0) return DosCodeOf(errno, ioRead);
    const ssize_t got = ReadSome(fd, tail, sizeof tail);
    if (got < 0) return DosCodeOf(errno, ioRead);
    // Only the file as it was when opened counts; another writer's text appended since
    // would go with the cut, so then the end mark stays and nothing of theirs is lost.
    const size_t seen = std::min(static_cast<size_t>(got), static_cast<size_t>(st.st_size - start));
    if (const void* mark = std::memchr(tail, ctrlZ, seen)) {
        const off_t at = start + (static_cast<const char*>(mark) - tail);
        struct stat now {};
        if (Sys.fstat(fd, &now) == 0 && now.st_size == st.st_size && Sys.ftruncate(fd, at) != 0)
            return DosCodeOf(errno, ioWrite);
    }
    if (Sys.lseek(fd, 0, SEEK_END) < 0) return DosCodeOf(errno, ioRead);
    return dosOk;
}

uint16_t DiskOpen(TextRec& rec)
{
    if (rec.privateWord & privateNameTooLong) return dosPathNotFound;
    // The layer opens for reading or for appending.
    const bool appending = rec.mode != textInput;
    int fd = -1;
    if (!rec.host) return dosPathNotFound;
    uint16_t code = OpenExistingFile(*rec.host, rec.name, appending ? 2 : 0, fd, appending);
    if (code == dosOk && appending) {
        code = CutAtEndMark(fd);
        if (code != dosOk) DosClose(fd);
        rec.mode = textOutput;
    }
    if (code != dosOk) return code;
    rec.handle = fd;
    rec.inOutFunc = DiskInOut;
    // No flush slot: output is written when the buffer fills and at close, not after every
    // write, so that a log line costs one host write per buffer, not one per piece.
    rec.closeFunc = DiskClose;
    return dosOk;
}

// Calls the close slot of an open record; the record is closed afterwards in any case.
void CloseOpenText(TextRec& rec)
{
    if (IsOutputMode(rec.mode)) Fail(rec, CallSlot(rec.inOutFunc, rec));
    Fail(rec, CallSlot(rec.closeFunc, rec));
    rec.mode = textClosed;
}

void OpenText(TextRec& rec, uint16_t mode)
{
    if (IsOpenMode(rec.mode)) CloseOpenText(rec);
    if (!rec.openFunc) return Fail(rec, 102); // never bound
    rec.mode = mode;
    rec.bufPos = 0;
    rec.bufEnd = 0;
    rec.privateWord &= static_cast<uint16_t>(~privateEnded);
    const uint16_t code = rec.openFunc(rec);
    if (code != dosOk) rec.mode = textClosed;
    Fail(rec, code);
}

// The input side's one question: is there a byte to look at? A failed refill ends the
// input for good (its code kept in the record), so a line loop can never spin on a failing disk.
bool HaveInput(TextRec& rec)
{
    if (rec.bufPos < rec.bufEnd) return true;
    if (rec.privateWord & privateEnded) return false;
    const uint16_t code = CallSlot(rec.inOutFunc, rec);
    if (code != dosOk) {
        rec.privateWord |= privateEnded;
        Fail(rec, code);
        return false;
    }
    return rec.bufPos < rec.bufEnd;
}

// Whether the record is open for what the call does, input or output; else 103 when it is
// not open at all, or the code for a record open the other way, is the record's result.
constexpr bool forInput = false, forOutput = true;
bool CheckOpenFor(TextRec& rec, bool output)
{
    if (IsOpenMode(rec.mode) && IsOutputMode(rec.mode) == output) return true;
    Fail(rec, !IsOpenMode(rec.mode) ? ioFileNotOpen : output ? ioNotOpenForOutput : ioNotOpenForInput);
    return false;
}

} // namespace

uint16_t TakeTextResult(TextRec& rec) { return std::exchange(rec.result, uint16_t {dosOk}); }

void AssignText(TextRec& rec, HostRecord& host, std::string_view dosName)
{
    // Binding the record again loses no failure its caller has not yet heard of.
    const uint16_t result = rec.result;
    rec = TextRec {};
    rec.result = result;
    rec.host = &host;
    rec.bufPtr = rec.buffer;
    rec.openFunc = DiskOpen;
    // A name is never cut short into another file's name: one that does not fit fails
    // at the open instead.
    if (dosName.size() >= sizeof rec.name || dosName.find('\0') != std::string_view::npos)
        rec.privateWord |= privateNameTooLong;
    else
        std::memcpy(rec.name, dosName.data(), dosName.size());
}

void SetTextBuffer(TextRec& rec, char* buffer, uint16_t size)
{
    if (!buffer || size == 0) return;
    rec.bufPtr = buffer;
    rec.bufSize = size;
    rec.bufPos = 0;
    rec.bufEnd = 0;
}

void ResetText(TextRec& rec) { OpenText(rec, textInput); }
void AppendOrCreateText(TextRec& rec) { OpenText(rec, textAppend); }

TextLine ReadTextLineAndEnd(TextRec& rec, char* out, std::size_t max)
{
    if (!CheckOpenFor(rec, forInput)) return {0, LineEnd::none};
    TextLine line {0, LineEnd::none};
    while (HaveInput(rec)) {
        const char c = rec.bufPtr[rec.bufPos];
        if (c == ctrlZ) break; // left in place: the text ends here for every later read
        ++rec.bufPos;
        if (c == '\r') {
            line.end = LineEnd::cr;
            if (HaveInput(rec) && rec.bufPtr[rec.bufPos] == '\n') {
                ++rec.bufPos;
                line.end = LineEnd::crLf;
            }
            break;
        }
        // A lone LF ends a line too: files written on this host end lines with LF alone,
        // and without this a DIR.IDX made here would read as one long line.
        if (c == '\n') {
            line.end = LineEnd::lf;
            break;
        }
        if (line.length < max) out[line.length++] = c;
    }
    Fail(rec, CallSlot(rec.flushFunc, rec));
    return line;
}

std::size_t ReadTextLine(TextRec& rec, char* out, std::size_t max) { return ReadTextLineAndEnd(rec, out, max).length; }

bool EndOfText(TextRec& rec)
{
    if (!CheckOpenFor(rec, forInput)) return true;
    return !HaveInput(rec) || rec.bufPtr[rec.bufPos] == ctrlZ;
}

// Puts bytes into the buffer, emptying it through the driver when full. When the driver
// cannot empty it, the rest of this write is dropped rather than overrun the buffer.
void WriteText(TextRec& rec, std::string_view text)
{
    if (!CheckOpenFor(rec, forOutput)) return;
    while (!text.empty()) {
        if (rec.bufPos >= rec.bufSize) {
            rec.privateWord |= privateMoreFollows;
            Fail(rec, CallSlot(rec.inOutFunc, rec));
            rec.privateWord &= static_cast<uint16_t>(~privateMoreFollows);
            if (rec.bufPos >= rec.bufSize) break;
        }
        const std::size_t room = std::min<std::size_t>(text.size(), rec.bufSize - rec.bufPos);
        std::memcpy(rec.bufPtr + rec.bufPos, text.data(), room);
        rec.bufPos = static_cast<uint16_t>(rec.bufPos + room);
        text.remove_prefix(room);
    }
    Fail(rec, CallSlot(rec.flushFunc, rec));
}

void WriteTextChar(TextRec& rec, char c) { WriteText(rec, std::string_view(&c, 1)); }

void WriteTextNumber(TextRec& rec, int32_t value)
{
    char digits[12];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    WriteText(rec, std::string_view(digits, static_cast<size_t>(end - digits)));
}

void WriteTextLineEnd(TextRec& rec) { WriteText(rec, "\r\n"); }

void FlushText(TextRec& rec)
{
    if (CheckOpenFor(rec, forOutput)) Fail(rec, CallSlot(rec.inOutFunc, rec));
}

void CloseText(TextRec& rec)
{
    if (!IsOpenMode(rec.mode)) return Fail(rec, ioFileNotOpen);
    CloseOpenText(rec);
}
