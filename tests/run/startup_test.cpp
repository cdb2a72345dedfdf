// The program from the outside: start lines, the usage screen, the parameter rules and
// their limits, the folder options and the exit codes, through the real binary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/support.h"

namespace {

const std::vector<std::string> usageRows = {
    "",
    "ZIMBREL <antal månader> [-d<dagar>] [-i{path}] [-s] [-l] [-r] [-m<path>]",
    "",
    "<Antal månader>  -  Talar om hur gammal regelfilen får vara.",
    "                    Äldre regelfiler raderas eller flyttas.",
    "",
    "      -d<dagar>  -  Talar om hur många dagar regelfilen får vara.",
    "                    Kan användas istället för <Antal månader>.",
    "                    Exempel: -d10",
    "",
    "       -i{path}  -  Raderar/flyttar/visar filer i bibliotek som inte finns",
    "                    i DIR.IDX. Om inte DIR.IDX ligger i det bibliotek där",
    "                    regelfiler finns så skriv in path där den finns.",
    "                    Exempel: -iC:\\INDEXFILER eller bara -i kort och gott.",
    "",
    "             -s  -  Om -i är aktiverad så loggas vilka regler som saknas.",
    "             -l  -  Skriver ut raderade/flyttade/visade filer till RULES.LOG.",
    "             -r  -  Bekräftar att reglerna skall raderas.",
    "                    Om inte -r är aktiverad raderas inga filer.",
    "       -m<path>  -  Samma som parameter -r fast regelfilerna flyttas till",
    "                    angivet bibliotek istället för att raderas helt och hållet.",
    "",
    "ZIMBREL 5 -r -l  eller  ZIMBREL 5 -mU:\\ARC\\RULES\\OLDRULES -l",
};

void ExpectStartLines(const std::vector<std::string>& lines)
{
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Zimbrel 1.02 ∙ ", 0), 0u) << lines[0];
    EXPECT_LE(Columns(lines[0]).size(), 80u);
    EXPECT_EQ(lines[1], std::string(51, ' ') + "Idag " + LocalDate());
}

TEST(Usage, ShownWithoutAnAgeAndWithoutIndex)
{
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"0"}, {"-r"}, {"-d"}, {"X"}, {"-d-5"}, {"-rl"}, {"/r"}, {"-s"}}) {
        for (const std::string& keys : {std::string(), std::string("\x1b[11~")}) {
            const RunResult run = RunZimbrel(dir.path, args, keys);
            const std::vector<std::string> lines = Lines(run.output);
            EXPECT_EQ(run.exitCode, 0);
            ASSERT_EQ(lines.size(), 25u) << run.output;
            ExpectStartLines(lines);
            for (size_t row = 3; row <= 25; ++row)
                EXPECT_EQ(lines[row - 1], usageRows[row - 3]) << "row " << row;
        }
    }
}

// Standard input the write end of a pipe once left the usage screen waiting in poll for
// ever; an input that cannot be read gives no key, and the wait returns at once.
TEST(Usage, AnInputThatCannotBeReadDoesNotHang)
{
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string screen = dir / "screen.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 0);
        const int out = open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        execl(ZIMBREL_BINARY, ZIMBREL_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool ended = false;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < end) usleep(10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the usage screen waited for a key that can never come";
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(Lines(ReadFileBytes(screen)).size(), 25u);
}

// The lines --help writes after the usage screen's: the options of this system, the exit
// codes, the strict reading of a delete or move, and examples a Unix shell passes on.
const std::vector<std::string> helpRows = {
    "",
    "             -e  -  Slutkoden talar om hur körningen gick (utan -e alltid 0):",
    "                    0 klar utan fel, 1 något som rapporterades efter att",
    "                    genomgången börjat misslyckades, 2 avslutad före",
    "                    genomgången utan att något rörts, 3 avbruten med ESC.",
    "         --help  -  Visar denna text.",
    "      --version  -  Visar versionen.",
    "",
    "Vid -r och -m<path> vägras varje parameter som inte är ett tal eller en",
    "känd parameter.",
    "",
    "Exempel:",
    "  zimbrel 5 -r -l",
    "  zimbrel -d10 -m/srv/arkiv -l -e",
    "  zimbrel -i/srv/index -s -l",
};

// --help and --version answer at once, wherever they stand, whatever else is given, and
// read no key; the first of them wins.
TEST(Usage, HelpAndVersionAnswerAtOnce)
{
    TempDir dir;
    WriteFileBytes(dir / "A.RUL", "a");
    SetLocalMtime(dir / "A.RUL", 2001, 1, 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"5", "-r", "--HELP"}, {"13", "--Help", "--version"}, {"-e", "--help"}}) {
        const RunResult run = RunZimbrel(dir.path, args);
        const std::vector<std::string> lines = Lines(run.output);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, "");
        ASSERT_EQ(lines.size(), 25u + helpRows.size()) << run.output;
        ExpectStartLines(lines);
        for (size_t row = 3; row <= 25; ++row) EXPECT_EQ(lines[row - 1], usageRows[row - 3]) << "row " << row;
        for (size_t i = 0; i < helpRows.size(); ++i) EXPECT_EQ(lines[25 + i], helpRows[i]) << "help row " << i;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-r", "5", "--VERSION", "--help"}, {"-e", "-m", "--version"}}) {
        const RunResult run = RunZimbrel(dir.path, args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "zimbrel 1.02\n") << ::testing::PrintToString(args);
    }
    // Any other argument beginning with -- is an option this program does not know: a
    // delete refuses it, touching nothing.
    const RunResult other = RunZimbrel(dir.path, {"--helpx", "5", "-r"}, "x");
    EXPECT_NE(other.output.find("Okänd parameter: --HELPX"), std::string::npos) << other.output;
    EXPECT_TRUE(FileExists(dir / "A.RUL"));
}

// An answer whose output cannot be written ends with exit code 1 and says why on
// standard error, as the other command-line tools do: a full disk, and a standard output
// the program was started without.
TEST(Usage, AnAnswerThatCannotBeWrittenFails)
{
    TempDir dir;
    for (const char* question : {"--help", "--version"}) {
        for (const auto& [redirect, cause] : {std::pair {">/dev/full", "No space left on device"},
                                              std::pair {">&-", "Bad file descriptor"}}) {
            const std::string command =
                std::string(ZIMBREL_BINARY) + " " + question + " " + redirect + " 2>" + (dir / "err.txt");
            const int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status)) << question << redirect;
            EXPECT_EQ(WEXITSTATUS(status), 1) << question << redirect;
            EXPECT_EQ(ReadFileBytes(dir / "err.txt"), std::string("zimbrel: write error: ") + cause + "\n")
                << question << redirect;
        }
    }
}

// The heading row (row 3) tells which run the parameters asked for.
struct Heading {
    std::vector<std::string> args;
    std::string opening; // "" when the run must not start
    std::string unit;
};

TEST(CommandLine, ParameterOrderDecidesTheRun)
{
    const Heading cases[] = {
        {{"5"}, "Visar regelfiler äldre än ", "(5 månader)"},
        {{"-d5", "7"}, "Visar regelfiler äldre än ", "(5 dagar)"},
        {{"7", "-d5"}, "Visar regelfiler äldre än ", "(7 månader)"},
        {{"-d", "10"}, "Visar regelfiler äldre än ", "(10 dagar)"},
        {{"/d7"}, "Visar regelfiler äldre än ", "(7 dagar)"},
        {{"5X"}, "Visar regelfiler äldre än ", "(5 månader)"},
        {{"12"}, "Visar regelfiler äldre än ", "(12 månader)"},
        {{"-d31"}, "Visar regelfiler äldre än ", "(31 dagar)"},
        {{"-r", "-l", "3"}, "Raderar regelfiler äldre än ", "(3 månader)"},
        {{"/R", "3"}, "Raderar regelfiler äldre än ", "(3 månader)"},
        {{"-rl", "3"}, "Visar regelfiler äldre än ", "(3 månader)"},
        {{"-x", "3"}, "Visar regelfiler äldre än ", "(3 månader)"},
        {{"3 -r"}, "Raderar regelfiler äldre än ", "(3 månader)"},
        {{"-e", "3"}, "Visar regelfiler äldre än ", "(3 månader)"},
        {{"-i", "5"}, "Visar regelfiler som inte finns i DIR.IDX", ""},
        {{"-i", "-r"}, "Raderar regelfiler som inte finns i DIR.IDX", ""},
    };
    for (const Heading& c : cases) {
        TempDir dir;
        WriteFileBytes(dir / "DIR.IDX", "KEEP\r\n");
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        const std::vector<std::string> lines = Lines(run.output);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, 0) << what;
        ASSERT_GE(lines.size(), 4u) << what << run.output;
        ExpectStartLines(lines);
        EXPECT_EQ(lines[2].rfind(c.opening, 0), 0u) << what << ": " << lines[2];
        EXPECT_NE(lines[2].find(c.unit), std::string::npos) << what << ": " << lines[2];
        // A key ends the countdown on its first pass; its count stands at column 70.
        EXPECT_EQ(ColumnText(lines[2], 70), "0/4") << what;
        std::string rule;
        for (int i = 0; i < 77; ++i) rule += "─";
        EXPECT_EQ(lines[3], rule) << what;
    }
}

TEST(CommandLine, DaysRunCutsOffThatManyDaysBack)
{
    TempDir dir;
    const RunResult run = RunZimbrel(dir.path, {"-d", "10"}, "x");
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("Visar regelfiler äldre än " + LocalDate(10) + " (10 dagar)    ESC avbryter!", 0), 0u)
        << lines[2];
}

TEST(CommandLine, LimitsEndTheProgramWithTheirMessages)
{
    const std::vector<std::string> months = {"Max 12 månader kan skrivas in!", "DIR.IDX funktionen -i finns som alternativ."};
    const std::vector<std::string> days = {"Max 31 dagar kan skrivas in med parameter -d<dagar>!"};
    struct Case {
        std::vector<std::string> args;
        const std::vector<std::string>* message;
    };
    const Case cases[] = {
        {{"13"}, &months}, {{"13", "-r"}, &months}, {{"-r", "13"}, &months}, {{"-i", "13"}, &months},
        {{"-d32"}, &days}, {{"-d", "32"}, &days},   {{"99999999999"}, &months}, {{"-d", "$FF"}, &days},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const RunResult run = RunZimbrel(dir.path, c.args);
        const std::vector<std::string> lines = Lines(run.output);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, 0) << what;
        ASSERT_EQ(lines.size(), 2 + c.message->size()) << what << run.output;
        for (size_t i = 0; i < c.message->size(); ++i) EXPECT_EQ(lines[2 + i], (*c.message)[i]) << what;
    }
}

TEST(FolderOptions, ExistingMissingRelativeAndLowerCasePaths)
{
    TempDir dir;
    mkdir((dir / "arkiv").c_str(), 0755);
    mkdir((dir / "index").c_str(), 0755);
    WriteFileBytes(dir / "index/DIR.IDX", "A\r\n");
    struct Case {
        std::vector<std::string> args;
        std::string row3; // prefix of row 3
    };
    const Case cases[] = {
        {{"-m" + dir.path + "/arkiv", "5"}, "Flyttar regelfiler äldre än "},
        {{"-m" + dir.path + "/ARKIV", "-r", "5"}, "Flyttar regelfiler äldre än "},
        {{"-mArkiv\\", "-r", "5"}, "Flyttar regelfiler äldre än "},
        {{"-iindex"}, "Visar regelfiler som inte finns i DIR.IDX"},
        {{"-i" + dir.path + "/Index/", "-r"}, "Raderar regelfiler som inte finns i DIR.IDX"},
        {{"-mnosuch", "5"}, " Path not found: NOSUCH"},
        {{"-m" + dir.path + "/nosuch/deeper", "5"}, " Path not found: "},
        {{"-mD:\\OLD", "5"}, " Invalid drive number: D:\\OLD"},
        {{"-i" + dir.path + "/arkiv"}, "Visar regelfiler som inte finns i DIR.IDX"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        const std::vector<std::string> lines = Lines(run.output);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, 0) << what;
        ASSERT_GE(lines.size(), 3u) << what << run.output;
        EXPECT_EQ(lines[2].rfind(c.row3, 0), 0u) << what << ": " << lines[2];
    }
    // DIR.IDX missing from the folder given: the message carries the full name.
    const RunResult missing = RunZimbrel(dir.path, {"-iarkiv"}, "x");
    const std::vector<std::string> lines = Lines(missing.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(missing.output.find("File not found: ARKIV\\DIR.IDX"), std::string::npos) << missing.output;
}

// A drive alone is its current folder, as DOS reads it, never the root: -mC: is a move
// onto the swept folder and refused file by file, -iC: reads the DIR.IDX beside the rule
// files. A drive with a backslash, a lone backslash and a drive with a folder keep theirs.
TEST(FolderOptions, ADriveAloneIsTheCurrentFolder)
{
    struct Case {
        std::vector<std::string> args;
        std::string shown; // part of the output
        bool here, moved;  // where A.RUL is afterwards: still here, in OLD
    };
    const Case cases[] = {
        {{"5", "-mC:"}, " Kan inte flyttas till sig själv: A.RUL", true, false},
        {{"5", "-mc:", "-r"}, "0 regelfiler flyttade till C: med en sammanlagd storlek av 0 bytes.", true, false},
        {{"5", "-mC:.", "-r"}, "0 regelfiler flyttade till C:. med en sammanlagd storlek av 0 bytes.", true, false},
        {{"5", "-mC:OLD"}, "1 regelfiler flyttade till C:OLD med", false, true},
        {{"-iC:"}, "1 filer fanns inte i DIR.IDX", true, false},
        {{"-ic:", "-r"}, "1 regelfiler raderade", false, false},
        {{"-iC:OLD"}, "Alla filer i bibliotek matchar med DIR.IDX.", true, false},
        {{"-iC:\\"}, "File not found: C:\\DIR.IDX", true, false},
        {{"-i\\"}, "File not found: \\DIR.IDX", true, false},
    };
    const bool rootHasIndex = FileExists("/DIR.IDX") || FileExists("/dir.idx");
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        if (rootHasIndex && c.shown.rfind("File not found", 0) == 0) continue;
        TempDir dir;
        mkdir((dir / "OLD").c_str(), 0755);
        WriteFileBytes(dir / "OLD/DIR.IDX", "A\r\n");
        WriteFileBytes(dir / "DIR.IDX", "B\r\n");
        MakeOld(dir / "A.RUL", "a");
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << what << run.output;
        EXPECT_EQ(FileExists(dir / "OLD/A.RUL"), c.moved) << what;
        EXPECT_EQ(FileExists(dir / "A.RUL"), c.here) << what;
    }
}

// The root keeps its backslash where the move folder is named: the totals of a move that
// found nothing old enough, or the refusal of a root this user cannot write.
TEST(FolderOptions, ARootIsNamedWithItsBackslash)
{
    const bool writable = access("/", W_OK | X_OK) == 0;
    for (const std::string typed : {"C:\\", "c:\\", "\\"}) {
        TempDir dir;
        WriteFileBytes(dir / "A.RUL", "a");
        const RunResult run = RunZimbrel(dir.path, {"5", "-m" + typed}, "x");
        const std::string shown = typed == "\\" ? "\\" : "C:\\";
        const std::string expected = writable
                                         ? "0 regelfiler flyttade till " + shown + " med en sammanlagd storlek av 0 bytes."
                                         : "Flyttkatalogen kan inte skrivas: " + shown;
        EXPECT_NE(run.output.find(expected + "\n"), std::string::npos) << typed << run.output;
        EXPECT_TRUE(FileExists(dir / "A.RUL")) << typed;
    }
}

// A bare -m once gave way to -r, so that "-m ARCH -r" deleted; a folder option holding a
// blank was cut there, so that "-mold files" moved into OLD. Both are refused before any
// file is touched.
TEST(FolderOptions, AMissingOrSplitPathIsRefused)
{
    const std::string missing = "Sökväg saknas efter -m (till exempel -mC:\\ARKIV).";
    const std::string blank = "Sökvägen får inte innehålla blanksteg: ";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"5", "-m", "ARCH", "-r"}, missing},
        {{"/M", "-r", "5"}, missing},
        {{"-r", "5", "-m"}, missing},
        {{"6", "-mold files", "-r"}, blank + "-MOLD FILES"},
        {{"6", "/iold files"}, blank + "/IOLD FILES"},
        {{"6", " -mold files"}, blank + " -MOLD FILES"},
        {{"6", "-mold\tx"}, blank + "-MOLD○X"},
        {{"6", "-mold "}, blank + "-MOLD"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        mkdir((dir / "old").c_str(), 0755);
        mkdir((dir / "old files").c_str(), 0755);
        mkdir((dir / "ARCH").c_str(), 0755);
        WriteFileBytes(dir / "A.RUL", "a");
        SetLocalMtime(dir / "A.RUL", 2001, 1, 1);
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        const std::string what = ::testing::PrintToString(c.args);
        const std::vector<std::string> lines = Lines(run.output);
        EXPECT_EQ(run.exitCode, 0) << what;
        ASSERT_EQ(lines.size(), 3u) << what << run.output;
        EXPECT_EQ(lines[2], c.message) << what;
        EXPECT_TRUE(FileExists(dir / "A.RUL")) << what;
        EXPECT_FALSE(FileExists(dir / "old/A.RUL")) << what;
    }
}

// A folder option reaches the folder typed and no other. Beside the folder a<NBSP>b (the
// non-breaking space is 0xFF in code page 437) lies A<DEL>B, whose name the fold cannot
// read. A byte 0xFF typed raw is not UTF-8 and becomes 0x7F, DEL, whose exact match of the
// upper-cased part would walk into A<DEL>B, moving files there and reading the index from
// there. A folder option holding DEL is refused as one holding a control character, and
// where one reaches the walk inside another argument, its part matches nothing and the
// folder is not found.
TEST(FolderOptions, OnlyTheFolderTypedIsReached)
{
    const std::string blank = "Sökvägen får inte innehålla blanksteg: ";
    const std::string nbsp = "a\xC2\xA0" "b", del = "A\x7F" "B";
    enum Outcome { movedToNbsp, indexOfNbsp, refused, notFound };
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string row3; // for a refusal
    };
    const Case cases[] = {
        {{"5", "-m../" + nbsp, "-e"}, movedToNbsp, ""},
        {{"-i../" + nbsp, "-e"}, indexOfNbsp, ""},
        {{"5", "-m../a\xFF" "b", "-e"}, refused, blank + "-M../A⌂B"},
        {{"5", "-m../" + del, "-e"}, refused, blank + "-M../A⌂B"},
        {{"-i../a\xFF" "b", "-e"}, refused, blank + "-I../A⌂B"},
        {{"5 -m../a\xFF" "b", "-e"}, notFound, " Path not found: ../A⌂B"},
        {{"-s -i../a\xFF" "b", "-e"}, notFound, " Path not found: ../A⌂B"},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        TempDir dir;
        mkdir((dir / "work").c_str(), 0755);
        mkdir((dir / nbsp).c_str(), 0755);
        mkdir((dir / del).c_str(), 0755);
        WriteFileBytes(dir / (nbsp + "/DIR.IDX"), "KEEP.RUL\r\n");
        WriteFileBytes(dir / (del + "/DIR.IDX"), "OLD.RUL\r\n");
        for (const std::string name : {"OLD.RUL", "KEEP.RUL"}) {
            WriteFileBytes(dir / ("work/" + name), "rule\r\n");
            SetLocalMtime(dir / ("work/" + name), 2001, 1, 1);
        }
        const RunResult run = RunZimbrel(dir / "work", c.args, "x");
        const std::vector<std::string> lines = Lines(run.output);
        ASSERT_GE(lines.size(), 3u) << what << run.output;
        EXPECT_FALSE(FileExists(dir / (del + "/OLD.RUL"))) << what;
        switch (c.outcome) {
        case movedToNbsp:
            EXPECT_EQ(run.exitCode, 0) << what << run.output;
            EXPECT_TRUE(FileExists(dir / (nbsp + "/OLD.RUL"))) << what;
            EXPECT_FALSE(FileExists(dir / "work/OLD.RUL")) << what;
            break;
        case indexOfNbsp:
            // The index there names KEEP.RUL; the one in A<DEL>B names OLD.RUL.
            EXPECT_EQ(run.exitCode, 0) << what << run.output;
            EXPECT_NE(run.output.find("OLD.RUL"), std::string::npos) << what << run.output;
            EXPECT_EQ(run.output.find("KEEP.RUL"), std::string::npos) << what << run.output;
            break;
        case refused:
        case notFound:
            EXPECT_EQ(run.exitCode, 2) << what << run.output;
            EXPECT_EQ(lines[2], c.row3) << what;
            EXPECT_EQ(run.output.find("regelfiler"), std::string::npos) << what << run.output;
            EXPECT_TRUE(FileExists(dir / "work/OLD.RUL")) << what;
            break;
        }
    }
}

// With -e, wherever it stands, the exit code tells the way out; without it every way out
// stays 0.
TEST(ExitStatus, TellsTheWayOutWhenAsked)
{
    enum Fixture { plain, readOnly, logFolder, index, indexAndLogFolder };
    struct Case {
        std::vector<std::string> args;
        Fixture fixture;
        std::string keys;
        int code;
    };
    const Case cases[] = {
        {{"5", "-e"}, plain, "x", 0},
        {{"-E", "5", "-r"}, plain, "x", 0},
        {{"-i", "-s", "/e"}, index, "xxxx", 0}, // a report that found a name without a file
        {{"5", "-r", "-e"}, readOnly, "x", 1},
        {{"-i", "-s", "-e"}, indexAndLogFolder, "xxxx", 1}, // RULES.LOG not opened for the report
        {{"-e"}, plain, "x", 2},
        {{"13", "-e"}, plain, "", 2},
        {{"-mnosuch", "5", "-e"}, plain, "", 2},
        {{"5", "-m", "-e"}, plain, "", 2},
        {{"5", "-mold files", "-e"}, plain, "", 2},
        {{"-i", "-e"}, plain, "x", 2},
        {{"5", "-l", "-e"}, logFolder, "x", 2},
        {{"5", "-r", "-e"}, plain, "\x1b", 3},
        {{"5", "-r", "-e"}, plain, "x\x1b", 3},
        {{"--help", "-e", "13"}, plain, "", 0},
    };
    for (const Case& c : cases) {
        for (const bool asked : {true, false}) {
            TempDir dir;
            WriteFileBytes(dir / "A.RUL", "a");
            SetLocalMtime(dir / "A.RUL", 2001, 1, 1);
            if (c.fixture == readOnly) chmod((dir / "A.RUL").c_str(), 0444);
            if (c.fixture == logFolder || c.fixture == indexAndLogFolder) mkdir((dir / "RULES.LOG").c_str(), 0755);
            if (c.fixture == index || c.fixture == indexAndLogFolder) WriteFileBytes(dir / "DIR.IDX", "A\r\nGONE\r\n");
            std::vector<std::string> args;
            for (const std::string& arg : c.args)
                if (asked || (arg != "-e" && arg != "-E" && arg != "/e")) args.push_back(arg);
            const RunResult run = RunZimbrel(dir.path, args, c.keys);
            EXPECT_EQ(run.exitCode, asked ? c.code : 0) << ::testing::PrintToString(args) << run.output;
        }
    }
}

TEST(FolderOptions, PathsThatCannotBeHeldAreRefused)
{
    TempDir dir;
    const std::string deep = "-m" + std::string(300, 'A');
    const RunResult run = RunZimbrel(dir.path, {deep, "-r", "5"});
    const std::vector<std::string> lines = Lines(run.output);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_GE(lines.size(), 3u) << run.output;
    EXPECT_EQ(lines[2].rfind("Sökvägen är för lång (högst 242 tecken): AAAA", 0), 0u) << lines[2];
    // Nothing after the message: the run never started.
    EXPECT_EQ(run.output.find("regelfiler"), std::string::npos);
}

} // namespace
