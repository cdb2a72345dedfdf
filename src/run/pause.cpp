// What a run is about to do, the four seconds in which ESC can still stop it, and the
// test between two files: the log kept current, a stop (SIGTERM, SIGHUP, Ctrl-C or any
// other signal that would end the program) or ESC ending the run.
#include "errors/errors.h"
#include "files/files.h"
#include "run/run.h"

namespace {

constexpr int countColumn = 70;
constexpr int32_t pauseSeconds = 4;
constexpr int ruleLength = 77;
constexpr char ruleCharacter = '\xC4';
constexpr int listTop = 5;

// Each heading ends left of the countdown at column 70; %4 is the cut-off date, %1 the
// age in months or days.
struct ActionTexts {
    RunAction action;
    MessageId indexHeading;
    MessageId monthsHeading;
    MessageId daysHeading;
};

constexpr ActionTexts actionTexts[] = {
    {RunAction::move,
     // Layout: no wider than the Swedish text.
     Msg("Flyttar regelfiler som inte finns i DIR.IDX    ESC avbryter!  "),
     // Layout: no wider than the Swedish text.
     Msg("Flyttar regelfiler äldre än %4 (%1 månader)    ESC avbryter!  "),
     // Layout: no wider than the Swedish text.
     Msg("Flyttar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  ")},
    {RunAction::remove,
     // Layout: no wider than the Swedish text.
     Msg("Raderar regelfiler som inte finns i DIR.IDX    ESC avbryter!  "),
     // Layout: no wider than the Swedish text.
     Msg("Raderar regelfiler äldre än %4 (%1 månader)    ESC avbryter!  "),
     // Layout: no wider than the Swedish text.
     Msg("Raderar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  ")},
    {RunAction::view,
     // Layout: no wider than the Swedish text.
     Msg("Visar regelfiler som inte finns i DIR.IDX    ESC avbryter!  "),
     // Layout: no wider than the Swedish text.
     Msg("Visar regelfiler äldre än %4 (%1 månader)    ESC avbryter!  "),
     // Layout: no wider than the Swedish text.
     Msg("Visar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  ")},
};

const ActionTexts& TextsOfAction(RunAction action)
{
    for (const ActionTexts& texts : actionTexts)
        if (texts.action == action) return texts;
    return actionTexts[2];
}

// A stop ends the run as ESC does, the files moved so far flushed and the log closed
// whole, but the program then ends as the stop's signal asks.
[[noreturn]] void EndRunOnStop(RunRecord& run)
{
    SettleWaitingRows(run);
    FinishMoves(run.moveBatch);
    CloseRunLog(run);
    WriteJsonEnd(run, WayOut::finished, {});
    EndByStop();
}

} // namespace

void WriteHeading(const RunRecord& run)
{
    const RunSettingsRecord& settings = run.runSettings;
    const ActionTexts& texts = TextsOfAction(CurrentRunAction(settings));
    const MessageId heading = settings.indexMode ? texts.indexHeading
                              : settings.daysMode ? texts.daysHeading
                                                  : texts.monthsHeading;
    WriteScreen(FillMarks(ShownText(heading), [&](char mark) {
        return mark == '4' ? std::string(run.cutoffDate.View()) : std::string(NumberText(settings.ageCount).View());
    }));
    FlushScreen();
    // A key typed before this was shown (Enter pressed twice at the shell) is no answer to
    // it: only one pressed from now on may end the countdown before its four seconds.
    DiscardTypedAheadKeys();
}

// Sleeps between its passes until a key, a stop or the next second, so the same counts
// show at the same seconds without spending the processor.
void CountdownPause()
{
    int32_t start = SecondsOfDay();
    SetCursorVisible(false);
    for (;;) {
        const int32_t now = SecondsOfDay();
        if (now < start) start = now; // past midnight: count again from 0
        PlaceScreenCursor(countColumn, CursorRow());
        WriteScreenNumber(now - start);
        WriteScreenChar('/');
        WriteScreenNumber(pauseSeconds);
        FlushScreen();
        if (now - start >= pauseSeconds || StopRequested() != 0 || KeyWaiting()) break;
        WaitKeyOrTick(1000);
    }
    SetCursorVisible(true);
}

void PollAbortKey(RunRecord& run, uint32_t files)
{
    if (StopRequested() != 0) EndRunOnStop(run);
    WriteOutLogEachSecond(run.runLog);
    uint8_t key = 0;
    for (uint32_t file = 0; file < files && key != keyEscape && KeyWaiting(); ++file) ReadKeyCode(key);
    if (key != keyEscape) return;
    // The files moved so far stay moved through a crash, each with its row, its count and
    // its log line, listed before the run says it ends.
    SettleWaitingRows(run);
    FinishMoves(run.moveBatch);
    WriteScreenLineEnd();
    WriteScreenLineEnd();
    // Layout: at most 79 columns.
    WriteScreen(ShownText(Msg("Avbryter...")));
    WriteScreenLineEnd();
    CloseRunLog(run);
    EndRun(run, WayOut::aborted);
}

void StartPause(RunRecord& run)
{
    // From the countdown on a stop waits for the run's next test between two files.
    HoldStops();
    CountdownPause();
    PollAbortKey(run);
    WriteScreenLineEnd();
    for (int i = 0; i < ruleLength; ++i) WriteScreenChar(ruleCharacter);
    WriteScreenLineEnd();
    SetWindow(1, listTop, screenColumns, screenRows);
}
