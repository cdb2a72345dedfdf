// RULES.LOG: opened for appending (created on the first run), the header of a clean-up
// record, one line per listed file (with the message of its failure when it was not
// deleted or moved), and the close. The file only ever grows. The text file keeps the
// result of its writes; every line takes it into the log's record, which keeps the first
// failure, so that a failed write is reported when the log is closed.
#include "errors/errors.h"
#include "run/run.h"

namespace {

constexpr std::string_view logName = "RULES.LOG";
constexpr int ruleLength = 63;
constexpr char ruleCharacter = '\xC4';
// A file's row: its name from column 1, its size right-aligned in the ten columns that end
// at column 23 (the widest size below 4 GiB fills them), its stamp at column 27. A longer
// size begins at column 14 all the same and moves the stamp right, in its row alone.
constexpr int16_t sizeEndColumn = 23;
constexpr int16_t sizeWidth = 10;
constexpr int16_t stampColumn = 27;

void WriteAgeTitle(RunRecord& run, std::string_view unit)
{
    TextRec& file = run.runLog.file;
    WriteText(file, "Filer äldre än "_cp);
    WriteText(file, run.cutoffDate.View());
    WriteText(file, " (");
    WriteTextNumber(file, run.runSettings.ageCount);
    WriteText(file, unit);
    WriteText(file, run.todayText.View());
    WriteTextChar(file, ')');
}

} // namespace

void OpenRunLog(RunRecord& run)
{
    RunLogRecord& log = run.runLog;
    AssignText(log.file, *run.host, logName);
    SetTextBuffer(log.file, log.buffer, sizeof log.buffer);
    // Created when missing in the same step, so that a log another writer creates at the
    // same moment is appended to, never emptied.
    AppendOrCreateText(log.file);
    const uint16_t code = TakeTextResult(log.file);
    if (code != 0) {
        WriteScreenLineEnd();
        ReportIoError(logName, code, log.file.err, HostPathOf(*run.host, logName));
        EndRunOnIoError(run, run.exitStatus.sweepBegun ? WayOut::failed : WayOut::beforeSweep, Text(logName), code);
    }
    log.writeResult = 0;
    log.writeErr = 0;
    log.writtenSecond = ClockSeconds();
}

namespace {

// The result of the writes just made goes into the log's record at once: the text file
// keeps only the latest failure, the record the first, which is the one the close reports.
void TakeLogResult(RunLogRecord& log)
{
    const uint16_t code = TakeTextResult(log.file);
    if (log.writeResult == 0 && code != 0) {
        log.writeResult = code;
        log.writeErr = log.file.err;
    }
}

} // namespace

void EndLogLine(RunLogRecord& log)
{
    WriteTextLineEnd(log.file);
    TakeLogResult(log);
}

void WriteLogLine(RunLogRecord& log, std::string_view text)
{
    WriteText(log.file, text);
    EndLogLine(log);
}

void WriteLogRule(RunLogRecord& log)
{
    for (int i = 0; i < ruleLength; ++i) WriteTextChar(log.file, ruleCharacter);
    EndLogLine(log);
}

void WriteLogHeader(RunRecord& run)
{
    RunLogRecord& log = run.runLog;
    EndLogLine(log);
    WriteLogRule(log);
    if (run.runSettings.indexMode) WriteText(log.file, "Filer som inte finns med i DIR.IDX");
    else if (run.runSettings.daysMode) WriteAgeTitle(run, " dagar) (dagens datum ");
    else WriteAgeTitle(run, " månader) (dagens datum "_cp);
    EndLogLine(log);
    WriteLogRule(log);
}

void WriteLogFileRow(RunLogRecord& log, const Text& name, int64_t size, const Text& dateTime)
{
    const Text sizeText = NumberText(size);
    const FieldPlace place = PlaceRightAligned(sizeEndColumn, sizeWidth, sizeText.length);
    Text line;
    BuildColumn(line, 1, name);
    BuildColumn(line, place.column, sizeText);
    BuildColumn(line, static_cast<int16_t>(stampColumn + place.shift), dateTime);
    WriteText(log.file, line.View());
    TakeLogResult(log);
}

// A reader of the fixed columns reads the row of a file that was done as it always reads
// one; what follows the stamp is the screen's message for a file that was not.
void EndLogFileLine(RunLogRecord& log, std::string_view failure)
{
    if (!failure.empty()) {
        WriteTextChar(log.file, ' ');
        WriteText(log.file, failure);
    }
    EndLogLine(log);
}

void WriteOutLogEachSecond(RunLogRecord& log)
{
    if (log.file.mode == textClosed) return;
    const int64_t now = ClockSeconds();
    if (now == log.writtenSecond) return;
    log.writtenSecond = now;
    FlushText(log.file);
    TakeLogResult(log);
}

// A log that lost lines is a failure the user must hear of: the record is what a run
// leaves behind. A log that was never opened is no failure.
void CloseRunLog(RunRecord& run)
{
    RunLogRecord& log = run.runLog;
    const bool wasOpen = log.file.mode != textClosed;
    CloseText(log.file);
    const uint16_t closeResult = TakeTextResult(log.file);
    if (!wasOpen) return;
    const uint16_t failure = log.writeResult != 0 ? log.writeResult : closeResult;
    const int err = log.writeResult != 0 ? log.writeErr : log.file.err;
    log.writeResult = 0;
    log.writeErr = 0;
    if (failure == 0) return;
    ReportIoError(logName, failure, err, HostPathOf(*run.host, logName));
    NoteFailure(run.exitStatus);
}
