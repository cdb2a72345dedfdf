// The console's services for the DOS program: the 80 x 25 screen of code page 437 cells,
// the keyboard and its waits, the diagnostics on standard error, and the program's texts
// in the language of the locale's messages. platform.h includes it, so that other folders
// keep including platform.h alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp437.h"

// ---------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------

// A text the program shows, as the source writes it: UTF-8, Swedish, or English for the
// I/O messages. It is the key of the message catalogs (po/zimbrel.pot lists every one for
// translators) and the text shown wherever no catalog translates it. Msg marks one, for
// xgettext and for the compiler, which refuses a character code page 437 cannot hold.
struct MessageId {
    const char* utf8;
};

namespace messageid {
void CharacterWithoutCodePageForm(); // never defined: reaching it at compile time fails
} // namespace messageid

consteval MessageId Msg(const char* utf8)
{
    for (std::string_view rest(utf8); !rest.empty();) {
        char32_t u = 0;
        unsigned char c = 0;
        const int used = DecodeUtf8(rest, u);
        if (used <= 0 || (u >= 0x80 && !UnicodeToCp437(u, c))) messageid::CharacterWithoutCodePageForm();
        rest.remove_prefix(static_cast<std::size_t>(used));
    }
    return MessageId {utf8};
}

// Takes the language of messages from the locale (LANGUAGE, LC_ALL, LC_MESSAGES and LANG,
// as gettext reads them) and finds the catalogs beside the program, in
// <prefix>/share/locale for <prefix>/bin/zimbrel. Nothing else of the locale is taken:
// upper-casing, numbers, dates and the code page stay the program's own. Called once,
// first thing at start; in the C and POSIX locales no catalog is ever read.
void StartMessages();
// The message in the language asked for, in code page 437 with "?" for a character it
// cannot hold; the id itself where no catalog translates it.
std::string ShownText(MessageId id);
// The message as the source writes it, in code page 437, whatever the locale: for
// RULES.LOG, which other programs and DOS clients read.
std::string SourceText(MessageId id);

// ---------------------------------------------------------------------------------------
// Console: an 80 x 25 screen of code page 437 cells with one output window
// ---------------------------------------------------------------------------------------

inline constexpr int screenColumns = 80;
inline constexpr int screenRows = 25;

// Chooses the renderer and puts the terminal in the program's modes. Called once at start;
// every way out of the program restores the terminal afterwards.
void StartConsole();
// For an answer that is no run (--help): the plain renderer's lines on standard output,
// even on a terminal, and the keyboard left alone.
void StartPlainConsole();
// For a run whose standard output carries lines of its own (WriteOutputLine) in place of
// the screen: the screen is kept but not shown, the keyboard as StartConsole sets it.
void StartQuietConsole();
// One line of UTF-8 text on standard output, its line end added; buffered with the
// screen's output, and dropped as it is where standard output cannot take it.
void WriteOutputLine(std::string_view utf8);
// Writes out what is still to be shown and restores the terminal.
void StopConsole();
// The program's end: stops the console and leaves with the exit code; a stop noted while
// stops are held ends it as EndByStop does instead.
[[noreturn]] void EndProgram(int exitCode);

// Stops: SIGINT (Ctrl-C, which stands for Ctrl-Break), SIGTERM, SIGHUP, and every other
// signal whose default action would end the program and that can be caught (SIGQUIT,
// SIGUSR1, SIGALRM, the realtime signals, ...; not SIGIO, SIGXFSZ, SIGPIPE and the
// signals of a fault), where it was found at its default action. Until HoldStops, each
// but Ctrl-C ends the program at once, the terminal put back, and Ctrl-C at the next
// output or wait, as nothing has been touched. From HoldStops to the program's end each
// is only noted, a wait wakes for it (WaitKeyOrTick and ReadBiosKey return), and the run
// ends itself at its next test between two files, with its work made whole first.
void HoldStops();
// The signal of the stop noted since stops are held; 0 when none.
int StopRequested();
// A signal's name as the shell gives it: "SIGTERM", "SIGRTMIN+2".
std::string SignalName(int signal);
// Ends the program as the noted stop asks, the console stopped and the terminal put back:
// Ctrl-C with the break mark and exit code 255; any other by raising its signal again at
// its default action, so that whoever started the program sees it end by that signal.
// With no stop noted it ends with exit code 0.
[[noreturn]] void EndByStop();

void ClearScreen();                                         // clears the window
void SetWindow(int left, int top, int right, int bottom);   // screen coordinates
void WriteScreen(std::string_view text);                    // code page 437
void WriteScreenChar(char c);
void WriteScreenNumber(int32_t value);
void WriteScreenLineEnd();
void FlushScreen();
// Column, then row, as every position of the console is given: window-relative, from 1;
// a position outside the window is ignored.
void PlaceScreenCursor(int column, int row);
int CursorColumn(); // window-relative, from 1
int CursorRow();
void ClearToLineEnd();
void SetCursorVisible(bool visible);

// ---------------------------------------------------------------------------------------
// Keyboard and waits
// ---------------------------------------------------------------------------------------

inline constexpr uint8_t keyEscape = 27;

bool KeyWaiting();
// On a terminal, drops every key typed so far, read already or still in the terminal's
// input queue, so that only keys typed from now on count. Any other input keeps its bytes.
void DiscardTypedAheadKeys();
// Takes the next key as the BIOS gives it: scan code and character (0 for a key without
// one). Blocks while none is waiting and input can still come; at the end of the input
// it returns at once with both 0.
void ReadBiosKey(uint8_t& scanCode, uint8_t& character);
// The next key as one code: its character, or for a key without one (a function key, an
// arrow) its scan code + 100. The end of the input gives 100.
void ReadKeyCode(uint8_t& keyCode);
// Sleeps until a key is waiting, the clock's second changes, or `maxMillis` pass.
void WaitKeyOrTick(uint32_t maxMillis);
// The pause after a message, for a person to read it: made only when standard output is a
// terminal; anywhere else (a file, a pipe, cron) it returns at once. Not ended by a key;
// a held stop ends it, so that the run can end at its next abort test.
void Delay(uint32_t millis);

// ---------------------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------------------

// A message of a failure or a refusal, as the screen shows it (code page 437), also on
// standard error: "zimbrel: " and the text in UTF-8, blanks at either end removed, one
// line. Only when standard error is not the file, pipe or terminal that standard output
// is, so that where both are one (a terminal, cron's and systemd's pipe) each line is
// seen once.
// With `hostPath` (the host's bytes) or `err`, the line ends in the path and what the
// host says of `err`, in parentheses: "(/srv/arkiv/a.rul: Read-only file system)".
// Under StartQuietConsole, whose standard output shows no screen, every line is written.
void WriteDiagnostic(std::string_view cp437Line, int err = 0, std::string_view hostPath = {});
// From BeginScreenEcho on, a copy is kept of the text written to the screen, each line end
// as one blank; TakeScreenEcho returns it without the blanks at either end and ends the
// copy. One copy at a time, for a record that must say what the screen said.
void BeginScreenEcho();
std::string TakeScreenEcho();
// The end of an answer that is no run (--help, --version): the console stopped, exit code
// 0 when all of its output was written; otherwise "zimbrel: write error: " and the host's
// reason on standard error, and exit code 1.
[[noreturn]] void EndAnswer();
// A note on standard error alone, "zimbrel: ", the text (UTF-8) and what the host says of
// `err` where it is not 0, for what the screen has no row for; left out only where
// standard error is the terminal the screen is drawn on.
void WriteHostNote(std::string_view text, int err = 0);
// The symbolic name of an errno value ("EROFS"); empty for 0 or a value the host does not
// name.
std::string ErrnoName(int err);
