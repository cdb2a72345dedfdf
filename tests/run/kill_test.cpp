// Runs ended from outside: a move of many rule files killed with SIGKILL at random moments
// must leave every file whole in its folder or whole in the archive; SIGTERM and SIGHUP
// on a real terminal must give the terminal back as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "run/child.h"
#include "support/support.h"

namespace {

struct RuleFile {
    std::string name;
    std::string bytes;
};

// Mostly small files, a few of several megabytes, bytes from a seeded generator so that
// a copy cut short can never pass for a whole one.
std::vector<RuleFile> MakeRuleSet(std::mt19937& random)
{
    std::vector<RuleFile> files;
    for (int i = 0; i < 32; ++i) {
        const size_t size = i % 13 == 5 ? 2 * 1024 * 1024 + random() % (2 * 1024 * 1024) : random() % 20000;
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        files.push_back({NumberedText("F", 100 + i, ".RUL"), std::move(bytes)});
    }
    return files;
}

constexpr time_t oldStamp = 946728000; // 2000-01-01, long before any cut-off

int64_t MtimeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Puts back what a trial moved, so that the next one starts from the full set.
void Restore(const TempDir& dir, const std::vector<RuleFile>& files)
{
    for (const RuleFile& file : files) {
        const std::string path = dir / file.name;
        unlink((dir / ("ARKIV/" + file.name)).c_str());
        if (FileExists(path) && MtimeOf(path) == oldStamp) continue; // never written to: checked whole below
        WriteFileBytes(path, file.bytes);
        struct timespec times[2] = {{oldStamp, 0}, {oldStamp, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    unlink((dir / "RULES.LOG").c_str());
}

struct Outcome {
    size_t moved = 0;   // whole in the archive, gone from the folder
    size_t partial = 0; // a cut copy in the archive beside the whole source
};

// Every file whole in one place at least; a copy cut short only beside its whole source.
Outcome CheckEveryFileKept(const TempDir& dir, const std::vector<RuleFile>& files, const std::string& trial)
{
    Outcome outcome;
    for (const RuleFile& file : files) {
        const std::string source = dir / file.name, copy = dir / ("ARKIV/" + file.name);
        const bool sourceThere = FileExists(source), copyThere = FileExists(copy);
        if (sourceThere) {
            EXPECT_EQ(ReadFileBytes(source), file.bytes) << trial << file.name << ": source damaged";
        }
        if (!sourceThere) {
            EXPECT_TRUE(copyThere) << trial << file.name << ": lost from both places";
            if (!copyThere) continue;
            EXPECT_EQ(ReadFileBytes(copy), file.bytes) << trial << file.name << ": only a cut copy is left";
            EXPECT_EQ(MtimeOf(copy), oldStamp) << trial << file.name << ": stamp not carried over";
            ++outcome.moved;
        } else if (copyThere) {
            const std::string part = ReadFileBytes(copy);
            EXPECT_EQ(file.bytes.compare(0, part.size(), part), 0) << trial << file.name << ": copy holds other bytes";
            if (part.size() < file.bytes.size()) ++outcome.partial;
        }
    }
    return outcome;
}

TEST(Kill, AMoveKilledAtAnyMomentKeepsEveryFileWhole)
{
    std::mt19937 random(20260817);
    const std::vector<RuleFile> files = MakeRuleSet(random);
    TempDir dir;
    mkdir((dir / "ARKIV").c_str(), 0755);
    Restore(dir, files);
    const std::vector<std::string> args = {"-d1", "-mARKIV", "-r", "-l"};

    // One whole run first: it must move everything, and it gives the span to aim into.
    const auto start = std::chrono::steady_clock::now();
    Child whole = StartZimbrel(dir.path, args);
    PressKeys(whole, "x");
    ASSERT_EQ(FinishZimbrel(whole), 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(CheckEveryFileKept(dir, files, "whole run: ").moved, files.size());

    constexpr int trials = 50;
    int killedMidway = 0, cutCopies = 0, finishedFirst = 0;
    for (int trial = 0; trial < trials; ++trial) {
        Restore(dir, files);
        const auto delay = std::chrono::microseconds(random() % (span.count() + span.count() / 5 + 1));
        Child child = StartZimbrel(dir.path, args);
        PressKeys(child, "x");
        std::this_thread::sleep_for(delay);
        kill(child.pid, SIGKILL);
        const int status = FinishZimbrel(child);
        if (status != 128 + SIGKILL) ++finishedFirst;
        const std::string what = "trial " + std::to_string(trial) + " after " + std::to_string(delay.count()) + " us: ";
        const Outcome outcome = CheckEveryFileKept(dir, files, what);
        if (outcome.moved > 0 && outcome.moved < files.size()) ++killedMidway;
        cutCopies += outcome.partial > 0;
    }
    std::cout << "[ kill     ] " << trials << " trials over " << span.count() << " us: " << killedMidway
              << " killed amid the move, " << cutCopies << " with a cut copy, " << finishedFirst
              << " finished first\n";
    // The moments must have reached into the move itself, or the trials showed nothing.
    EXPECT_GT(killedMidway, 0);
}

// ---------------------------------------------------------------------------------------
// SIGTERM and SIGHUP on a terminal
// ---------------------------------------------------------------------------------------

TEST(Kill, TerminateAndHangUpGiveTheTerminalBack)
{
    for (const int signal : {SIGTERM, SIGHUP}) {
        const std::string what = strsignal(signal);
        TempDir dir;
        Pty pty;
        ASSERT_TRUE(OpenPty(pty)) << std::strerror(errno);
        struct termios before {};
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int tty = open(pty.slaveName.c_str(), O_RDWR); // becomes the controlling terminal
            for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
            if (chdir(dir.path.c_str()) != 0) _exit(126);
            setenv("TERM", "xterm", 1);
            execl(ZIMBREL_BINARY, ZIMBREL_BINARY, "5", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The countdown is running once its count shows: the cursor hidden, the keyboard raw.
        std::string seen;
        ASSERT_TRUE(ReadUntil(pty.master, seen, "0/4", pid, 5000)) << what << seen;
        struct termios during {};
        tcgetattr(pty.slave, &during);
        EXPECT_EQ(during.c_lflag & ICANON, 0u) << what << ": the keyboard was never raw, the test shows nothing";
        kill(pid, signal);
        ReadUntil(pty.master, seen, "", pid, 5000);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ReadUntil(pty.master, seen, "\x1b[?25h", pid, 200);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << what << " status " << status;

        const size_t hidden = seen.rfind("\x1b[?25l");
        ASSERT_NE(hidden, std::string::npos) << what;
        const std::string after = seen.substr(hidden);
        EXPECT_NE(after.find("\x1b[r"), std::string::npos) << what << ": scroll region left set";
        EXPECT_NE(after.find("\x1b[?25h"), std::string::npos) << what << ": cursor left hidden";
        struct termios restored {};
        ASSERT_EQ(tcgetattr(pty.slave, &restored), 0);
        EXPECT_EQ(restored.c_lflag, before.c_lflag) << what;
        EXPECT_EQ(restored.c_iflag, before.c_iflag) << what;
        EXPECT_EQ(restored.c_oflag, before.c_oflag) << what;
        EXPECT_EQ(restored.c_cc[VMIN], before.c_cc[VMIN]) << what;
        EXPECT_EQ(restored.c_cc[VTIME], before.c_cc[VTIME]) << what;
    }
}

} // namespace
