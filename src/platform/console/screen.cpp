// The console screen: an 80 x 25 model of code page 437 cells with one output window, and
// the two renderers that show it (a VT terminal's top-left 80 x 25 cells, or plain lines
// for pipes, files and small terminals); also the console's start, stop, break handling
// and the program's end.
#include "platform/console/console.h"
#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/sys.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char blank = 0x20;

// ---------------------------------------------------------------------------------------
// Output buffer
// ---------------------------------------------------------------------------------------

constexpr std::size_t outputCapacity = 16384;

struct Output {
    char bytes[outputCapacity];
    std::size_t length = 0;
    bool dead = false; // standard output is gone for good (closed pipe, bad descriptor)
};
Output output;

// Whatever cannot be written is dropped: a closed pipe or a full disk behind a
// redirection must never end the run.
void WriteAll(const char* data, std::size_t length)
{
    while (length > 0 && !output.dead) {
        const ssize_t done = Sys.write(1, data, length);
        if (done > 0) {
            data += done;
            length -= static_cast<std::size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && errno == EAGAIN) {
            struct pollfd fd = {1, POLLOUT, 0};
            if (Sys.poll(&fd, 1, 1000) <= 0) return;
        } else {
            if (done < 0 && (errno == EPIPE || errno == EBADF)) output.dead = true;
            return;
        }
    }
}

void WriteOutput()
{
    WriteAll(output.bytes, output.length);
    output.length = 0;
}

void Emit(const char* data, std::size_t length)
{
    if (output.length + length > outputCapacity) WriteOutput();
    if (length > outputCapacity) {
        WriteAll(data, length);
        return;
    }
    std::memcpy(output.bytes + output.length, data, length);
    output.length += length;
}

void Emit(std::string_view text) { Emit(text.data(), text.size()); }

// Decimal digits into `out`, returning their count; safe in a signal handler.
int FormatNumber(char* out, long value)
{
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    int length = 0;
    if (negative) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

// "ESC [ a ; b final" or "ESC [ a final" (b < 0), into `out`; returns its length.
int FormatControl(char* out, long a, long b, char final)
{
    int length = 0;
    out[length++] = '\x1b';
    out[length++] = '[';
    length += FormatNumber(out + length, a);
    if (b >= 0) {
        out[length++] = ';';
        length += FormatNumber(out + length, b);
    }
    out[length++] = final;
    return length;
}

void EmitControl(long a, long b, char final)
{
    char text[64];
    Emit(text, static_cast<std::size_t>(FormatControl(text, a, b, final)));
}

// ---------------------------------------------------------------------------------------
// Code page 437 to UTF-8, once per byte value
// ---------------------------------------------------------------------------------------

// The glyphs a PC screen shows for the control bytes, which the host's text has no other
// form for; writing them raw would drive the terminal instead of showing them.
constexpr char16_t controlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char32_t houseGlyph = 0x2302; // 0x7F

struct CellText {
    char bytes[4];
    uint8_t length;
};

std::array<CellText, 256> MakeCellTexts()
{
    std::array<CellText, 256> texts {};
    for (int c = 0; c < 256; ++c) {
        char32_t u = Cp437ToUnicode(static_cast<unsigned char>(c));
        if (c < 0x20) u = controlGlyphs[c];
        if (c == 0x7F) u = houseGlyph;
        std::string utf8;
        AppendUtf8(utf8, u);
        texts[c].length = static_cast<uint8_t>(utf8.size());
        std::memcpy(texts[c].bytes, utf8.data(), utf8.size());
    }
    return texts;
}
const std::array<CellText, 256> cellTexts = MakeCellTexts();

void EmitCell(unsigned char c) { Emit(cellTexts[c].bytes, cellTexts[c].length); }

// ---------------------------------------------------------------------------------------
// The screen model (screen coordinates from 1; row and column 0 of the arrays unused)
// ---------------------------------------------------------------------------------------

struct Screen {
    unsigned char cells[screenRows + 1][screenColumns + 1];
    int left = 1, top = 1, right = screenColumns, bottom = screenRows; // the window
    int column = 1, row = 1;                                         // the cursor
};
Screen screen;

bool FullWidth() { return screen.left == 1 && screen.right == screenColumns; }

// The rows written out or drawn; the renderer keeps what the model does in step.
struct Renderer {
    void (*put)(int row, int column);  // a cell was written by the program
    void (*lineAdvance)(int row);      // the cursor leaves `row` by a line end or a wrap
    void (*leave)(int row);            // the cursor leaves `row` some other way
    void (*scrolled)();                // the window's rows moved up by one
    void (*clearedWindow)();
    void (*clearedLine)(int row, int column); // from `column` to the window's right edge
    void (*windowSet)();
    void (*cursorShape)(bool visible);
    void (*flush)(bool placeCursor);
    void (*stop)();
};

// ---------------------------------------------------------------------------------------
// Plain renderer
// ---------------------------------------------------------------------------------------

struct Plain {
    bool dirty = false;      // the cursor's row was written on since it was last written out
    bool liveRow = false;    // show the cursor's row in place (a terminal too small)
    bool liveShown = false;  // that row is on the terminal, to be replaced
};
Plain plain;

void EmitRowText(int row)
{
    int end = screenColumns;
    while (end > 0 && screen.cells[row][end] == blank) --end;
    for (int column = 1; column <= end; ++column) EmitCell(screen.cells[row][column]);
}

void PlainWriteOut(int row)
{
    if (plain.liveShown) Emit("\r");
    EmitRowText(row);
    if (plain.liveShown) Emit("\x1b[K");
    Emit("\n");
    plain.liveShown = false;
    plain.dirty = false;
}

void PlainPut(int, int) { plain.dirty = true; }
void PlainLineAdvance(int row) { PlainWriteOut(row); }
void PlainLeave(int row)
{
    if (plain.dirty) PlainWriteOut(row);
}
void PlainNothing() {}
void PlainClearedLine(int, int) {}
void PlainCursorShape(bool) {}

void PlainFlush(bool)
{
    if (plain.liveRow && plain.dirty) {
        Emit("\r");
        EmitRowText(screen.row);
        Emit("\x1b[K");
        plain.liveShown = true;
    }
    WriteOutput();
}

void PlainStop()
{
    PlainLeave(screen.row);
    WriteOutput();
}

const Renderer plainRenderer = {
    PlainPut,   PlainLineAdvance, PlainLeave,       PlainNothing, PlainNothing,
    PlainClearedLine, PlainNothing, PlainCursorShape, PlainFlush,   PlainStop,
};

// ---------------------------------------------------------------------------------------
// Terminal renderer
// ---------------------------------------------------------------------------------------

// Where the terminal's cursor is, so that moves are emitted only when needed and as
// cheaply as they come. Row 0: not known (after a character in the last column, where
// terminals differ on when they wrap).
struct Terminal {
    int row = 1, column = 1;
    int regionTop = 1, regionBottom = screenRows; // the scroll region in force
    int rows = screenRows;                        // the terminal's own height
    bool cursorHidden = false;
};
Terminal terminal;

int ControlLength(long value) { return 3 + (value >= 10 ? 2 : 1); }

// Cells of the model written again as a move: the terminal already shows them.
int CellsCost(int row, int from, int to, int limit)
{
    int cost = 0;
    for (int column = from; column < to && cost <= limit; ++column) cost += cellTexts[screen.cells[row][column]].length;
    return cost;
}

void EmitCells(int row, int from, int to)
{
    for (int column = from; column < to; ++column) EmitCell(screen.cells[row][column]);
}

// Within the terminal's row: the cheapest of the absolute column move, the cells in
// between, or a carriage return and the cells before the target.
void MoveAlongRow(int row, int column)
{
    const int absolute = ControlLength(column);
    const int forward = column > terminal.column ? CellsCost(row, terminal.column, column, absolute) : absolute + 1;
    const int fromStart = 1 + CellsCost(row, 1, column, absolute);
    if (forward <= absolute && forward <= fromStart) {
        EmitCells(row, terminal.column, column);
    } else if (fromStart <= absolute) {
        Emit("\r");
        EmitCells(row, 1, column);
    } else {
        EmitControl(column, -1, 'G');
    }
    terminal.column = column;
}

void MoveTo(int row, int column)
{
    if (terminal.row == row && terminal.column == column) return;
    if (terminal.row == row) {
        MoveAlongRow(row, column);
        return;
    }
    // A line feed goes down one row, unless it stands on the region's bottom, where it
    // would scroll.
    if (terminal.row != 0 && row == terminal.row + 1 && terminal.row != terminal.regionBottom) {
        Emit("\r\n");
        terminal.row = row;
        terminal.column = 1;
        MoveAlongRow(row, column);
        return;
    }
    EmitControl(row, column, 'H');
    terminal.row = row;
    terminal.column = column;
}

void TerminalPut(int row, int column)
{
    MoveTo(row, column);
    EmitCell(screen.cells[row][column]);
    if (column == screenColumns) terminal.row = 0;
    else terminal.column = column + 1;
}

void TerminalRowEvent(int) {}

void EmitErase(int row, int column)
{
    MoveTo(row, column);
    if (screen.right == screenColumns) Emit("\x1b[K");
    else EmitControl(screen.right - column + 1, -1, 'X');
}

void TerminalScrolled()
{
    if (FullWidth() && terminal.regionTop == screen.top && terminal.regionBottom == screen.bottom) {
        if (terminal.row == screen.bottom) {
            Emit("\r\n");
        } else {
            EmitControl(screen.bottom, 1, 'H');
            Emit("\n");
        }
        terminal.row = screen.bottom;
        terminal.column = 1;
        return;
    }
    // A window narrower than the screen has no scroll region of its own: draw it again.
    for (int row = screen.top; row <= screen.bottom; ++row) {
        EmitControl(row, screen.left, 'H');
        terminal.row = row;
        EmitCells(row, screen.left, screen.right + 1);
        terminal.column = screen.right + 1;
        if (screen.right == screenColumns) terminal.row = 0;
    }
}

void TerminalClearedWindow()
{
    if (FullWidth() && screen.bottom == screenRows) {
        MoveTo(screen.top, 1);
        Emit("\x1b[J");
        return;
    }
    for (int row = screen.top; row <= screen.bottom; ++row) EmitErase(row, screen.left);
}

void TerminalClearedLine(int row, int column) { EmitErase(row, column); }

void TerminalWindowSet()
{
    if (terminal.regionTop == screen.top && terminal.regionBottom == screen.bottom) return;
    EmitControl(screen.top, screen.bottom, 'r');
    terminal.regionTop = screen.top;
    terminal.regionBottom = screen.bottom;
    terminal.row = terminal.column = 1; // setting the region homes the cursor
}

void TerminalCursorShape(bool visible)
{
    if (visible == !terminal.cursorHidden) return;
    Emit(visible ? "\x1b[?25h" : "\x1b[?25l");
    terminal.cursorHidden = !visible;
}

void TerminalFlush(bool placeCursor)
{
    if (placeCursor) MoveTo(screen.row, screen.column);
    WriteOutput();
}

// The way back to the shell, for the normal end and for the signal handlers alike (no
// allocation, no locks): the whole terminal scrolls again, the cursor stands on the row
// below the last one that holds anything, and it is visible.
int FormatTerminalReset(char* out)
{
    int length = 0;
    const char* resetRegion = "\x1b[r";
    while (*resetRegion) out[length++] = *resetRegion++;
    int last = screenRows;
    while (last > 0) {
        int column = 1;
        while (column <= screenColumns && screen.cells[last][column] == blank) ++column;
        if (column <= screenColumns) break;
        --last;
    }
    if (last < terminal.rows) {
        length += FormatControl(out + length, last + 1, 1, 'H');
    } else {
        length += FormatControl(out + length, last, 1, 'H');
        out[length++] = '\r';
        out[length++] = '\n';
    }
    const char* showCursor = "\x1b[?25h";
    while (*showCursor) out[length++] = *showCursor++;
    return length;
}

void TerminalStop()
{
    WriteOutput();
    char reset[64];
    WriteAll(reset, static_cast<std::size_t>(FormatTerminalReset(reset)));
}

const Renderer terminalRenderer = {
    TerminalPut,           TerminalRowEvent,    TerminalRowEvent,  TerminalScrolled,
    TerminalClearedWindow, TerminalClearedLine, TerminalWindowSet, TerminalCursorShape,
    TerminalFlush,         TerminalStop,
};

// ---------------------------------------------------------------------------------------
// The console's life: renderer, signals, break
// ---------------------------------------------------------------------------------------

struct Console {
    const Renderer* renderer = &plainRenderer;
    bool started = false;
    bool ending = false; // the break mark is being written: no second break
    int wakePipe[2] = {-1, -1};
    struct sigaction previous[4];
};
Console console;

// Written by the handlers, read everywhere else.
volatile sig_atomic_t breakRequested = 0;
volatile sig_atomic_t terminalActive = 0;

constexpr int handledSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Ctrl-C stands for Ctrl-Break: only noted here, and acted on at the next output or wait.
void OnInterrupt(int)
{
    const int saved = errno;
    breakRequested = 1;
    if (console.wakePipe[1] >= 0) {
        const char wake = 1;
        (void)Sys.write(console.wakePipe[1], &wake, 1);
    }
    errno = saved;
}

// SIGTERM and SIGHUP end the program at once, the terminal put back first. The signal is
// raised again with its default action, so that whoever started the program sees it end
// by that signal, as it would have without the console.
void OnTerminate(int signal)
{
    if (terminalActive) {
        char reset[64];
        (void)Sys.write(1, reset, static_cast<std::size_t>(FormatTerminalReset(reset)));
    }
    RestoreKeyboardFromSignal();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    Sys.sigaction(signal, &fallback, nullptr);
    Sys.raise(signal);
}

void InstallHandlers()
{
    for (int i = 0; i < 4; ++i) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait in poll must wake for Ctrl-C.
        action.sa_handler = handledSignals[i] == SIGINT ? OnInterrupt
                          : handledSignals[i] == SIGPIPE ? SIG_IGN
                                                         : OnTerminate;
        Sys.sigaction(handledSignals[i], &action, &console.previous[i]);
    }
}

void RestoreHandlers()
{
    for (int i = 0; i < 4; ++i) Sys.sigaction(handledSignals[i], &console.previous[i], nullptr);
}

// ---------------------------------------------------------------------------------------
// Model operations
// ---------------------------------------------------------------------------------------

void BlankCells(int row, int from, int to)
{
    for (int column = from; column <= to; ++column) screen.cells[row][column] = blank;
}

void NextRow()
{
    if (screen.row < screen.bottom) {
        ++screen.row;
        return;
    }
    for (int row = screen.top; row < screen.bottom; ++row)
        std::memcpy(&screen.cells[row][screen.left], &screen.cells[row + 1][screen.left],
                    static_cast<std::size_t>(screen.right - screen.left + 1));
    BlankCells(screen.bottom, screen.left, screen.right);
    console.renderer->scrolled();
}

void LineFeed()
{
    console.renderer->lineAdvance(screen.row);
    NextRow();
}

// The console's own reading of control bytes, as DOS's screen output has it: CR, LF,
// backspace and bell act; every other byte is shown as its glyph.
void PutByte(unsigned char c)
{
    switch (c) {
    case '\r': screen.column = screen.left; return;
    case '\n': LineFeed(); return;
    case 0x08:
        if (screen.column > screen.left) --screen.column;
        return;
    case 0x07: return;
    default: break;
    }
    screen.cells[screen.row][screen.column] = c;
    console.renderer->put(screen.row, screen.column);
    if (screen.column < screen.right) {
        ++screen.column;
        return;
    }
    screen.column = screen.left;
    LineFeed();
}

void PutLineEnd()
{
    screen.column = screen.left;
    LineFeed();
}

void CheckBreak()
{
    if (breakRequested && !console.ending) EndOnBreak();
}

void ResetModel()
{
    for (int row = 1; row <= screenRows; ++row) BlankCells(row, 1, screenColumns);
    screen.left = screen.top = 1;
    screen.right = screenColumns;
    screen.bottom = screenRows;
    screen.column = screen.row = 1;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Shared inside platform/
// ---------------------------------------------------------------------------------------

bool BreakRequested() { return breakRequested != 0 && !console.ending; }

int BreakWakeFd() { return console.wakePipe[0]; }

void FlushBeforeWait()
{
    if (console.started) console.renderer->flush(true);
}

void EndOnBreak()
{
    console.ending = true;
    breakRequested = 0;
    DiscardWaitingKeys();
    PutByte('^');
    PutByte('C');
    PutLineEnd();
    EndProgram(255);
}

// ---------------------------------------------------------------------------------------
// The console services
// ---------------------------------------------------------------------------------------

void StartConsole()
{
    if (console.started) return;
    output.length = 0;
    output.dead = false;
    breakRequested = 0;
    console.ending = false;
    // A standard descriptor the program was started without reads as an empty input and
    // takes output to nowhere; left closed, the wake pipe would take its number.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (Sys.fstat(fd, &st) != 0 && errno == EBADF) Sys.open("/dev/null", O_RDWR, 0);
    }
    if (Sys.pipe2(console.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) console.wakePipe[0] = console.wakePipe[1] = -1;
    InstallHandlers();
    ResetModel();
    plain = {};
    terminal = {};
    unsigned short columns = 0, rows = 0;
    const bool tty = Sys.isatty(1) == 1;
    if (tty && Sys.getWindowSize(1, &columns, &rows) == 0 && columns >= screenColumns && rows >= screenRows) {
        console.renderer = &terminalRenderer;
        terminal.rows = rows;
        // The program's 80 x 25 cells scroll by themselves, the rest of a larger terminal
        // stays put; setting the region also homes the cursor.
        EmitControl(1, screenRows, 'r');
        Emit("\x1b[2J");
        terminalActive = 1;
    } else {
        console.renderer = &plainRenderer;
        plain.liveRow = tty;
    }
    StartKeyboard();
    console.started = true;
}

void StopConsole()
{
    if (!console.started) return;
    console.renderer->stop();
    terminalActive = 0;
    StopKeyboard();
    RestoreHandlers();
    for (int& fd : console.wakePipe) {
        if (fd >= 0) Sys.close(fd);
        fd = -1;
    }
    console.started = false;
}

void EndProgram(int exitCode)
{
    StopConsole();
    Sys.exit(exitCode);
    std::abort(); // a stand-in for exit that returned
}

void ClearScreen()
{
    CheckBreak();
    console.renderer->leave(screen.row);
    for (int row = screen.top; row <= screen.bottom; ++row) BlankCells(row, screen.left, screen.right);
    screen.column = screen.left;
    screen.row = screen.top;
    console.renderer->clearedWindow();
}

void SetWindow(int left, int top, int right, int bottom)
{
    // A window that does not fit the screen changes nothing, as on DOS.
    if (left < 1 || top < 1 || right > screenColumns || bottom > screenRows || left > right || top > bottom) return;
    console.renderer->leave(screen.row);
    screen.left = left;
    screen.top = top;
    screen.right = right;
    screen.bottom = bottom;
    screen.column = left;
    screen.row = top;
    console.renderer->windowSet();
}

void WriteScreen(std::string_view text)
{
    CheckBreak();
    for (char c : text) PutByte(static_cast<unsigned char>(c));
}

void WriteScreenChar(char c)
{
    CheckBreak();
    PutByte(static_cast<unsigned char>(c));
}

void WriteScreenNumber(int32_t value)
{
    CheckBreak();
    char digits[24];
    const int length = FormatNumber(digits, value);
    for (int i = 0; i < length; ++i) PutByte(static_cast<unsigned char>(digits[i]));
}

void WriteScreenLineEnd()
{
    CheckBreak();
    PutLineEnd();
}

void FlushScreen()
{
    CheckBreak();
    if (console.started) console.renderer->flush(true);
}

void PlaceScreenCursor(int column, int row)
{
    const int screenColumn = screen.left + column - 1;
    const int screenRow = screen.top + row - 1;
    if (column < 1 || row < 1 || screenColumn > screen.right || screenRow > screen.bottom) return;
    if (screenRow != screen.row) console.renderer->leave(screen.row);
    screen.column = screenColumn;
    screen.row = screenRow;
}

int CursorColumn() { return screen.column - screen.left + 1; }

int CursorRow() { return screen.row - screen.top + 1; }

void ClearToLineEnd()
{
    CheckBreak();
    BlankCells(screen.row, screen.column, screen.right);
    console.renderer->clearedLine(screen.row, screen.column);
}

void SetCursorShape(uint16_t shape)
{
    // The BIOS hides the cursor when bit 5 of its first scan line is set.
    console.renderer->cursorShape((shape & 0x2000) == 0);
}

uint8_t BiosVideoMode() { return 3; }
