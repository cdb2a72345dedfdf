// Whole runs through the real binary: every mode on a folder of rule files dated
// relative to today, with the screen rows and the bytes of RULES.LOG compared exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "support/support.h"

namespace {

std::string Repeat(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

const std::string screenRule = Repeat("─", 77);
const std::string logRule = Repeat("\xC4", 63);

// A rule file `daysBack` days old (stamped at noon) with `size` bytes.
void MakeRule(const TempDir& dir, const std::string& name, int daysBack, size_t size)
{
    WriteFileBytes(dir / name, std::string(size, 'r'));
    const std::string date = LocalDate(daysBack);
    SetLocalMtime(dir / name, std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)),
                  std::stoi(date.substr(8, 2)), 12, 0, 0);
}

std::string Stamp(int daysBack) { return LocalDate(daysBack) + "  12:00:00"; }

// The screen line of a listed file: name at column 3, size ending in column 25, stamp at 29.
std::string ScreenLine(const std::string& name, size_t size, int daysBack)
{
    std::string line = "  " + name;
    const std::string sizeText = std::to_string(size);
    line += std::string(25 - sizeText.size() - line.size(), ' ') + sizeText;
    line += std::string(28 - line.size(), ' ') + Stamp(daysBack);
    return line;
}

std::string LogLine(const std::string& name, size_t size, int daysBack)
{
    const std::string sizeText = std::to_string(size);
    std::string line = name + std::string(23 - sizeText.size() - name.size(), ' ') + sizeText;
    return line + "   " + Stamp(daysBack) + "\r\n";
}

struct Folder {
    TempDir dir;
    Folder()
    {
        MakeRule(dir, "OLD1.RUL", 100, 512);
        MakeRule(dir, "OLD2.RUL", 11, 1234);   // the day before the 10-day cut-off
        MakeRule(dir, "EDGE.RUL", 10, 7);      // on the cut-off day: not old
        MakeRule(dir, "NEW.RUL", 0, 99);
        MakeRule(dir, "R20RULES.RUL", 200, 5); // exempt from the report
        WriteFileBytes(dir / "OTHER.TXT", "not a rule file");
        SetLocalMtime(dir / "OTHER.TXT", 1990, 1, 1);
    }
};

// Rows 5 on of a run: the list (in directory order, so compared as a set) and the rest.
struct Screen {
    std::vector<std::string> head;      // rows 1 to 4
    std::multiset<std::string> listed;  // file rows
    std::vector<std::string> tail;      // what follows the list
};

Screen Split(const std::string& output, size_t listedCount)
{
    Screen screen;
    const std::vector<std::string> lines = Lines(output);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i < 4) screen.head.push_back(lines[i]);
        else if (i < 4 + listedCount) screen.listed.insert(lines[i]);
        else screen.tail.push_back(lines[i]);
    }
    return screen;
}

TEST(Sweep, AgeViewListsCountsAndLogs)
{
    Folder f;
    const RunResult run = RunZimbrel(f.dir.path, {"-d10", "-l"}, "x");
    EXPECT_EQ(run.exitCode, 0);
    const Screen screen = Split(run.output, 2);
    ASSERT_EQ(screen.head.size(), 4u) << run.output;
    EXPECT_EQ(screen.head[3], screenRule);
    EXPECT_EQ(screen.listed, (std::multiset<std::string>{ScreenLine("OLD1.RUL", 512, 100),
                                                         ScreenLine("OLD2.RUL", 1234, 11)}));
    const std::string cutoff = LocalDate(10);
    EXPECT_EQ(screen.tail, (std::vector<std::string>{
                               "2 filer är äldre än " + cutoff + " med en sammanlagd storlek av 1746 bytes."}));

    const std::string log = ReadFileBytes(f.dir / "RULES.LOG");
    const std::string header = "\r\n" + logRule + "\r\nFiler \x84ldre \x84n " + cutoff +
                               " (10 dagar) (dagens datum " + LocalDate() + ")\r\n" + logRule + "\r\n";
    ASSERT_EQ(log.substr(0, header.size()), header);
    const std::string lines = log.substr(header.size());
    const std::string a = LogLine("OLD1.RUL", 512, 100), b = LogLine("OLD2.RUL", 1234, 11);
    const std::string totals = "2 filer \x84r \x84ldre \x84n " + cutoff + " Bytes: 1746\r\n";
    EXPECT_TRUE(lines == a + b + totals || lines == b + a + totals) << lines;
    // Nothing was touched.
    for (const char* name : {"OLD1.RUL", "OLD2.RUL", "EDGE.RUL", "NEW.RUL", "R20RULES.RUL"})
        EXPECT_TRUE(FileExists(f.dir / name)) << name;
}

TEST(Sweep, DeleteAndMoveByAge)
{
    struct Case {
        std::vector<std::string> args;
        bool moved;
        std::string totals;
        std::string logTotals;
    };
    const Case cases[] = {
        {{"-d10", "-r", "-l"}, false, "2 regelfiler raderade med en sammanlagd storlek av 1746 bytes.",
         "2 regelfiler raderade. Bytes: 1746"},
        {{"-d10", "-mARKIV", "-l"}, true, "", ""},
        {{"-d10", "-mARKIV\\", "-r", "-l"}, true, "", ""},
        {{"-d10", "-r"}, false, "2 regelfiler raderade med en sammanlagd storlek av 1746 bytes.", ""},
    };
    for (const Case& c : cases) {
        Folder f;
        mkdir((f.dir / "arkiv").c_str(), 0755);
        const RunResult run = RunZimbrel(f.dir.path, c.args, "x");
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, 0) << what;
        const Screen screen = Split(run.output, 2);
        std::string totals = c.totals;
        std::string logTotals = c.logTotals;
        if (c.moved) {
            std::string path = f.dir.path;
            totals = "2 regelfiler flyttade till ARKIV med en sammanlagd storlek av 1746 bytes.";
            logTotals = "2 regelfiler flyttade till ARKIV. Bytes: 1746";
        }
        EXPECT_EQ(screen.tail, std::vector<std::string>{totals}) << what << run.output;
        for (const char* name : {"OLD1.RUL", "OLD2.RUL", "R20RULES.RUL"}) {
            EXPECT_FALSE(FileExists(f.dir / name)) << what << name;
            EXPECT_EQ(FileExists(f.dir / (std::string("arkiv/") + name)), c.moved) << what << name;
        }
        for (const char* name : {"EDGE.RUL", "NEW.RUL", "OTHER.TXT"}) EXPECT_TRUE(FileExists(f.dir / name)) << what;
        const bool logged = std::find(c.args.begin(), c.args.end(), "-l") != c.args.end();
        EXPECT_EQ(FileExists(f.dir / "RULES.LOG"), logged) << what;
        if (logged) {
            const std::string log = ReadFileBytes(f.dir / "RULES.LOG");
            EXPECT_EQ(log.substr(log.size() - logTotals.size() - 2), logTotals + "\r\n") << what;
            EXPECT_EQ(log.find("R20RULES"), std::string::npos);
        }
    }
}

// The totals of a delete or move run count what was really done; the files that were not
// get a line of their own. Read-only files cannot be deleted, nor moved out of a delete
// mode; a move into the swept folder itself is refused for every file; in an index run
// (read-only opens) a read-only file is copied but cannot be erased, so it was not moved.
TEST(Sweep, TotalsCountOnlyWhatWasDone)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> readOnly;
        std::string index;              // DIR.IDX, for an index run
        std::string message;            // the message of each file not done
        size_t messages;                // how many times it stands on the screen
        std::vector<std::string> tail;  // the last lines of the screen
        std::string logTail;
    };
    const Case cases[] = {
        {{"-d10", "-r", "-l"}, {"OLD2.RUL", "R20RULES.RUL"}, "", "File access denied: ", 2,
         {"1 regelfiler raderade med en sammanlagd storlek av 512 bytes.", "1 regelfiler kunde inte raderas."},
         "1 regelfiler raderade. Bytes: 512\r\n1 regelfiler kunde inte raderas.\r\n"},
        {{"-d10", "-m.", "-l"}, {}, "", "Kan inte flyttas till sig själv: ", 3,
         {"0 regelfiler flyttade till . med en sammanlagd storlek av 0 bytes.", "2 regelfiler kunde inte flyttas."},
         "0 regelfiler flyttade till .. Bytes: 0\r\n2 regelfiler kunde inte flyttas.\r\n"},
        {{"-i", "-mARKIV", "-l"}, {"OLD2.RUL"}, "EDGE\r\nNEW\r\nR20RULES\r\n", "File access denied: OLD2.RUL", 1,
         {"1 regelfiler flyttade till ARKIV med en sammanlagd storlek av 512 bytes.", "1 regelfiler kunde inte flyttas."},
         "1 regelfiler flyttade till ARKIV. Bytes: 512\r\n1 regelfiler kunde inte flyttas.\r\n"},
    };
    for (const Case& c : cases) {
        Folder f;
        mkdir((f.dir / "arkiv").c_str(), 0755);
        if (!c.index.empty()) WriteFileBytes(f.dir / "DIR.IDX", c.index);
        for (const std::string& name : c.readOnly) chmod((f.dir / name).c_str(), 0444);
        const RunResult run = RunZimbrel(f.dir.path, c.args, "x");
        const std::string what = ::testing::PrintToString(c.args);
        const std::vector<std::string> lines = Lines(run.output);
        ASSERT_GE(lines.size(), 2u) << what << run.output;
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.tail) << what << run.output;
        size_t messages = 0;
        for (size_t at = run.output.find(c.message); at != std::string::npos; at = run.output.find(c.message, at + 1))
            ++messages;
        EXPECT_EQ(messages, c.messages) << what << run.output;
        const std::string log = ReadFileBytes(f.dir / "RULES.LOG");
        ASSERT_GE(log.size(), c.logTail.size()) << what;
        EXPECT_EQ(log.substr(log.size() - c.logTail.size()), c.logTail) << what;
        for (const std::string& name : c.readOnly) EXPECT_TRUE(FileExists(f.dir / name)) << what << name;
    }
}

// Plain output keeps a line longer than the screen's 80 columns as one line, so that grep
// finds a totals line with a long move path whole.
TEST(Sweep, ALongTotalsLineStaysOneLine)
{
    Folder f;
    const std::string folder = "archive of the rule files that were old enough to go";
    mkdir((f.dir / folder).c_str(), 0755);
    // A folder option cannot hold a blank; a link without one reaches it.
    symlink(folder.c_str(), (f.dir / "ARCHIVE_OF_THE_RULE_FILES_OLD_ENOUGH").c_str());
    const RunResult run = RunZimbrel(f.dir.path, {"-d10", "-mARCHIVE_OF_THE_RULE_FILES_OLD_ENOUGH"}, "x");
    EXPECT_EQ(Lines(run.output).back(),
              "2 regelfiler flyttade till ARCHIVE_OF_THE_RULE_FILES_OLD_ENOUGH med en sammanlagd storlek av 1746 bytes.")
        << run.output;
}

// A file of 4 GiB or more is listed, logged and counted with its true size. Its size
// keeps one blank after the longest name: one too long for the ten columns of a size below
// 4 GiB moves its row's stamp right, and every other row stays as it is.
TEST(Sweep, LargeFilesShowTheirTrueSize)
{
    struct Case {
        int64_t size;
        std::string screenRow, logRow; // the big file's rows before its stamp
    };
    const Case cases[] = {
        {5368709120, "  BIGGEST1.RUL 5368709120   ", "BIGGEST1.RUL 5368709120   "},
        {10000000000, "  BIGGEST1.RUL 10000000000   ", "BIGGEST1.RUL 10000000000   "},
        {1234567890123, "  BIGGEST1.RUL 1234567890123   ", "BIGGEST1.RUL 1234567890123   "},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-d10", "-l"}, {"-d10", "-r", "-l"}}) {
            const std::string what = std::to_string(c.size) + ::testing::PrintToString(args);
            TempDir dir;
            WriteFileBytes(dir / "BIGGEST1.RUL", "");
            // A sparse file: it takes no room, but not every file system holds one so large.
            if (truncate((dir / "BIGGEST1.RUL").c_str(), c.size) != 0) {
                if (c.size == cases[0].size) GTEST_SKIP() << "no sparse file of 5 GiB here: " << std::strerror(errno);
                continue;
            }
            const std::string date = LocalDate(100);
            SetLocalMtime(dir / "BIGGEST1.RUL", std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)),
                          std::stoi(date.substr(8, 2)), 12, 0, 0);
            MakeRule(dir, "SMALL.RUL", 100, 512);
            const RunResult run = RunZimbrel(dir.path, args, "x");
            EXPECT_EQ(run.exitCode, 0) << what << run.errors;
            const std::string total = std::to_string(c.size + 512);
            const bool removes = args.size() == 3;
            const Screen screen = Split(run.output, 2);
            EXPECT_EQ(screen.listed, (std::multiset<std::string>{c.screenRow + Stamp(100),
                                                                 ScreenLine("SMALL.RUL", 512, 100)}))
                << what << run.output;
            const std::string totals = removes ? "2 regelfiler raderade med en sammanlagd storlek av " + total + " bytes."
                                               : "2 filer är äldre än " + LocalDate(10) +
                                                     " med en sammanlagd storlek av " + total + " bytes.";
            EXPECT_EQ(screen.tail, std::vector<std::string>{totals}) << what;

            const std::string log = ReadFileBytes(dir / "RULES.LOG");
            const std::string big = c.logRow + Stamp(100) + "\r\n", small = LogLine("SMALL.RUL", 512, 100);
            const std::string logTotals = (removes ? "2 regelfiler raderade. Bytes: "
                                                   : "2 filer \x84r \x84ldre \x84n " + LocalDate(10) + " Bytes: ") +
                                          total + "\r\n";
            const bool bigFirst = log.find(big + small + logTotals) != std::string::npos;
            const bool smallFirst = log.find(small + big + logTotals) != std::string::npos;
            EXPECT_TRUE(bigFirst || smallFirst) << what << log;
            EXPECT_EQ(FileExists(dir / "BIGGEST1.RUL"), !removes) << what;
        }
    }
}

TEST(Sweep, IndexRuns)
{
    struct Case {
        std::vector<std::string> args;
        std::string index;
        std::vector<std::string> gone; // files deleted or moved
        std::string totals;
    };
    const Case cases[] = {
        {{"-i"}, "OLD1\r\nold2.rul\r\nEDGE  kept\r\nNEW.RUL\r\n", {}, "Alla filer i bibliotek matchar med DIR.IDX."},
        {{"-i"}, "OLD1\r\nEDGE\r\n", {}, "2 filer fanns inte i DIR.IDX med en sammanlagd storlek av 1333 bytes."},
        {{"-i", "-r"}, "OLD1\r\nEDGE\r\nR20RULES\r\n", {"OLD2.RUL", "NEW.RUL"},
         "2 regelfiler raderade med en sammanlagd storlek av 1333 bytes."},
        {{"-i", "-r"}, "OLD1\r\nEDGE\r\n", {"OLD2.RUL", "NEW.RUL", "R20RULES.RUL"},
         "2 regelfiler raderade med en sammanlagd storlek av 1333 bytes."},
        {{"-i", "-r"}, "OLD1\r\nOLD2\r\nEDGE\r\nNEW\r\nR20RULES\r\n", {},
         "0 regelfiler raderade med en sammanlagd storlek av 0 bytes."},
    };
    for (const Case& c : cases) {
        Folder f;
        WriteFileBytes(f.dir / "DIR.IDX", c.index);
        const RunResult run = RunZimbrel(f.dir.path, c.args, "x");
        const std::string what = ::testing::PrintToString(c.args) + c.index;
        EXPECT_EQ(run.exitCode, 0) << what;
        const std::vector<std::string> lines = Lines(run.output);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.totals) << what << run.output;
        for (const char* name : {"OLD1.RUL", "OLD2.RUL", "EDGE.RUL", "NEW.RUL", "R20RULES.RUL"}) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
            EXPECT_EQ(FileExists(f.dir / name), !gone) << what << name;
        }
    }
}

TEST(Sweep, NoRuleFilesAtAll)
{
    TempDir dir;
    const RunResult run = RunZimbrel(dir.path, {"5", "-l"}, "x");
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(lines.size(), 6u) << run.output;
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5].rfind("0 filer är äldre än ", 0), 0u);
    EXPECT_NE(lines[5].find(" med en sammanlagd storlek av 0 bytes."), std::string::npos);
    const std::string log = ReadFileBytes(dir / "RULES.LOG");
    EXPECT_EQ(log.substr(0, 2 + logRule.size() + 2), "\r\n" + logRule + "\r\n");
}

TEST(Sweep, InvisibleFilesAreNeverTouched)
{
    TempDir dir;
    TempDir outside;
    MakeRule(outside, "TARGET.RUL", 400, 10);
    MakeRule(dir, "PLAIN.RUL", 400, 1);
    ASSERT_EQ(symlink((outside / "TARGET.RUL").c_str(), (dir / "LINK.RUL").c_str()), 0);
    ASSERT_EQ(symlink((outside.path).c_str(), (dir / "FOLDER.RUL").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/x", (dir / "DANGLE.RUL").c_str()), 0);
    mkdir((dir / "SUBDIR.RUL").c_str(), 0755);
    MakeRule(dir, "longername.rul", 400, 1);
    MakeRule(dir, "Twin.rul", 400, 1);
    MakeRule(dir, "TWIN.RUL", 400, 1);
    MakeRule(dir, "HIDDEN.RUL", 400, 1);
    const bool xattrs = setxattr((dir / "HIDDEN.RUL").c_str(), "user.DOSATTRIB", "0x22", 4, 0) == 0;
    MakeRule(dir, "lower.rul", 400, 3);
    const RunResult run = RunZimbrel(dir.path, {"5", "-r"}, "x");
    EXPECT_EQ(Lines(run.output).back(), "2 regelfiler raderade med en sammanlagd storlek av 4 bytes.") << run.output;
    EXPECT_FALSE(FileExists(dir / "PLAIN.RUL"));
    EXPECT_FALSE(FileExists(dir / "lower.rul"));
    for (const char* name : {"LINK.RUL", "FOLDER.RUL", "DANGLE.RUL", "SUBDIR.RUL", "longername.rul", "Twin.rul", "TWIN.RUL"})
        EXPECT_TRUE(FileExists(dir / name)) << name;
    if (xattrs) {
        EXPECT_TRUE(FileExists(dir / "HIDDEN.RUL"));
    }
    EXPECT_TRUE(FileExists(outside / "TARGET.RUL"));
}

TEST(Sweep, EscapeBeforeTheFirstFileStopsTheRun)
{
    Folder f;
    const RunResult run = RunZimbrel(f.dir.path, {"-d10", "-r", "-l"}, "x\x1b");
    const std::vector<std::string> lines = Lines(run.output);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Avbryter...");
    EXPECT_TRUE(FileExists(f.dir / "OLD1.RUL"));
    const std::string log = ReadFileBytes(f.dir / "RULES.LOG");
    EXPECT_EQ(log.find("raderade"), std::string::npos);
    EXPECT_NE(log.find(logRule), std::string::npos);
}

TEST(MissingReport, NamesWithoutAFile)
{
    Folder f;
    // A name's control bytes reach the log as '?', so that reading it on a terminal runs
    // no escape sequence; the screen shows their glyphs.
    WriteFileBytes(f.dir / "DIR.IDX", "OLD1\r\nGONE\r\nold2\r\nGONE\r\nOL?1\r\nMISS*.RUL\r\nE\x1b[2J\x07\x7f\x80\r\n");
    // Enough keys to end both countdowns; every entry's abort test takes one more.
    const RunResult run = RunZimbrel(f.dir.path, {"-i", "-s", "-l"}, std::string(20, 'x'));
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_GE(lines.size(), 6u) << run.output;
    EXPECT_NE(run.output.find("\nVisar regelfiler som saknas i DIR men finns i DIR.IDX  ESC avbryter! 0/4\n"),
              std::string::npos) << run.output;
    const std::vector<std::string> tail(lines.end() - 6, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"GONE.RUL", "GONE.RUL", "MISS*.RUL", "E←[2J⌂Ç.RUL",
                                              "4 regler saknas i DIR som finns i DIR.IDX", "Dessa finns i RULES.LOG"}))
        << run.output;
    const std::string log = ReadFileBytes(f.dir / "RULES.LOG");
    const std::string report = "\r\n" + logRule + "\r\nSaknande regler i DIR som finns i DIR.IDX\r\n" + logRule +
                               "\r\nGONE.RUL\r\nGONE.RUL\r\nMISS*.RUL\r\nE?[2J??\x80.RUL\r\n"
                               "4 regler saknas i DIR som finns i DIR.IDX\r\n";
    ASSERT_GE(log.size(), report.size());
    EXPECT_EQ(log.substr(log.size() - report.size()), report);
    // Two records: the clean-up one first.
    EXPECT_EQ(log.rfind("Filer som inte finns med i DIR.IDX", 0), std::string::npos);
    EXPECT_NE(log.find("\r\nFiler som inte finns med i DIR.IDX\r\n"), std::string::npos);
}

} // namespace

namespace {

// More names than the table's counter can hold: the run is refused before any file.
TEST(Sweep, AnIndexTooLargeToHoldIsRefused)
{
    TempDir dir;
    MakeRule(dir, "A.RUL", 0, 1);
    std::string names;
    for (int i = 0; i < 65536; ++i) names += NumberedText("N", i, "\r\n");
    WriteFileBytes(dir / "DIR.IDX", names);
    const RunResult run = RunZimbrel(dir.path, {"-i", "-r"}, "x");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Lines(run.output).back(), "DIR.IDX namnger fler än 65535 regelfiler; inga filer har rörts.") << run.output;
    EXPECT_TRUE(FileExists(dir / "A.RUL"));
}

} // namespace
