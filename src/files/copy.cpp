// Copying a file with its stamp and attributes, moving it (the copy first, on stable
// storage, then the source erased), and erasing after a test open. Each step reports its
// own failure and the caller goes on with the next file.
#include "errors/errors.h"
#include "files/files.h"

namespace {

constexpr uint16_t blockSize = 2048;
constexpr uint32_t shortPause = 1000;
constexpr uint32_t closePause = 2000;
constexpr uint32_t stampPause = 1500;

// Takes the pending result; on a failure reports it under `name` and pauses.
bool Failed(const Text& name, uint32_t pause)
{
    LastIoResult = TakeIoResult();
    if (LastIoResult == 0) return false;
    ReportIoError(name, LastIoResult);
    if (pause != 0) Delay(pause);
    return true;
}

// A move whose target is the source itself (the move folder is the swept one, by another
// spelling or through a link, or the target is a second name of the same file) would
// empty the source when the target is created. It is refused and the file left alone.
bool RefuseMoveOntoItself(const Text& source, const Text& target)
{
    if (!SameHostFile(source.View(), target.View())) return false;
    WriteScreen(" Kan inte flyttas till sig själv: "_cp);
    WriteScreen(UpperText(source).View());
    WriteScreenLineEnd();
    LastIoResult = dosAccessDenied;
    Delay(shortPause);
    return true;
}

} // namespace

void CopyFile(Text source, Text target, bool deleteSource)
{
    uint16_t attributes = 0;
    if (const uint16_t error = GetFileAttr(source.View(), attributes); error != 0) {
        // DOS reads attributes without a handle; this host needs descriptors to reach the
        // file, and the attribute messages have none for running out of them, so that
        // failure would pass in silence while the totals count the file as moved.
        if (error == dosTooManyFiles) ReportIoError(source, error);
        else ReportDosError(source, error);
        LastIoResult = error;
        return;
    }

    RecordFile from;
    AssignFile(from, source.View());
    ResetFile(from, 1);
    if (Failed(source, shortPause)) return;

    FileStamp stamp;
    if (GetFileStamp(from, stamp) != 0) stamp = FileStamp();

    if (RefuseMoveOntoItself(source, target)) {
        CloseFile(from);
        TakeIoResult();
        return;
    }

    RecordFile to;
    AssignFile(to, target.View());
    RewriteFile(to, 1);
    LastIoResult = TakeIoResult();
    if (LastIoResult != 0) {
        ReportIoError(target, LastIoResult);
        CloseFile(from);
        Delay(shortPause);
        // The create's code stays the result unless the close fails too.
        const uint16_t createResult = LastIoResult;
        if (!Failed(source, closePause)) LastIoResult = createResult;
        return;
    }

    char buffer[blockSize];
    uint16_t readCount = 0, writeCount = 0;
    do {
        readCount = BlockRead(from, buffer, blockSize);
        writeCount = readCount == 0 ? 0 : BlockWrite(to, buffer, readCount);
    } while (readCount != 0 && writeCount == readCount);
    // A write that took less than it was given (a full disk) is a failed copy; without
    // this the source would count as copied.
    if (readCount != 0 && writeCount != readCount) FailIo(ioDiskWriteError);

    CloseFile(from);
    if (Failed(source, 0)) {
        // The partial copy gets neither stamp nor attributes, and is not left open.
        CloseFile(to);
        TakeIoResult();
        Delay(shortPause);
        return;
    }

    CloseFile(to);
    if (Failed(target, shortPause)) return;

    // The stamp is set, and the copy put on stable storage with its folder entry, before
    // the source can go: a crash at any moment leaves at least one whole copy.
    ResetFile(to, 128);
    SetFileStamp(to, stamp);
    CommitFile(to);
    CloseFile(to);
    if (Failed(target, stampPause)) return;

    SetFileAttr(target.View(), attributes);

    if (deleteSource) EraseFile(source);
}

void EraseFile(Text name)
{
    LastIoResult = 0;
    RecordFile file;
    AssignFile(file, name.View());
    ResetFile(file, 128);
    if (Failed(name, 0)) return;
    CloseFile(file);
    EraseFile(file);
    Failed(name, 0);
}
