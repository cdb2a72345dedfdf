// Copying a file with its stamp and attributes, and moving it: one rename where the
// archive shares the source's file system, otherwise a copy that takes its name only once
// whole and on stable storage, after which the source is erased if it is still the file
// copied. Each step reports its own failure and the caller goes on with the next file.
#include "errors/errors.h"
#include "files/files.h"

namespace {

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

// One line behind the file's own, then the pause that lets it be read; the file counts
// as not moved.
void RefuseWithLine(std::string_view line, const Text& source)
{
    WriteScreen(line);
    WriteScreen(UpperText(source).View());
    WriteScreenLineEnd();
    LastIoResult = dosAccessDenied;
    Delay(shortPause);
}

// A move whose target is the source itself (the move folder is the swept one, by another
// spelling or through a link, or the target is a second name of the same file) would
// empty the source when the target is created. It is refused and the file left alone.
bool RefuseMoveOntoItself(const Text& source, const Text& target)
{
    if (!SameHostFile(source.View(), target.View())) return false;
    RefuseWithLine(" Kan inte flyttas till sig själv: "_cp, source);
    return true;
}

// Another version put in the source's place, or the source written to, while it was
// copied: what is there now was never copied, so it stays.
void RefuseChangedSource(const Text& source)
{
    RefuseWithLine(" Ändrad under flytten, inte raderad: "_cp, source);
}

// A target refused before anything is copied, as a failed create is: under the target's
// name, then the source closed.
void ReportTargetRefused(const Text& source, const Text& target, RecordFile& from, uint16_t code)
{
    LastIoResult = code;
    ReportIoError(target, code);
    CloseFile(from);
    Delay(shortPause);
    // The target's code stays the result unless the close fails too.
    if (!Failed(source, closePause)) LastIoResult = code;
}

// Under whose name, and with what pause, a failed step of the copy is reported: the data
// under the source's name, as DOS reports a failed block copy at the source's close.
struct CopyStepReport {
    CopyStep step;
    bool underTarget;
    uint32_t pause;
};
constexpr CopyStepReport copyStepReports[] = {
    {copyStepData, false, shortPause},
    {copyStepCommit, true, stampPause},
    {copyStepPlace, true, shortPause},
};

void ReportCopyFailure(const Text& source, const Text& target, RecordFile& from, CopyStep step, uint16_t code)
{
    if (step == copyStepCreate) return ReportTargetRefused(source, target, from, code);
    CloseFile(from);
    TakeIoResult();
    LastIoResult = code;
    if (step == copyStepSourceChanged) return RefuseChangedSource(source);
    for (const CopyStepReport& report : copyStepReports)
        if (report.step == step) {
            ReportIoError(report.underTarget ? target : source, code);
            Delay(report.pause);
        }
}

// The erase of a copied source, only while the name still reaches the very file that
// was copied, unchanged. That file was opened under the file-open mode at the start, so
// the test open of a plain erase would tell nothing new.
void EraseCopiedSource(const Text& name, const FileVersion& version)
{
    LastIoResult = 0;
    RecordFile file;
    AssignFile(file, name.View());
    if (!EraseFileVersion(file, version)) return RefuseChangedSource(name);
    Failed(name, 0);
}

} // namespace

void CopyFile(Text source, Text target, bool deleteSource)
{
    // The usual case: one rename, which keeps everything the file has. Anything unusual
    // takes the steps below, which give each case its message.
    if (deleteSource && RenamePlainFile(source.View(), target.View())) {
        LastIoResult = 0;
        return;
    }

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

    if (RefuseMoveOntoItself(source, target)) {
        CloseFile(from);
        TakeIoResult();
        return;
    }

    FileVersion version;
    CopyStep step = copyStepCreate;
    if (const uint16_t code = PlaceCopy(from, target.View(), version, step); code != 0)
        return ReportCopyFailure(source, target, from, step, code);

    CloseFile(from);
    if (Failed(source, shortPause)) return;

    if (deleteSource) EraseCopiedSource(source, version);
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

void FinishMoves() { FlushMovedFolders(); }
