// Whole runs as root in folders that others can write to: links planted on the way to the
// archive or the index, a folder swapped for a link during the countdown, two runs at
// once, another writer of RULES.LOG, second names of RULES.LOG and DIR.IDX, and indexes
// that name nothing. Nothing outside the folders is ever written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "run/child.h"
#include "support/support.h"

namespace {

constexpr std::string_view lockedLine =
    "En annan körning av Zimbrel pågår i detta bibliotek; inga filer har rörts.";
constexpr std::string_view namesNothing = "DIR.IDX namnger inga regelfiler; inga filer har rörts.";
constexpr std::string_view oddCharacters = "DIR.IDX innehåller tecken som inte hör hemma i ett filnamn; inga filer har rörts.";

bool Shows(const std::string& output, std::string_view text) { return output.find(text) != std::string::npos; }

// A folder that the attacker may write to, with three old rule files.
struct SharedFolder {
    TempDir dir;
    SharedFolder()
    {
        chmod(dir.path.c_str(), 0777);
        for (const char* name : {"A.RUL", "B.RUL", "C.RUL"}) MakeOld(dir / name, name);
    }
    std::vector<std::string> RuleFiles() const
    {
        std::vector<std::string> names;
        for (const std::string& name : Entries(dir.path))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".RUL") names.push_back(name);
        return names;
    }
};
const std::vector<std::string> allRuleFiles = {"A.RUL", "B.RUL", "C.RUL"};

void MakeSharedFolder(const std::string& path)
{
    mkdir(path.c_str(), 0755);
    chmod(path.c_str(), 0777);
}

// Whether some other open of the folder holds its lock: the moment a run has walked its
// folders and is about to count down.
bool FolderLocked(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

bool WaitForLock(const std::string& folder)
{
    for (int i = 0; i < 3000; ++i) {
        if (FolderLocked(folder)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Safety, ALinkOfAnotherUserOnTheWayEndsTheRun)
{
    struct Case {
        std::vector<std::string> args;
        const char* link; // planted by the other user, to the outside folder
        const char* refused;
    };
    const Case cases[] = {
        {{"-d1", "-mOLD", "-r", "-e"}, "OLD", "Osäker sökväg: OLD"},
        {{"-d1", "-mSRV\\OLD", "-l", "-e"}, "SRV", "Osäker sökväg: SRV\\OLD"},
        {{"-d1", "-mREAL\\OLD", "-r", "-e"}, "REAL/OLD", "Osäker sökväg: REAL\\OLD"},
        {{"-iIDX", "-r", "-e"}, "IDX", "Osäker sökväg: IDX"},
        {{"-iIDX", "-s", "-e"}, "IDX", "Osäker sökväg: IDX"},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        SharedFolder shared;
        TempDir outside;
        mkdir((outside / "OLD").c_str(), 0755);
        WriteFileBytes(outside / "DIR.IDX", "NONE\r\n");
        WriteFileBytes(outside / "A.RUL", "theirs, to be emptied");
        MakeSharedFolder(shared.dir / "REAL");
        if (!PlantLinkAsOther(outside.path, shared.dir / c.link)) GTEST_SKIP() << "needs root and setpriv";
        const auto before = Snapshot(shared.dir.path);
        const auto outsideBefore = Snapshot(outside.path);

        const RunResult run = RunZimbrel(shared.dir.path, c.args, "x");
        EXPECT_EQ(run.exitCode, 2) << what; // -e: ended before the sweep
        EXPECT_EQ(Lines(run.output).back(), c.refused) << what << run.output;
        EXPECT_EQ(Snapshot(shared.dir.path), before) << what;
        EXPECT_EQ(Snapshot(outside.path), outsideBefore) << what;
    }
}

// Root's own links and the runner's are followed, their targets walked the same way, and
// ".." is the parent of the folder reached, not of the link.
TEST(Safety, TrustedLinksAreFollowed)
{
    SharedFolder shared;
    TempDir elsewhere;
    mkdir((elsewhere / "ARKIV").c_str(), 0755);
    ASSERT_EQ(symlink((elsewhere / "ARKIV").c_str(), (shared.dir / "OLD").c_str()), 0);
    const RunResult run = RunZimbrel(shared.dir.path, {"-d1", "-mOLD\\..\\ARKIV"}, "x");
    EXPECT_EQ(Lines(run.output).back(), "3 regelfiler flyttade till OLD\\..\\ARKIV med en sammanlagd storlek av 15 bytes.")
        << run.output;
    EXPECT_EQ(Entries(elsewhere / "ARKIV"), allRuleFiles);
    EXPECT_TRUE(shared.RuleFiles().empty());
}

// The folder the walk reached is the one the files go to, whatever is put in its place
// or in the place of a folder above it once the run has begun.
TEST(Safety, AFolderSwappedForALinkDuringTheCountdown)
{
    struct Case {
        const char* what;
        const char* swapped; // renamed to KEPT, a link to the outside put in its place
        const char* archive; // where the files must end up
    };
    const Case cases[] = {
        {"the archive", "SRV/OLD", "SRV/KEPT"},
        {"a folder above it", "SRV", "KEPT/OLD"},
    };
    for (const Case& c : cases) {
        SharedFolder shared;
        TempDir outside, screens;
        MakeSharedFolder(shared.dir / "SRV");
        MakeSharedFolder(shared.dir / "SRV/OLD");
        mkdir((outside / "OLD").c_str(), 0755);
        ChildSetup setup;
        setup.screenFile = screens / "screen.txt";
        Child child = StartZimbrel(shared.dir.path, {"-d1", "-mSRV\\OLD", "-r", "-l"}, setup);
        ASSERT_TRUE(WaitForLock(shared.dir.path)) << c.what;
        const std::string swapped = shared.dir / c.swapped;
        const std::string kept = swapped.substr(0, swapped.rfind('/')) + "/KEPT";
        ASSERT_EQ(rename(swapped.c_str(), kept.c_str()), 0) << c.what;
        const std::string target = c.swapped == std::string("SRV") ? outside.path : outside / "OLD";
        if (!PlantLinkAsOther(target, swapped)) {
            ASSERT_EQ(symlink(target.c_str(), swapped.c_str()), 0);
        }
        PressKeys(child, "x");
        EXPECT_EQ(FinishZimbrel(child), 0) << c.what;
        EXPECT_EQ(Entries(shared.dir / c.archive), allRuleFiles) << c.what << ReadFileBytes(setup.screenFile);
        EXPECT_TRUE(shared.RuleFiles().empty()) << c.what;
        EXPECT_TRUE(Entries(outside / "OLD").empty()) << c.what;
        EXPECT_EQ(Entries(outside.path), std::vector<std::string> {"OLD"}) << c.what;
    }
}

// While one run that changes things counts down, a second one in the same folder ends
// at once with its line and touches nothing; a view without -l still runs. The first run
// then goes on undisturbed.
TEST(Safety, OneChangingRunAtATimePerFolder)
{
    SharedFolder shared;
    mkdir((shared.dir / "ARK").c_str(), 0755);
    WriteFileBytes(shared.dir / "DIR.IDX", "A\r\n");
    TempDir screens;
    ChildSetup setup;
    setup.screenFile = screens / "first.txt";
    Child first = StartZimbrel(shared.dir.path, {"-d1", "-r", "-l"}, setup);
    ASSERT_TRUE(WaitForLock(shared.dir.path));

    const std::vector<std::vector<std::string>> refused = {
        {"-d1", "-r"}, {"-d1", "-l"}, {"-i", "-s"}, {"-d1", "-mARK"}, {"-i", "-r", "-e"}};
    for (const auto& args : refused) {
        const RunResult run = RunZimbrel(shared.dir.path, args, "x");
        EXPECT_EQ(run.exitCode, args.back() == "-e" ? 2 : 0);
        EXPECT_EQ(Lines(run.output).back(), lockedLine) << ::testing::PrintToString(args) << run.output;
    }
    const RunResult view = RunZimbrel(shared.dir.path, {"-d1"}, "x");
    EXPECT_TRUE(Shows(view.output, "3 filer är äldre än")) << view.output;
    EXPECT_EQ(shared.RuleFiles(), allRuleFiles);
    EXPECT_TRUE(Entries(shared.dir / "ARK").empty());
    EXPECT_FALSE(FileExists(shared.dir / "RULES.LOG"));

    PressKeys(first, "x");
    EXPECT_EQ(FinishZimbrel(first), 0);
    EXPECT_TRUE(Shows(ReadFileBytes(setup.screenFile), "3 regelfiler raderade med en sammanlagd storlek av 15 bytes."));
    EXPECT_TRUE(shared.RuleFiles().empty());
    // One record: its two rule lines and one totals line.
    const std::string log = ReadFileBytes(shared.dir / "RULES.LOG");
    const std::string rule(63, '\xC4');
    EXPECT_EQ(log.find("\r\n" + rule), 0u);
    EXPECT_EQ(log.find(rule, log.find(rule, log.find(rule) + 1) + 1), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 34), "3 regelfiler raderade. Bytes: 15\r\n");
}

// Another program that appends to RULES.LOG while a run writes its record loses no line,
// and the run's record is whole: taken apart again, the two are exactly what each wrote.
TEST(Safety, AnotherWriterOfTheLogLosesNothing)
{
    TempDir dir;
    for (int i = 0; i < 5000; ++i) MakeOld(dir / NumberedText("F", i, ".RUL"), "x");
    const RunResult alone = RunZimbrel(dir.path, {"-d1", "-l"}, "x");
    const std::string record = ReadFileBytes(dir / "RULES.LOG");
    ASSERT_GT(record.size(), 5000u * 46);
    unlink((dir / "RULES.LOG").c_str());
    WriteFileBytes(dir / "RULES.LOG", "");

    std::atomic<bool> done = false;
    int written = 0;
    std::thread other([&] {
        const int fd = open((dir / "RULES.LOG").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        char line[32];
        while (!done || written < 100) {
            const int length = snprintf(line, sizeof line, "OTHER%06d\r\n", written);
            if (write(fd, line, static_cast<size_t>(length)) == length) ++written;
        }
        close(fd);
    });
    const RunResult run = RunZimbrel(dir.path, {"-d1", "-l"}, "x");
    done = true;
    other.join();
    EXPECT_EQ(run.exitCode, 0);

    std::string log = ReadFileBytes(dir / "RULES.LOG"), theirs;
    std::string ours;
    for (size_t at = 0; at < log.size();) {
        if (log.compare(at, 5, "OTHER") == 0 && at + 13 <= log.size()) {
            theirs += log.substr(at, 13);
            at += 13;
        } else {
            ours += log[at++];
        }
    }
    std::string expected;
    char line[32];
    for (int i = 0; i < written; ++i) expected += std::string(line, static_cast<size_t>(snprintf(line, sizeof line, "OTHER%06d\r\n", i)));
    EXPECT_EQ(theirs, expected);
    EXPECT_EQ(ours, record);
}

// A second name of someone else's file under the name of the log or the index is not
// used, in any run: the open fails as an open the file system refuses.
TEST(Safety, SecondNamesOfTheLogAndTheIndexAreRefused)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"RULES.LOG", {"-d1", "-r", "-l"}}, {"RULES.LOG", {"-d1", "-l"}}, {"RULES.LOG", {"-i", "-s"}},
        {"DIR.IDX", {"-i", "-r"}},          {"DIR.IDX", {"-i"}},          {"DIR.IDX", {"-i", "-s"}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + " " + ::testing::PrintToString(c.args);
        SharedFolder shared;
        TempDir outside;
        WriteFileBytes(outside / "THEIRS", "A\r\nB\r\n");
        if (std::string(c.name) == "RULES.LOG") WriteFileBytes(shared.dir / "DIR.IDX", "A\r\n");
        ASSERT_EQ(link((outside / "THEIRS").c_str(), (shared.dir / c.name).c_str()), 0);
        const auto before = Snapshot(shared.dir.path);

        const RunResult run = RunZimbrel(shared.dir.path, c.args, "x");
        EXPECT_EQ(run.exitCode, 0) << what;
        EXPECT_TRUE(Shows(run.output, "File access denied: " + std::string(c.name))) << what << run.output;
        EXPECT_EQ(ReadFileBytes(outside / "THEIRS"), "A\r\nB\r\n") << what;
        EXPECT_EQ(Snapshot(shared.dir.path), before) << what;
    }
}

// A delete or a move by an index that names nothing, or whose names cannot be names,
// would take every file: it is refused. So is one whose line ends were converted twice
// (CR CR LF), which reads as its first name alone. A view lists every file the index
// leaves unnamed, as it reads it.
TEST(Safety, IndexesThatNameNothingDeleteNothing)
{
    std::mt19937 random(17);
    std::string binary(512, '\0');
    for (char& c : binary) c = static_cast<char>(random());
    struct Case {
        const char* what;
        std::string bytes;
        std::string_view refusal;
        std::string_view viewTotals = "3 filer fanns inte i DIR.IDX med en sammanlagd storlek av 15 bytes.";
    };
    const Case cases[] = {
        {"empty", "", namesNothing},
        {"blank lines", "\r\n   \r\n \tIndex\r\n\r\n", namesNothing},
        {"UTF-16", std::string("\xFF\xFE" "A\0.\0R\0U\0L\0\r\0\n\0", 16), oddCharacters},
        {"UTF-16 big-endian", std::string("\xFE\xFF\0A\0.\0R\0U\0L\0\r\0\n", 16), oddCharacters},
        {"binary", binary, oddCharacters},
        {"a tab before a description", "A.RUL\tkept\r\nB.RUL\tkept too\r\n", oddCharacters},
        {"CR CR LF", "A.RUL\r\r\nB.RUL\r\r\n", oddCharacters,
         "2 filer fanns inte i DIR.IDX med en sammanlagd storlek av 10 bytes."},
        {"CR CR LF after the list", "A.RUL\r\nB.RUL\r\n\r\nC.RUL\r\r\n", oddCharacters,
         "1 filer fanns inte i DIR.IDX med en sammanlagd storlek av 5 bytes."},
    };
    const std::vector<std::vector<std::string>> changing = {{"-i", "-r"}, {"-i", "-r", "-e"}, {"-i", "-mARK", "-l", "-e"}};
    for (const Case& c : cases) {
        for (const auto& args : changing) {
            const std::string what = std::string(c.what) + " " + ::testing::PrintToString(args);
            SharedFolder shared;
            mkdir((shared.dir / "ARK").c_str(), 0755);
            WriteFileBytes(shared.dir / "DIR.IDX", c.bytes);
            const auto before = Snapshot(shared.dir.path);
            const RunResult run = RunZimbrel(shared.dir.path, args, "x");
            EXPECT_EQ(run.exitCode, args.back() == "-e" ? 2 : 0) << what;
            EXPECT_EQ(Lines(run.output).back(), c.refusal) << what << run.output;
            EXPECT_EQ(Snapshot(shared.dir.path), before) << what;
        }
        SharedFolder shared;
        WriteFileBytes(shared.dir / "DIR.IDX", c.bytes);
        const RunResult view = RunZimbrel(shared.dir.path, {"-i"}, "x");
        EXPECT_EQ(view.exitCode, 0) << c.what;
        EXPECT_EQ(Lines(view.output).back(), c.viewTotals) << c.what << view.output;
    }
}

// A tab past the twelve characters an entry keeps leaves the entry whole: the file it
// names is kept, and the run goes ahead, deleting or moving the files not named.
TEST(Safety, ATabPastTheKeptEntryIsNoRefusal)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-i", "-r"}, {"-i", "-mARK"}}) {
        const std::string what = ::testing::PrintToString(args);
        SharedFolder shared;
        mkdir((shared.dir / "ARK").c_str(), 0755);
        MakeOld(shared.dir / "LONGNAME.RUL", "long");
        WriteFileBytes(shared.dir / "DIR.IDX", "A.RUL\r\nLONGNAME.RUL\ttext\r\n");
        const RunResult run = RunZimbrel(shared.dir.path, args, "x");
        EXPECT_FALSE(Shows(run.output, oddCharacters)) << what << run.output;
        EXPECT_EQ(shared.RuleFiles(), (std::vector<std::string>{"A.RUL", "LONGNAME.RUL"})) << what << run.output;
    }
}

// Windows editors start a UTF-8 file with a byte-order mark; the first name is still A.RUL.
TEST(Safety, AByteOrderMarkIsNoPartOfTheFirstName)
{
    SharedFolder shared;
    WriteFileBytes(shared.dir / "DIR.IDX", "\xEF\xBB\xBF" "A\r\nB\r\n");
    const RunResult run = RunZimbrel(shared.dir.path, {"-i", "-r"}, "x");
    EXPECT_EQ(Lines(run.output).back(), "1 regelfiler raderade med en sammanlagd storlek av 5 bytes.") << run.output;
    EXPECT_EQ(shared.RuleFiles(), (std::vector<std::string> {"A.RUL", "B.RUL"}));
}

} // namespace
