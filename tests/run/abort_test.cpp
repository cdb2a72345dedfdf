// ESC behind other keys, through a pipe and through a pseudo-terminal, on an idle and on
// a loaded machine: the run must stop at the first abort test after the ESC arrived, also
// when the ESC is the last byte and the input has not ended yet (the writer is slow to
// close, or it is a terminal, which never ends). Keys typed on a terminal before the
// heading showed end nothing; a pipe's keys end the countdown at once.
#include <gtest/gtest.h>
#include <dirent.h>

#include <memory>

#include "run/child.h"
#include "support/support.h"

namespace {

constexpr int oldFiles = 5;

void MakeOldFiles(const TempDir& dir)
{
    for (int i = 0; i < oldFiles; ++i) {
        const std::string name = dir / ("OLD" + std::to_string(i) + ".RUL");
        WriteFileBytes(name, "rule");
        SetLocalMtime(name, 2001, 1, 1);
    }
}

int RuleFilesLeft(const TempDir& dir)
{
    int count = 0;
    DIR* folder = opendir(dir.path.c_str());
    while (const dirent* entry = readdir(folder))
        if (std::string(entry->d_name).find(".RUL") != std::string::npos) ++count;
    closedir(folder);
    return count;
}

// Waits for the child without closing its keyboard; a run that never ends is killed.
int WaitForExit(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
    int exitCode = -1;
    std::string screen;
};

// Keys on a pipe, written at once; the pipe is closed after them or only once the run
// has ended.
Outcome ThroughPipe(const TempDir& dir, const std::string& keys, bool closeAfter)
{
    TempDir screen;
    ChildSetup setup;
    setup.screenFile = screen / "screen.txt";
    Child child = StartZimbrel(dir.path, {"1", "-r", "-e"}, setup);
    PressKeys(child, keys);
    if (closeAfter) {
        close(child.keys);
        child.keys = -1;
    }
    Outcome outcome;
    outcome.exitCode = WaitForExit(child.pid);
    if (child.keys >= 0) close(child.keys);
    outcome.screen = ReadFileBytes(setup.screenFile);
    return outcome;
}

// Keys typed on a terminal once the countdown shows, the keyboard raw by then; `typedAhead`
// is typed before the program starts, as at a shell's prompt.
Outcome ThroughTerminal(const TempDir& dir, const std::string& keys, const std::string& typedAhead = "")
{
    Outcome outcome;
    Pty pty;
    // 24 rows: the plain renderer, which shows the countdown's row as it is written.
    if (!OpenPty(pty, 24)) return outcome;
    if (write(pty.master, typedAhead.data(), typedAhead.size()) != static_cast<ssize_t>(typedAhead.size()))
        ADD_FAILURE() << "keys typed ahead";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int tty = open(pty.slaveName.c_str(), O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        execl(ZIMBREL_BINARY, ZIMBREL_BINARY, "1", "-r", "-e", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!ReadUntil(pty.master, outcome.screen, "0/4", pid, 10000)) ADD_FAILURE() << "no countdown: " << outcome.screen;
    if (write(pty.master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "keys";
    ReadUntil(pty.master, outcome.screen, "", pid, 30000);
    outcome.exitCode = WaitForExit(pid);
    ReadUntil(pty.master, outcome.screen, "\n", pid, 100);
    return outcome;
}

TEST(AbortKey, AnEscapeBehindOtherKeysIsNeverLost)
{
    enum Input { pipeLeftOpen, pipeClosed, terminal };
    struct Case {
        Input input;
        std::string keys;
    };
    const Case cases[] = {
        {pipeLeftOpen, "xx\x1b"}, {pipeLeftOpen, "xx\x1by"}, {pipeClosed, "xx\x1b"},
        {pipeClosed, "xx\x1by"},  {terminal, "xx\x1b"},      {terminal, "xx\x1by"},
    };
    for (const bool loaded : {false, true}) {
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        for (const Case& c : cases) {
            const std::string what = std::string(loaded ? "loaded, " : "idle, ") +
                                     (c.input == terminal ? "terminal" : c.input == pipeClosed ? "pipe closed" : "pipe open") +
                                     (c.keys.size() > 3 ? ", a key after ESC" : ", ESC last");
            TempDir dir;
            MakeOldFiles(dir);
            const Outcome outcome =
                c.input == terminal ? ThroughTerminal(dir, c.keys) : ThroughPipe(dir, c.keys, c.input == pipeClosed);
            // The first x ends the countdown and the abort test after it takes it, the first
            // file's test the second x: the first file is deleted, the ESC stops the second.
            EXPECT_EQ(outcome.exitCode, 3) << what << "\n" << outcome.screen;
            EXPECT_NE(outcome.screen.find("Avbryter..."), std::string::npos) << what << "\n" << outcome.screen;
            EXPECT_EQ(outcome.screen.find("regelfiler raderade"), std::string::npos) << what << "\n" << outcome.screen;
            EXPECT_EQ(RuleFilesLeft(dir), oldFiles - 1) << what << "\n" << outcome.screen;
        }
    }
}

// A key typed on a terminal before the heading showed (Enter pressed twice at the shell)
// answers nothing: the countdown runs to its end, and only a key pressed while it shows
// ends it sooner. The keys of a pipe were meant for the run and end it at once.
TEST(AbortKey, OnlyAKeyPressedDuringTheCountdownEndsIt)
{
    enum Input { pipeClosed, terminal };
    struct Case {
        std::string what;
        Input input;
        std::string typedAhead;
        std::string keys; // on a terminal: typed once the countdown shows
        bool toTheEnd;    // the count reaches 4/4
    };
    const Case cases[] = {
        {"Enter twice ahead", terminal, "\r\r", "", true},
        {"a letter and ESC ahead", terminal, "x\x1b", "", true},
        {"Enter ahead, a letter during", terminal, "\r", "x", false},
        {"a pipe", pipeClosed, "", "x", false},
    };
    for (const bool loaded : {false, true}) {
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        for (const Case& c : cases) {
            const std::string what = std::string(loaded ? "loaded, " : "idle, ") + c.what;
            TempDir dir;
            MakeOldFiles(dir);
            const Outcome outcome = c.input == terminal ? ThroughTerminal(dir, c.keys, c.typedAhead)
                                                        : ThroughPipe(dir, c.keys, true);
            EXPECT_EQ(outcome.screen.find("4/4") != std::string::npos, c.toTheEnd) << what << "\n" << outcome.screen;
            if (c.input == pipeClosed) {
                EXPECT_NE(outcome.screen.find("ESC avbryter!  0/4"), std::string::npos) << what << "\n" << outcome.screen;
            }
            EXPECT_EQ(outcome.exitCode, 0) << what << "\n" << outcome.screen;
            EXPECT_EQ(RuleFilesLeft(dir), 0) << what << "\n" << outcome.screen;
        }
    }
}

// Files too young to be listed are rule files the sweep passes over all the same: each
// takes one of the keys typed ahead, so an ESC behind two other keys stops a run over a
// folder with nothing to list as it stops one over old files.
TEST(AbortKey, KeysTypedAheadAreTakenOnePerFilePassedOver)
{
    for (const bool loaded : {false, true}) {
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        for (const bool closed : {false, true}) {
            const std::string what = std::string(loaded ? "loaded, " : "idle, ") + (closed ? "pipe closed" : "pipe open");
            TempDir dir;
            for (int i = 0; i < oldFiles; ++i) WriteFileBytes(dir / ("NEW" + std::to_string(i) + ".RUL"), "rule");
            const Outcome outcome = ThroughPipe(dir, "xxx\x1b", closed);
            EXPECT_EQ(outcome.exitCode, 3) << what << "\n" << outcome.screen;
            EXPECT_NE(outcome.screen.find("Avbryter..."), std::string::npos) << what << "\n" << outcome.screen;
            EXPECT_EQ(RuleFilesLeft(dir), oldFiles) << what;
        }
    }
}

} // namespace
