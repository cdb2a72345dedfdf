// What the screen, the keyboard and the waits of the console share inside platform/:
// the key decoder, the keyboard's start and stop, and the Ctrl-C (Ctrl-Break) hand-off.
// Nothing outside platform/ and its tests includes this.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Set by the SIGINT handler. The waits check it whenever they wake; the screen's output
// operations check it first thing.
bool BreakRequested();
// Writes the break mark, stops the console and ends the program with exit code 255.
[[noreturn]] void EndOnBreak();
// The read end of the pipe the SIGINT handler writes to, so that a wait in poll wakes at
// once; -1 before StartConsole.
int BreakWakeFd();
// Writes out the screen output that is still buffered, with the terminal's cursor where
// the program's cursor is; the waits call it before they sleep.
void FlushBeforeWait();
