// Text helpers: substring rules, words, upper-casing, numbers and the column builder.
#include <gtest/gtest.h>

#include "util/util.h"

namespace {

// Pins down the text helpers by comparing their results with literal strings, mostly through
// tables of cases whose input or description is printed when one fails. Every result that is
// checked as text passes through this function, which copies it into a std::string that the test
// library can compare and print. The cases dwell on the edges: positions below 1 or past the end,
// zero and negative counts, empty input, numbers at the limits of 32 and 64 bits, and text that
// reaches its maximum length.
std::string S(const Text& text) { return std::string(text.View()); }

TEST(BoundedText, AssignmentKeepsTheFirstCharactersAndComparesByteWise)
{
    // Text past the capacity is dropped silently, both on assignment and by Append, which leaves a
    // full text as it was. At counts from 1, so At(1) is the first character.
    BoundedText<5> five = "ABCDEFG";
    EXPECT_EQ(S(five), "ABCDE");
    five.Append("XYZ");
    EXPECT_EQ(S(five), "ABCDE");
    EXPECT_EQ(five.At(1), 'A');

    EXPECT_TRUE(Text("1998-02-14") < Text("1998-02-15"));
    // A text that is a prefix of another orders before it.
    EXPECT_TRUE(Text("AB") < Text("ABC"));
    EXPECT_FALSE(Text("ABC") < Text("AB"));
    // Bytes above 0x7F order above ASCII, as unsigned bytes.
    EXPECT_TRUE(Text("Z") < Text("\x8E"));
    EXPECT_TRUE(Text("ABC") == BoundedText<12>("ABC"));
}

TEST(TextHelpers, SubstringRules)
{
    struct Case {
        const char* what;
        Text result;
        const char* expected;
    };
    // A count of 0 means "the rest" for MidText but nothing for RightPart. ExtensionOf starts
    // after the first dot of the last path part, so "A.B.C" gives "B.C", and keeps at most three
    // characters. The lowest 32-bit number is written as a subtraction because 2147483648 does not
    // fit an int.
    const Case cases[] = {
        {"mid from 2, count 0 drops the option mark", MidText("-R", 2, 0), "R"},
        {"mid beyond the end", MidText("AB", 3, 0), ""},
        {"mid below 1 counts as 1", MidText("ABC", -4, 2), "AB"},
        {"mid negative count", MidText("ABC", 1, -1), ""},
        {"mid count past what is left", MidText("ABC", 2, 40), "BC"},
        {"right 1 is the last character", RightPart("C:\\OLD\\", 1), "\\"},
        {"right 0", RightPart("ABC", 0), ""},
        {"right past the length", RightPart("ABC", 9), "ABC"},
        {"left", LeftPart("ABCDEF", 3), "ABC"},
        {"left past the length", LeftPart("AB", 5), "AB"},
        {"trim", TrimLeft("   A B "), "A B "},
        {"trim spaces only", TrimLeft("    "), ""},
        {"drop first word", DropFirstWord("  ONE TWO  THREE"), "TWO  THREE"},
        {"drop of one word and spaces", DropFirstWord("ONE   "), ""},
        {"drop of spaces only", DropFirstWord("   "), ""},
        {"extension", ExtensionOf("R20RULES.RUL"), "RUL"},
        {"extension of two dots", ExtensionOf("A.B.C"), "B.C"},
        {"extension cut to three", ExtensionOf("LIST.TEXT"), "TEX"},
        {"no extension", ExtensionOf("ABC"), ""},
        {"only a final dot", ExtensionOf("ABC."), ""},
        {"a dot in a folder name", ExtensionOf("C:\\DIR.X\\FIL"), ""},
        {"a dot after a drive", ExtensionOf("C:FIL.IDX"), "IDX"},
        {"two digits", TwoDigitText(7), "07"},
        {"two digits of 0", TwoDigitText(0), "00"},
        {"two digits of 12", TwoDigitText(12), "12"},
        {"two digits of 123", TwoDigitText(123), "123"},
        {"number", NumberText(-2147483647 - 1), "-2147483648"},
        {"number 0", NumberText(0), "0"},
        {"number past 32 bits", NumberText(5368709120), "5368709120"},
        {"largest number", NumberText(INT64_MAX), "9223372036854775807"},
    };
    for (const Case& c : cases) EXPECT_EQ(S(c.result), c.expected) << c.what;
}

TEST(TextHelpers, FirstWordAndItsLength)
{
    struct Case {
        const char* text;
        const char* word;
        uint16_t length;
    };
    // Only a space ends the word, so a tab is part of it: "ABC\tDEF X" gives 7 characters. A
    // leading space gives an empty word, unlike DropFirstWord, which skips leading spaces first.
    const Case cases[] = {
        {"ABC DEF", "ABC", 3},
        {" ABC", "", 0},
        {"", "", 0},
        {"ABC\tDEF X", "ABC\tDEF", 7},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a length left unset for an empty word would show.
        uint16_t length = 99;
        EXPECT_EQ(S(FirstWord(c.text, length)), c.word) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

TEST(TextHelpers, ParseNumberTakesTheNumberAtTheFront)
{
    struct Case {
        const char* text;
        int32_t value;
    };
    // Leading spaces, one sign and a "$" for hexadecimal are accepted, and reading stops at the
    // first character that does not fit, so "1998-03-10" gives 1998. Without digits the result is
    // 0, as in "+-5", where the second sign ends the number. "$FFFFFFFF" fills all 32 bits and
    // reads as -1.
    const Case cases[] = {
        {"$1F", 31},          {"$1f", 31},        {"-5", -5},          {"+", 0},
        {"5-", 5},            {"  7  ", 7},       {"12X", 12},         {"30 dagar", 30},
        {"1998-03-10", 1998}, {"X", 0},           {"-", 0},            {"", 0},
        {"   ", 0},           {"$", 0},           {"$FFFFFFFF", -1},   {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},         {"$G", 0},           {"+-5", 0},
        {"0", 0},             {"-0", 0},          {"007", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';

    // Past 32 bits some shorter value is taken; it must be a prefix's value, never garbage.
    const int32_t big = ParseNumber("99999999999");
    EXPECT_GE(big, 0);
    // Strictly less, so a result clamped to the largest value fails as well.
    EXPECT_LT(big, 2147483647);
    // Nine hexadecimal digits do not fit in 32 bits; the first eight are kept and the 9 is
    // dropped.
    EXPECT_EQ(ParseNumber("$123456789"), 0x12345678);
}

TEST(TextHelpers, UpperCasingUsesTheCountryTable)
{
    EXPECT_EQ(S(UpperText("")), "");
    // Punctuation passes through unchanged, so a whole option with its path can be upper-cased at
    // once.
    EXPECT_EQ(S(UpperText("-mc:\\old")), "-MC:\\OLD");
    // a ring, a diaeresis, o diaeresis, e acute, u diaeresis, c cedilla, ae, n tilde
    EXPECT_EQ(S(UpperText("\x86\x84\x94\x82\x81\x87\x91\xA4")), "\x8F\x8E\x99\x90\x9A\x80\x92\xA5");
    // Letters without an upper-case form in the code page, and symbols, stay.
    EXPECT_EQ(S(UpperText("\x85\xE5\xF9.:\\1")), "\x85\xE5\xF9.:\\1");
    EXPECT_EQ(S(UpperText("\x86\x84\x94\x82\x81z")), "\x8F\x8E\x99\x90\x9A" "Z");
    EXPECT_EQ(UpperChar('q'), 'Q');
}

TEST(TextHelpers, BuildColumnPadsToTheColumnOrFollowsDirectly)
{
    Text line = "OLD";
    BuildColumn(line, 1, "ABC.RUL");
    EXPECT_EQ(S(line), "ABC.RUL");
    // The text fills columns 1 to 7, so 8 is the first free one. Columns 2 to 7 are already taken;
    // the new text then follows directly and overwrites nothing.
    for (int16_t column = 2; column <= 8; ++column) {
        line = "ABC.RUL";
        BuildColumn(line, column, "X");
        EXPECT_EQ(S(line), "ABC.RULX") << column;
    }
    // The line left by the loop has 8 characters, so one space fills column 9 and X lands in
    // column 10.
    BuildColumn(line, 10, "X");
    EXPECT_EQ(S(line), "ABC.RULX X");
    // Column 1 starts the line over instead of appending, and the old content is gone.
    BuildColumn(line, 1, "NEW");
    EXPECT_EQ(S(line), "NEW");

    // The log's file line: name, size ending in column 23, stamp from column 27.
    BuildColumn(line, 1, "ABC.RUL");
    // 7 characters and 13 spaces make 20, so "512" takes columns 21 to 23.
    BuildColumn(line, 21, "512");
    EXPECT_EQ(S(line), "ABC.RUL" + std::string(13, ' ') + "512");
    BuildColumn(line, 27, "1998-03-10  09:05:06");
    EXPECT_EQ(S(line), "ABC.RUL" + std::string(13, ' ') + "512   1998-03-10  09:05:06");
    // Three spaces bring the 23 characters to 26, and the 20 of the stamp make 46.
    EXPECT_EQ(line.length, 46);

    // A full line takes nothing more and never grows past its maximum.
    BuildColumn(line, 1, std::string(250, 'A'));
    // Padding to column 260 would need 9 spaces after the 250 letters, but only 5 fit below the
    // limit of 255, and nothing of "XYZ" is added.
    BuildColumn(line, 260, "XYZ");
    EXPECT_EQ(S(line), std::string(250, 'A') + std::string(5, ' '));
    EXPECT_EQ(line.length, 255);
}

} // namespace
