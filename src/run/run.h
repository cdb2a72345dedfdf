// The record of a clean-up run and the stages that share it, from the command line to the
// exit. Only run/ includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"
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
    PathText moveShown; // the move folder as messages name it (ShownFolder)
};

enum class RunAction { move, remove, view };

// RULES.LOG while a run writes it: the file, its buffer (a listing of many files writes
// its log in large pieces), and the first of its writes that failed since it was opened,
// taken from the text file after every line: the close reports that one, not whatever
// failed last.
struct RunLogRecord {
    TextRec file;
    uint16_t writeResult = 0;
    int writeErr = 0; // the host's errno behind it, where known
    int64_t writtenSecond = -1; // the clock's second the buffer last went out in
    char buffer[16384];
};

// The listing a script reads (--json): JSON Lines on standard output in place of the
// screen, the run's object first (once), one a file, one a missing name, the end's last.
struct JsonFileObject; // jsonlines.cpp
struct JsonFileObjectEnd {
    void operator()(JsonFileObject* object) const;
};
struct JsonLinesRecord {
    bool on = false;
    bool runWritten = false;
    std::string refusal; // a refusal's text, where the run made it itself
    // The object of a file listed or deleted under a UTF-8 path, the common case, made
    // with the run's object and filled in place for each such file: a listing of many
    // files then makes no object of its own for each, and its strings keep their room.
    std::unique_ptr<JsonFileObject, JsonFileObjectEnd> fileObject;
};

// Everything one run keeps from the command line to the exit. RunProgram builds it and
// hands it to every stage.
struct RunRecord {
    // The host side of the run: the folders it holds, its lock, its moves, its workers.
    HostHandle host = OpenHost();
    RunSettingsRecord runSettings;
    ExitStatusRecord exitStatus;
    // The folder the program started in, in full; and as the host names it, in its bytes.
    std::string startDir;
    std::string hostFolder;
    HostTime startTime;
    // Today as taken at start, and as YYYY-MM-DD; the cut-off day of an age run.
    DateRecord todayRecord;
    BoundedText<10> todayText;
    BoundedText<10> cutoffDate;
    DateRecord cutoffDay; // the day behind `cutoffDate`, for the search's filter
    IndexTableRecord indexTable;
    // The sweep's counters, wide enough that a folder of any size is counted and summed
    // right. Of the files listed in a delete or move run, those really deleted or moved
    // and their bytes, and those that were not.
    uint32_t listedCount = 0;
    int64_t listedBytes = 0;
    uint32_t doneCount = 0;
    int64_t doneBytes = 0;
    uint32_t undoneCount = 0;
    int64_t undoneBytes = 0;
    // The names of DIR.IDX without a file, as the missing report counted them.
    uint32_t missingCount = 0;
    bool firstListing = true;
    // Said once on standard error: the host gives no leases, so that files other programs
    // have open are acted on all the same.
    bool leasesNoted = false;
    // The moves to another disk that wait to be settled together, each with its row.
    MoveBatch moveBatch = NewMoveBatch(*host);
    // The last entry of the directory search, shared by the sweep and the missing report.
    SearchRec dirEntry;
    RunLogRecord runLog;
    JsonLinesRecord json;
    // The parameters (from 1) that the parameter loop did not take.
    std::vector<bool> ignoredParameters;
};

RunAction CurrentRunAction(const RunSettingsRecord& settings);

// Start-up, command line and usage screen.
int RunProgram(int argc, const char* const* argv);
void ParseCommandLine(RunRecord& run);
// The usage screen's rows below the start lines, and the lines --help adds to them.
void WriteUsageLines();
void WriteHelpLines();
[[noreturn]] void ShowUsage(const RunRecord& run);

// Directory options.
// `whole` is false when the parameter was longer than a text holds, so that its path
// has lost its end and must be refused.
PathText TakePath(const RunRecord& run, Text text, bool whole);
// A folder of -i or -m as messages name it: as typed, without its closing backslash unless
// that backslash is the root itself (\ or C:\). A drive alone stays a drive alone.
PathText ShownFolder(const Text& typed);
// In a move run, ends the program when the archive cannot take new files.
void RefuseUnwritableArchive(const RunRecord& run);

// The program's end for a run: the listing's last object where one is kept, then the
// exit code of `way`; the text and the name, and a further line, say the refusal or
// failure that ended it, if one did. (Nothing on the way to an end may hold memory: the
// fuzz harness jumps over the frames.)
[[noreturn]] void EndRun(const RunRecord& run, WayOut way, std::string_view text = {}, std::string_view name = {},
                         std::string_view line = {});
// The same for a failure of the file layer, said by its message under `name`.
[[noreturn]] void EndRunOnIoError(const RunRecord& run, WayOut way, Text name, uint16_t code);

// Refusals before anything is touched.
// Ends a run that has touched nothing; the text and the name say what refused it.
[[noreturn]] void EndBeforeSweep(const RunRecord& run, std::string_view text, std::string_view name = {},
                                 std::string_view line = {});
// Shows the refusal's line (ShowDiagnosticLine) and ends the run with it.
[[noreturn]] void RefuseRun(const RunRecord& run, MessageId text, std::string_view name = {});
// -r, -m with a path, -l or -s: the run writes something, and so takes the folder's lock.
bool RunCanChangeFiles(const RunSettingsRecord& settings);
// Takes the lock on the swept folder, or ends the program: another run holds it.
void LockSweptFolder(const RunRecord& run);
// In a delete or move run, ends the program when DIR.IDX names nothing, holds a name
// with a control character, or has a CR straight before a CR LF anywhere.
void RefuseUntrustedIndex(const RunRecord& run);

// Age cut-off date: the run's cut-off day, from its settings and today.
void ComputeCutoff(RunRecord& run);

// Start pause and abort key. The heading drops the keys a terminal had typed ahead of it.
void WriteHeading(const RunRecord& run);
void CountdownPause();
// The test between two files: the log written out once a second, then a stop ends the
// run (the moves flushed, the log closed, the end the signal asks for), and so does ESC.
// A waiting key is taken for each of `files` rule files passed, as the sweep passes each:
// keys typed ahead end the run where they would have among the files.
void PollAbortKey(RunRecord& run, uint32_t files = 1);
// The countdown, the abort test, the rule line and the window of the list.
void StartPause(RunRecord& run);

// Rule-file sweep.
void SweepRuleFiles(RunRecord& run);
// A listed file's host path: the swept folder as the host names it, and its host name.
std::string HostPathOfListed(const RunRecord& run, const ListedRow& row);
void HostPathOfListed(const RunRecord& run, const ListedRow& row, std::string& path);
// The files whose deletes or moves wait, in the order they were listed: each erase in
// flight finished (for a move, its batch flushed and each source erased), and each
// file's row shown, its failure told behind it, and its count and log row settled with
// what the erase said. Also before a stop or ESC ends the run.
void SettleWaitingRows(RunRecord& run);

// Run log. Each line written takes the result of its writes into the log's record.
void OpenRunLog(RunRecord& run);
void WriteLogHeader(RunRecord& run);
// A file's row, in its fixed columns, is written before the file is acted on; its line is
// ended after, with one blank and the message of the failure when it was not done.
void WriteLogFileRow(RunLogRecord& log, const Text& name, int64_t size, const Text& dateTime);
void EndLogFileLine(RunLogRecord& log, std::string_view failure);
void WriteLogRule(RunLogRecord& log);
void WriteLogLine(RunLogRecord& log, std::string_view text);
// Ends a line whose pieces were written to the log's file, taking their result.
void EndLogLine(RunLogRecord& log);
// Closes the log; a write or the close that failed is reported and noted as a failure.
void CloseRunLog(RunRecord& run);
// Between two files, where the buffer ends on a whole line: writes it out when the second
// of the day has changed since it last went out, so that a kill or a power cut takes at
// most the last second's lines, never a cut one. Nothing for a log that is not open.
void WriteOutLogEachSecond(RunLogRecord& log);

// JSON Lines (--json), written by a JSON library, never by hand. Host paths that are not
// UTF-8 are given as arrays of their byte values.
// Whether the command line asks for the listing: --json, in any case, wherever it stands.
bool AsksForJson();
// The run's object: what it does to which folder, chosen how; once, before the countdown,
// or by the end's object for a run that ends before it.
void WriteJsonRun(RunRecord& run);
// What became of a listed file.
enum class FileResult { listed, deleted, moved, failed };
struct FileOutcome {
    FileResult result = FileResult::listed;
    uint16_t code = 0;        // failed: the DOS code
    std::string message;      // failed: the message as the screen gives it (code page 437)
    int err = 0;              // failed: the host's errno, where it gave one
    std::string archivePath;  // moved: the file's host path in the archive
};
void WriteJsonFile(const RunRecord& run, const ListedRow& row, const FileOutcome& outcome);
void WriteJsonMissing(const RunRecord& run, Text name);
// The last object: the counts, how the run ended (a stop noted wins over `way`), the exit
// code -e gives and the time; the run's own object first where it was not yet written.
void WriteJsonEnd(const RunRecord& run, WayOut way, std::string_view message);

// Missing-rules report.
[[noreturn]] void ReportMissingRules(RunRecord& run);
