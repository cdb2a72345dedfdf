// The other half of the index comparison: the names of DIR.IDX that have no rule file
// here, on the screen and in a record of RULES.LOG of their own.
#include "errors/errors.h"
#include "index/index.h"
#include "run/run.h"

namespace {

// Layout: no wider than the Swedish text.
constexpr MessageId heading = Msg("Visar regelfiler som saknas i DIR men finns i DIR.IDX  ESC avbryter!  ");
// The count of names stands in front of it; RULES.LOG keeps it as written here.
// Layout: no wider than the Swedish text.
constexpr MessageId countText = Msg(" regler saknas i DIR som finns i DIR.IDX");
constexpr int headingTop = 3;
constexpr int listTop = 5;

// A name of DIR.IDX may hold any byte. In the log a control byte would act on the
// terminal of whoever reads it there, so it is written as '?'; the screen shows its glyph.
BoundedText<12> LogSafeName(BoundedText<12> name)
{
    for (uint8_t i = 0; i < name.length; ++i)
        if (IsControlByte(name.data[i])) name.data[i] = '?';
    return name;
}

} // namespace

void ReportMissingRules(RunRecord& run)
{
    WriteScreenLineEnd();
    const int savedRow = CursorRow();
    SetWindow(1, headingTop, screenColumns, screenRows);
    WriteScreen(ShownText(heading));
    ClearToLineEnd();
    CountdownPause();
    // A stop during the countdown ends the run before a record is begun.
    if (StopRequested() != 0) PollAbortKey(run);
    SetWindow(1, listTop, screenColumns, screenRows);
    PlaceScreenCursor(1, savedRow);

    RunLogRecord& log = run.runLog;
    uint32_t& missingCount = run.missingCount;
    OpenRunLog(run);
    EndLogLine(log);
    WriteLogRule(log);
    WriteLogLine(log, "Saknande regler i DIR som finns i DIR.IDX");
    WriteLogRule(log);

    const IndexTableRecord& table = run.indexTable;
    for (uint16_t i = 0; i < table.count; ++i) {
        PollAbortKey(run);
        const BoundedText<12>& name = table.entries[i];
        if (FindFirst(*run.host, name.View(), attrArchive, run.dirEntry) == 0) continue;
        WriteScreen(name.View());
        WriteScreenLineEnd();
        WriteLogLine(log, LogSafeName(name).View());
        WriteJsonMissing(run, name);
        ++missingCount;
    }

    WriteScreenNumber(static_cast<int32_t>(missingCount));
    WriteScreen(ShownText(countText));
    WriteScreenLineEnd();
    // Layout: at most 79 columns.
    WriteScreen(ShownText(Msg("Dessa finns i RULES.LOG")));
    WriteScreenLineEnd();
    WriteText(log.file, NumberText(missingCount).View());
    WriteLogLine(log, SourceText(countText));
    CloseRunLog(run);
    EndRun(run, WayOut::finished);
}
