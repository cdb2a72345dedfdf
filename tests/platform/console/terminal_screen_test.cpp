// The terminal renderer, replayed on a small VT model of a terminal: what it shows, what
// it costs in bytes, and how the terminal is left behind.
#include "console_fixture.h"
#include "platform/cp437.h"

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Just enough of a VT terminal for what the renderer sends: UTF-8 text with deferred
// wrapping, CR, LF in a scroll region, and CSI H G K J X r and ?25 h/l.
struct VtModel {
    static constexpr int rows = 25, columns = 80;
    // Index 0 of each dimension goes unused, so rows and columns count from 1 as in the control
    // sequences.
    char32_t cells[rows + 1][columns + 1];
    int row = 1, column = 1, top = 1, bottom = rows;
    // pendingWrap means column 80 has just been written: the cursor stays there, and the next
    // character wraps first. A row filled to its edge therefore scrolls nothing by itself.
    bool pendingWrap = false, cursorVisible = true;
    std::string unknown; // sequences the model does not know

    VtModel()
    {
        for (auto& line : cells)
            for (char32_t& cell : line) cell = U' ';
    }
    // Both ends are inclusive, and `to` may lie past the right edge; the loop stops at column 80.
    void Erase(int r, int from, int to)
    {
        for (int c = from; c <= to && c <= columns; ++c) cells[r][c] = U' ';
    }
    // Keeps the column. On the bottom margin the region scrolls and its last row turns blank;
    // elsewhere the cursor steps down, stopping at row 25.
    void LineFeed()
    {
        pendingWrap = false;
        if (row != bottom) {
            if (row < rows) ++row;
            return;
        }
        for (int r = top; r < bottom; ++r)
            for (int c = 1; c <= columns; ++c) cells[r][c] = cells[r + 1][c];
        Erase(bottom, 1, columns);
    }
    void Put(char32_t u)
    {
        if (pendingWrap) {
            column = 1;
            LineFeed();
        }
        cells[row][column] = u;
        if (column == columns) pendingWrap = true;
        else ++column;
    }
    void Control(const std::string& params, char final)
    {
        int p[2] = {0, 0}, count = 0;
        bool privateMode = !params.empty() && params[0] == '?';
        // Digits build up to two numbers split at the semicolon: "5;25" gives 5 and 25. Absent
        // ones stay 0.
        for (char c : params.substr(privateMode ? 1 : 0)) {
            if (c == ';') ++count;
            else if (count < 2) p[count] = p[count] * 10 + (c - '0');
        }
        // For H, G and X a missing or zero parameter means 1. J and r look at p itself, since 0
        // has a meaning of its own there.
        const int a = p[0] ? p[0] : 1, b = p[1] ? p[1] : 1;
        pendingWrap = false;
        if (privateMode && params == "?25" && (final == 'h' || final == 'l')) cursorVisible = final == 'h';
        else if (final == 'H') row = a, column = b;
        else if (final == 'G') column = a;
        else if (final == 'K') Erase(row, column, columns);
        else if (final == 'X') Erase(row, column, column + a - 1);
        else if (final == 'J' && p[0] == 0) {
            Erase(row, column, columns);
            for (int r = row + 1; r <= rows; ++r) Erase(r, 1, columns);
        } else if (final == 'J' && p[0] == 2) {
            for (int r = 1; r <= rows; ++r) Erase(r, 1, columns);
        } else if (final == 'r') {
            // Without parameters the region is the whole screen again. Either way the cursor jumps
            // to the top left, so a sender has to place it again afterwards.
            top = p[0] ? p[0] : 1;
            bottom = p[1] ? p[1] : rows;
            row = column = 1;
        } else unknown += params + final;
    }
    void Feed(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const unsigned char b = static_cast<unsigned char>(bytes[0]);
            if (b == '\x1b' && bytes.size() > 1 && bytes[1] == '[') {
                std::size_t i = 2;
                while (i < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[i])) || bytes[i] == ';' || bytes[i] == '?')) ++i;
                Control(std::string(bytes.substr(2, i - 2)), bytes[i]);
                bytes.remove_prefix(i + 1);
            } else if (b == '\r') {
                column = 1;
                pendingWrap = false;
                bytes.remove_prefix(1);
            } else if (b == '\n') {
                LineFeed();
                bytes.remove_prefix(1);
            } else {
                char32_t u = 0;
                const int used = DecodeUtf8(bytes, u);
                // A failure leaves Feed at once; going on with nothing consumed would loop
                // forever.
                ASSERT_GT(used, 0) << "not UTF-8";
                Put(u);
                bytes.remove_prefix(static_cast<std::size_t>(used));
            }
        }
    }
    // Trailing blanks are dropped, so expectations need no padding; a written space and an erased
    // cell look alike here.
    std::string Row(int r) const
    {
        std::string text;
        for (int c = 1; c <= columns; ++c) AppendUtf8(text, cells[r][c]);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
};

class TerminalScreen : public ConsoleTest {
protected:
    // Leaves StartConsole to each test, which can then adjust the fake first, as the stop test
    // does with stdinTerminal.
    void SetUp() override
    {
        ConsoleTest::SetUp();
        Fake().stdoutTerminal = true;
    }
    // Feeds the whole output to a new model each time, so a test may replay at several points and
    // never sees state left from an earlier replay.
    VtModel Replay() const
    {
        VtModel vt;
        vt.Feed(Fake().output);
        EXPECT_EQ(vt.unknown, "");
        return vt;
    }
};

// The top of a run: banner, date, heading with its countdown, rule, then the window.
void WriteRunTop()
{
    ClearScreen();
    WriteScreen("Zimbrel 1.02 \xF9 banner");
    WriteScreenLineEnd();
    // Column first, then row: 51 blanks precede the date on row 2.
    PlaceScreenCursor(52, 2);
    WriteScreen("Idag 1998-03-10");
    WriteScreenLineEnd();
    WriteScreen("Visar regelfiler \x84ldre \x84n 1998-01-10 (2 m\x86nader)    ESC avbryter!  ");
    SetCursorVisible(false);
    // Each count overwrites the one before at column 70 and is flushed separately, so all five
    // reach the output while only "4/4" remains on the replayed screen.
    for (int count = 0; count <= 4; ++count) {
        PlaceScreenCursor(70, CursorRow());
        WriteScreenNumber(count);
        WriteScreen("/4");
        FlushScreen();
    }
    SetCursorVisible(true);
    WriteScreenLineEnd();
    WriteScreen(std::string(77, '\xC4'));
    WriteScreenLineEnd();
    SetWindow(1, 5, 80, 25);
}

// A listed file as the sweep writes it: the name at column 3, the size ending at 25, the
// stamp from 29. Returns the row as it shows.
std::string WriteListedLine(int i)
{
    char name[32], size[32];
    std::snprintf(name, sizeof name, "R%05d.RUL", i);
    // Varies the width of the size: 1 gives 7919, and 13 gives 102947, cut to 2947.
    std::snprintf(size, sizeof size, "%d", (i * 7919) % 100000);
    const std::string stamp = "1998-03-10  12:00:00";
    const int row = CursorRow();
    PlaceScreenCursor(3, row);
    WriteScreen(name);
    // Right-aligns the size: four digits start at column 22 and end at 25.
    PlaceScreenCursor(26 - static_cast<int>(std::strlen(size)), row);
    WriteScreen(size);
    PlaceScreenCursor(29, row);
    WriteScreen(stamp);
    WriteScreenLineEnd();
    std::string shown = "  " + std::string(name);
    // Rebuilds in plain blanks what the cursor moves skipped: for 7919, 12 characters of indent
    // and name, then 9 blanks, then the size.
    shown += std::string(25 - shown.size() - std::strlen(size), ' ') + size;
    return shown + "   " + stamp;
}

TEST_F(TerminalScreen, ListedLinesCostAboutTheirTextAndShowRight)
{
    StartConsole();
    WriteRunTop();
    FlushScreen();
    // Taken after a flush, so the run's top is not charged to the listing.
    const std::size_t before = Out().size();
    std::vector<std::string> shown;
    std::size_t ownText = 0;
    for (int i = 1; i <= 1000; ++i) {
        shown.push_back(WriteListedLine(i));
        ownText += shown.back().size();
    }
    FlushScreen();
    const std::size_t cost = Out().size() - before;
    // At most 1.3 times the text as shown, blanks included. Each row shows 48 characters, so 1000
    // rows may cost 62400 bytes.
    EXPECT_LE(cost * 10, ownText * 13) << cost << " bytes for " << ownText << " bytes of text";

    const VtModel vt = Replay();
    EXPECT_EQ(vt.Row(1), "Zimbrel 1.02 ∙ banner");
    EXPECT_EQ(vt.Row(2), std::string(51, ' ') + "Idag 1998-03-10");
    EXPECT_EQ(vt.Row(3), "Visar regelfiler äldre än 1998-01-10 (2 månader)    ESC avbryter!    4/4");
    std::string rule;
    for (int i = 0; i < 77; ++i) rule += "─";
    EXPECT_EQ(vt.Row(4), rule);
    // The last line end scrolled row 25 empty, so row 24 holds shown[999] and row 5 holds
    // shown[980].
    for (int row = 5; row <= 24; ++row) EXPECT_EQ(vt.Row(row), shown[1000 - 25 + row]) << row;
    EXPECT_EQ(vt.Row(25), "");
    EXPECT_EQ(vt.row, 25);
    EXPECT_EQ(vt.column, 1);
    EXPECT_TRUE(vt.cursorVisible);
}

// Paths off the listing's beaten track: text over the right edge, a window narrower than
// the screen, clearing, and moves back along a row.
TEST_F(TerminalScreen, WrapsNarrowWindowsAndClears)
{
    StartConsole();
    WriteScreen(std::string(80, 'a') + "b");
    WriteScreenLineEnd();
    WriteScreen("second");
    PlaceScreenCursor(2, CursorRow());
    WriteScreen("X");
    ClearToLineEnd();
    PlaceScreenCursor(1, 25);
    WriteScreen("bottom");
    SetWindow(11, 10, 20, 12);
    // Five lines in a window of three rows: after the last line end w3 and w4 are on rows 10 and
    // 11, and row 12 is blank.
    for (int i = 0; i < 5; ++i) {
        WriteScreen(NumberedText("w", i));
        WriteScreenLineEnd();
    }
    PlaceScreenCursor(11, 1); // outside the window: ignored
    // Ten characters fill row 12; the wrap scrolls w4 up to row 10, and "AB" lands on row 12.
    WriteScreen("0123456789AB"); // wraps inside the window and scrolls it
    SetWindow(1, 20, 80, 22);
    WriteScreen("to be cleared");
    // Clears just the window, rows 20 to 22; the rows written earlier must survive.
    ClearScreen();
    WriteScreen("after clear");
    FlushScreen();
    const VtModel vt = Replay();
    EXPECT_EQ(vt.Row(1), std::string(80, 'a'));
    EXPECT_EQ(vt.Row(2), "b");
    EXPECT_EQ(vt.Row(3), "sX");
    EXPECT_EQ(vt.Row(10), std::string(10, ' ') + "w4");
    EXPECT_EQ(vt.Row(11), std::string(10, ' ') + "0123456789");
    EXPECT_EQ(vt.Row(12), std::string(10, ' ') + "AB");
    EXPECT_EQ(vt.Row(20), "after clear");
    EXPECT_EQ(vt.Row(25), "bottom");
    EXPECT_EQ(vt.row, 20);
    EXPECT_EQ(vt.column, 12);
}

TEST_F(TerminalScreen, StopResetsScrollRegionCursorAndModes)
{
    Fake().stdinTerminal = true;
    ScopedKeys keys("");
    StartConsole();
    WriteRunTop();
    for (int i = 1; i <= 3; ++i) WriteListedLine(i);
    SetCursorVisible(false);
    FlushScreen();
    EXPECT_FALSE(Replay().cursorVisible);
    const std::size_t before = Out().size();
    StopConsole();
    // The order matters: resetting the region sends the cursor home, so the move to row 8 has to
    // follow it.
    EXPECT_EQ(Out().substr(before), "\x1b[r\x1b[8;1H\x1b[?25h");
    const VtModel vt = Replay();
    EXPECT_EQ(vt.top, 1);
    EXPECT_EQ(vt.bottom, 25);
    EXPECT_EQ(vt.row, 8); // below the third listed line, on row 7
    EXPECT_TRUE(vt.cursorVisible);
    // One change of modes at the start and one at the stop, the latter bringing back the original
    // flags.
    ASSERT_EQ(Fake().modesSet.size(), 2u);
    EXPECT_EQ(Fake().modesSet.back().c_lflag, Fake().original.c_lflag);
}

// A full screen leaves the cursor on a fresh line below it.
TEST_F(TerminalScreen, StopAfterAFullScreenScrollsOnce)
{
    StartConsole();
    for (int row = 1; row <= 24; ++row) {
        WriteScreen("row");
        WriteScreenLineEnd();
    }
    WriteScreen("last");
    const std::size_t before = Out().size();
    StopConsole();
    // "last" was never flushed by the test, so it is searched for in what StopConsole sends. Row
    // 25 is in use, hence the extra CR LF that scrolls once.
    EXPECT_EQ(Out().substr(Out().find("last", before) + 4), "\x1b[r\x1b[25;1H\r\n\x1b[?25h");
}

int SetModeMarking(int fd, int, const struct termios*)
{
    // Writes straight to descriptor 1, so the mark falls in order among the renderer's bytes in
    // the pipe.
    if (fd == 0) (void)!write(1, "<mode restored>", 15);
    return 0;
}

// SIGTERM while waiting for a key: the terminal is put back and the program ends by the
// signal, as it would have without the console.
TEST(TerminalSignals, TerminateRestoresTheTerminalAndEndsBySignal)
{
    int out[2], in[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
        Fake() = ConsoleFake {};
        Fake().stdoutTerminal = Fake().stdinTerminal = true;
        Sys.isatty = FakeIsatty;
        Sys.getWindowSize = FakeWindowSize;
        Sys.tcgetattr = FakeGetMode;
        Sys.tcsetattr = SetModeMarking;
        StartConsole();
        // The parent signals only after seeing this text, and no flush follows here, so
        // ReadBiosKey has to send it out before waiting.
        WriteScreen("ready");
        uint8_t scanCode = 0, character = 0;
        ReadBiosKey(scanCode, character);
        // Reached only if the key read returns; the parent then finds a normal exit and fails.
        // _exit keeps the forked copy from running the test program's exit handlers.
        _exit(100);
    }
    // While the parent held this write end, its read loop would never meet the end of the output.
    // in[1] stays open until the child is done, so the child's input does not end early.
    close(out[1]);
    close(in[0]);
    std::string output;
    char buffer[4096];
    bool sent = false;
    for (;;) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
        // Searches all output so far, as "ready" may arrive split over two reads.
        if (!sent && output.find("ready") != std::string::npos) {
            kill(pid, SIGTERM);
            sent = true;
        }
    }
    close(out[0]);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // Only the tail is compared, because starting the console also writes. "ready" stands on row
    // 1, so the cursor is left on row 2, and the mode is restored last.
    const std::string tail = "ready\x1b[r\x1b[2;1H\x1b[?25h<mode restored>";
    ASSERT_GE(output.size(), tail.size());
    EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
}

} // namespace
