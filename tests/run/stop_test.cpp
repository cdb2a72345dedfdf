// Stops from outside: SIGTERM, SIGHUP, SIGINT and SIGUSR1 sent while a run deletes or moves
// thousands of rule files with its log, on an idle machine and with a busy loop on every
// core, must end the run between two files with a whole row in RULES.LOG for every file
// done, no cut line, the signal's own exit status and a next record on a line of its own;
// SIGKILL must leave the log ending on a whole line. A stop during the countdown, the
// usage screen's key wait and the missing-rules report's countdown ends the program at
// once; a signal ignored at the start stays ignored. The signals are aimed at the run's
// progress in its folder, never at a clock.
// In-process, on a scripted clock: the log written out between two files once a second,
// and a stop that comes after the sweep's last test waiting for the log's close.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "platform/console/console_fixture.h"
#include "run/child.h"
#include "run/run.h"
#include "support/support.h"

namespace {

constexpr int ruleCount = 10000;
constexpr size_t leftBeforeStop = 1000; // files gone from the folder when the signal is sent
const std::string logRule(63, '\xC4');
const std::string stamp = "2001-02-03  12:00:00";
const std::string ruleBytes = "rule";

std::string RuleName(int i) { return NumberedText("F", i, ".RUL", 5); }

void MakeRuleFiles(const TempDir& dir)
{
    for (int i = 0; i < ruleCount; ++i) MakeOld(dir / RuleName(i), ruleBytes);
}

// The exit status each stop gives, as FinishZimbrel reports it: Ctrl-C stands for
// Ctrl-Break (255), every other stop ends the program by the signal itself.
int StatusOf(int signal) { return signal == SIGINT ? 255 : 128 + signal; }

// Whether the run sleeps in poll, where every wait of the program sleeps.
bool SleepsInPoll(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false; // "running"
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

void AwaitSleepInPoll(pid_t pid)
{
    while (!SleepsInPoll(pid) && !Ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A run's record in RULES.LOG, line by line: the rows of listed files, and every line that
// is neither a row nor a line of a record's head or totals.
struct LogLines {
    std::set<std::string> rows; // the names
    std::vector<std::string> strange;
    bool endsWhole = false;     // empty, or ending in CR LF
};

LogLines ReadLog(const std::string& log)
{
    LogLines lines;
    lines.endsWhole = log.empty() || (log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0);
    const std::string sizeText = std::to_string(ruleBytes.size());
    const std::string rowTail = std::string(23 - sizeText.size() - RuleName(0).size(), ' ') + sizeText + "   " + stamp;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? log.size() : end + 2;
        const std::string name = line.substr(0, RuleName(0).size());
        const bool row = line.size() == name.size() + rowTail.size() && line.compare(name.size(), std::string::npos, rowTail) == 0;
        if (row && name.rfind("F", 0) == 0 && name.find(".RUL") == 6) lines.rows.insert(name);
        else if (!(line.empty() || line == logRule || line.rfind("Filer ", 0) == 0 ||
                   line.find(" regelfiler ") != std::string::npos))
            lines.strange.push_back(line);
    }
    return lines;
}

// The rule files gone from the folder.
std::set<std::string> Gone(const TempDir& dir)
{
    std::set<std::string> gone;
    for (int i = 0; i < ruleCount; ++i)
        if (!FileExists(dir / RuleName(i))) gone.insert(RuleName(i));
    return gone;
}

// ---------------------------------------------------------------------------------------
// A stop during the sweep
// ---------------------------------------------------------------------------------------

struct StopCase {
    int signal;
    bool move;   // -mARKIV, a folder on the same file system: each file one rename
    bool across; // the archive a tmpfs of its own: copies, whose sources go by batch
};

void StopTheSweep(const StopCase& c, bool loaded)
{
    const std::string what = std::string(loaded ? "loaded, " : "idle, ") + strsignal(c.signal) +
                             (c.across ? ", move across" : c.move ? ", move" : ", delete") + ": ";
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();
    TempDir dir;
    MakeRuleFiles(dir);
    const std::string archive = dir / "ARKIV";
    if (c.move) mkdir(archive.c_str(), 0755);
    std::unique_ptr<SmallDisk> tmpfs;
    if (c.across && !(tmpfs = std::make_unique<SmallDisk>(archive, "64m"))->mounted) {
        std::cout << "[ skipped  ] " << what << "no tmpfs can be mounted here\n";
        return;
    }
    const std::vector<std::string> args =
        c.move ? std::vector<std::string> {"-d1", "-mARKIV", "-l"} : std::vector<std::string> {"-d1", "-r", "-l"};

    int status = -1;
    {
        // Across file systems the stop comes amid a batch: copies linked, their sources
        // not yet erased.
        LeavingWatch watch(c.across ? archive : dir.path, c.across);
        Child child = StartZimbrel(dir.path, args);
        PressKeys(child, "x");
        watch.Await(leftBeforeStop, child.pid);
        kill(child.pid, c.signal);
        status = FinishZimbrel(child);
    }
    const std::set<std::string> gone = Gone(dir);
    ASSERT_LT(gone.size(), static_cast<size_t>(ruleCount)) << what << "the run ended before the stop, the case shows nothing";
    EXPECT_EQ(status, StatusOf(c.signal)) << what;
    const std::string log = ReadFileBytes(dir / "RULES.LOG");
    const LogLines lines = ReadLog(log);
    EXPECT_TRUE(lines.endsWhole) << what << "the log ends in a cut line";
    EXPECT_TRUE(lines.strange.empty()) << what << "a cut line: " << (lines.strange.empty() ? "" : lines.strange[0]);
    EXPECT_GE(gone.size(), leftBeforeStop) << what;
    // The stop came between two files: each file done has its row, and each row its file.
    EXPECT_TRUE(lines.rows == gone) << what << gone.size() << " files gone, " << lines.rows.size() << " rows";
    for (const std::string& name : c.move ? gone : std::set<std::string> {})
        ASSERT_EQ(ReadFileBytes(archive + "/" + name), ruleBytes) << what << name;

    // The next run's record starts on a line of its own, and it does the rest.
    EXPECT_EQ(RunZimbrel(dir.path, args, "x").exitCode, 0) << what;
    const std::string next = ReadFileBytes(dir / "RULES.LOG");
    EXPECT_EQ(next.compare(0, log.size(), log), 0) << what;
    EXPECT_EQ(next.compare(log.size(), logRule.size() + 4, "\r\n" + logRule + "\r\n"), 0) << what;
    EXPECT_EQ(Gone(dir).size(), static_cast<size_t>(ruleCount)) << what;
    std::cout << "[ stop     ] " << what << gone.size() << " of " << ruleCount << " files done and logged\n";
}

constexpr StopCase stopCases[] = {
    {SIGTERM, false, false}, {SIGHUP, false, false}, {SIGINT, false, false}, {SIGTERM, true, false},
    {SIGINT, true, false},   {SIGTERM, true, true},  {SIGHUP, true, true},   {SIGUSR1, false, false},
};

TEST(Stop, ASignalDuringTheSweepEndsItBetweenTwoFilesWithTheLogWhole)
{
    for (const StopCase& c : stopCases) StopTheSweep(c, false);
}

TEST(Stop, ASignalDuringTheSweepOnABusyMachineEndsItBetweenTwoFilesWithTheLogWhole)
{
    for (const StopCase& c : stopCases) StopTheSweep(c, true);
}

// A kill gives the run no time to close its log: what reached the file ends on a whole
// line, and every row in it is whole.
TEST(Stop, AKillDuringTheSweepLeavesTheLogOnAWholeLine)
{
    for (const bool loaded : {false, true}) {
        const std::string what = loaded ? "loaded: " : "idle: ";
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        TempDir dir;
        MakeRuleFiles(dir);
        {
            LeavingWatch watch(dir.path);
            Child child = StartZimbrel(dir.path, {"-d1", "-r", "-l"});
            PressKeys(child, "x");
            watch.Await(leftBeforeStop, child.pid);
            kill(child.pid, SIGKILL);
            EXPECT_EQ(FinishZimbrel(child), 128 + SIGKILL) << what;
        }
        const std::set<std::string> gone = Gone(dir);
        const std::string log = ReadFileBytes(dir / "RULES.LOG");
        const LogLines lines = ReadLog(log);
        EXPECT_TRUE(lines.endsWhole) << what;
        EXPECT_TRUE(lines.strange.empty()) << what << (lines.strange.empty() ? "" : lines.strange[0]);
        std::cout << "[ stop     ] " << what << "SIGKILL: " << gone.size() << " files deleted, " << lines.rows.size()
                  << " logged\n";
    }
}

// ---------------------------------------------------------------------------------------
// A stop while the program waits
// ---------------------------------------------------------------------------------------

constexpr int everyStop[] = {SIGTERM, SIGHUP, SIGINT, SIGUSR1};

// The countdown: nothing deleted, no log begun.
TEST(Stop, ASignalDuringTheCountdownEndsTheRunBeforeAnyFile)
{
    for (const int signal : everyStop) {
        const std::string what = strsignal(signal);
        TempDir dir;
        for (int i = 0; i < 5; ++i) MakeOld(dir / RuleName(i), ruleBytes);
        Child child = StartZimbrel(dir.path, {"-d1", "-r", "-l"});
        AwaitSleepInPoll(child.pid);
        kill(child.pid, signal);
        EXPECT_EQ(FinishZimbrel(child), StatusOf(signal)) << what;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(FileExists(dir / RuleName(i))) << what << ": " << RuleName(i);
        EXPECT_FALSE(FileExists(dir / "RULES.LOG")) << what;
    }
}

// The usage screen waits for a key on an input that stays open.
TEST(Stop, ASignalEndsTheUsageScreensWait)
{
    for (const int signal : everyStop) {
        TempDir dir;
        Child child = StartZimbrel(dir.path, {});
        AwaitSleepInPoll(child.pid);
        kill(child.pid, signal);
        EXPECT_EQ(FinishZimbrel(child), StatusOf(signal)) << strsignal(signal);
    }
}

// A signal the program was started with ignored, as a shell starts a background job
// with SIGQUIT, stays ignored while it waits; it is a stop only where it would have ended
// the program.
TEST(Stop, ASignalIgnoredAtTheStartStaysIgnored)
{
    TempDir dir;
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGQUIT, &ignore, &previous);
    Child child = StartZimbrel(dir.path, {});
    sigaction(SIGQUIT, &previous, nullptr);
    AwaitSleepInPoll(child.pid);
    const auto maskOf = [&](const std::string& field) {
        std::ifstream in("/proc/" + std::to_string(child.pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
        return 0ull;
    };
    const unsigned long long quit = 1ull << (SIGQUIT - 1), user = 1ull << (SIGUSR1 - 1);
    EXPECT_EQ(maskOf("SigIgn") & quit, quit);
    EXPECT_EQ(maskOf("SigCgt") & (quit | user), user) << "SIGUSR1, at its default at the start, is a stop";
    kill(child.pid, SIGTERM);
    EXPECT_EQ(FinishZimbrel(child), StatusOf(SIGTERM));
}

// The missing-rules report's own countdown follows the sweep, whose record is closed by
// then: the stop ends the program before the report begins a record.
TEST(Stop, ASignalDuringTheMissingReportsCountdownLeavesTheSweepsRecordWhole)
{
    for (const int signal : everyStop) {
        const std::string what = strsignal(signal);
        TempDir dir;
        WriteFileBytes(dir / "DIR.IDX", "GONE.RUL\r\nKEPT.RUL\r\n");
        MakeOld(dir / "KEPT.RUL", ruleBytes);
        Child child = StartZimbrel(dir.path, {"-i", "-s", "-l"});
        PressKeys(child, "x");
        const std::string totals = "Alla filer i bibliotek matchar med DIR.IDX.\r\n";
        while (ReadFileBytes(dir / "RULES.LOG").find(totals) == std::string::npos && !Ended(child.pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AwaitSleepInPoll(child.pid);
        kill(child.pid, signal);
        EXPECT_EQ(FinishZimbrel(child), StatusOf(signal)) << what;
        const std::string log = ReadFileBytes(dir / "RULES.LOG");
        EXPECT_EQ(log, "\r\n" + logRule + "\r\nFiler som inte finns med i DIR.IDX\r\n" + logRule + "\r\n" + totals)
            << what;
        EXPECT_TRUE(FileExists(dir / "KEPT.RUL")) << what;
    }
}

// ---------------------------------------------------------------------------------------
// In-process: the log's writes and the way out
// ---------------------------------------------------------------------------------------

struct LogInProcess : ConsoleTest {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    std::unique_ptr<ScopedKeys> keys;
    void SetUp() override
    {
        ConsoleTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        Script() = {};
        Script().nowMillis = 36000250;
        Sys.clock_gettime = ScriptedClock;
        cwd = std::make_unique<ScopedCwd>(dir.path);
        keys = std::make_unique<ScopedKeys>("", true);
        StartConsole();
    }
    void TearDown() override
    {
        ConsoleTest::TearDown();
        keys.reset();
        cwd.reset();
    }
    std::string Log() const { return ReadFileBytes(dir / "RULES.LOG"); }
};

TEST_F(LogInProcess, TheLogGoesOutBetweenTwoFilesOnceASecond)
{
    RunRecord run;
    OpenRunLog(run);
    WriteLogLine(run.runLog, "first");
    PollAbortKey(run); // 10:00:00.250, the second the log was opened in
    EXPECT_EQ(Log(), "");
    Script().nowMillis += 1000;
    PollAbortKey(run);
    EXPECT_EQ(Log(), "first\r\n");
    WriteLogLine(run.runLog, "second");
    Script().nowMillis += 700; // 10:00:01.950
    PollAbortKey(run);
    EXPECT_EQ(Log(), "first\r\n");
    Script().nowMillis += 100;
    PollAbortKey(run);
    EXPECT_EQ(Log(), "first\r\nsecond\r\n");
    CloseRunLog(run);
}

// After the sweep's last test between two files the run writes its totals and closes its
// log: a stop that comes then is noted, the log closed whole, and the program still ends
// by the stop.
TEST_F(LogInProcess, AStopAfterTheLastTestWaitsForTheLogsClose)
{
    for (const int signal : everyStop) {
        unlink((dir / "RULES.LOG").c_str());
        EXPECT_EXIT(
            {
                HoldStops();
                RunRecord run;
                OpenRunLog(run);
                WriteLogLine(run.runLog, "row");
                raise(signal);
                WriteScreen("totals");
                WriteScreenLineEnd();
                WriteLogLine(run.runLog, "totals");
                CloseRunLog(run);
                EndProgramBy(run.exitStatus, WayOut::finished);
            },
            [signal](int status) {
                return signal == SIGINT ? WIFEXITED(status) && WEXITSTATUS(status) == 255
                                        : WIFSIGNALED(status) && WTERMSIG(status) == signal;
            },
            "")
            << strsignal(signal);
        EXPECT_EQ(Log(), "row\r\ntotals\r\n") << strsignal(signal);
    }
}

} // namespace
