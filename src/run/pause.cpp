// What a run is about to do, the four seconds in which ESC can still stop it, and the
// abort test before each file.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"
#include "run/run.h"

namespace {

constexpr int16_t countColumn = 70;
constexpr int32_t pauseSeconds = 4;
constexpr int ruleLength = 77;
constexpr char ruleCharacter = '\xC4';
constexpr int listTop = 5;

struct ActionTexts {
    RunAction action;
    std::string_view indexHeading;
    std::string_view ageOpening;
};

constexpr ActionTexts actionTexts[] = {
    {RunAction::move, "Flyttar regelfiler som inte finns i DIR.IDX    ESC avbryter!  ",
     "Flyttar regelfiler äldre än "_cp},
    {RunAction::remove, "Raderar regelfiler som inte finns i DIR.IDX    ESC avbryter!  ",
     "Raderar regelfiler äldre än "_cp},
    {RunAction::view, "Visar regelfiler som inte finns i DIR.IDX    ESC avbryter!  ",
     "Visar regelfiler äldre än "_cp},
};

const ActionTexts& TextsOfAction(RunAction action)
{
    for (const ActionTexts& texts : actionTexts)
        if (texts.action == action) return texts;
    return actionTexts[2];
}

} // namespace

void WriteHeading()
{
    const ActionTexts& texts = TextsOfAction(CurrentRunAction());
    if (RunSettings.indexMode) {
        WriteScreen(texts.indexHeading);
    } else {
        WriteScreen(texts.ageOpening);
        WriteScreen(CutoffDate.View());
        WriteScreen(" (");
        WriteScreenNumber(RunSettings.ageCount);
        WriteScreen(RunSettings.daysMode ? " dagar)    ESC avbryter!  " : " månader)    ESC avbryter!  "_cp);
    }
    FlushScreen();
}

// Sleeps between its passes until a key or the next second, so the same counts show at
// the same seconds without spending the processor.
void CountdownPause()
{
    int32_t start = SecondsOfDay();
    SetCursorVisible(false);
    for (;;) {
        const int32_t now = SecondsOfDay();
        if (now < start) start = now; // past midnight: count again from 0
        PlaceCursor(0, countColumn);
        WriteScreenNumber(now - start);
        WriteScreen("/4");
        FlushScreen();
        if (now - start >= pauseSeconds || KeyWaiting()) break;
        WaitKeyOrTick(1000);
    }
    SetCursorVisible(true);
}

void PollAbortKey()
{
    if (!KeyWaiting()) return;
    uint8_t key = 0;
    ReadKeyCode(key);
    if (key != keyEscape) return;
    WriteScreenLineEnd();
    WriteScreenLineEnd();
    WriteScreen("Avbryter...");
    WriteScreenLineEnd();
    FinishMoves(); // the files moved so far stay moved through a crash
    CloseRunLog();
    EndProgramBy(WayOut::aborted);
}

void StartPause()
{
    WriteHeading();
    if (RunSettings.indexMode) {
        LoadIndex(RunSettings.indexPath);
        RefuseUntrustedIndex();
    }
    CountdownPause();
    PollAbortKey();
    WriteScreenLineEnd();
    for (int i = 0; i < ruleLength; ++i) WriteScreenChar(ruleCharacter);
    WriteScreenLineEnd();
    SetWindow(1, listTop, screenColumns, screenRows);
}
