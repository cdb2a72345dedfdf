// RULES.LOG: opened for appending (created on the first run), the header of a clean-up
// record, one line per listed file, and the close. The file only ever grows.
#include "errors/errors.h"
#include "run/run.h"

TextRec RunLog;

namespace {

constexpr std::string_view logName = "RULES.LOG";
constexpr int ruleLength = 63;
constexpr char ruleCharacter = '\xC4';
constexpr int16_t sizeEndColumn = 23;
constexpr int16_t stampColumn = 27;

// A listing of many files writes its log in large pieces.
char logBuffer[16384];

// The first write to the log that failed since it was opened. A failed write leaves its
// code pending, where the next file operation of the sweep would take it for its own and
// report a deleted file as not deleted; so it is taken away at once and kept here.
uint16_t LogWriteResult = 0;

void WriteAgeTitle(std::string_view unit)
{
    WriteText(RunLog, "Filer äldre än "_cp);
    WriteText(RunLog, CutoffDate.View());
    WriteText(RunLog, " (");
    WriteTextNumber(RunLog, RunSettings.ageCount);
    WriteText(RunLog, unit);
    WriteText(RunLog, TodayText.View());
    WriteTextChar(RunLog, ')');
}

} // namespace

void OpenRunLog()
{
    AssignText(RunLog, logName);
    SetTextBuffer(RunLog, logBuffer, sizeof logBuffer);
    // Created when missing in the same step, so that a log another writer creates at the
    // same moment is appended to, never emptied.
    AppendOrCreateText(RunLog);
    LastIoResult = TakeIoResult();
    if (LastIoResult != 0) {
        WriteScreenLineEnd();
        ReportIoError(logName, LastIoResult);
        EndOnFailure();
    }
    LogWriteResult = 0;
}

void TakeLogResult()
{
    const uint16_t code = TakeIoResult();
    if (LogWriteResult == 0) LogWriteResult = code;
}

void WriteLogRule()
{
    for (int i = 0; i < ruleLength; ++i) WriteTextChar(RunLog, ruleCharacter);
    WriteTextLineEnd(RunLog);
}

void WriteLogHeader()
{
    WriteTextLineEnd(RunLog);
    WriteLogRule();
    if (RunSettings.indexMode) WriteText(RunLog, "Filer som inte finns med i DIR.IDX");
    else if (RunSettings.daysMode) WriteAgeTitle(" dagar) (dagens datum ");
    else WriteAgeTitle(" månader) (dagens datum "_cp);
    WriteTextLineEnd(RunLog);
    WriteLogRule();
    TakeLogResult();
}

void WriteLogFileLine(Text name, uint32_t size, Text dateTime)
{
    const Text sizeText = NumberText(size);
    WriteText(RunLog, BuildColumn(1, name).View());
    WriteText(RunLog, BuildColumn(static_cast<int16_t>(sizeEndColumn + 1 - sizeText.length), sizeText).View());
    WriteText(RunLog, BuildColumn(stampColumn, dateTime).View());
    WriteTextLineEnd(RunLog);
    TakeLogResult();
}

// A log that lost lines is a failure the user must hear of: the record is what a run
// leaves behind. A log that was never opened is no failure.
void CloseRunLog()
{
    const bool wasOpen = RunLog.mode != textClosed;
    CloseText(RunLog);
    LastIoResult = TakeIoResult();
    if (!wasOpen) return;
    const uint16_t failure = LogWriteResult != 0 ? LogWriteResult : LastIoResult;
    LogWriteResult = 0;
    if (failure == 0) return;
    ReportIoError(logName, failure);
    NoteFailure();
}
