// The keyboard and the waits: typed bytes become BIOS keys (scan code and character),
// and every wait sleeps in poll on standard input and the stop handlers' wake pipe,
// never spinning.
#include "platform/console/console.h"
#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/sys.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace {

// ---------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------

constexpr unsigned char escByte = 0x1B;
constexpr uint8_t escScan = 1;
// Added to the scan code of a key without a character, so that one key code tells it
// from every character.
constexpr uint8_t extendedKeyOffset = 100;

// Scan codes of the PC keyboard for the ASCII characters, by the key that types them on
// a US layout; the characters a PC keyboard has no key for get 0.
struct ScanRun {
    const char* characters;
    uint8_t firstScan;
};
constexpr ScanRun scanRuns[] = {
    {"1234567890-=", 2},  {"!@#$%^&*()_+", 2},  {"qwertyuiop[]", 16}, {"QWERTYUIOP{}", 16},
    {"asdfghjkl;'`", 30}, {"ASDFGHJKL:\"~", 30}, {"zxcvbnm,./", 44},   {"ZXCVBNM<>?", 44},
    {"\\", 43},           {"|", 43},            {" ", 57},
};

struct AsciiKey {
    uint8_t scanCode;
    uint8_t character;
};

constexpr std::array<AsciiKey, 128> MakeAsciiKeys()
{
    std::array<AsciiKey, 128> keys {};
    for (int c = 0; c < 128; ++c) keys[c] = {0, static_cast<uint8_t>(c)};
    for (const ScanRun& run : scanRuns) {
        for (int i = 0; run.characters[i] != '\0'; ++i) {
            const auto c = static_cast<unsigned char>(run.characters[i]);
            keys[c].scanCode = static_cast<uint8_t>(run.firstScan + i);
        }
    }
    // Ctrl-letters carry their letter's key.
    for (int c = 1; c <= 26; ++c) keys[c].scanCode = keys['a' + c - 1].scanCode;
    keys[0x08] = {14, 0x08}; // Backspace
    keys[0x09] = {15, 0x09}; // Tab
    keys[0x0A] = {28, 0x0A}; // Ctrl-Enter
    keys[0x0D] = {28, 0x0D}; // Enter
    keys[escByte] = {escScan, escByte};
    // Terminals send DEL for the Backspace key; DOS programs expect 8.
    keys[0x7F] = {14, 0x08};
    return keys;
}
constexpr std::array<AsciiKey, 128> asciiKeys = MakeAsciiKeys();

// The sequences of the keys that have no character, after their ESC.
struct KeySequence {
    std::string_view bytes;
    uint8_t scanCode;
};
constexpr KeySequence keySequences[] = {
    {"OP", 59},    {"OQ", 60},    {"OR", 61},    {"OS", 62},                    // F1-F4
    {"[11~", 59},  {"[12~", 60},  {"[13~", 61},  {"[14~", 62},                  // F1-F4
    {"[15~", 63},  {"[17~", 64},  {"[18~", 65},  {"[19~", 66},                  // F5-F8
    {"[20~", 67},  {"[21~", 68},  {"[23~", 133}, {"[24~", 134},                 // F9-F12
    {"[A", 72},    {"[B", 80},    {"[C", 77},    {"[D", 75},                    // arrows
    {"OA", 72},    {"OB", 80},    {"OC", 77},    {"OD", 75},                    // arrows
    {"[H", 71},    {"[1~", 71},   {"OH", 71},                                   // Home
    {"[F", 79},    {"[4~", 79},   {"OF", 79},                                   // End
    {"[2~", 82},   {"[3~", 83},   {"[5~", 73},   {"[6~", 81},                   // Ins Del PgUp PgDn
};

bool InRange(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

// A complete sequence, found in the table or not: an unknown one is still one key, with
// neither scan code nor character, so that it can never pass for ESC.
KeyEvent SequenceKey(const unsigned char* afterEsc, std::size_t length)
{
    const std::string_view bytes(reinterpret_cast<const char*>(afterEsc), length);
    for (const KeySequence& sequence : keySequences)
        if (sequence.bytes == bytes) return {sequence.scanCode, 0, true};
    return {0, 0, true};
}

// The length of the control sequence after "ESC [" (parameters, intermediates, final
// byte), 0 when the bytes end inside it, or the negated length up to a byte that cannot
// belong to one.
long CsiLength(const unsigned char* bytes, std::size_t n)
{
    std::size_t i = 2;
    while (i < n && InRange(bytes[i], 0x30, 0x3F)) ++i;
    while (i < n && InRange(bytes[i], 0x20, 0x2F)) ++i;
    if (i == n) return 0;
    if (InRange(bytes[i], 0x40, 0x7E)) return static_cast<long>(i + 1);
    return -static_cast<long>(i);
}

std::size_t DecodeEscape(const unsigned char* bytes, std::size_t n, bool moreMayCome, KeyEvent& out)
{
    const KeyEvent escKey {escScan, escByte, true};
    if (n == 1) {
        if (moreMayCome) return 0;
        out = escKey;
        return 1;
    }
    long length = 0;
    if (bytes[1] == '[') {
        length = CsiLength(bytes, n);
    } else if (bytes[1] == 'O') {
        length = n < 3 ? 0 : InRange(bytes[2], 0x40, 0x7E) ? 3 : -1;
    } else {
        out = escKey; // the byte after it is a key of its own
        return 1;
    }
    if (length > 0) {
        out = SequenceKey(bytes + 1, static_cast<std::size_t>(length) - 1);
        return static_cast<std::size_t>(length);
    }
    if (length < 0) {
        // "ESC O" before a byte that ends no sequence: ESC and then the bytes as keys.
        // A broken control sequence is one unknown key up to the byte that broke it.
        if (bytes[1] == 'O') {
            out = escKey;
            return 1;
        }
        out = {0, 0, true};
        return static_cast<std::size_t>(-length);
    }
    if (moreMayCome) return 0;
    // The input ended (or stalled) inside a sequence. Someone pressed ESC, and ESC is the
    // abort key, so it must not be lost: the ESC counts, the unfinished rest is dropped.
    out = escKey;
    return n;
}

} // namespace

std::size_t DecodeKey(const unsigned char* bytes, std::size_t n, bool moreMayCome, KeyEvent& out)
{
    out = {};
    if (n == 0) return 0;
    const unsigned char b0 = bytes[0];
    if (b0 == escByte) return DecodeEscape(bytes, n, moreMayCome, out);
    if (b0 < 0x80) {
        out = {asciiKeys[b0].scanCode, asciiKeys[b0].character, true};
        return 1;
    }
    char32_t u = 0;
    const int used = DecodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes), n), u);
    if (used == 0) return moreMayCome ? 0 : n; // a character cut off at the end: dropped
    if (used < 0) return 1;                    // not UTF-8: the byte makes no key
    unsigned char c = 0;
    if (UnicodeToCp437(u, c)) out = {0, c, true};
    return static_cast<std::size_t>(used);
}

namespace {

// ---------------------------------------------------------------------------------------
// Keyboard state
// ---------------------------------------------------------------------------------------

// How long a lone ESC (or a sequence cut short) waits for the rest of its sequence.
constexpr int64_t escapeWaitMillis = 30;
constexpr std::size_t inputCapacity = 256;

struct Keyboard {
    unsigned char input[inputCapacity]; // bytes read and not yet decoded
    std::size_t inputCount = 0;
    int64_t partialSince = -1;  // when the front bytes were found to be a partial key
    KeyEvent ready;             // a decoded key not yet taken
    bool inputEnded = false;    // end of input, or standard input unusable
    bool modeSaved = false;     // `savedMode` is to be put back
    struct termios savedMode {};
};
Keyboard keyboard;

int64_t MonotonicMillis()
{
    struct timespec now {};
    if (Sys.clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Turns the front of the input into the ready key, when a whole one is there.
void DecodeInput()
{
    while (!keyboard.ready.isKey && keyboard.inputCount > 0) {
        const int64_t now = MonotonicMillis();
        const bool stale = keyboard.partialSince >= 0 && now - keyboard.partialSince >= escapeWaitMillis;
        // A full buffer that still ends inside a key can only be a runaway sequence.
        const bool moreMayCome = !keyboard.inputEnded && !stale && keyboard.inputCount < inputCapacity;
        KeyEvent key;
        const std::size_t used = DecodeKey(keyboard.input, keyboard.inputCount, moreMayCome, key);
        if (used == 0) {
            if (keyboard.partialSince < 0) keyboard.partialSince = now;
            return;
        }
        keyboard.partialSince = -1;
        keyboard.inputCount -= used;
        for (std::size_t i = 0; i < keyboard.inputCount; ++i) keyboard.input[i] = keyboard.input[i + used];
        if (key.isKey) keyboard.ready = key;
    }
}

void DrainBreakPipe()
{
    const int fd = BreakWakeFd();
    unsigned char scratch[16];
    if (fd >= 0)
        while (Sys.read(fd, scratch, sizeof scratch) > 0) {}
}

void ReadInput()
{
    if (keyboard.inputCount == inputCapacity) return;
    const ssize_t got = Sys.read(0, keyboard.input + keyboard.inputCount, inputCapacity - keyboard.inputCount);
    if (got > 0) keyboard.inputCount += static_cast<std::size_t>(got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) keyboard.inputEnded = true;
}

enum class Woke { timeout, event };

// One sleep: until standard input has bytes (while it can still give some), the break
// pipe is written, or `timeoutMillis` pass (-1: no limit). Bytes that came are read.
Woke Sleep(int timeoutMillis, bool watchInput)
{
    const bool input = watchInput && !keyboard.inputEnded && keyboard.inputCount < inputCapacity;
    struct pollfd fds[2] = {{input ? 0 : -1, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
    const int rc = Sys.poll(fds, 2, timeoutMillis);
    if (rc == 0) return Woke::timeout;
    if (rc < 0) {
        if (errno == EINTR) return Woke::event;
        // A poll that cannot work would turn every wait into a spin: input is given up,
        // and a timed sleep still sleeps.
        keyboard.inputEnded = true;
        if (timeoutMillis > 0) {
            const struct timespec pause {timeoutMillis / 1000, (timeoutMillis % 1000) * 1000000L};
            Sys.nanosleep(&pause, nullptr);
        }
        return Woke::timeout;
    }
    if (fds[1].revents) DrainBreakPipe();
    if (fds[0].revents & POLLNVAL) keyboard.inputEnded = true;
    else if (fds[0].revents) ReadInput();
    return Woke::event;
}

// The time a partial key may still wait for its rest, or -1 when there is none.
int EscapeRemaining()
{
    if (keyboard.partialSince < 0) return -1;
    const int64_t left = escapeWaitMillis - (MonotonicMillis() - keyboard.partialSince);
    return left > 0 ? static_cast<int>(left) : 0;
}

int Smaller(int a, int b) { return a < 0 ? b : b < 0 ? a : a < b ? a : b; }

// Forgets the key decoded and the bytes read but not yet decoded.
void DropReadInput()
{
    keyboard.ready = {};
    keyboard.inputCount = 0;
    keyboard.partialSince = -1;
}

} // namespace

void StartKeyboard()
{
    keyboard.inputCount = 0;
    keyboard.partialSince = -1;
    keyboard.ready = {};
    keyboard.inputEnded = false;
    keyboard.modeSaved = false;
    // An input that cannot be read (the write end of a pipe, say) never gives a key, and
    // poll never reports it readable: it counts as ended, or every wait would hang.
    const int flags = Sys.getStatusFlags(0);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) {
        keyboard.inputEnded = true;
        return;
    }
    if (Sys.isatty(0) != 1 || Sys.tcgetattr(0, &keyboard.savedMode) != 0) return;
    struct termios mode = keyboard.savedMode;
    // Each key as it is typed, unechoed; Ctrl-C still raises SIGINT (ISIG stays), and
    // Enter arrives as CR, as the PC keyboard gives it.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // Keys typed before the start stay waiting for the usage screen's key; a run's heading
    // drops them (DiscardTypedAheadKeys).
    if (Sys.tcsetattr(0, TCSANOW, &mode) == 0) keyboard.modeSaved = true;
}

void StopKeyboard()
{
    if (keyboard.modeSaved) Sys.tcsetattr(0, TCSANOW, &keyboard.savedMode);
    keyboard.modeSaved = false;
}

void RestoreKeyboardFromSignal()
{
    if (keyboard.modeSaved) Sys.tcsetattr(0, TCSANOW, &keyboard.savedMode);
}

void DiscardWaitingKeys()
{
    DropReadInput();
    // What the host holds already typed goes too; a bounded number of reads, so that a
    // file on standard input is not read to its end.
    for (int i = 0; i < 16 && !keyboard.inputEnded; ++i) {
        struct pollfd fd = {0, POLLIN, 0};
        if (Sys.poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) break;
        ReadInput();
        keyboard.inputCount = 0;
    }
}

void DiscardTypedAheadKeys()
{
    // A pipe's or a file's bytes are the keys a script meant for the run, and stay.
    if (Sys.isatty(0) != 1) return;
    Sys.tcflush(0, TCIFLUSH);
    DropReadInput();
}

bool KeyWaiting()
{
    CheckBreak();
    DecodeInput();
    if (keyboard.ready.isKey) return true;
    // The sweep asks before every file. Once the input has ended (a pipe, a file, cron)
    // or the buffer is full, the host has nothing more to give, and a break is seen by
    // CheckBreak without the break pipe: a poll would only cost a system call a file.
    if (keyboard.inputEnded || keyboard.inputCount == inputCapacity) return false;
    Sleep(0, true);
    DecodeInput();
    // Bytes that may still become a longer key (an ESC above all) are settled here, within
    // the escape wait: left for a later look, they are lost when none comes (the sweep's
    // last file) and the input's end, or the next byte, arrives only after that look.
    while (!keyboard.ready.isKey && keyboard.partialSince >= 0) {
        CheckBreak();
        Sleep(EscapeRemaining(), true);
        DecodeInput();
    }
    return keyboard.ready.isKey;
}

void ReadBiosKey(uint8_t& scanCode, uint8_t& character)
{
    FlushBeforeWait();
    for (;;) {
        CheckBreak();
        DecodeInput();
        if (keyboard.ready.isKey) {
            scanCode = keyboard.ready.scanCode;
            character = keyboard.ready.character;
            keyboard.ready = {};
            return;
        }
        // A held stop ends the wait as the end of the input does; the run acts on it.
        if ((keyboard.inputEnded && keyboard.inputCount == 0) || StopRequested() != 0) {
            scanCode = character = 0;
            return;
        }
        Sleep(EscapeRemaining(), true);
    }
}

void ReadKeyCode(uint8_t& keyCode)
{
    uint8_t scanCode = 0, character = 0;
    ReadBiosKey(scanCode, character);
    keyCode = (character == 0 || character == 0xE0) ? static_cast<uint8_t>(scanCode + extendedKeyOffset) : character;
}

void WaitKeyOrTick(uint32_t maxMillis)
{
    FlushBeforeWait();
    const int64_t deadline = MonotonicMillis() + maxMillis;
    struct timespec start {};
    Sys.clock_gettime(CLOCK_REALTIME, &start);
    for (;;) {
        CheckBreak();
        DecodeInput();
        if (keyboard.ready.isKey || StopRequested() != 0) return;
        struct timespec now {};
        Sys.clock_gettime(CLOCK_REALTIME, &now);
        const int64_t left = deadline - MonotonicMillis();
        if (now.tv_sec != start.tv_sec || left <= 0) return;
        // Rounded up, so that the sleep never ends just before the second does.
        const int toTick = static_cast<int>((1000000000L - now.tv_nsec + 999999) / 1000000);
        const int timeout = Smaller(Smaller(toTick, static_cast<int>(left)), EscapeRemaining());
        if (Sleep(timeout, true) == Woke::timeout) {
            // The second, the pause or a lone ESC's wait is over: one last look for a key.
            CheckBreak();
            DecodeInput();
            return;
        }
    }
}

void Delay(uint32_t millis)
{
    FlushBeforeWait();
    // A pause lets a person read a message; where the screen goes to a file or a pipe
    // nobody does, and a run that finds many failures would only take longer.
    if (Sys.isatty(1) != 1) {
        CheckBreak();
        return;
    }
    const int64_t deadline = MonotonicMillis() + millis;
    for (;;) {
        CheckBreak();
        // A held stop cuts the pause short; the run ends at its next abort test.
        if (StopRequested() != 0) return;
        const int64_t left = deadline - MonotonicMillis();
        if (left <= 0) return;
        // In slices, so that a long pause needs no wider type than poll's.
        const int slice = left > 60000 ? 60000 : static_cast<int>(left);
        if (Sleep(slice, false) == Woke::timeout && slice == left) {
            CheckBreak();
            return;
        }
    }
}
