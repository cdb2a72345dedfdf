// The screen model: 80 x 25 code page 437 cells with one output window and the cursor,
// the output buffer every renderer writes through, and the screen services of platform.h.
#include "platform/console/console.h"
#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/sys.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------------------------
// Output buffer
// ---------------------------------------------------------------------------------------

constexpr std::size_t outputCapacity = 16384;

struct Output {
    char bytes[outputCapacity];
    std::size_t length = 0;
    bool dead = false; // standard output is gone for good (closed pipe, bad descriptor)
    int firstError = 0; // the errno of the first write that failed, 0 while none has
};
Output output;

// A copy of the text the program writes to the screen while it is on (BeginScreenEcho).
struct Echo {
    bool on = false;
    std::string text;
};
Echo echo;

void EchoText(std::string_view text)
{
    if (echo.on) echo.text.append(text);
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

std::array<CellText, 256> MakeCellTexts()
{
    std::array<CellText, 256> texts {};
    for (int c = 0; c < 256; ++c) {
        char32_t u = Cp437ToUnicode(static_cast<unsigned char>(c));
        if (IsControlByte(static_cast<unsigned char>(c))) u = c == 0x7F ? houseGlyph : controlGlyphs[c];
        std::string utf8;
        AppendUtf8(utf8, u);
        texts[c].length = static_cast<uint8_t>(utf8.size());
        std::memcpy(texts[c].bytes, utf8.data(), utf8.size());
    }
    return texts;
}

} // namespace

ScreenRecord Screen;

void ResetOutput()
{
    output.length = 0;
    output.dead = false;
    output.firstError = 0;
}

int OutputWriteError() { return output.firstError; }

void MarkOutputClosed()
{
    output.dead = true;
    output.firstError = EBADF;
}

// Whatever cannot be written is dropped: a closed pipe or a full disk behind a
// redirection must never end the run.
void WriteOutputBytes(const char* data, std::size_t length)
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
            if (output.firstError == 0) output.firstError = done < 0 ? errno : EIO;
            if (done < 0 && (errno == EPIPE || errno == EBADF)) output.dead = true;
            return;
        }
    }
}

void WriteOutput()
{
    WriteOutputBytes(output.bytes, output.length);
    output.length = 0;
}

void Emit(const char* data, std::size_t length)
{
    if (output.length + length > outputCapacity) WriteOutput();
    if (length > outputCapacity) {
        WriteOutputBytes(data, length);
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

const std::array<CellText, 256> CellTexts = MakeCellTexts();

void EmitCell(unsigned char c) { Emit(CellTexts[c].bytes, CellTexts[c].length); }

bool FullWidth() { return Screen.left == 1 && Screen.right == screenColumns; }

// ---------------------------------------------------------------------------------------
// Model operations
// ---------------------------------------------------------------------------------------

void BlankCells(int row, int from, int to)
{
    if (from <= to) std::memset(&Screen.cells[row][from], screenBlank, static_cast<std::size_t>(to - from + 1));
}

namespace {

void NextRow()
{
    if (Screen.row < Screen.bottom) {
        ++Screen.row;
        return;
    }
    // A window as wide as the screen is one block of rows, moved up at once: a listing
    // scrolls for every file.
    if (FullWidth())
        std::memmove(&Screen.cells[Screen.top][0], &Screen.cells[Screen.top + 1][0],
                     static_cast<std::size_t>(Screen.bottom - Screen.top) * sizeof Screen.cells[0]);
    else
        for (int row = Screen.top; row < Screen.bottom; ++row)
            std::memcpy(&Screen.cells[row][Screen.left], &Screen.cells[row + 1][Screen.left],
                        static_cast<std::size_t>(Screen.right - Screen.left + 1));
    BlankCells(Screen.bottom, Screen.left, Screen.right);
    ConsoleRenderer->scrolled();
}

void LineFeed()
{
    ConsoleRenderer->lineAdvance(Screen.row);
    NextRow();
}

void Wrap()
{
    ConsoleRenderer->wrapped(Screen.row);
    NextRow();
}

} // namespace

// The console's own reading of control bytes, as DOS's screen output has it: CR, LF,
// backspace and bell act; every other byte is shown as its glyph.
void PutByte(unsigned char c)
{
    switch (c) {
    case '\r': Screen.column = Screen.left; return;
    case '\n': LineFeed(); return;
    case 0x08:
        if (Screen.column > Screen.left) --Screen.column;
        return;
    case 0x07: return;
    default: break;
    }
    Screen.cells[Screen.row][Screen.column] = c;
    ConsoleRenderer->put(Screen.row, Screen.column, 1);
    if (Screen.column < Screen.right) {
        ++Screen.column;
        return;
    }
    Screen.column = Screen.left;
    Wrap();
}

namespace {

bool ActsOnScreen(unsigned char c) { return c == '\r' || c == '\n' || c == 0x08 || c == 0x07; }

// As PutByte for each byte; a run of bytes shown as glyphs that ends left of the window's
// right edge goes into its row at once: a listing writes every file's row.
void PutBytes(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t room = Screen.column < Screen.right ? static_cast<std::size_t>(Screen.right - Screen.column) : 0;
        std::size_t run = PrintableAsciiRun(text.substr(0, room));
        while (run < room && run < text.size() && !ActsOnScreen(static_cast<unsigned char>(text[run]))) ++run;
        if (run == 0) {
            PutByte(static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const int row = Screen.row, column = Screen.column;
        std::memcpy(&Screen.cells[row][column], text.data(), run);
        Screen.column = column + static_cast<int>(run);
        ConsoleRenderer->put(row, column, static_cast<int>(run));
        text.remove_prefix(run);
    }
}

} // namespace

void PutLineEnd()
{
    Screen.column = Screen.left;
    LineFeed();
}

void ResetModel()
{
    for (int row = 1; row <= screenRows; ++row) BlankCells(row, 1, screenColumns);
    Screen.left = Screen.top = 1;
    Screen.right = screenColumns;
    Screen.bottom = screenRows;
    Screen.column = Screen.row = 1;
}

// ---------------------------------------------------------------------------------------
// The screen services
// ---------------------------------------------------------------------------------------

void ClearScreen()
{
    CheckBreak();
    ConsoleRenderer->leave(Screen.row);
    for (int row = Screen.top; row <= Screen.bottom; ++row) BlankCells(row, Screen.left, Screen.right);
    Screen.column = Screen.left;
    Screen.row = Screen.top;
    ConsoleRenderer->clearedWindow();
}

void SetWindow(int left, int top, int right, int bottom)
{
    // A window that does not fit the screen changes nothing, as on DOS.
    if (left < 1 || top < 1 || right > screenColumns || bottom > screenRows || left > right || top > bottom) return;
    ConsoleRenderer->leave(Screen.row);
    Screen.left = left;
    Screen.top = top;
    Screen.right = right;
    Screen.bottom = bottom;
    Screen.column = left;
    Screen.row = top;
    ConsoleRenderer->windowSet();
}

void WriteScreen(std::string_view text)
{
    CheckBreak();
    EchoText(text);
    PutBytes(text);
}

void WriteScreenChar(char c)
{
    CheckBreak();
    EchoText(std::string_view(&c, 1));
    PutByte(static_cast<unsigned char>(c));
}

void WriteScreenNumber(int32_t value)
{
    CheckBreak();
    char digits[24];
    const int length = FormatNumber(digits, value);
    EchoText(std::string_view(digits, static_cast<std::size_t>(length)));
    for (int i = 0; i < length; ++i) PutByte(static_cast<unsigned char>(digits[i]));
}

void WriteScreenLineEnd()
{
    CheckBreak();
    EchoText(" ");
    PutLineEnd();
}

void FlushScreen()
{
    CheckBreak();
    if (ConsoleStarted()) ConsoleRenderer->flush(true);
}

void PlaceScreenCursor(int column, int row)
{
    const int screenColumn = Screen.left + column - 1;
    const int screenRow = Screen.top + row - 1;
    if (column < 1 || row < 1 || screenColumn > Screen.right || screenRow > Screen.bottom) return;
    if (screenRow != Screen.row) ConsoleRenderer->leave(Screen.row);
    Screen.column = screenColumn;
    Screen.row = screenRow;
}

int CursorColumn() { return Screen.column - Screen.left + 1; }

int CursorRow() { return Screen.row - Screen.top + 1; }

void ClearToLineEnd()
{
    CheckBreak();
    BlankCells(Screen.row, Screen.column, Screen.right);
    ConsoleRenderer->clearedLine(Screen.row, Screen.column);
}

void SetCursorVisible(bool visible) { ConsoleRenderer->cursorVisible(visible); }

void BeginScreenEcho()
{
    echo.on = true;
    echo.text.clear();
}

std::string TakeScreenEcho()
{
    echo.on = false;
    const std::size_t first = echo.text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return echo.text.substr(first, echo.text.find_last_not_of(' ') + 1 - first);
}
