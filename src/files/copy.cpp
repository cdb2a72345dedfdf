// Moving a rule file the search found, with its stamp and attributes: the file held from
// the first step to its erase, one rename where the archive shares the source's file
// system, otherwise a copy, read through the file held, that takes its name only once
// whole and on stable storage. The copies wait in the run's batch (MoveBatch), each with
// the row it was listed with: flushed and named together, their folder flushed once, after which
// each source is erased if it is still the file copied. Nothing here writes to the
// screen: each move returns what became of it, and its caller tells it (ReportMove)
// behind the file's row and goes on with the next file.
#include "errors/errors.h"
#include "files/files.h"

#include <algorithm>

namespace {

constexpr uint32_t shortPause = 1000;
constexpr uint32_t stampPause = 1500;

MoveResult Failed(uint16_t code, MoveTold told, uint32_t pause, int err = 0)
{
    return MoveResult {code, false, told, pause, err};
}

// Another version put in the source's place, or the source written to, while it was
// copied: what is there now was never copied, so it stays.
MoveResult ChangedSource() { return Failed(dosAccessDenied, MoveTold::changed, shortPause); }

// Under whose name, and with what pause, a failed step of the copy is told: the data
// under the source's name, as DOS reports a failed block copy at the source's close.
struct CopyStepReport {
    CopyStep step;
    MoveTold told;
    uint32_t pause;
};
constexpr CopyStepReport copyStepReports[] = {
    // As the open of a writing mode refuses the source: a refused move leaves nothing in
    // the archive.
    {copyStepAccess, MoveTold::ioSource, shortPause},
    // A target refused before anything is copied, as a failed create is.
    {copyStepCreate, MoveTold::ioTarget, shortPause},
    {copyStepData, MoveTold::ioSource, shortPause},
    {copyStepCommit, MoveTold::ioTarget, stampPause},
    {copyStepPlace, MoveTold::ioTarget, shortPause},
    // A move whose target is the source itself (the move folder is the swept one, by
    // another spelling or through a link, or the target is a second name of the same
    // file) is refused and the file left alone.
    {copyStepOntoItself, MoveTold::ontoItself, shortPause},
    {copyStepSourceChanged, MoveTold::changed, shortPause},
    // Opened by another program while it was copied, as the open of a held file refuses.
    {copyStepInUse, MoveTold::ioSource, shortPause},
};

MoveResult CopyFailure(CopyStep step, uint16_t code, int err = 0)
{
    for (const CopyStepReport& report : copyStepReports)
        if (report.step == step) return Failed(code, report.told, report.pause, err);
    return Failed(code, MoveTold::ioSource, shortPause, err);
}

// The erase of a copied source, only while the entry is still the very file that was
// copied, unchanged, and no other program has opened it since. That file was held under
// its lease from the start, so a test open before the erase would tell nothing new.
MoveResult EraseCopiedSource(MoveBatch& batch, WaitingMove& move)
{
    HostRecord& host = *batch.host;
    const SourceErase erase = EraseEntryVersion(host, move.entry, move.version);
    if (erase.changed) return ChangedSource();
    const uint16_t code = erase.code;
    // Opened by another program since its copy took its name: that program writes to the
    // source, which stays, and the copy, which would miss it, goes.
    if (code == ioSharingFailure) DropArchivedCopy(host, move.target.View(), move.version);
    return code == 0 ? MoveResult {} : Failed(code, MoveTold::ioSource, 0, erase.err);
}

// The batch's waiting copies flushed and named together, each item taking what became of
// its own; its folders flushed once.
void FlushBatch(MoveBatch& batch)
{
    WaitingCopy* copies[batchFiles];
    PlacedCopy* placed[batchFiles];
    size_t count = 0;
    for (size_t i = 0; i < batch.count; ++i) {
        WaitingMove& move = batch.items[i];
        move.placed = PlacedCopy {0, copyStepPlace};
        if (move.copy.fd < 0) continue;
        copies[count] = &move.copy;
        placed[count++] = &move.placed;
    }
    batch.flush = FlushPlacedCopies(*batch.host, copies, placed, count);
}

} // namespace

namespace {

// The refusals of the move's own, each one line behind the file's own, on standard error
// too as every failure is: the screen's in the locale's language, the log's as written here.
struct MoveLine {
    MoveTold told;
    MessageId text;
};
constexpr MoveLine moveLines[] = {
    // Layout: no wider than the Swedish text; the name follows.
    {MoveTold::changed, Msg(" Ändrad under flytten, inte raderad: ")},
    // Layout: no wider than the Swedish text; the name follows.
    {MoveTold::ontoItself, Msg(" Kan inte flyttas till sig själv: ")},
};

const MoveLine* LineOf(MoveTold told)
{
    for (const MoveLine& line : moveLines)
        if (line.told == told) return &line;
    return nullptr;
}

// The name a failure is told under.
const Text& NameOf(const MoveResult& result, const Text& source, const Text& target)
{
    return result.told == MoveTold::ioTarget ? target : source;
}

} // namespace

void ReportMove(HostRecord& host, const MoveResult& result, const Text& source, const Text& target,
                std::string_view sourceHostPath)
{
    if (result.told == MoveTold::nothing) return;
    const Text& name = NameOf(result, source, target);
    const std::string hostPath =
        result.told == MoveTold::ioTarget ? HostPathOf(host, target.View()) : std::string(sourceHostPath);
    if (const MoveLine* line = LineOf(result.told))
        ShowDiagnosticLine(ShownText(line->text), UpperText(name).View(), 0, hostPath);
    else if (result.told == MoveTold::dosSource) ReportDosError(name, result.code);
    else ReportIoError(name, result.code, result.err, hostPath);
    if (result.pause != 0) Delay(result.pause);
}

std::string MoveMessage(const MoveResult& result, const Text& source, const Text& target)
{
    if (result.told == MoveTold::nothing) return {};
    const Text& name = NameOf(result, source, target);
    // The log's text, without the blank that sets the screen's line off from its row.
    if (const MoveLine* line = LineOf(result.told)) return SourceText(line->text).substr(1).append(UpperText(name).View());
    return result.told == MoveTold::dosSource ? DosMessage(name, result.code) : IoMessage(name, result.code);
}

MoveResult RefuseMove(uint16_t code, int err)
{
    // A file gone since the search, or out of descriptors, is told as the attribute read
    // that a move starts with tells it, with no pause; a file that could not be opened, or
    // that another program holds, as the open that follows.
    if (code == dosFileNotFound) return Failed(code, MoveTold::dosSource, 0);
    if (code == dosTooManyFiles) return Failed(code, MoveTold::ioSource, 0, err);
    return Failed(code, MoveTold::ioSource, shortPause, err);
}

MoveResult MoveEntry(MoveBatch& batch, SearchRec& entry, Text target, const ListedRow& row)
{
    if (!entry.found.holding) {
        const HoldResult held = HoldEntry(entry);
        if (held.code != 0) return RefuseMove(held.code, held.err);
        if (!held.plain) return RefuseMove(dosAccessDenied);
    }
    HostRecord& host = *batch.host;
    HostMove move = MoveHeldEntry(host, entry, target.View(), batch.waitingCopies < WaitingCopiesMax(host));
    if (move.code != 0 || move.renamed) {
        ReleaseEntry(entry);
        return move.code != 0 ? CopyFailure(move.step, move.code, move.err) : MoveResult {};
    }
    WaitingCopy& copy = move.waiting;
    if (copy.fd >= 0) ++batch.waitingCopies;
    if (batch.count == 0) batch.second = ClockSeconds();
    // The source stays held, and so leased, until its erase: the waiting move owns it now,
    // and its copy with it.
    const Text source(std::string_view(entry.name, entry.nameLength));
    if (batch.items.size() < batchFiles) batch.items.resize(batchFiles);
    batch.items[batch.count++] = WaitingMove {row, entry, source, target, move.version, std::move(copy)};
    entry.found.held = -1;
    entry.found.holding = entry.found.leased = false;
    return MoveResult {.waiting = true};
}

bool MoveBatchDue(const MoveBatch& batch)
{
    // Asked after every file of every sweep: a run that moves nothing asks the host nothing.
    if (batch.count == 0) return false;
    const size_t most = std::min(batchFiles, WaitingCopiesMax(*batch.host));
    return batch.count >= most || batch.waitingCopies >= most || ClockSeconds() != batch.second;
}

bool SettleNextMove(MoveBatch& batch, SettledMove& settled)
{
    if (batch.settled == batch.count) return false;
    if (batch.settled == 0) FlushBatch(batch);
    WaitingMove& move = batch.items[batch.settled++];
    if (move.placed.code != 0) {
        // Not flushed or not named, the copy is gone: its source stays.
        settled.result = CopyFailure(move.placed.step, move.placed.code);
    } else if (batch.flush != 0) {
        // Not on stable storage, the copy may yet vanish in a crash: its source stays.
        settled.result = Failed(batch.flush, MoveTold::ioTarget, shortPause);
    } else {
        settled.result = EraseCopiedSource(batch, move);
    }
    ReleaseEntry(move.entry);
    settled.row = move.row;
    settled.source = move.source;
    settled.target = move.target;
    if (batch.settled == batch.count) batch.count = batch.settled = batch.waitingCopies = 0;
    return true;
}

void FinishMoves(MoveBatch& batch)
{
    // Settled by the caller, which keeps their rows; any left go unreported.
    SettledMove settled;
    while (SettleNextMove(batch, settled)) {
    }
    FlushMovedFolders(*batch.host);
}
