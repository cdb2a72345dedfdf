// RULES.LOG through the real binary: created on the first run, appended after an old
// end mark, its title lines byte for byte, and a log that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

namespace {

// The line drawn above and below every title: 63 bytes of 0xC4, the horizontal stroke of code page
// 437.
const std::string logRule(63, '\xC4');

// The leading line break belongs to the record itself, so even a newly created log begins with an
// empty line.
std::string Header(const std::string& title)
{
    return "\r\n" + logRule + "\r\n" + title + "\r\n" + logRule + "\r\n";
}

TEST(RunLog, TitleLinesOfEachKindOfRun)
{
    struct Case {
        std::vector<std::string> args;
        std::string title;
        std::string totals;
    };
    // Titles are bytes of code page 437: \x84 is ä and \x86 is å. A hex escape swallows every hex
    // digit after it, so a letter from a to f straight after one would need a split literal.
    const Case cases[] = {
        {{"-i", "-l"}, "Filer som inte finns med i DIR.IDX", "Alla filer i bibliotek matchar med DIR.IDX.\r\n"},
        {{"-d7", "-l"}, "Filer \x84ldre \x84n " + LocalDate(7) + " (7 dagar) (dagens datum " + LocalDate() + ")",
         "0 filer \x84r \x84ldre \x84n " + LocalDate(7) + " Bytes: 0\r\n"},
        {{"-l", "3"}, "", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The folder holds no rule files, so even an empty index leaves nothing unnamed and the -i
        // run logs that everything matches.
        WriteFileBytes(dir / "DIR.IDX", "");
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        EXPECT_EQ(run.exitCode, 0);
        const std::string log = ReadFileBytes(dir / "RULES.LOG");
        // An empty title marks the run by months, which is compared in parts instead of as a
        // whole.
        if (c.title.empty()) {
            // Months: the cut-off is checked elsewhere; here the shape of the title.
            const std::string start = "\r\n" + logRule + "\r\nFiler \x84ldre \x84n ";
            EXPECT_EQ(log.substr(0, start.size()), start);
            EXPECT_NE(log.find(" (3 m\x86nader) (dagens datum " + LocalDate() + ")\r\n"), std::string::npos) << log;
            continue;
        }
        // Equality over the whole file also proves that a new log holds one record and no end
        // mark.
        EXPECT_EQ(log, Header(c.title) + c.totals);
    }
}

TEST(RunLog, AppendsAfterAnOldEndMark)
{
    TempDir dir;
    WriteFileBytes(dir / "RULES.LOG", "old record\r\n\x1A\x1A junk after the mark");
    RunZimbrel(dir.path, {"-d7", "-l"}, "x");
    const std::string log = ReadFileBytes(dir / "RULES.LOG");
    // Searching backwards from position 0 makes this a prefix test: the new record must start
    // where the first mark stood, with mark and junk gone.
    EXPECT_EQ(log.rfind("old record\r\n\r\n" + logRule + "\r\n", 0), 0u) << log;
    EXPECT_EQ(log.find('\x1A'), std::string::npos);

    // Two runs give two records.
    RunZimbrel(dir.path, {"-d7", "-l"}, "x");
    const std::string twice = ReadFileBytes(dir / "RULES.LOG");
    // The old text is 12 bytes, so a first log of 12 + R bytes must grow to 12 + 2R.
    EXPECT_EQ(twice.size(), std::string("old record\r\n").size() + 2 * (log.size() - std::string("old record\r\n").size()));
}

TEST(RunLog, ALogThatCannotBeOpenedEndsTheRunBeforeAnyFile)
{
    TempDir dir;
    WriteFileBytes(dir / "OLD.RUL", "x");
    // Old enough for -r to delete, so its survival shows that the run ended before the sweep.
    SetLocalMtime(dir / "OLD.RUL", 2001, 1, 1);
    WriteFileBytes(dir / "RULES.LOG", "kept");
    chmod((dir / "RULES.LOG").c_str(), 0444);
    const RunResult run = RunZimbrel(dir.path, {"5", "-r", "-l"}, "x");
    // Without -e a failed run also exits with 0; only the last output line tells of the failure.
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), " File access denied: RULES.LOG") << run.output;
    EXPECT_TRUE(FileExists(dir / "OLD.RUL"));
    EXPECT_EQ(ReadFileBytes(dir / "RULES.LOG"), "kept");

    // A folder in its place fails the same way.
    TempDir other;
    WriteFileBytes(other / "OLD.RUL", "x");
    SetLocalMtime(other / "OLD.RUL", 2001, 1, 1);
    mkdir((other / "RULES.LOG").c_str(), 0755);
    const RunResult folder = RunZimbrel(other.path, {"5", "-r", "-l"}, "x");
    EXPECT_EQ(Lines(folder.output).back(), " File access denied: RULES.LOG") << folder.output;
    EXPECT_TRUE(FileExists(other / "OLD.RUL"));
}

TEST(RunLog, NeverCreatedWithoutTheOption)
{
    TempDir dir;
    RunZimbrel(dir.path, {"5"}, "x");
    EXPECT_FALSE(FileExists(dir / "RULES.LOG"));
}

} // namespace

namespace {

// A link in the log's place is not followed: a run as root must not append elsewhere.
TEST(RunLog, ALinkNamedLikeTheLogIsRefused)
{
    TempDir dir, outside;
    WriteFileBytes(outside / "passwd", "root:x:0:0\n");
    // The target is the test's own writable file, so the refusal must come from the link and not
    // from permissions.
    ASSERT_EQ(symlink((outside / "passwd").c_str(), (dir / "RULES.LOG").c_str()), 0);
    WriteFileBytes(dir / "OLD.RUL", "x");
    SetLocalMtime(dir / "OLD.RUL", 2001, 1, 1);
    const RunResult run = RunZimbrel(dir.path, {"5", "-r", "-l"}, "x");
    EXPECT_EQ(Lines(run.output).back(), " File access denied: RULES.LOG") << run.output;
    EXPECT_EQ(ReadFileBytes(outside / "passwd"), "root:x:0:0\n");
    EXPECT_TRUE(FileExists(dir / "OLD.RUL"));
}

} // namespace
