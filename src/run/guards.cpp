// The refusals that end a run before anything is touched: a folder that another run works
// in, and an index that would have a delete or a move take every file.
#include "errors/errors.h"
#include "index/index.h"
#include "run/run.h"

namespace {

constexpr std::string_view lockedLine =
    "En annan körning av Zimbrel pågår i detta bibliotek; inga filer har rörts."_cp;

// An index that protects nothing, or whose names cannot be the names of files, turns a
// delete or a move into the loss of the folder: it is refused. A view lists every unnamed
// file, as it always has.
struct IndexRefusal {
    bool (*applies)();
    std::string_view line;
};

constexpr IndexRefusal indexRefusals[] = {
    {[] { return IndexTable.count == 0; }, "DIR.IDX namnger inga regelfiler; inga filer har rörts."_cp},
    {[] { return IndexTable.controlInName; },
     "DIR.IDX innehåller tecken som inte hör hemma i ett filnamn; inga filer har rörts."_cp},
};

} // namespace

void EndBeforeSweep() { EndProgramBy(WayOut::beforeSweep); }

bool RunCanChangeFiles()
{
    return CurrentRunAction() != RunAction::view || RunSettings.writeLog || RunSettings.reportMissing;
}

void LockSweptFolder()
{
    const uint16_t code = LockCurrentFolder();
    if (code == dosOk) return;
    if (code == dosLockViolation) {
        WriteScreen(lockedLine);
        WriteScreenLineEnd();
    } else {
        ReportIoError(Text(StartDir), code);
    }
    EndBeforeSweep();
}

void RefuseUntrustedIndex()
{
    if (CurrentRunAction() == RunAction::view) return;
    for (const IndexRefusal& refusal : indexRefusals) {
        if (!refusal.applies()) continue;
        WriteScreenLineEnd();
        WriteScreen(refusal.line);
        WriteScreenLineEnd();
        EndBeforeSweep();
    }
}
