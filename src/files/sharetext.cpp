// A text-file driver that opens for reading with DOS deny-none sharing, so that reading a
// file never locks out another program that holds it open. The platform's text layer
// calls its four slots and keeps the code each returns in the record, as for its own
// driver; the index reader is its one user.
#include <algorithm>

#include "files/files.h"

namespace {

constexpr uint8_t readDenyNone = 0x40;
constexpr uint8_t ownBuffer = 123;

uint16_t ShareTextInOut(TextRec& rec)
{
    if (rec.mode != textInput) return 0;
    uint16_t done = 0;
    const uint16_t error = DosRead(rec.handle, rec.bufPtr, rec.bufSize, done);
    if (error != 0) return error;
    rec.bufEnd = done;
    rec.bufPos = 0;
    return 0;
}

uint16_t ShareTextFlush(TextRec&)
{
    return 0;
}

uint16_t ShareTextClose(TextRec& rec)
{
    if (rec.mode != textInput) return ioFileNotOpen;
    const uint16_t result = DosClose(rec.handle);
    rec.mode = textClosed;
    rec.bufSize = textBufferSize;
    rec.bufPtr = rec.buffer;
    rec.userData[0] = ownBuffer;
    return result;
}

uint16_t ShareTextOpen(TextRec& rec)
{
    const std::string_view name(rec.name);
    // The index is only ever read: an open for writing is an invalid access code.
    if (rec.mode != textInput) return 12;
    int handle = 0;
    if (!rec.host) return dosPathNotFound;
    if (const uint16_t error = DosOpen(*rec.host, name, readDenyNone, handle); error != 0) return error;
    rec.handle = handle;
    rec.bufEnd = 0;
    rec.bufPos = 0;
    rec.inOutFunc = ShareTextInOut;
    rec.flushFunc = ShareTextFlush;
    rec.closeFunc = ShareTextClose;
    return 0;
}

} // namespace

void AssignShareText(TextRec& rec, HostRecord& host, std::string_view name)
{
    rec.host = &host;
    rec.handle = 0;
    rec.bufSize = textBufferSize;
    rec.bufPtr = rec.buffer;
    rec.mode = textClosed;
    const std::size_t length = std::min(name.size(), textNameSize - 1);
    std::copy_n(name.data(), length, rec.name);
    rec.name[length] = '\0';
    rec.userData[0] = ownBuffer;
    rec.userData[1] = 0;
    rec.openFunc = ShareTextOpen;
}

uint16_t ShareTextSize(const TextRec& rec, uint64_t& size)
{
    size = 0;
    if (rec.mode != textInput || rec.openFunc != ShareTextOpen) return ioFileNotOpen;
    return DosFileSize(rec.handle, size);
}
