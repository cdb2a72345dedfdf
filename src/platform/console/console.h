// What the console's files (screen, renderers, keyboard, waits, its life) share:
// the key decoder, the keyboard's start and stop, the Ctrl-C (Ctrl-Break) hand-off, and
// the screen model with its renderers and output buffer.
// Nothing outside platform/console and its tests includes this.
#pragma once

#include "platform/platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// One key as the BIOS would give it. `isKey` is false for bytes that make no key (a
// character without a code page 437 form, a byte that is not UTF-8): they are skipped.
struct KeyEvent {
    uint8_t scanCode = 0;
    uint8_t character = 0;
    bool isKey = false;
};

// Decodes the key at the front of `bytes`. Returns the bytes it used, or 0 when the bytes
// end inside a key and `moreMayCome`; with nothing more to come every non-empty input
// uses at least one byte. Pure: no state, no host calls.
std::size_t DecodeKey(const unsigned char* bytes, std::size_t n, bool moreMayCome, KeyEvent& out);

// The keyboard's part of StartConsole and StopConsole: the terminal mode of standard
// input and the decoder's buffer.
void StartKeyboard();
void StopKeyboard();
// Drops every key that is waiting, decoded or still in the host's input.
void DiscardWaitingKeys();
// Puts standard input's terminal mode back from a signal handler (async-signal-safe).
void RestoreKeyboardFromSignal();

// A Ctrl-C noted by the SIGINT handler while stops are not held (HoldStops). The waits
// check it whenever they wake; the screen's output operations check it first thing.
bool BreakRequested();
// Writes the break mark, stops the console and ends the program with exit code 255.
[[noreturn]] void EndOnBreak();
// The read end of the pipe the stop handlers write to, so that a wait in poll wakes at
// once; -1 before StartConsole.
int BreakWakeFd();
// Writes out the screen output that is still buffered, with the terminal's cursor where
// the program's cursor is; the waits call it before they sleep.
void FlushBeforeWait();

// ---------------------------------------------------------------------------------------
// The screen model and its renderers, shared by the console's files
// ---------------------------------------------------------------------------------------

inline constexpr unsigned char screenBlank = 0x20;

// Screen coordinates from 1; row and column 0 of the arrays are unused.
struct ScreenRecord {
    unsigned char cells[screenRows + 1][screenColumns + 1];
    int left = 1, top = 1, right = screenColumns, bottom = screenRows; // the window
    int column = 1, row = 1;                                         // the cursor
};
extern ScreenRecord Screen;
bool FullWidth(); // the window spans the screen's width

// The rows written out or drawn; the renderer keeps what the model does in step.
struct Renderer {
    void (*put)(int row, int column, int count); // `count` cells from `column` on were written
    void (*lineAdvance)(int row);      // the cursor leaves `row` by a line end
    void (*wrapped)(int row);          // text ran past the right edge of `row`
    void (*leave)(int row);            // the cursor leaves `row` some other way
    void (*scrolled)();                // the window's rows moved up by one
    void (*clearedWindow)();
    void (*clearedLine)(int row, int column); // from `column` to the window's right edge
    void (*windowSet)();
    void (*cursorVisible)(bool visible);
    void (*flush)(bool placeCursor);
    void (*stop)();
};
extern const Renderer PlainRenderer;
extern const Renderer TerminalRenderer;
extern const Renderer QuietRenderer; // nothing of the screen on standard output
extern const Renderer* ConsoleRenderer; // the one in force, chosen by StartConsole
bool ConsoleStarted();
// Whether the screen goes to standard output at all (not under StartQuietConsole).
bool ScreenOnOutput();
// Each renderer's state afresh: the plain one showing the cursor's row in place on a
// terminal too small; the terminal one with the terminal's own height.
void StartPlainRenderer(bool liveRow);
void StartTerminalRenderer(int rows);
// The way back to the shell for the normal end and the signal handlers alike (no
// allocation, no locks); returns the length written into `out` (64 bytes suffice).
int FormatTerminalReset(char* out);

// The output buffer on standard output. Whatever cannot be written is dropped.
void ResetOutput();
void Emit(const char* data, std::size_t length);
void Emit(std::string_view text);
void WriteOutput();                                      // the buffer, now
void WriteOutputBytes(const char* data, std::size_t length); // past the buffer
// The errno of the first write to standard output that failed since the console started;
// 0 while every write went through.
int OutputWriteError();
// Standard output was closed when the program started: every write to it fails (EBADF).
void MarkOutputClosed();
// Decimal digits, and "ESC [ a ; b final" (or "ESC [ a final" when b < 0), into `out`;
// each returns its length and is safe in a signal handler.
int FormatNumber(char* out, long value);
int FormatControl(char* out, long a, long b, char final);
void EmitControl(long a, long b, char final);

// Each cell's UTF-8 form, once per byte value.
struct CellText {
    char bytes[4];
    uint8_t length;
};
extern const std::array<CellText, 256> CellTexts;
void EmitCell(unsigned char c);

// The model's own operations, for the console's start and its break.
void ResetModel();
void BlankCells(int row, int from, int to);
void PutByte(unsigned char c);
void PutLineEnd();
// Ends the program on a pending Ctrl-C; the screen's output operations call it first.
void CheckBreak();
