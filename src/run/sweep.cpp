// The heart of a run: one pass over the rule files, selecting each by age or by absence
// from the index, listing, counting and logging it, then moving or deleting it; then the
// totals, which count what was really done and say how many files were not.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"
#include "run/run.h"

namespace {

constexpr std::string_view rulePattern = "*.RUL";
constexpr uint8_t ordinaryFiles = attrArchive;
constexpr std::string_view exemptName = "R20RULES.RUL";
// A file's row on the screen: its name from column 3, its size right-aligned in the ten
// columns that end at column 25 (the widest size below 4 GiB fills them), its stamp at
// column 29. A longer size begins at column 16 all the same and moves the stamp right, in
// its row alone, as the log's row does.
constexpr int nameColumn = 3;
constexpr int16_t sizeEndColumn = 25;
constexpr int16_t sizeWidth = 10;
constexpr int stampColumn = 29;

// Totals are written from templates whose marks stand for the run's numbers and texts:
// %1 the files counted, %2 the move folder, %3 their bytes, %4 the cut-off date, %5 the
// files not done. The screen's go through the catalogs; the log's never do.
enum class TotalsKind { move, remove, indexAllMatch, indexView, ageView };

struct TotalsLine {
    TotalsKind kind;
    MessageId screen;
    std::string_view log;
};

constexpr TotalsLine totalsLines[] = {
    // Layout: no wider than the Swedish text.
    {TotalsKind::move, Msg("%1 regelfiler flyttade till %2 med en sammanlagd storlek av %3 bytes."),
     "%1 regelfiler flyttade till %2. Bytes: %3"},
    // Layout: no wider than the Swedish text.
    {TotalsKind::remove, Msg("%1 regelfiler raderade med en sammanlagd storlek av %3 bytes."),
     "%1 regelfiler raderade. Bytes: %3"},
    // Layout: no wider than the Swedish text.
    {TotalsKind::indexAllMatch, Msg("Alla filer i bibliotek matchar med DIR.IDX."),
     "Alla filer i bibliotek matchar med DIR.IDX."},
    // Layout: no wider than the Swedish text.
    {TotalsKind::indexView, Msg("%1 filer fanns inte i DIR.IDX med en sammanlagd storlek av %3 bytes."),
     "%1 filer fanns inte i DIR.IDX med en sammanlagd storlek av %3 bytes."},
    // Layout: no wider than the Swedish text.
    {TotalsKind::ageView, Msg("%1 filer är äldre än %4 med en sammanlagd storlek av %3 bytes."),
     "%1 filer är äldre än %4 Bytes: %3"_cp},
};

// The line that follows the totals of a delete or move run in which some file was not
// deleted or moved; on the screen in the locale's language, in the log as written here.
struct UndoneLine {
    TotalsKind kind;
    MessageId text;
};

constexpr UndoneLine undoneLines[] = {
    // Layout: no wider than the Swedish text.
    {TotalsKind::move, Msg("%5 regelfiler kunde inte flyttas.")},
    // Layout: no wider than the Swedish text.
    {TotalsKind::remove, Msg("%5 regelfiler kunde inte raderas.")},
};

bool Acts(TotalsKind kind) { return kind == TotalsKind::move || kind == TotalsKind::remove; }

TotalsKind KindOfTotals(const RunRecord& run)
{
    switch (CurrentRunAction(run.runSettings)) {
    case RunAction::move: return TotalsKind::move;
    case RunAction::remove: return TotalsKind::remove;
    case RunAction::view: break;
    }
    if (!run.runSettings.indexMode) return TotalsKind::ageView;
    return run.listedCount == 0 ? TotalsKind::indexAllMatch : TotalsKind::indexView;
}

// A delete or move run counts what it did; a view run, what it listed.
std::string ExpandMark(const RunRecord& run, char mark, bool acts)
{
    switch (mark) {
    case '1': return std::string(NumberText(acts ? run.doneCount : run.listedCount).View());
    case '3': return std::string(NumberText(acts ? run.doneBytes : run.listedBytes).View());
    case '5': return std::string(NumberText(run.undoneCount).View());
    case '4': return std::string(run.cutoffDate.View());
    case '2': return std::string(run.runSettings.moveShown.View());
    default: return {'%', mark};
    }
}

std::string ExpandTotals(const RunRecord& run, std::string_view line, bool acts)
{
    return FillMarks(line, [&](char mark) { return ExpandMark(run, mark, acts); });
}

// A line that tells of files not done is a diagnostic too.
void WriteTotalsLine(RunRecord& run, MessageId screen, std::string_view log, bool acts, bool diagnostic)
{
    const std::string shown = ExpandTotals(run, ShownText(screen), acts);
    if (diagnostic) {
        ShowDiagnosticLine(shown);
    } else {
        WriteScreen(shown);
        WriteScreenLineEnd();
    }
    if (!run.runSettings.writeLog) return;
    WriteLogLine(run.runLog, ExpandTotals(run, log, acts));
}

void WriteTotals(RunRecord& run)
{
    const TotalsKind kind = KindOfTotals(run);
    for (const TotalsLine& line : totalsLines)
        if (line.kind == kind) WriteTotalsLine(run, line.screen, line.log, Acts(kind), false);
    if (run.undoneCount == 0) return;
    for (const UndoneLine& line : undoneLines)
        if (line.kind == kind) WriteTotalsLine(run, line.text, SourceText(line.text), true, true);
}

void ShowEntry(RunRecord& run, const ListedRow& entry)
{
    if (run.firstListing) run.firstListing = false;
    else WriteScreenLineEnd();
    const Text sizeText = NumberText(entry.size);
    const FieldPlace place = PlaceRightAligned(sizeEndColumn, sizeWidth, sizeText.length);
    const int row = CursorRow();
    PlaceScreenCursor(nameColumn, row);
    WriteScreen(entry.name.View());
    PlaceScreenCursor(place.column, row);
    WriteScreen(sizeText.View());
    PlaceScreenCursor(stampColumn + place.shift, row);
    WriteScreen(entry.stamp.View());
}

// A listed file's log line, with what its operations said when it was not done, and its
// count.
void SettleRow(RunRecord& run, const ListedRow& row, bool done, std::string_view failure)
{
    if (run.runSettings.writeLog) {
        WriteLogFileRow(run.runLog, row.name, row.size, row.stamp);
        EndLogFileLine(run.runLog, done ? std::string_view() : failure);
    }
    if (done) {
        ++run.doneCount;
        run.doneBytes += row.size;
    } else {
        ++run.undoneCount;
        run.undoneBytes += row.size;
    }
}

// What became of a listed file (`tell` says it, after the operations told it behind the
// file's row): for a failure, the message its report showed, which its log line says too.
template <typename Tell> void ListRow(RunRecord& run, const ListedRow& row, Tell tell)
{
    if (row.counted) {
        ShowEntry(run, row);
        ++run.listedCount;
        run.listedBytes += row.size;
    }
    const FileOutcome outcome = tell();
    const bool failed = outcome.result == FileResult::failed;
    if (failed) NoteFailure(run.exitStatus);
    if (!row.counted) return;
    SettleRow(run, row, !failed, outcome.message);
    WriteJsonFile(run, row, outcome);
}

// A move as the listing tells it: the file's path in the archive once it is there.
FileOutcome MoveOutcome(const RunRecord& run, const MoveResult& result, const Text& source, const Text& target)
{
    FileOutcome outcome;
    if (result.code != 0) {
        outcome.result = FileResult::failed;
        outcome.code = result.code;
        outcome.message = MoveMessage(result, source, target);
        outcome.err = result.err;
        return outcome;
    }
    outcome.result = FileResult::moved;
    if (run.json.on) outcome.archivePath = HostPathOf(*run.host, target.View());
    return outcome;
}

} // namespace

void HostPathOfListed(const RunRecord& run, const ListedRow& row, std::string& path)
{
    path.assign(run.hostFolder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(row.hostName);
}

std::string HostPathOfListed(const RunRecord& run, const ListedRow& row)
{
    std::string path;
    HostPathOfListed(run, row, path);
    return path;
}

namespace {

// A delete as the listing tells it, its failure told behind its row.
FileOutcome EraseOutcome(const RunRecord& run, const ListedRow& row, const HostResult& erase)
{
    FileOutcome outcome;
    if (erase.code == 0) {
        outcome.result = FileResult::deleted;
        return outcome;
    }
    ReportIoError(row.name, erase.code, erase.err, HostPathOfListed(run, row));
    outcome.result = FileResult::failed;
    outcome.code = erase.code;
    outcome.message = IoMessage(row.name, erase.code);
    outcome.err = erase.err;
    return outcome;
}

} // namespace

void SettleWaitingRows(RunRecord& run)
{
    SettledMove settled;
    while (SettleNextMove(run.moveBatch, settled))
        ListRow(run, settled.row, [&] {
            ReportMove(*run.host, settled.result, settled.source, settled.target, HostPathOfListed(run, settled.row));
            return MoveOutcome(run, settled.result, settled.source, settled.target);
        });
}

namespace {

bool IsOld(const RunRecord& run, const Text& stamp)
{
    const BoundedText<10> fileDate = stamp;
    return fileDate < run.cutoffDate;
}

// A delete or a move acts on what it judged. The search looked at the entry a while ago
// (its workers run thousands of entries ahead), so the hold's fresh look decides: where
// it shows another file or another version, that one is judged again by the search's own
// rules (a plain file, neither hidden nor system, and in an age run old), and one that
// fails them is passed over as if the search had not returned it.
bool StillSelected(const RunRecord& run, const HoldResult& held, const Text& stamp)
{
    if (!held.plain) return false;
    if (!held.changed) return true;
    if ((run.dirEntry.attr & (attrHidden | attrSystem) & ~ordinaryFiles) != 0) return false;
    return run.runSettings.indexMode || IsOld(run, stamp);
}

// Where the host gives no leases, a file another program has open cannot be told from
// one it has not: said once, and the run acts as it would without them.
void NoteNoLeases(RunRecord& run, const HoldResult& held)
{
    if (held.leaseErrno == 0 || run.leasesNoted) return;
    run.leasesNoted = true;
    WriteHostNote("files in use by other programs cannot be told here, they are acted on all the same",
                  held.leaseErrno);
}

// Both act on the entry the search returned, held since it was judged (`held` what the
// hold said). A move acts before its row is shown: one whose source waits for its batch
// is listed when the batch settles, so that whatever becomes of it is told behind its
// own row. A delete erases once its row is shown, and tells the erase's result behind it.
void HandleEntry(RunRecord& run, Text stamp)
{
    const BoundedText<12> name = std::string_view(run.dirEntry.name, run.dirEntry.nameLength);
    if (run.runSettings.indexMode && IndexNames(run.indexTable, name)) return;
    const RunAction action = CurrentRunAction(run.runSettings);
    HoldResult held;
    if (action != RunAction::view) {
        held = HoldEntry(run.dirEntry);
        NoteNoLeases(run, held);
        if (held.changed) stamp = StampText(run.dirEntry.stamp);
        if (!StillSelected(run, held, stamp)) {
            ReleaseEntry(run.dirEntry);
            return;
        }
    }
    const FoundEntry& found = run.dirEntry.found;
    const ListedRow row {name, run.dirEntry.size, stamp, !(name == exemptName), found.hostName,
                         HostTime {found.version.modSeconds, found.version.modNanos}};
    switch (action) {
    case RunAction::move: {
        Text target = run.runSettings.movePath;
        target.Append(name.View());
        const MoveResult result = held.code != 0 ? RefuseMove(held.code, held.err) : MoveEntry(run.moveBatch, run.dirEntry, target, row);
        if (result.waiting) return;
        // The rows of the files listed before it come first.
        SettleWaitingRows(run);
        ListRow(run, row, [&] {
            ReportMove(*run.host, result, name, target, HostPathOfListed(run, row));
            return MoveOutcome(run, result, name, target);
        });
        return;
    }
    case RunAction::remove:
        ListRow(run, row, [&] {
            const HostResult erase = held.code != 0 ? HostResult {held.code, held.err} : EraseEntry(*run.host, run.dirEntry);
            return EraseOutcome(run, row, erase);
        });
        return;
    case RunAction::view: ListRow(run, row, [] { return FileOutcome {}; }); return;
    }
}

// What the sweep passes over anyway, told to the search so that it need not read those
// files' attributes: in an index run the names the index protects, else the files of
// the cut-off date and after (the date of a stamp is its high word, packed so that its
// order is the order of the date texts compared below).
bool ProtectedByIndex(const void* context, std::string_view folded)
{
    return IndexNames(*static_cast<const IndexTableRecord*>(context), BoundedText<12>(folded));
}

SearchFilter FilterOfRun(const RunRecord& run)
{
    SearchFilter filter;
    if (run.runSettings.indexMode) {
        filter.skipName = ProtectedByIndex;
        filter.context = &run.indexTable;
        return filter;
    }
    const DateRecord& day = run.cutoffDay;
    // Every stamp is of 1980 to 2107: a cut-off before passes over every file, one after
    // over none.
    if (day.Year > 2107 || day.Month < 1 || day.Month > 12 || day.Day < 1 || day.Day > 31) return filter;
    filter.datesBefore = day.Year < 1980 ? 0 : (day.Year - 1980u) << 9 | unsigned {day.Month} << 5 | day.Day;
    return filter;
}

} // namespace

void SweepRuleFiles(RunRecord& run)
{
    BeginSweep(run.exitStatus);
    uint16_t rc = FindFirst(*run.host, rulePattern, ordinaryFiles, run.dirEntry, FilterOfRun(run));
    // A folder that could not be read at all (no descriptor left, say) is not an empty
    // one: said so, the totals of nothing done do not pass for a clean run.
    const uint16_t searchFailure = rc == dosNoMoreFiles || rc == dosFileNotFound ? 0 : rc;
    for (; rc == 0; rc = FindNext(run.dirEntry)) {
        // The files the search passed over before this one (too young, or named by the
        // index) are rule files the sweep passes over, each taking a key as it would.
        PollAbortKey(run, run.dirEntry.passedOver + 1);
        const Text stamp = StampText(run.dirEntry.stamp);
        if (run.runSettings.indexMode || IsOld(run, stamp)) HandleEntry(run, stamp);
        if (MoveBatchDue(run.moveBatch)) SettleWaitingRows(run);
    }
    if (run.dirEntry.passedOver > 0) PollAbortKey(run, run.dirEntry.passedOver);
    SettleWaitingRows(run);
    FinishMoves(run.moveBatch);
    EndEntryErases(*run.host);
    if (searchFailure != 0) {
        ReportIoError(Text(rulePattern), searchFailure, 0, run.hostFolder);
        NoteFailure(run.exitStatus);
    }
    WriteScreenLineEnd();
    WriteTotals(run);
}
