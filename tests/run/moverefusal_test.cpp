// The move's own refusals reach standard error as every other failure does, and the log
// row of the refused file still ends in the screen's message.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(MoveRefusal, AMoveOntoItselfIsReportedOnStandardErrorAndInTheLog)
{
    TempDir dir;
    MakeOld(dir / "A.RUL", "rule\r\n");
    const RunResult run = RunZimbrel(dir.path, {"3", "-m.", "-l"}, "x");
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_EQ(Count(run.errors, "zimbrel: Kan inte flyttas till sig själv: A.RUL (" + dir / "A.RUL" + ")\n"), 1u)
        << run.errors;
    EXPECT_EQ(Count(run.output, " Kan inte flyttas till sig själv: A.RUL"), 1u) << run.output;
    EXPECT_EQ(ReadFileBytes(dir / "A.RUL"), "rule\r\n");
    // The log is in code page 437: ä is 0x84.
    EXPECT_EQ(Count(ReadFileBytes(dir / "RULES.LOG"), " Kan inte flyttas till sig sj\x84lv: A.RUL\r\n"), 1u);
}

} // namespace
