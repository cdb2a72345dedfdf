// The I/O error reporter: one-line English messages for result codes, the taking of a
// text file's result, and the ways out of the program with the exit code each gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/util.h"

struct TextRec;

// A line of a failure or a refusal: the text, then the name, on the screen, ending the row,
// and the same on standard error where that is not where the screen goes, there with
// the host path of what it names (`hostPath`, where known) and what the host says of
// `err` when it is not 0.
void ShowDiagnosticLine(std::string_view text, std::string_view name = {}, int err = 0,
                        std::string_view hostPath = {});

// Messages for the file layer's result codes; the name is shown upper-cased. Every
// message is also a diagnostic (ShowDiagnosticLine).
// `err`, the host's errno behind the code where it is known, and `hostPath`, the host path
// of what the name names, go to standard error only: the screen and RULES.LOG keep the
// message as it stands.
void ReportIoError(Text name, uint16_t code, int err = 0, std::string_view hostPath = {});
// Messages for the codes of the DOS attribute service.
void ReportDosError(Text name, uint16_t code);
// The texts of those messages, as a record that must say what the screen said takes
// them: the message and the name, upper-cased as the report shows it; empty for a code
// without a message.
std::string IoMessage(Text name, uint16_t code);
std::string DosMessage(Text name, uint16_t code);
// Takes the result the text file's calls left in its record, reports it under `name`
// when asked, and returns it; 0 is success.
uint16_t CheckText(TextRec& rec, Text name, bool report);

// ---------------------------------------------------------------------------------------
// Ways out
// ---------------------------------------------------------------------------------------

// How the program ends; with -e each gives its own exit code, without it all give 0.
enum class WayOut {
    finished,    // 0: the run went to its end; a failure noted on the way makes it `failed`
    failed,      // 1: the sweep ran, but something it reported failed
    beforeSweep, // 2: ended before the sweep, nothing touched
    aborted,     // 3: ESC
};

// What decides the exit code of a run; the run's record holds it from the start.
struct ExitStatusRecord {
    bool onRequest = false;       // -e: the exit code tells the way out
    bool sweepBegun = false;      // from here on a failure that ends the run is `failed`
    bool failureReported = false; // a failure was reported after the sweep began
};

// A failure the program has reported (a file not deleted or moved, a folder not read, the
// log not written): the run goes on, and ends as `failed`.
void NoteFailure(ExitStatusRecord& status);
// Marks the start of the sweep, the first moment a file can be touched.
void BeginSweep(ExitStatusRecord& status);
// The exit code that -e gives for this way out, whether or not -e was given.
int ExitCodeOf(const ExitStatusRecord& status, WayOut way);
[[noreturn]] void EndProgramBy(const ExitStatusRecord& status, WayOut way);
// A failure that ends the program: `beforeSweep` until the sweep began, `failed` after.
[[noreturn]] void EndOnFailure(const ExitStatusRecord& status);
