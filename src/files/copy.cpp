// Moving a rule file the search found, with its stamp and attributes: the file held from
// the first step to its erase, one rename where the archive shares the source's file
// system, otherwise a copy, read through the file held, that takes its name only once
// whole and on stable storage. The copies wait in a batch (Waiting): flushed and
// named together, their folder flushed once, after which each source is erased if it is
// still the file copied. Each step reports its own failure and the caller goes on with
// the next file.
#include "errors/errors.h"
#include "files/files.h"

#include <algorithm>

namespace {

// A copy whose source stays until its batch is settled: at most this many (fewer where
// the descriptors the waiting copies hold are few), or those of one clock second.
constexpr size_t batchFiles = 256;
struct WaitingMove {
    SearchRec entry;
    Text source, target;
    FileVersion version;
    int copy; // its place among the copies that wait to be named, -1 when named at once
};
WaitingMove Waiting[batchFiles];
size_t WaitingCount = 0, SettledCount = 0;
PlacedCopy Placed[batchFiles]; // what the batch's flush made of the waiting copies
size_t WaitingCopies = 0;
int64_t BatchSecond = 0;
uint16_t BatchFlush = 0; // the result of the settling batch's flush

constexpr uint32_t shortPause = 1000;
constexpr uint32_t stampPause = 1500;

// One line behind the file's own, on standard error too as every failure is, then the
// pause that lets it be read; the file counts as not moved.
uint16_t RefuseWithLine(std::string_view line, const Text& source)
{
    ShowDiagnosticLine(line, UpperText(source).View());
    Delay(shortPause);
    return dosAccessDenied;
}

// Another version put in the source's place, or the source written to, while it was
// copied: what is there now was never copied, so it stays.
uint16_t RefuseChangedSource(const Text& source)
{
    return RefuseWithLine(" Ändrad under flytten, inte raderad: "_cp, source);
}

// A target refused before anything is copied, as a failed create is: under the target's
// name, then the pause.
uint16_t ReportTargetRefused(const Text& target, uint16_t code)
{
    ReportIoError(target, code);
    Delay(shortPause);
    return code;
}

// A source refused as the open of a held file refuses it: the failure under its name, then
// the pause.
uint16_t RefuseHeld(const Text& source, uint16_t code)
{
    ReportIoError(source, code);
    Delay(shortPause);
    return code;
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

void ReportStep(const Text& source, const Text& target, CopyStep step, uint16_t code)
{
    for (const CopyStepReport& report : copyStepReports)
        if (report.step == step) {
            ReportIoError(report.underTarget ? target : source, code);
            Delay(report.pause);
        }
}

uint16_t ReportCopyFailure(const Text& source, const Text& target, CopyStep step, uint16_t code)
{
    if (step == copyStepCreate) return ReportTargetRefused(target, code);
    // A move whose target is the source itself (the move folder is the swept one, by
    // another spelling or through a link, or the target is a second name of the same
    // file) is refused and the file left alone.
    if (step == copyStepOntoItself) return RefuseWithLine(" Kan inte flyttas till sig själv: "_cp, source);
    if (step == copyStepSourceChanged) {
        RefuseChangedSource(source);
        return code;
    }
    if (step == copyStepInUse) return RefuseHeld(source, code);
    ReportStep(source, target, step, code);
    return code;
}

// The erase of a copied source, only while the entry is still the very file that was
// copied, unchanged, and no other program has opened it since. That file was held under
// its lease from the start, so a test open before the erase would tell nothing new.
uint16_t EraseCopiedSource(SearchRec& entry, const Text& name, const FileVersion& version)
{
    const uint16_t code = EraseEntryVersion(entry, version);
    if (code == entryChanged) return RefuseChangedSource(name);
    if (code != 0) ReportIoError(name, code);
    return code;
}

} // namespace

uint16_t RefuseMove(const SearchRec& entry, uint16_t code)
{
    const Text source(std::string_view(entry.name, entry.nameLength));
    // A file gone since the search, or out of descriptors, is told as the attribute read
    // that a move starts with tells it, with no pause; a file that could not be opened, or
    // that another program holds, as the open that follows.
    if (code == dosFileNotFound) ReportDosError(source, code);
    else if (code == dosTooManyFiles) ReportIoError(source, code);
    else return RefuseHeld(source, code);
    return code;
}

uint16_t MoveEntry(SearchRec& entry, Text target)
{
    if (!entry.found.holding) {
        const HoldResult held = HoldEntry(entry);
        if (held.code != 0 || !held.plain) return RefuseMove(entry, held.code != 0 ? held.code : uint16_t {dosAccessDenied});
    }
    // The usual case: one rename, which keeps everything the file has. Anything unusual
    // takes the steps below, which give each case its message.
    if (RenameEntry(entry, target.View())) {
        ReleaseEntry(entry);
        return 0;
    }
    const Text source(std::string_view(entry.name, entry.nameLength));
    // What the erase of the source would refuse (a read-only file, whichever mode the run
    // opens in) is refused before anything is copied, as the open of a writing mode
    // refuses it: a refused move leaves nothing in the archive.
    uint16_t code = CheckHeldAccess(entry);
    if (code == 0 && LeaseBroken(entry)) code = ioSharingFailure;
    if (code != 0) {
        ReleaseEntry(entry);
        return RefuseHeld(source, code);
    }
    // Another file put under the name since the hold: the file held is no longer the one
    // there, and a copy of it would be archived beside a source that is not erased.
    if (!NameReachesHeld(entry)) {
        ReleaseEntry(entry);
        return RefuseChangedSource(source);
    }

    FileVersion version;
    CopyStep step = copyStepCreate;
    bool waits = false;
    code = PlaceCopy(entry, target.View(), version, step, waits);
    if (code != 0) {
        ReleaseEntry(entry);
        return ReportCopyFailure(source, target, step, code);
    }
    // A copy that waits is named with the batch even when this file goes no further.
    const int copy = waits ? static_cast<int>(WaitingCopies++) : -1;
    if (WaitingCount == 0) BatchSecond = ClockSeconds();
    // The source stays held, and so leased, until its erase: the waiting move owns it now.
    Waiting[WaitingCount++] = WaitingMove {entry, source, target, version, copy};
    entry.found.held = -1;
    entry.found.holding = entry.found.leased = false;
    return moveWaiting;
}

bool MoveBatchDue()
{
    // Asked after every file of every sweep: a run that moves nothing asks the host nothing.
    if (WaitingCount == 0) return false;
    static const size_t batch = std::min(batchFiles, WaitingCopiesMax());
    return WaitingCount >= batch || WaitingCopies >= batch || ClockSeconds() != BatchSecond;
}

uint16_t SettleNextMove()
{
    if (SettledCount == WaitingCount) return 0;
    if (SettledCount == 0) BatchFlush = FlushPlacedCopies(Placed, WaitingCopies);
    WaitingMove& move = Waiting[SettledCount++];
    uint16_t code = BatchFlush;
    if (move.copy >= 0 && Placed[move.copy].code != 0) {
        // Not flushed or not named, the copy is gone: its source stays.
        code = Placed[move.copy].code;
        ReportStep(move.source, move.target, Placed[move.copy].step, code);
    } else if (code != 0) {
        // Not on stable storage, the copy may yet vanish in a crash: its source stays.
        ReportIoError(move.target, code);
        Delay(shortPause);
    } else {
        code = EraseCopiedSource(move.entry, move.source, move.version);
        // Opened by another program since its copy took its name: that program writes to
        // the source, which stays, and the copy, which would miss it, goes.
        if (code == ioSharingFailure) DropArchivedCopy(move.target.View(), move.version);
    }
    ReleaseEntry(move.entry);
    if (SettledCount == WaitingCount) WaitingCount = SettledCount = WaitingCopies = 0;
    return code;
}

void FinishMoves()
{
    while (WaitingCount > 0) SettleNextMove();
    // Copies of files that went no further are named all the same.
    if (WaitingCopies > 0) FlushPlacedCopies(Placed, 0);
    WaitingCopies = 0;
    FlushMovedFolders();
}
