// Runs as cron and systemd make them, through the real binary: the diagnostics on standard
// error when it is not where the screen goes (a pipe or a file of its own) and once where
// both are one (a shared pipe, a shared file, a terminal); a delete or move that refuses a
// parameter it does not understand; an archive that cannot be written, refused before the
// countdown; and RULES.LOG telling which files were not done and why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>

#include "run/child.h"
#include "support/support.h"

namespace {

// Where standard output and standard error go.
enum class Output {
    pipesApart, // a pipe each, as `zimbrel ... | mail` under a shell
    fileApart,  // standard output a file, standard error a pipe: `zimbrel ... >out.txt` in cron
    pipeShared, // one pipe for both, as cron and systemd give them
    fileShared, // one file for both: `>out.txt 2>&1`
    terminal,   // a pseudo-terminal for both, input included
};

struct Outputs {
    int exitCode = -1;
    std::string screen; // standard output; everything, where standard error shares it
    std::string errors; // standard error where it is apart
};

void Drain(int fd, std::string& into, bool& open)
{
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) into.append(buffer, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR) open = false;
}

// Runs zimbrel in `cwd` with standard input /dev/null (the terminal, on one) and its output
// as `output` says; waits for its end.
Outputs RunWithOutput(const std::string& cwd, const std::vector<std::string>& args, Output output)
{
    Outputs result;
    TempDir scratch;
    const std::string screenFile = scratch / "screen.txt";
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    Pty pty;
    if (output == Output::terminal && !OpenPty(pty)) return result;
    if (output != Output::terminal && output != Output::fileShared && pipe(outPipe) != 0) return result;
    if ((output == Output::pipesApart || output == Output::fileApart) && pipe(errPipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        int out = -1, err = -1, in = open("/dev/null", O_RDONLY);
        switch (output) {
        case Output::pipesApart: out = outPipe[1], err = errPipe[1]; break;
        case Output::fileApart: out = open(screenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), err = errPipe[1]; break;
        case Output::pipeShared: out = err = outPipe[1]; break;
        case Output::fileShared: out = err = open(screenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); break;
        case Output::terminal:
            setsid();
            out = err = in = open(pty.slaveName.c_str(), O_RDWR);
            ioctl(out, TIOCSCTTY, 0);
            break;
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close_range(3, ~0U, 0);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv {const_cast<char*>(ZIMBREL_BINARY)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(ZIMBREL_BINARY, argv.data());
        _exit(127);
    }
    for (int fd : {outPipe[1], errPipe[1]})
        if (fd >= 0) close(fd);
    if (output == Output::terminal) {
        ReadUntil(pty.master, result.screen, "", pid, 30000);
    } else {
        bool outOpen = outPipe[0] >= 0, errOpen = errPipe[0] >= 0;
        while (outOpen || errOpen) {
            struct pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
            if (poll(fds, 2, 30000) <= 0) break;
            if (fds[0].revents != 0) Drain(outPipe[0], result.screen, outOpen);
            if (fds[1].revents != 0) Drain(errPipe[0], result.errors, errOpen);
        }
    }
    for (int fd : {outPipe[0], errPipe[0]})
        if (fd >= 0) close(fd);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (output == Output::fileApart || output == Output::fileShared) result.screen = ReadFileBytes(screenFile);
    return result;
}

size_t Occurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The folder of a case: three old rule files, and what the case adds.
struct Diagnosed {
    std::string what;
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> messages; // each a line on the screen and, apart, on standard error
    // Of each message, the name in the folder that standard error adds as the host path;
    // none where empty.
    std::vector<std::string> hostNames = {};
};

TEST(Unattended, DiagnosticsReachStandardErrorOnce)
{
    const auto readOnlyB = [](const TempDir& dir) { chmod((dir / "B.RUL").c_str(), 0444); };
    const auto nothing = [](const TempDir&) {};
    const Diagnosed cases[] = {
        {"a file not deleted", readOnlyB, {"3", "-r", "-l", "-e"}, 1,
         {"File access denied: B.RUL", "1 regelfiler kunde inte raderas."}, {"B.RUL", ""}},
        {"an archive not found", nothing, {"3", "-m/nonexistent/arkiv", "-e"}, 2, {"Path not found: /NONEXISTENT/ARKIV"}},
        {"a limit", nothing, {"13", "-r", "-e"}, 2,
         {"Max 12 månader kan skrivas in!", "DIR.IDX funktionen -i finns som alternativ."}},
        {"a parameter refused", nothing, {"3", "-r", "-x", "-e"}, 2, {"Okänd parameter: -X"}},
        {"a path with a blank", nothing, {"3", "-mold files", "-e"}, 2,
         {"Sökvägen får inte innehålla blanksteg: -MOLD FILES"}},
        {"an index naming nothing", [](const TempDir& dir) { WriteFileBytes(dir / "DIR.IDX", "\r\n"); },
         {"-i", "-r", "-e"}, 2, {"DIR.IDX namnger inga regelfiler; inga filer har rörts."}},
        {"a log that cannot be opened", [](const TempDir& dir) { mkdir((dir / "RULES.LOG").c_str(), 0755); },
         {"3", "-l", "-e"}, 2, {"File access denied: RULES.LOG"}, {"RULES.LOG"}},
    };
    for (const Diagnosed& c : cases) {
        for (Output output : {Output::pipesApart, Output::fileApart, Output::pipeShared, Output::fileShared, Output::terminal}) {
            SCOPED_TRACE(c.what + ", output " + std::to_string(static_cast<int>(output)));
            TempDir dir;
            for (const char* name : {"A.RUL", "B.RUL", "C.RUL"}) MakeOld(dir / name, "rule\r\n");
            c.prepare(dir);
            const Outputs run = RunWithOutput(dir.path, c.args, output);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.screen;
            if (output == Output::pipesApart || output == Output::fileApart) {
                std::vector<std::string> expected;
                for (size_t i = 0; i < c.messages.size(); ++i) {
                    const std::string host = i < c.hostNames.size() ? c.hostNames[i] : "";
                    expected.push_back("zimbrel: " + c.messages[i] + (host.empty() ? "" : " (" + dir / host + ")"));
                }
                EXPECT_EQ(Lines(run.errors), expected);
                for (const std::string& message : c.messages)
                    EXPECT_EQ(Occurrences(run.screen, message), 1u) << message << "\n" << run.screen;
            } else {
                EXPECT_EQ(run.errors, "");
                EXPECT_EQ(run.screen.find("zimbrel: "), std::string::npos) << run.screen;
                for (const std::string& message : c.messages)
                    EXPECT_EQ(Occurrences(run.screen, message), 1u) << message << "\n" << run.screen;
            }
        }
    }
}

// The lock another run holds is a refusal before the sweep like the others.
TEST(Unattended, TheLockOfAnotherRunIsADiagnostic)
{
    TempDir dir;
    MakeOld(dir / "A.RUL", "rule\r\n");
    const int held = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Outputs run = RunWithOutput(dir.path, {"3", "-r", "-e"}, Output::fileApart);
    close(held);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.errors, "zimbrel: En annan körning av Zimbrel pågår i detta bibliotek; inga filer har rörts.\n");
    EXPECT_TRUE(FileExists(dir / "A.RUL"));
}

// A delete or move takes only plain numbers and the options it knows; the first other
// parameter refuses it on row 3, before the heading, with nothing touched.
TEST(Unattended, ADeleteOrMoveRefusesWhatItDoesNotUnderstand)
{
    struct Refused {
        std::vector<std::string> args;
        std::string line;
    };
    const Refused cases[] = {
        {{"1y"}, "Ogiltigt antal: 1Y"},
        {{"3 X"}, "Ogiltigt antal: X"},
        {{"-d7d"}, "Ogiltigt antal: -D7D"},
        {{"10X"}, "Ogiltigt antal: 10X"},
        {{"1O"}, "Ogiltigt antal: 1O"},
        {{"$"}, "Ogiltigt antal: $"},
        // -d's own number counts days: none, or one read as 0 or less, is no count.
        {{"-d0", "3"}, "Ogiltigt antal: -D0"},
        {{"-d-5", "3"}, "Ogiltigt antal: -D-5"},
        {{"/d$FFFFFFFF", "3"}, "Ogiltigt antal: /D$FFFFFFFF"},
        {{"-d-$FFFFFFFF"}, "Ogiltigt antal: -D-$FFFFFFFF"},
        {{"3", "-d0"}, "Ogiltigt antal: -D0"},
        {{"-rl", "3"}, "Okänd parameter: -RL"},
        {{"3", "-x"}, "Okänd parameter: -X"},
        {{"3", "--dry-run"}, "Okänd parameter: --DRY-RUN"},
        {{"3", "-"}, "Okänd parameter: -"},
        {{"3", "-5"}, "Okänd parameter: -5"},
        {{"3", "/q"}, "Okänd parameter: /Q"},
        {{"3", "-l1"}, "Okänd parameter: -L1"},
        // The first in command-line order is named.
        {{"1Y", "-x", "3"}, "Ogiltigt antal: 1Y"},
        {{"3", "-x", "1Y"}, "Okänd parameter: -X"},
    };
    for (const Refused& c : cases) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(c.args) + (move ? " -m" : " -r"));
            TempDir dir, archive;
            MakeOld(dir / "OLD.RUL", "rule\r\n");
            std::vector<std::string> args = c.args;
            args.push_back(move ? "-m" + archive.path : "-r");
            args.push_back("-e");
            const auto before = Snapshot(dir.path), archived = Snapshot(archive.path);
            const RunResult run = RunZimbrel(dir.path, args, "x");
            EXPECT_EQ(run.exitCode, 2);
            const std::vector<std::string> lines = Lines(run.output);
            ASSERT_EQ(lines.size(), 3u) << run.output;
            EXPECT_EQ(lines[2], c.line);
            EXPECT_EQ(run.errors, "zimbrel: " + c.line + "\n");
            EXPECT_EQ(Snapshot(dir.path), before);
            EXPECT_EQ(Snapshot(archive.path), archived);
        }
    }
}

// What a delete takes runs; a view reads the same typos leniently and touches nothing,
// and names on standard error each parameter it ignored.
TEST(Unattended, KnownFormsRunAndViewsStayLenient)
{
    struct Taken {
        std::vector<std::string> args;
        bool deletes;
        std::string errors = "";
    };
    const Taken cases[] = {
        {{"-d", "10", "-R", "/l", "-E"}, true},
        {{"/D10", "-r"}, true},
        {{"+3", "-r"}, true},
        {{"$3", "-r", "-s"}, true},
        {{"-d+5", "-r"}, true},
        {{"-d$1F", "-r"}, true},
        {{"3", "-r", "-r"}, true},
        {{"1Y"}, false},
        {{"3", "-x", "--dry-run"}, false, "zimbrel: ignored: -X\nzimbrel: ignored: --DRY-RUN\n"},
        {{"-rl", "3"}, false, "zimbrel: ignored: -RL\n"},
        {{"-d0", "3"}, false},
        {{"3", "5", "-d7"}, false, "zimbrel: ignored: 5\nzimbrel: ignored: -D7\n"},
    };
    for (const Taken& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        MakeOld(dir / "OLD.RUL", "rule\r\n");
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.errors, c.errors);
        const std::vector<std::string> lines = Lines(run.output);
        ASSERT_GE(lines.size(), 3u) << run.output;
        EXPECT_EQ(lines[2].rfind(c.deletes ? "Raderar regelfiler" : "Visar regelfiler", 0), 0u) << lines[2];
        EXPECT_EQ(FileExists(dir / "OLD.RUL"), !c.deletes);
    }
}

// An archive that takes no new files is refused before the heading and the countdown.
// Root writes a folder whatever its mode, but not one on a file system mounted read-only.
TEST(Unattended, AnArchiveThatCannotBeWrittenIsRefusedFirst)
{
    struct Archive {
        std::string what;
        mode_t mode;
        bool readOnlyMount;
        bool refused;
    };
    const bool root = geteuid() == 0;
    const Archive cases[] = {
        {"mode 555", 0555, false, !root},
        {"mode 666", 0666, false, !root},
        {"mode 755", 0755, false, false},
        {"read-only file system", 0755, true, true},
    };
    for (const Archive& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, outer;
        MakeOld(dir / "OLD.RUL", "rule\r\n");
        const std::string archive = outer / "arkiv";
        mkdir(archive.c_str(), 0755);
        bool mounted = false;
        if (c.readOnlyMount) {
            mounted = mount("tmpfs", archive.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
            if (!mounted) {
                std::cout << "[  SKIPPED ] " << c.what << ": no tmpfs can be mounted here\n";
                continue;
            }
        }
        chmod(archive.c_str(), c.mode);
        const auto before = Snapshot(dir.path);
        const RunResult run = RunZimbrel(dir.path, {"3", "-m" + archive + "/", "-e"}, "x");
        if (mounted) umount2(archive.c_str(), MNT_DETACH);
        chmod(archive.c_str(), 0755);
        const std::vector<std::string> lines = Lines(run.output);
        ASSERT_GE(lines.size(), 3u) << run.output;
        if (c.refused) {
            std::string typed = archive + "/";
            for (char& ch : typed) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(run.exitCode, 2);
            ASSERT_EQ(lines.size(), 3u) << run.output;
            EXPECT_EQ(lines[2], "Flyttkatalogen kan inte skrivas: " + typed);
            // Standard error adds the folder as the host names it.
            EXPECT_EQ(run.errors, "zimbrel: " + lines[2] + " (" + archive + ")\n");
            EXPECT_EQ(Snapshot(dir.path), before);
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(lines[2].rfind("Flyttar regelfiler", 0), 0u) << run.output;
            EXPECT_FALSE(FileExists(dir / "OLD.RUL"));
        }
    }
}

// The log's row of a file that was not done ends with one blank and the message the
// screen shows for it, in code page 437; rows of files done are as they always are.
TEST(Unattended, TheLogSaysWhatFailed)
{
    struct Failing {
        std::string what;
        std::function<void(const TempDir&, const std::string&)> prepare;
        std::function<std::string(const std::string&)> action; // the option, given the archive
        std::vector<std::string> failed;
        // The message of a failed file, in UTF-8 as the screen shows it, given the archive
        // upper-cased and the file's name.
        std::function<std::string(const std::string&, const std::string&)> message;
    };
    const Failing cases[] = {
        {"a read-only file deleted", [](const TempDir& dir, const std::string&) { chmod((dir / "B.RUL").c_str(), 0444); },
         [](const std::string&) { return std::string("-r"); }, {"B.RUL"},
         [](const std::string&, const std::string& name) { return "File access denied: " + name; }},
        {"a move onto itself", [](const TempDir&, const std::string&) {},
         [](const std::string&) { return std::string("-m."); }, {"A.RUL", "B.RUL"},
         [](const std::string&, const std::string& name) { return "Kan inte flyttas till sig själv: " + name; }},
        // The message is long enough to take a row of its own on the screen.
        {"a folder in the archive where the file goes",
         [](const TempDir&, const std::string& archive) { mkdir((archive + "/B.RUL").c_str(), 0755); },
         [](const std::string& archive) { return "-m" + archive; }, {"B.RUL"},
         [](const std::string& archive, const std::string& name) { return "File access denied: " + archive + "\\" + name; }},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, archive;
        for (const char* name : {"A.RUL", "B.RUL"}) MakeOld(dir / name, "rule\r\n");
        c.prepare(dir, archive.path);
        std::string upperArchive = archive.path;
        for (char& ch : upperArchive) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        const RunResult run = RunZimbrel(dir.path, {"3", c.action(archive.path), "-l"}, "x");
        const std::string log = ReadFileBytes(dir / "RULES.LOG");
        for (const char* name : {"A.RUL", "B.RUL"}) {
            const std::string row = std::string(name) + std::string(17, ' ') + "6   2001-02-03  12:00:00";
            std::string line = row;
            if (std::find(c.failed.begin(), c.failed.end(), name) != c.failed.end()) {
                const std::string message = c.message(upperArchive, name);
                EXPECT_EQ(Occurrences(run.output, message), 1u) << message << "\n" << run.output;
                line += " ";
                for (size_t i = 0; i < message.size(); ++i) {
                    if (message.compare(i, 2, "ä") == 0) line += '\x84', ++i;
                    else line += message[i];
                }
            }
            EXPECT_EQ(Occurrences(log, "\n" + line + "\r\n"), 1u) << line << "\n" << log;
        }
    }
}

} // namespace
