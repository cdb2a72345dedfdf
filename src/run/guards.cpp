// The refusals that end a run before anything is touched: a folder that another run works
// in, and an index that would have a delete or a move take every file.
#include "errors/errors.h"
#include "index/index.h"
#include "run/run.h"

namespace {

// Layout: at most 79 columns.
constexpr MessageId lockedLine = Msg("En annan körning av Zimbrel pågår i detta bibliotek; inga filer har rörts.");

// An index that protects nothing, or whose names cannot be the names of files, turns a
// delete or a move into the loss of the folder: it is refused. A view lists every unnamed
// file.
struct IndexRefusal {
    bool (*applies)(const IndexTableRecord& table);
    MessageId line;
};

constexpr IndexRefusal indexRefusals[] = {
    {[](const IndexTableRecord& table) { return table.count == 0; },
     // Layout: at most 79 columns.
     Msg("DIR.IDX namnger inga regelfiler; inga filer har rörts.")},
    // A CR before a CR LF is a control character too, one that ends the list early.
    {[](const IndexTableRecord& table) { return table.controlInName || table.doubledLineEnd; },
     // Layout: at most 79 columns.
     Msg("DIR.IDX innehåller tecken som inte hör hemma i ett filnamn; inga filer har rörts.")},
};

} // namespace

void EndRun(const RunRecord& run, WayOut way, std::string_view text, std::string_view name, std::string_view line)
{
    WriteJsonEnd(run, way, std::string(text).append(name).append(line.empty() ? "" : " ").append(line));
    EndProgramBy(run.exitStatus, way);
}

void EndRunOnIoError(const RunRecord& run, WayOut way, Text name, uint16_t code)
{
    WriteJsonEnd(run, way, IoMessage(name, code));
    EndProgramBy(run.exitStatus, way);
}

void EndBeforeSweep(const RunRecord& run, std::string_view text, std::string_view name, std::string_view line)
{
    EndRun(run, WayOut::beforeSweep, text, name, line);
}

void RefuseRun(const RunRecord& run, MessageId text, std::string_view name)
{
    // Held where the end, which never returns, leaves nothing behind.
    const Text shown(ShownText(text));
    ShowDiagnosticLine(shown.View(), name);
    EndBeforeSweep(run, shown.View(), name);
}

bool RunCanChangeFiles(const RunSettingsRecord& settings)
{
    return CurrentRunAction(settings) != RunAction::view || settings.writeLog || settings.reportMissing;
}

void LockSweptFolder(const RunRecord& run)
{
    const uint16_t code = LockCurrentFolder(*run.host);
    if (code == dosOk) return;
    if (code == dosLockViolation) RefuseRun(run, lockedLine);
    ReportIoError(Text(run.startDir), code, 0, run.hostFolder);
    EndRunOnIoError(run, WayOut::beforeSweep, Text(run.startDir), code);
}

void RefuseUntrustedIndex(const RunRecord& run)
{
    if (CurrentRunAction(run.runSettings) == RunAction::view) return;
    for (const IndexRefusal& refusal : indexRefusals) {
        if (!refusal.applies(run.indexTable)) continue;
        WriteScreenLineEnd();
        RefuseRun(run, refusal.line);
    }
}
