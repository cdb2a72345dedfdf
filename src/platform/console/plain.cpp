// The plain renderer: the screen's rows as lines of UTF-8 text, for pipes, files, cron
// and terminals too small for the program's 80 x 25 cells.
#include "platform/console/console.h"
#include "platform/platform.h"

namespace {

struct Plain {
    bool dirty = false;      // the cursor's row was written on since it was last written out
    bool liveRow = false;    // show the cursor's row in place (a terminal too small)
    bool liveShown = false;  // that row is on the terminal, to be replaced
};
Plain plain;

void EmitRowText(int row)
{
    int end = screenColumns;
    while (end > 0 && Screen.cells[row][end] == screenBlank) --end;
    for (int column = 1; column <= end; ++column) EmitCell(Screen.cells[row][column]);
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
    PlainPut,   PlainLineAdvance, PlainLeave,       PlainNothing, PlainNothing,
    PlainClearedLine, PlainNothing, PlainCursorShape, PlainFlush,   PlainStop,
};

void StartPlainRenderer(bool liveRow)
{
    plain = {};
    plain.liveRow = liveRow;
}
