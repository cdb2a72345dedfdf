// The reporter's messages, its column rule at its edge, and the taking of results.
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "platform/console/console_fixture.h"

namespace {

struct Reporter : ConsoleTest {
    void SetUp() override
    {
        ConsoleTest::SetUp();
        StartConsole();
    }
    // The rows written out once the program ends.
    std::vector<std::string> Rows()
    {
        StopConsole();
        return Lines(Out());
    }
};

TEST_F(Reporter, MessageFollowsASpaceEvenAtTheStartOfALine)
{
    ReportIoError("rules.log", 2);
    EXPECT_EQ(Rows(), std::vector<std::string>{" File not found: RULES.LOG"});
}

TEST_F(Reporter, ColumnRuleAtItsEdge)
{
    WriteScreen(std::string(41, 'x')); // the cursor stands in column 42
    ReportIoError("ABCDEFGH.RUL", 5);
    WriteScreen(std::string(42, 'y')); // column 43
    ReportIoError("ABCDEFGH.RUL", 5);
    EXPECT_EQ(Rows(), (std::vector<std::string>{std::string(41, 'x') + " File access denied: ABCDEFGH.RUL",
                                                 std::string(42, 'y'), "File access denied: ABCDEFGH.RUL"}));
}

TEST_F(Reporter, CodesWithAndWithoutMessages)
{
    ReportIoError("x", 101);
    ReportIoError("c:\\dir.x\\fil", 3);
    ReportIoError("x", 32); // no message: the separator alone, and no line end
    WriteScreen("after");
    EXPECT_EQ(Rows(), (std::vector<std::string>{" Disk write error", " Path not found: C:\\DIR.X\\FIL", " after"}));
}

TEST_F(Reporter, DosErrorsStartAtTheCursor)
{
    WriteScreen("  OLD.RUL");
    ReportDosError("\x86ngest.rul", 18); // a-ring
    ReportDosError("x", 4);              // nothing at all
    ReportDosError("x", 6);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"  OLD.RULFile not found: ÅNGEST.RUL", "Invalid handle"}));
}

TEST_F(Reporter, CheckTextTakesTheResultOnce)
{
    TextRec rec;
    rec.result = 2;
    EXPECT_EQ(CheckText(rec, "A.RUL", true), 2);
    EXPECT_EQ(CheckText(rec, "A.RUL", true), 0);
    rec.result = 5;
    EXPECT_EQ(CheckText(rec, "B.RUL", false), 5);
    EXPECT_EQ(Rows(), std::vector<std::string>{" File not found: A.RUL"});
}

} // namespace
