// The terminal renderer: the program's 80 x 25 cells in the top left corner of a VT
// terminal, drawn with as few bytes as the moves allow and scrolled with the terminal's
// scroll region.
#include "platform/console/console.h"
#include "platform/platform.h"

namespace {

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
    for (int column = from; column < to && cost <= limit; ++column) cost += CellTexts[Screen.cells[row][column]].length;
    return cost;
}

void EmitCells(int row, int from, int to)
{
    for (int column = from; column < to; ++column) EmitCell(Screen.cells[row][column]);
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

void TerminalPut(int row, int column, int count)
{
    for (const int end = column + count; column < end; ++column) {
        MoveTo(row, column);
        EmitCell(Screen.cells[row][column]);
        if (column == screenColumns) terminal.row = 0;
        else terminal.column = column + 1;
    }
}

void TerminalRowEvent(int) {}

void EmitErase(int row, int column)
{
    MoveTo(row, column);
    if (Screen.right == screenColumns) Emit("\x1b[K");
    else EmitControl(Screen.right - column + 1, -1, 'X');
}

void TerminalScrolled()
{
    if (FullWidth() && terminal.regionTop == Screen.top && terminal.regionBottom == Screen.bottom) {
        if (terminal.row == Screen.bottom) {
            Emit("\r\n");
        } else {
            EmitControl(Screen.bottom, 1, 'H');
            Emit("\n");
        }
        terminal.row = Screen.bottom;
        terminal.column = 1;
        return;
    }
    // A window narrower than the screen has no scroll region of its own: draw it again.
    for (int row = Screen.top; row <= Screen.bottom; ++row) {
        EmitControl(row, Screen.left, 'H');
        terminal.row = row;
        EmitCells(row, Screen.left, Screen.right + 1);
        terminal.column = Screen.right + 1;
        if (Screen.right == screenColumns) terminal.row = 0;
    }
}

void TerminalClearedWindow()
{
    if (FullWidth() && Screen.bottom == screenRows) {
        MoveTo(Screen.top, 1);
        Emit("\x1b[J");
        return;
    }
    for (int row = Screen.top; row <= Screen.bottom; ++row) EmitErase(row, Screen.left);
}

void TerminalClearedLine(int row, int column) { EmitErase(row, column); }

void TerminalWindowSet()
{
    if (terminal.regionTop == Screen.top && terminal.regionBottom == Screen.bottom) return;
    EmitControl(Screen.top, Screen.bottom, 'r');
    terminal.regionTop = Screen.top;
    terminal.regionBottom = Screen.bottom;
    terminal.row = terminal.column = 1; // setting the region homes the cursor
}

void TerminalCursorVisible(bool visible)
{
    if (visible == !terminal.cursorHidden) return;
    Emit(visible ? "\x1b[?25h" : "\x1b[?25l");
    terminal.cursorHidden = !visible;
}

void TerminalFlush(bool placeCursor)
{
    if (placeCursor) MoveTo(Screen.row, Screen.column);
    WriteOutput();
}

void TerminalStop()
{
    WriteOutput();
    char reset[64];
    WriteOutputBytes(reset, static_cast<std::size_t>(FormatTerminalReset(reset)));
}

} // namespace

const Renderer TerminalRenderer = {
    .put = TerminalPut,
    .lineAdvance = TerminalRowEvent,
    .wrapped = TerminalRowEvent,
    .leave = TerminalRowEvent,
    .scrolled = TerminalScrolled,
    .clearedWindow = TerminalClearedWindow,
    .clearedLine = TerminalClearedLine,
    .windowSet = TerminalWindowSet,
    .cursorVisible = TerminalCursorVisible,
    .flush = TerminalFlush,
    .stop = TerminalStop,
};

void StartTerminalRenderer(int rows)
{
    terminal = {};
    terminal.rows = rows;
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
        while (column <= screenColumns && Screen.cells[last][column] == screenBlank) ++column;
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
