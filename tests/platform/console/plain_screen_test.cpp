// The screen model as the plain renderer writes it out: which rows become lines, when,
// and with what text.
#include "console_fixture.h"

#include <functional>

namespace {

struct PlainCase {
    const char* name;
    std::function<void()> steps;
    std::string expected; // everything written, the end of the console included
};

class PlainRows : public ConsoleTest {};

TEST_F(PlainRows, RowRules)
{
    const std::string eighty(80, 'x');
    const PlainCase cases[] = {
        {"line end writes even an empty row", [] { WriteScreenLineEnd(); WriteLine(""); }, "\n\n"},
        {"placement elsewhere writes a row written on, and only that",
         [] {
             WriteScreen("ab");
             PlaceScreenCursor(1, 3); // leaves row 1: written out
             PlaceScreenCursor(1, 1); // leaves row 3, never written on: nothing
             PlaceScreenCursor(5, 1); // same row: nothing
         },
         "ab\n"},
        {"the row written on is written out at the end", [] { WriteScreen("tail"); }, "tail\n"},
        {"a row written again is written out again",
         [] {
             WriteScreen("one");
             PlaceScreenCursor(1, 2);
             PlaceScreenCursor(1, 1);
             WriteScreen("X");
         },
         "one\nXne\n"},
        {"trailing blanks are removed, inner ones kept",
         [] {
             WriteLine("a   ");
             PlaceScreenCursor(10, 2);
             WriteScreen("b  ");
         },
         "a\n         b\n"},
        // A long line once came out as two, cut in the middle of a word.
        {"text past the right edge goes on in the same output line",
         [eighty] { WriteScreen(eighty + "yz"); }, eighty + "yz\n"},
        {"a blank in the last column stays when the line goes on",
         [] { WriteLine(std::string(79, 'a') + " b   "); }, std::string(79, 'a') + " b\n"},
        {"a line of two wraps stays one line",
         [eighty] { WriteLine(eighty + eighty + "end"); }, eighty + eighty + "end\n"},
        {"a full row then a line end ends the line",
         [eighty] { WriteLine(eighty); WriteLine("next"); }, eighty + "\nnext\n"},
        {"a line begun by a wrap ends when its row is left in another way",
         [eighty] {
             WriteScreen(eighty);
             PlaceScreenCursor(1, 5);
             WriteScreen("below");
         },
         eighty + "\nbelow\n"},
        {"a clear and a window change write out a row written on",
         [] {
             WriteScreen("before clear");
             ClearScreen();
             WriteScreen("before window");
             SetWindow(1, 5, 80, 25);
             WriteScreen("in window");
         },
         "before clear\nbefore window\nin window\n"},
        {"code page 437 becomes UTF-8", [] { WriteLine("\x86\x84\x94 \xC4\xC4 \xF9"); }, "åäö ── ∙\n"},
        // Rows are read eight bytes at a time: an odd byte in any place of a word, and
        // blanks that end a word or stand inside one.
        {"odd bytes after runs of printable ASCII are still their glyphs",
         [] { WriteLine("abcdefgh\x7Fijklmno\x1Fqrstuvw\xFFyzabcde\x80" "fg        h" + std::string(20, ' ')); },
         "abcdefgh⌂ijklmno▼qrstuvw\u00A0yzabcdeÇfg        h\n"},
        {"control bytes: CR returns, backspace steps back, others are glyphs",
         [] { WriteLine("abc\rX\bY\x01\x7F"); }, "Y☺⌂\n"},
        {"numbers in decimal without width",
         [] {
             WriteScreenNumber(0);
             WriteScreenChar(' ');
             WriteScreenNumber(-2147483647 - 1);
             WriteScreenChar(' ');
             WriteScreenNumber(4);
         },
         "0 -2147483648 4\n"},
        {"clear to line end blanks the rest of the row",
         [] {
             WriteScreen("keep this part");
             PlaceScreenCursor(5, 1);
             ClearToLineEnd();
         },
         "keep\n"},
        {"the countdown row keeps its last count",
         [] {
             WriteScreen("Heading  ");
             for (int count = 0; count <= 4; ++count) {
                 PlaceScreenCursor(70, 1);
                 WriteScreenNumber(count);
                 WriteScreen("/4");
                 FlushScreen();
             }
             WriteScreenLineEnd();
         },
         "Heading" + std::string(62, ' ') + "4/4\n"},
    };
    for (const PlainCase& c : cases) {
        Fake().output.clear();
        StartConsole();
        c.steps();
        StopConsole();
        EXPECT_EQ(Out(), c.expected) << c.name;
    }
}

TEST_F(PlainRows, ScrollingInsideTheWindowKeepsTheRowsAboveIt)
{
    StartConsole();
    for (const char* top : {"row 1", "row 2", "row 3", "row 4"}) WriteLine(top);
    SetWindow(1, 5, 80, 25);
    for (int i = 1; i <= 30; ++i) WriteLine("line " + std::to_string(i));
    EXPECT_EQ(CursorRow(), 21);
    EXPECT_EQ(CursorColumn(), 1);
    // Row 24 of the screen holds the last line, row 5 the eleventh: the window scrolled ten
    // times. Outside the window nothing moved.
    PlaceScreenCursor(20, 20);
    WriteScreen("*");
    PlaceScreenCursor(20, 1);
    WriteScreen("*");
    PlaceScreenCursor(1, 22); // outside the window: ignored
    EXPECT_EQ(CursorRow(), 1);
    SetWindow(1, 1, 80, 25);
    PlaceScreenCursor(20, 3);
    WriteScreen("*");
    StopConsole();
    std::vector<std::string> lines = Lines(Out());
    ASSERT_EQ(lines.size(), 4u + 30 + 3);
    EXPECT_EQ(lines[34], "line 30" + std::string(12, ' ') + "*");
    EXPECT_EQ(lines[35], "line 11" + std::string(12, ' ') + "*");
    EXPECT_EQ(lines[36], "row 3" + std::string(14, ' ') + "*");
}

// The usage screen: a line end on row 3, then rows 4 to 24 with line ends and row 25
// without one. Nothing scrolls, and the end of the program writes out row 25: 25 lines.
TEST_F(PlainRows, UsageScreenIsExactlyTwentyFiveLines)
{
    StartConsole();
    ClearScreen();
    WriteLine("Zimbrel 1.02 \xF9 banner");
    PlaceScreenCursor(52, 2);
    WriteLine("Idag 1998-03-10");
    WriteScreenLineEnd();
    for (int row = 4; row <= 24; ++row) WriteLine("usage row " + std::to_string(row));
    WriteScreen("ZIMBREL 5 -r -l");
    FlushScreen();
    EXPECT_EQ(CursorRow(), 25);
    EXPECT_EQ(Out().substr(0, 4), "Zimb"); // the flush wrote what was complete
    StopConsole();
    const std::vector<std::string> lines = Lines(Out());
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(Out().back(), '\n');
    EXPECT_EQ(lines[0], "Zimbrel 1.02 ∙ banner");
    EXPECT_EQ(lines[1], std::string(51, ' ') + "Idag 1998-03-10");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[23], "usage row 24");
    EXPECT_EQ(lines[24], "ZIMBREL 5 -r -l");
}

// On a terminal too small for the full screen the row being written shows in place at
// each flush; what is finally written out is the same as in a file.
TEST_F(PlainRows, SmallTerminalShowsTheCurrentRowInPlace)
{
    Fake().stdoutTerminal = true;
    Fake().rows = 24;
    StartConsole();
    WriteScreen("Heading");
    for (int count = 0; count <= 1; ++count) {
        PlaceScreenCursor(10, 1);
        WriteScreenNumber(count);
        WriteScreen("/4");
        FlushScreen();
    }
    WriteLine("");
    WriteScreen("next");
    StopConsole();
    EXPECT_EQ(Out(), "\rHeading  0/4\x1b[K"
                     "\rHeading  1/4\x1b[K"
                     "\rHeading  1/4\x1b[K\n"
                     "next\n");
}

// A wrapped row on a terminal too small: it overwrites its row shown in place and the
// row that goes on from it is not redrawn over it, so the terminal shows the line whole.
TEST_F(PlainRows, SmallTerminalKeepsAWrappedLineWhole)
{
    Fake().stdoutTerminal = true;
    Fake().rows = 24;
    StartConsole();
    WriteScreen(std::string(78, 'a'));
    FlushScreen();
    WriteScreen("bbcc");
    FlushScreen();
    WriteLine("d");
    StopConsole();
    EXPECT_EQ(Out(), "\r" + std::string(78, 'a') + "\x1b[K" + "\r" + std::string(78, 'a') + "bbccd\n");
}

// A closed pipe or a full disk on standard output is dropped: the program goes on, and
// after a broken pipe it stops trying.
TEST_F(PlainRows, OutputThatCannotBeWrittenIsDropped)
{
    for (int error : {EPIPE, ENOSPC}) {
        Fake().writeErrno = error;
        Fake().writeCalls = 0;
        StartConsole();
        for (int i = 0; i < 5000; ++i) {
            WriteLine("a listed file line that goes nowhere");
            FlushScreen();
        }
        StopConsole();
        if (error == EPIPE) EXPECT_EQ(Fake().writeCalls, 1);
        else EXPECT_GT(Fake().writeCalls, 1);
    }
}

} // namespace
