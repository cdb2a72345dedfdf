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
    AppendText(RunLog);
    LastIoResult = TakeIoResult();
    if (LastIoResult == dosFileNotFound) {
        RewriteText(RunLog);
        LastIoResult = TakeIoResult();
    }
    if (LastIoResult != 0) {
        WriteScreenLineEnd();
        ReportIoError(logName, LastIoResult);
        EndProgram(0);
    }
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
}

void WriteLogFileLine(Text name, uint32_t size, Text dateTime)
{
    const Text sizeText = NumberText(size);
    WriteText(RunLog, BuildColumn(1, name).View());
    WriteText(RunLog, BuildColumn(static_cast<int16_t>(sizeEndColumn + 1 - sizeText.length), sizeText).View());
    WriteText(RunLog, BuildColumn(stampColumn, dateTime).View());
    WriteTextLineEnd(RunLog);
}

void CloseRunLog()
{
    CloseText(RunLog);
    LastIoResult = TakeIoResult();
}
