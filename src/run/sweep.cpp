// The heart of a run: one pass over the rule files, selecting each by age or by absence
// from the index, listing, counting and logging it, then moving or deleting it; then the
// totals, which count what was really done and say how many files were not.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"
#include "run/run.h"

uint32_t ListedCount = 0;
int64_t ListedBytes = 0;
uint32_t DoneCount = 0;
int64_t DoneBytes = 0;
uint32_t UndoneCount = 0;
bool FirstListing = true;
SearchRec DirEntry;

namespace {

constexpr std::string_view rulePattern = "*.RUL";
constexpr uint8_t ordinaryFiles = attrArchive;
constexpr std::string_view exemptName = "R20RULES.RUL";
constexpr int16_t nameColumn = 3;
constexpr int16_t sizeEndColumn = 25;
constexpr int16_t stampColumn = 29;

// Totals are written from templates whose marks stand for the run's numbers and texts.
constexpr char markCount = '\1', markPath = '\2', markTotal = '\3', markCutoff = '\4', markUndone = '\5';

enum class TotalsKind { move, remove, indexAllMatch, indexView, ageView };

struct TotalsLine {
    TotalsKind kind;
    std::string_view screen;
    std::string_view log;
};

constexpr TotalsLine totalsLines[] = {
    {TotalsKind::move, "\1 regelfiler flyttade till \2 med en sammanlagd storlek av \3 bytes.",
     "\1 regelfiler flyttade till \2. Bytes: \3"},
    {TotalsKind::remove, "\1 regelfiler raderade med en sammanlagd storlek av \3 bytes.",
     "\1 regelfiler raderade. Bytes: \3"},
    {TotalsKind::indexAllMatch, "Alla filer i bibliotek matchar med DIR.IDX.",
     "Alla filer i bibliotek matchar med DIR.IDX."},
    {TotalsKind::indexView, "\1 filer fanns inte i DIR.IDX med en sammanlagd storlek av \3 bytes.",
     "\1 filer fanns inte i DIR.IDX med en sammanlagd storlek av \3 bytes."},
    {TotalsKind::ageView, "\1 filer är äldre än \4 med en sammanlagd storlek av \3 bytes."_cp,
     "\1 filer är äldre än \4 Bytes: \3"_cp},
};

// The line that follows the totals of a delete or move run in which some file was not
// deleted or moved; the same on the screen and in the log.
struct UndoneLine {
    TotalsKind kind;
    std::string_view text;
};

constexpr UndoneLine undoneLines[] = {
    {TotalsKind::move, "\5 regelfiler kunde inte flyttas."},
    {TotalsKind::remove, "\5 regelfiler kunde inte raderas."},
};

bool Acts(TotalsKind kind) { return kind == TotalsKind::move || kind == TotalsKind::remove; }

TotalsKind KindOfTotals()
{
    switch (CurrentRunAction()) {
    case RunAction::move: return TotalsKind::move;
    case RunAction::remove: return TotalsKind::remove;
    case RunAction::view: break;
    }
    if (!RunSettings.indexMode) return TotalsKind::ageView;
    return ListedCount == 0 ? TotalsKind::indexAllMatch : TotalsKind::indexView;
}

// A delete or move run counts what it did; a view run, what it listed.
Text ExpandMark(char mark, bool acts)
{
    switch (mark) {
    case markCount: return NumberText(acts ? DoneCount : ListedCount);
    case markTotal: return NumberText(acts ? DoneBytes : ListedBytes);
    case markUndone: return NumberText(UndoneCount);
    case markCutoff: return CutoffDate;
    case markPath: return LeftPart(RunSettings.movePath, static_cast<int16_t>(RunSettings.movePath.length - 1));
    default: return Text(std::string_view(&mark, 1));
    }
}

template <typename WritePiece>
void ExpandTotals(std::string_view line, bool acts, WritePiece write)
{
    for (char c : line) {
        if (c >= markCount && c <= markUndone) write(ExpandMark(c, acts).View());
        else write(std::string_view(&c, 1));
    }
}

void WriteTotalsLine(std::string_view screen, std::string_view log, bool acts)
{
    ExpandTotals(screen, acts, [](std::string_view piece) { WriteScreen(piece); });
    WriteScreenLineEnd();
    if (!RunSettings.writeLog) return;
    ExpandTotals(log, acts, [](std::string_view piece) { WriteText(RunLog, piece); });
    WriteTextLineEnd(RunLog);
    TakeLogResult();
}

void WriteTotals()
{
    const TotalsKind kind = KindOfTotals();
    for (const TotalsLine& line : totalsLines)
        if (line.kind == kind) WriteTotalsLine(line.screen, line.log, Acts(kind));
    if (UndoneCount == 0) return;
    for (const UndoneLine& line : undoneLines)
        if (line.kind == kind) WriteTotalsLine(line.text, line.text, true);
}

void ShowEntry(const BoundedText<12>& name, const Text& stamp)
{
    if (FirstListing) FirstListing = false;
    else WriteScreenLineEnd();
    const Text sizeText = NumberText(DirEntry.size);
    PlaceCursor(0, nameColumn);
    WriteScreen(name.View());
    PlaceCursor(0, static_cast<int16_t>(sizeEndColumn + 1 - sizeText.length));
    WriteScreen(sizeText.View());
    PlaceCursor(0, stampColumn);
    WriteScreen(stamp.View());
}

// Whether the file was deleted or moved. Both act on the entry the search returned and
// give 0 exactly when the file is gone from here (and, for a move, whole in the move
// folder); a failed move has been reported by then, a failed erase is reported here.
bool ActOnEntry(const BoundedText<12>& name)
{
    uint16_t code = 0;
    switch (CurrentRunAction()) {
    case RunAction::move: {
        Text target = RunSettings.movePath;
        target.Append(name.View());
        code = MoveEntry(DirEntry, target);
        break;
    }
    case RunAction::remove:
        code = EraseEntry(DirEntry);
        if (code != 0) ReportIoError(name, code);
        break;
    case RunAction::view: return true;
    }
    if (code == 0) return true;
    NoteFailure();
    return false;
}

void HandleEntry(const Text& stamp)
{
    const BoundedText<12> name = std::string_view(DirEntry.name, DirEntry.nameLength);
    const uint32_t size = DirEntry.size;
    if (RunSettings.indexMode && IndexNames(name)) return;
    const bool counted = !(name == exemptName);
    if (counted) {
        ShowEntry(name, stamp);
        ++ListedCount;
        ListedBytes += size;
        if (RunSettings.writeLog) WriteLogFileLine(name, size, stamp);
    }
    const bool done = ActOnEntry(name);
    if (!counted) return;
    if (done) {
        ++DoneCount;
        DoneBytes += size;
    } else {
        ++UndoneCount;
    }
}

} // namespace

void SweepRuleFiles()
{
    BeginSweep();
    uint16_t rc = FindFirst(rulePattern, ordinaryFiles, DirEntry);
    // A folder that could not be read at all (no descriptor left, say) is not an empty
    // one: said so, the totals of nothing done do not pass for a clean run.
    const uint16_t searchFailure = rc == dosNoMoreFiles || rc == dosFileNotFound ? 0 : rc;
    for (; rc == 0; rc = FindNext(DirEntry)) {
        PollAbortKey();
        const Text stamp = StampText(DirEntry.stamp);
        const BoundedText<10> fileDate = stamp;
        if (fileDate < CutoffDate || RunSettings.indexMode) HandleEntry(stamp);
    }
    FinishMoves();
    if (searchFailure != 0) {
        ReportIoError(Text(rulePattern), searchFailure);
        NoteFailure();
    }
    WriteScreenLineEnd();
    WriteTotals();
}
