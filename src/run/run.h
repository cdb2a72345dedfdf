// The state of a clean-up run and the stages that share it, from the command line to the
// exit. Only run/ includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "util/util.h"

// Paths of -i and -m hold up to this many characters, their closing backslash included, so
// that a rule file's name (12) or "DIR.IDX" always fits behind them in a 255-character
// name. A longer path is refused; it is never cut into the name of another folder.
inline constexpr std::size_t pathMaximum = 243;
using PathText = BoundedText<pathMaximum>;

struct RunSettingsRecord {
    bool removeFiles = false;
    bool writeLog = false;
    bool reportMissing = false;
    bool daysMode = false;
    bool indexMode = false;
    bool moveFiles = false;
    int32_t ageCount = 0;
    PathText indexPath; // ends in a backslash when not empty
    PathText movePath;  // ends in a backslash when not empty
};

enum class RunAction { move, remove, view };

extern RunSettingsRecord RunSettings;
// The folder the program started in, in full, to come back to after a folder test.
extern std::string StartDir;
extern BoundedText<10> TodayText;
extern BoundedText<10> CutoffDate;

// The sweep's counters, wide enough that a folder of any size is counted and summed
// right.
extern uint32_t ListedCount;
extern int64_t ListedBytes;
// Of the files listed in a delete or move run, those really deleted or moved and their
// bytes, and those that were not.
extern uint32_t DoneCount;
extern int64_t DoneBytes;
extern uint32_t UndoneCount;
extern bool FirstListing;

// The last entry of the directory search, shared by the sweep and the missing report.
extern SearchRec DirEntry;

extern TextRec RunLog;

RunAction CurrentRunAction();

// Start-up, command line and usage screen.
int RunProgram(int argc, const char* const* argv);
void ParseCommandLine();
[[noreturn]] void ShowUsage();

// Directory options.
// `whole` is false when the parameter was longer than a text holds, so that its path
// has lost its end and must be refused.
PathText TakePath(Text text, bool whole);

// Refusals before anything is touched.
// Ends a run that has touched nothing.
[[noreturn]] void EndBeforeSweep();
// -r, -m with a path, -l or -s: the run writes something, and so takes the folder's lock.
bool RunCanChangeFiles();
// Takes the lock on the swept folder, or ends the program: another run holds it.
void LockSweptFolder();
// In a delete or move run, ends the program when DIR.IDX names nothing or holds a name
// with a control character.
void RefuseUntrustedIndex();

// Age cut-off date.
void ComputeCutoff();

// Start pause and abort key.
void WriteHeading();
void CountdownPause();
void PollAbortKey();
void StartPause();

// Rule-file sweep.
void SweepRuleFiles();

// Run log.
void OpenRunLog();
void WriteLogHeader();
void WriteLogFileLine(Text name, uint32_t size, Text dateTime);
void WriteLogRule();
// Takes the pending result of the writes to the log just made, so that a failed write is
// reported when the log is closed and never taken for the result of another operation.
void TakeLogResult();
// Closes the log; a write or the close that failed is reported and noted as a failure.
void CloseRunLog();

// Missing-rules report.
[[noreturn]] void ReportMissingRules();
