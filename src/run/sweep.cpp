// The heart of a run: one pass over the rule files, selecting each by age or by absence
// from the index, listing, counting and logging it, then moving or deleting it; then the
// totals.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"
#include "run/run.h"

uint32_t ListedCount = 0;
int64_t ListedBytes = 0;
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
constexpr char markCount = '\1', markPath = '\2', markTotal = '\3', markCutoff = '\4';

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

Text ExpandMark(char mark)
{
    switch (mark) {
    case markCount: return NumberText(ListedCount);
    case markTotal: return NumberText(ListedBytes);
    case markCutoff: return CutoffDate;
    case markPath: return LeftPart(RunSettings.movePath, static_cast<int16_t>(RunSettings.movePath.length - 1));
    default: return Text(std::string_view(&mark, 1));
    }
}

template <typename WritePiece>
void ExpandTotals(std::string_view line, WritePiece write)
{
    for (char c : line) {
        if (c >= markCount && c <= markCutoff) write(ExpandMark(c).View());
        else write(std::string_view(&c, 1));
    }
}

void WriteTotals()
{
    const TotalsKind kind = KindOfTotals();
    for (const TotalsLine& line : totalsLines) {
        if (line.kind != kind) continue;
        ExpandTotals(line.screen, [](std::string_view piece) { WriteScreen(piece); });
        WriteScreenLineEnd();
        if (RunSettings.writeLog) {
            ExpandTotals(line.log, [](std::string_view piece) { WriteText(RunLog, piece); });
            WriteTextLineEnd(RunLog);
        }
    }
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

void ActOnEntry(const BoundedText<12>& name)
{
    switch (CurrentRunAction()) {
    case RunAction::move: {
        Text target = RunSettings.movePath;
        target.Append(name.View());
        CopyFile(name, target, true);
        break;
    }
    case RunAction::remove: {
        RecordFile file;
        AssignFile(file, name.View());
        EraseFile(file);
        CheckIo(name, true);
        break;
    }
    case RunAction::view: break;
    }
}

void HandleEntry(const Text& stamp)
{
    const BoundedText<12> name = std::string_view(DirEntry.name, DirEntry.nameLength);
    if (RunSettings.indexMode && IndexNames(name)) return;
    if (!(name == exemptName)) {
        ShowEntry(name, stamp);
        ++ListedCount;
        ListedBytes += DirEntry.size;
        if (RunSettings.writeLog) WriteLogFileLine(name, DirEntry.size, stamp);
    }
    ActOnEntry(name);
}

} // namespace

void SweepRuleFiles()
{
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
    if (searchFailure != 0) ReportIoError(Text(rulePattern), searchFailure);
    WriteScreenLineEnd();
    WriteTotals();
}
