// The plain renderer: the screen's rows as lines of UTF-8 text, for pipes, files, cron
// and terminals too small for the program's 80 x 25 cells. A text that runs past the
// right edge stays one output line, so that grep finds it whole. And the quiet one, for
// a run whose standard output carries lines of its own (WriteOutputLine) instead.
#include "platform/console/console.h"
#include "platform/cp437.h"
#include "platform/platform.h"

#include <cstring>

namespace {

struct Plain {
    bool dirty = false;      // the cursor's row was written on since it was last written out
    bool liveRow = false;    // show the cursor's row in place (a terminal too small)
    bool liveShown = false;  // that row is on the terminal, to be replaced
    bool continued = false;  // the output line holds a wrapped row, and the cursor's row goes on with it
};
Plain plain;

// The row's cells up to `end`, made up here and handed over at once: a listing writes a
// row for every file. Printable ASCII is its own UTF-8, and a row of nothing else goes
// out as it is.
void EmitCells(int row, int end)
{
    const unsigned char* const cells = Screen.cells[row];
    const std::string_view text(reinterpret_cast<const char*>(cells + 1), static_cast<std::size_t>(end));
    const auto printable = static_cast<int>(PrintableAsciiRun(text));
    if (printable == end) return Emit(text.data(), text.size());
    char bytes[screenColumns * sizeof(CellText::bytes)];
    std::size_t length = static_cast<std::size_t>(printable);
    std::memcpy(bytes, cells + 1, length);
    for (int column = printable + 1; column <= end; ++column) {
        const unsigned char c = cells[column];
        if (c < 0x80 && !IsControlByte(c)) {
            bytes[length++] = static_cast<char>(c);
            continue;
        }
        const CellText& cell = CellTexts[c];
        std::memcpy(bytes + length, cell.bytes, sizeof cell.bytes);
        length += cell.length;
    }
    Emit(bytes, length);
}

void EmitRowText(int row)
{
    int end = screenColumns;
    while (end >= 8 && std::memcmp(&Screen.cells[row][end - 7], "        ", 8) == 0) end -= 8;
    while (end > 0 && Screen.cells[row][end] == screenBlank) --end;
    EmitCells(row, end);
}

void PlainWriteOut(int row)
{
    if (plain.liveShown) Emit("\r");
    EmitRowText(row);
    if (plain.liveShown) Emit("\x1b[K");
    Emit("\n");
    plain.liveShown = false;
    plain.dirty = false;
    plain.continued = false;
}

// The row is written whole, blanks at its end included, since the line goes on; the
// shown row, if any, is overwritten by it.
void PlainWrapped(int row)
{
    if (plain.liveShown) Emit("\r");
    EmitCells(row, screenColumns);
    plain.liveShown = false;
    plain.dirty = false;
    plain.continued = true;
}

void PlainPut(int, int, int) { plain.dirty = true; }
void PlainLineAdvance(int row) { PlainWriteOut(row); }
// A line begun by a wrapped row ends here even when nothing followed the wrap.
void PlainLeave(int row)
{
    if (plain.dirty || plain.continued) PlainWriteOut(row);
}
void PlainNothing() {}
void PlainClearedLine(int, int) {}
void PlainCursorVisible(bool) {}

void PlainFlush(bool)
{
    // A row that goes on from a wrapped one cannot be redrawn in place: a carriage return
    // would go back over the wrapped part.
    if (plain.liveRow && plain.dirty && !plain.continued) {
        Emit("\r");
        EmitRowText(Screen.row);
        Emit("\x1b[K");
        plain.liveShown = true;
    }
    WriteOutput();
}

void PlainStop()
{
    PlainLeave(Screen.row);
    WriteOutput();
}

} // namespace

const Renderer PlainRenderer = {
    .put = PlainPut,
    .lineAdvance = PlainLineAdvance,
    .wrapped = PlainWrapped,
    .leave = PlainLeave,
    .scrolled = PlainNothing,
    .clearedWindow = PlainNothing,
    .clearedLine = PlainClearedLine,
    .windowSet = PlainNothing,
    .cursorVisible = PlainCursorVisible,
    .flush = PlainFlush,
    .stop = PlainStop,
};

// The screen is kept, so that every message finds its cursor where it would stand, but
// none of it is shown; what waits in the output buffer goes out when a plain screen's
// rows would.
const Renderer QuietRenderer = {
    .put = [](int, int, int) {},
    .lineAdvance = [](int) {},
    .wrapped = [](int) {},
    .leave = [](int) {},
    .scrolled = PlainNothing,
    .clearedWindow = PlainNothing,
    .clearedLine = PlainClearedLine,
    .windowSet = PlainNothing,
    .cursorVisible = PlainCursorVisible,
    .flush = [](bool) { WriteOutput(); },
    .stop = WriteOutput,
};

void WriteOutputLine(std::string_view utf8)
{
    Emit(utf8);
    Emit("\n");
}

void StartPlainRenderer(bool liveRow)
{
    plain = {};
    plain.liveRow = liveRow;
}
