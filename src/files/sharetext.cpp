// A text-file driver that opens with DOS deny-none sharing, so that reading a file never
// locks out another program that holds it open. The platform's text layer calls its four
// slots; the index reader is its one user.
#include <algorithm>

#include "files/files.h"

namespace {

constexpr uint8_t readDenyNone = 0x40;
constexpr uint8_t ownBuffer = 123;

uint16_t ShareTextInOut(TextRec& rec)
{
    uint16_t done = 0;
    switch (rec.mode) {
    case textOutput: {
        if (rec.bufPos == 0) return 0;
        const uint16_t error = DosWrite(rec.handle, rec.bufPtr, rec.bufPos, done);
        if (error != 0 || done < rec.bufPos) return ioDiskWriteError;
        rec.bufPos = 0;
        rec.bufEnd = 0;
        return 0;
    }
    case textInput: {
        const uint16_t error = DosRead(rec.handle, rec.bufPtr, rec.bufSize, done);
        if (error != 0) return error;
        rec.bufEnd = done;
        rec.bufPos = 0;
        return 0;
    }
    default: return 0;
    }
}

uint16_t ShareTextFlush(TextRec&)
{
    return 0;
}

uint16_t ShareTextClose(TextRec& rec)
{
    if (rec.mode != textInput && rec.mode != textOutput && rec.mode != textAppend) return ioFileNotOpen;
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
    int handle = 0;
    switch (rec.mode) {
    case textOutput:
        if (const uint16_t error = DosCreate(name, handle); error != 0) return error;
        break;
    case textInput:
        if (const uint16_t error = DosOpen(name, readDenyNone, handle); error != 0) return error;
        break;
    case textAppend: {
        // Opened at the end for good, not sought there once, so that what others append
        // meanwhile is never overwritten; a missing file is created. Unlike the run log's
        // append, nothing is read back: writing starts after the last byte, behind any Ctrl-Z.
        if (const uint16_t error = DosOpenAppend(name, handle); error != 0) return error;
        rec.mode = textOutput;
        break;
    }
    default: return 0;
    }
    rec.handle = handle;
    rec.bufEnd = 0;
    rec.bufPos = 0;
    rec.inOutFunc = ShareTextInOut;
    rec.flushFunc = ShareTextFlush;
    rec.closeFunc = ShareTextClose;
    return 0;
}

} // namespace

void AssignShareText(TextRec& rec, std::string_view name)
{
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
