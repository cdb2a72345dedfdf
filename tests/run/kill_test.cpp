// Runs ended from outside: a move of many rule files killed with SIGKILL at random moments,
// within one file system and across two, into an empty archive and one holding older
// versions, killed inside a batch of copies across two, and two runs into one archive with
// one of them killed, each on an idle
// machine and with a busy loop on every core, must leave every file
// whole in its folder or whole in the archive, and never a cut copy under a rule file's
// name; SIGTERM, SIGHUP and the other signals that end the program, on an idle and a busy
// machine, must give a real terminal back as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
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
// a copy cut short can never pass for a whole one. The tail of small files beyond the
// first 32 makes even a move of renames last long enough for kills on a busy machine to
// land inside it.
std::vector<RuleFile> MakeRuleSet(std::mt19937& random)
{
    std::vector<RuleFile> files;
    for (int i = 0; i < 160; ++i) {
        const size_t size = i >= 32 ? random() % 2000
                          : i % 13 == 5 ? 2 * 1024 * 1024 + random() % (2 * 1024 * 1024) : random() % 20000;
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        files.push_back({NumberedText("F", 100 + i, ".RUL"), std::move(bytes)});
    }
    return files;
}

// A second set under the first one's names: the archive's older versions, or the files
// of another run into the same archive.
std::vector<RuleFile> MakeTwinSet(const std::vector<RuleFile>& names, std::mt19937& random)
{
    std::vector<RuleFile> twins = MakeRuleSet(random);
    for (size_t i = 0; i < twins.size(); ++i) twins[i].name = names[i].name;
    return twins;
}

constexpr time_t oldStamp = 946728000;     // 2000-01-01, long before any cut-off
constexpr time_t olderStamp = oldStamp - 86400; // the archive's older versions

int64_t MtimeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

void WriteStamped(const std::string& path, const std::string& bytes, time_t stamp)
{
    WriteFileBytes(path, bytes);
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The archive emptied (its older versions put back where the scenario has them), and
// every source that a trial moved or might have touched written again.
void Restore(const std::string& folder, const std::string& archive, const std::vector<RuleFile>& files,
             const std::vector<RuleFile>& older)
{
    for (const std::string& name : Entries(archive)) unlink((archive + "/" + name).c_str());
    for (const RuleFile& file : older) WriteStamped(archive + "/" + file.name, file.bytes, olderStamp);
    for (const RuleFile& file : files) {
        const std::string path = folder + "/" + file.name;
        if (FileExists(path) && MtimeOf(path) == oldStamp) continue; // never written to: checked whole below
        WriteStamped(path, file.bytes, oldStamp);
    }
    unlink((folder + "/RULES.LOG").c_str());
}

struct Outcome {
    size_t moved = 0;     // whole in the archive, gone from the folder
    size_t leftovers = 0; // temporary files of a copy cut short, under no 8.3 name
};

// Every source whole where it is; every archive file under a rule file's name one whole
// version (the new one with its stamp, or an older one there before); a file gone from
// its folder is whole in the archive; nothing else in the archive under an 8.3 name.
Outcome CheckEveryFileKept(const std::string& folder, const std::string& archive, const std::vector<RuleFile>& files,
                           const std::vector<RuleFile>& older, const std::string& trial)
{
    Outcome outcome;
    for (size_t i = 0; i < files.size(); ++i) {
        const RuleFile& file = files[i];
        const std::string source = folder + "/" + file.name, copy = archive + "/" + file.name;
        const bool sourceThere = FileExists(source), copyThere = FileExists(copy);
        if (sourceThere) {
            EXPECT_TRUE(ReadFileBytes(source) == file.bytes) << trial << file.name << ": source damaged";
        }
        if (!copyThere) {
            EXPECT_TRUE(sourceThere) << trial << file.name << ": lost from both places";
            EXPECT_TRUE(older.empty()) << trial << file.name << ": the older version vanished";
            continue;
        }
        const std::string bytes = ReadFileBytes(copy);
        const bool isNew = bytes == file.bytes, isOld = !older.empty() && bytes == older[i].bytes;
        EXPECT_TRUE(isNew || isOld) << trial << file.name << ": the archive holds a cut or emptied copy of "
                                    << bytes.size() << " bytes";
        EXPECT_EQ(MtimeOf(copy), isOld ? olderStamp : oldStamp) << trial << file.name << ": stamp not carried over";
        if (!sourceThere) {
            EXPECT_TRUE(isNew) << trial << file.name << ": gone from the folder, not in the archive";
            ++outcome.moved;
        }
    }
    for (const std::string& name : Entries(archive)) {
        if (name[0] == '.') {
            ++outcome.leftovers;
            continue;
        }
        bool known = false;
        for (const RuleFile& file : files) known = known || file.name == name;
        EXPECT_TRUE(known) << trial << name << ": in the archive under a name of its own";
    }
    return outcome;
}

// A run's sweep begins when RULES.LOG appears in its folder. The kills aim at its
// progress, not at a clock: each trial picks one rule file whose leaving the folder sets
// the kill off, a few microseconds later (or none, and the kill comes while the run is
// still searching). A timed window cannot follow a machine whose speed changes under
// load, and on CI the idle tests run beside the busy ones; a file gone lands the kill
// inside the move however slow or fast the run happens to be.
bool Ended(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Waits until RULES.LOG is in the folder or the run has ended.
void AwaitTheLog(const std::string& folder, pid_t pid)
{
    while (!FileExists(folder + "/RULES.LOG") && !Ended(pid)) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

struct KillMoment {
    std::string gone;                   // the file that must have left the folder first, or none
    std::chrono::microseconds delay {}; // and then this much longer
};

KillMoment PickMoment(const std::vector<RuleFile>& files, std::mt19937& random)
{
    const size_t pick = random() % (files.size() + 1);
    if (pick == files.size()) return {"", std::chrono::microseconds(random() % 2000)};
    return {files[pick].name, std::chrono::microseconds(random() % 50)};
}

std::string TextOf(const KillMoment& moment)
{
    return (moment.gone.empty() ? std::string("the log") : moment.gone + " gone") + " + " +
           std::to_string(moment.delay.count()) + " us";
}

// Blocks until `name` has left the folder `watch` looks at (or, `arriving`, has come
// into it), or the run has ended.
void AwaitGone(int watch, const std::string& folder, const std::string& name, pid_t pid, bool arriving = false)
{
    const std::string path = folder + "/" + name;
    struct stat st {};
    alignas(struct inotify_event) char events[4096];
    while ((lstat(path.c_str(), &st) == 0) != arriving && !Ended(pid)) {
        struct pollfd ready = {watch, POLLIN, 0};
        if (poll(&ready, 1, 1) <= 0) continue;
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            if (event->len > 0 && name == event->name) return;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

// Kills the run at the moment, or leaves it be if it ends before. The watch wakes on the
// folder's own events and, where it may, runs at the highest priority: a busy machine
// must delay the run, not the kill. With `arrivedIn`, the moment's file is awaited in
// that folder instead of gone from its own.
void KillAt(Child& child, const std::string& folder, const KillMoment& moment, const std::string& arrivedIn = "")
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const bool arriving = !arrivedIn.empty();
    inotify_add_watch(watch, arriving ? arrivedIn.c_str() : folder.c_str(),
                      arriving ? IN_CREATE | IN_MOVED_TO : IN_MOVED_FROM | IN_DELETE);
    const id_t self = static_cast<id_t>(gettid());
    const int niceness = getpriority(PRIO_PROCESS, self);
    setpriority(PRIO_PROCESS, self, -20);
    AwaitTheLog(folder, child.pid);
    if (!moment.gone.empty()) AwaitGone(watch, arriving ? arrivedIn : folder, moment.gone, child.pid, arriving);
    std::this_thread::sleep_for(moment.delay);
    kill(child.pid, SIGKILL);
    setpriority(PRIO_PROCESS, self, niceness);
    close(watch);
}

// The archive as a tmpfs of its own, so that a move into it copies; none, and the
// scenario said to be skipped, where no tmpfs can be mounted here.
std::unique_ptr<SmallDisk> ArchiveDisk(const std::string& archive, const std::string& scenario)
{
    auto disk = std::make_unique<SmallDisk>(archive, "512m");
    if (disk->mounted) return disk;
    std::cout << "[ skipped  ] " << scenario << ": no tmpfs can be mounted here\n";
    return nullptr;
}

struct Scenario {
    const char* name;
    bool acrossFileSystems; // the archive a tmpfs, so the move copies
    bool olderVersions;     // the archive already holds an older version of every file
};
constexpr Scenario scenarios[] = {
    {"one file system", false, false},
    {"one file system, older versions", false, true},
    {"across file systems", true, false},
    {"across file systems, older versions", true, true},
};

void KillMovesAtRandomMoments(bool loaded)
{
    std::mt19937 random(20260817);
    const std::vector<RuleFile> files = MakeRuleSet(random);
    const std::vector<RuleFile> older = MakeTwinSet(files, random);
    const std::vector<std::string> args = {"-d1", "-mARKIV", "-r", "-l"};
    for (const Scenario& plain : scenarios) {
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        const std::string name = std::string(loaded ? "loaded, " : "idle, ") + plain.name;
        const Scenario scenario {name.c_str(), plain.acrossFileSystems, plain.olderVersions};
        TempDir dir;
        const std::string archive = dir / "ARKIV";
        mkdir(archive.c_str(), 0755);
        std::unique_ptr<SmallDisk> tmpfs;
        if (scenario.acrossFileSystems && !(tmpfs = ArchiveDisk(archive, scenario.name))) continue;
        const std::vector<RuleFile> olds = scenario.olderVersions ? older : std::vector<RuleFile> {};
        Restore(dir.path, archive, files, olds);

        // One whole run first: it must move everything, or the trials would show nothing.
        ASSERT_EQ(RunZimbrel(dir.path, args, "x").exitCode, 0) << scenario.name;
        ASSERT_EQ(CheckEveryFileKept(dir.path, archive, files, olds, std::string(scenario.name) + ", whole run: ").moved,
                  files.size());

        constexpr int trials = 50;
        int killedMidway = 0, finishedFirst = 0;
        size_t leftovers = 0;
        for (int trial = 0; trial < trials; ++trial) {
            Restore(dir.path, archive, files, olds);
            const KillMoment moment = PickMoment(files, random);
            Child child = StartZimbrel(dir.path, args);
            PressKeys(child, "x");
            KillAt(child, dir.path, moment);
            if (FinishZimbrel(child) != 128 + SIGKILL) ++finishedFirst;
            const std::string what =
                std::string(scenario.name) + ", trial " + std::to_string(trial) + " at " + TextOf(moment) + ": ";
            const Outcome outcome = CheckEveryFileKept(dir.path, archive, files, olds, what);
            if (outcome.moved > 0 && outcome.moved < files.size()) ++killedMidway;
            leftovers += outcome.leftovers;
            // The next run removes what the killed one left, and finishes the move.
            if (outcome.leftovers > 0) {
                EXPECT_EQ(RunZimbrel(dir.path, args, "x").exitCode, 0) << what;
                const Outcome after = CheckEveryFileKept(dir.path, archive, files, olds, what + "next run: ");
                EXPECT_EQ(after.leftovers, 0u) << what << "the next run left the temporary copies there";
                EXPECT_EQ(after.moved, files.size()) << what;
            }
        }
        std::cout << "[ kill     ] " << scenario.name << ": " << trials << " trials: " << killedMidway
                  << " killed amid the move, " << finishedFirst << " finished first, " << leftovers
                  << " temporary files left\n";
        // The moments must have reached into the move itself, or the trials showed nothing.
        EXPECT_GT(killedMidway, 0) << scenario.name;
    }
}

TEST(Kill, AMoveKilledAtAnyMomentKeepsEveryFileWhole) { KillMovesAtRandomMoments(false); }
TEST(Kill, AMoveKilledAtAnyMomentOnABusyMachineKeepsEveryFileWhole) { KillMovesAtRandomMoments(true); }

// A move across file systems killed as soon as a copy has taken its name in the archive,
// before the archive folder is flushed for its batch and the batch's sources erased:
// every file is whole in its folder or in the archive (a copy of that batch in both),
// and the next run finishes the move over the copies already there.
void KillInsideABatch(bool loaded)
{
    std::mt19937 random(20261225);
    const std::vector<RuleFile> files = MakeRuleSet(random);
    const std::vector<std::string> args = {"-d1", "-mARKIV", "-r", "-l"};
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();
    const std::string scenario = loaded ? "loaded, inside a batch" : "idle, inside a batch";
    TempDir dir;
    const std::string archive = dir / "ARKIV";
    mkdir(archive.c_str(), 0755);
    const std::unique_ptr<SmallDisk> tmpfs = ArchiveDisk(archive, scenario);
    if (!tmpfs) return;
    constexpr int trials = 20;
    int inBoth = 0;
    for (int trial = 0; trial < trials; ++trial) {
        Restore(dir.path, archive, files, {});
        const KillMoment moment {files[random() % files.size()].name, {}};
        Child child = StartZimbrel(dir.path, args);
        PressKeys(child, "x");
        KillAt(child, dir.path, moment, archive);
        const bool killed = FinishZimbrel(child) == 128 + SIGKILL;
        const std::string what = scenario + ", trial " + std::to_string(trial) + " at " + moment.gone + " linked: ";
        CheckEveryFileKept(dir.path, archive, files, {}, what);
        // Its source still there: the kill came between the link and the erase.
        if (killed && FileExists(dir.path + "/" + moment.gone)) ++inBoth;
        EXPECT_EQ(RunZimbrel(dir.path, args, "x").exitCode, 0) << what;
        EXPECT_EQ(CheckEveryFileKept(dir.path, archive, files, {}, what + "next run: ").moved, files.size()) << what;
    }
    std::cout << "[ kill     ] " << scenario << ": " << trials << " trials, " << inBoth
              << " with the linked copy's source still there\n";
    EXPECT_GT(inBoth, 0) << scenario << ": no kill came inside a batch, the test shows nothing";
}

TEST(Kill, AMoveKilledInsideABatchKeepsEveryFileWhole) { KillInsideABatch(false); }
TEST(Kill, AMoveKilledInsideABatchOnABusyMachineKeepsEveryFileWhole) { KillInsideABatch(true); }

// Two runs at once move two folders whose files have the same names into one archive;
// one is killed at seeded moments. Every archive file is one whole source, every source
// still in its folder is whole, and no name is lost from all three places.
void KillOneOfTwoRuns(bool loaded)
{
    std::mt19937 random(20261224);
    const std::vector<RuleFile> first = MakeRuleSet(random);
    const std::vector<RuleFile> second = MakeTwinSet(first, random);
    const std::vector<std::string> args = {"-d1", "-m..\\ARKIV", "-r", "-l"};
    for (const bool across : {false, true}) {
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        const std::string scenario = std::string(loaded ? "loaded, " : "idle, ") +
                                     (across ? "across file systems" : "one file system");
        TempDir dir;
        const std::string archive = dir / "ARKIV", folderA = dir / "A", folderB = dir / "B";
        for (const std::string& folder : {archive, folderA, folderB}) mkdir(folder.c_str(), 0755);
        std::unique_ptr<SmallDisk> tmpfs;
        if (across && !(tmpfs = ArchiveDisk(archive, scenario))) continue;
        const auto restore = [&] {
            Restore(folderA, archive, first, {});
            Restore(folderB, archive, second, {});
        };
        restore();
        ASSERT_EQ(RunZimbrel(folderB, args, "x").exitCode, 0) << scenario;

        constexpr int trials = 50;
        int bothInArchive = 0;
        for (int trial = 0; trial < trials; ++trial) {
            restore();
            const KillMoment moment = PickMoment(second, random);
            Child a = StartZimbrel(folderA, args), b = StartZimbrel(folderB, args);
            PressKeys(a, "x");
            PressKeys(b, "x");
            KillAt(b, folderB, moment);
            EXPECT_EQ(FinishZimbrel(a), 0) << scenario << ", trial " << trial;
            FinishZimbrel(b);
            const std::string what = scenario + ", trial " + std::to_string(trial) + " at " + TextOf(moment) + ": ";
            bool sawA = false, sawB = false;
            for (size_t i = 0; i < first.size(); ++i) {
                const std::string name = first[i].name;
                const bool inA = FileExists(folderA + "/" + name), inB = FileExists(folderB + "/" + name);
                if (inA) {
                    EXPECT_TRUE(ReadFileBytes(folderA + "/" + name) == first[i].bytes) << what << name;
                }
                if (inB) {
                    EXPECT_TRUE(ReadFileBytes(folderB + "/" + name) == second[i].bytes) << what << name;
                }
                // Run A ends normally, so each of its files has left its folder.
                EXPECT_FALSE(inA) << what << name << ": left behind by the run that finished";
                const std::string copy = archive + "/" + name;
                ASSERT_TRUE(FileExists(copy)) << what << name << ": lost from every place";
                const std::string bytes = ReadFileBytes(copy);
                const bool isA = bytes == first[i].bytes, isB = bytes == second[i].bytes;
                EXPECT_TRUE(isA || isB) << what << name << ": the archive holds " << bytes.size()
                                        << " bytes that are no whole source";
                EXPECT_EQ(MtimeOf(copy), oldStamp) << what << name;
                sawA = sawA || isA;
                sawB = sawB || isB;
            }
            bothInArchive += sawA && sawB;
        }
        std::cout << "[ kill     ] two runs, " << scenario << ": " << trials << " trials, " << bothInArchive
                  << " with files of both runs in the archive\n";
        EXPECT_GT(bothInArchive, 0) << scenario << ": the runs never overlapped, the test shows nothing";
    }
}

TEST(Kill, TwoRunsIntoOneArchiveLoseNothing) { KillOneOfTwoRuns(false); }
TEST(Kill, TwoRunsIntoOneArchiveOnABusyMachineLoseNothing) { KillOneOfTwoRuns(true); }

// ---------------------------------------------------------------------------------------
// Signals that end the program, on a terminal
// ---------------------------------------------------------------------------------------

struct Moment {
    std::string what;
    std::vector<std::string> args;
    std::string shown; // on the terminal once the program waits there
};

// Each is held in the countdown, and ends the program at once in the usage screen's wait,
// where nothing is held yet: either way the terminal is put back first.
void SignalOnATerminal(int signal, const Moment& moment, const std::string& load)
{
    const std::string what = load + strsignal(signal) + ", " + moment.what;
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
        // At its default whatever the test was started with (a background job ignores
        // SIGQUIT), and no core file from SIGQUIT.
        ::signal(signal, SIG_DFL);
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        std::vector<char*> argv {const_cast<char*>(ZIMBREL_BINARY)};
        for (const std::string& arg : moment.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(ZIMBREL_BINARY, argv.data());
        _exit(127);
    }
    // The program waits once this shows: the cursor hidden, the keyboard raw.
    std::string seen;
    ASSERT_TRUE(ReadUntil(pty.master, seen, moment.shown, pid, 5000)) << what << seen;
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

TEST(Kill, ASignalThatEndsTheProgramGivesTheTerminalBack)
{
    const Moment moments[] = {
        {"countdown", {"5"}, "0/4"},
        {"usage screen", {}, "OLDRULES -l\x1b[?25l"},
    };
    for (const bool loaded : {false, true}) {
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        for (const int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN + 2})
            for (const Moment& moment : moments) SignalOnATerminal(signal, moment, loaded ? "loaded, " : "idle, ");
    }
}

} // namespace
