// The file a delete or move acts on must be the file it judged. Whole runs of the real
// binary over thousands of old rule files: paused halfway with SIGSTOP while every file
// still there is hidden, made system, rewritten in place or replaced through a rename,
// and left running while a racer thread hides and rewrites files ahead of the sweep;
// after each run no changed file may be gone. A file another process holds open is left
// with a sharing failure and goes in the next run once closed, and a writer that opens a
// file while a move copies it to another file system loses nothing it writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "run/child.h"
#include "run/manyrules.h"
#include "support/support.h"

namespace {

const std::string& oldBytes = oldRuleBytes;
const std::string newBytes = "new version of the rule\r\n";
constexpr const char* attrName = "user.DOSATTRIB";

std::string AttributeOf(const std::string& path)
{
    char value[64];
    const ssize_t got = lgetxattr(path.c_str(), attrName, value, sizeof value);
    return got < 0 ? "" : std::string(value, static_cast<size_t>(got));
}

// The end of a run's screen, for a message.
std::string Tail(const std::string& output) { return output.substr(output.size() > 400 ? output.size() - 400 : 0); }

// ---------------------------------------------------------------------------------------
// The four changes another program makes to a file
// ---------------------------------------------------------------------------------------

enum class Changed {
    yes,
    absent,  // the file had already gone
    inTheAct // held under a lease: the run is acting on it at this moment
};

Changed SetAttribute(const std::string& path, const char* value)
{
    return lsetxattr(path.c_str(), attrName, value, std::strlen(value), 0) == 0 ? Changed::yes : Changed::absent;
}

Changed Hide(const std::string& path) { return SetAttribute(path, "0x22"); }
Changed MakeSystem(const std::string& path) { return SetAttribute(path, "0x24"); }

// A new version written into the same file, its modification time now. Without waiting:
// an open that would wait for a lease to be given up finds the file in the act (and
// tells its holder to let go) instead of blocking a stopped run's test for the kernel's
// lease-break time. A file whose last name went while it was written was already being
// erased and counts as gone before the change.
Changed RewriteInPlace(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == EWOULDBLOCK ? Changed::inTheAct : Changed::absent;
    const bool written = write(fd, newBytes.data(), newBytes.size()) == static_cast<ssize_t>(newBytes.size());
    futimens(fd, nullptr);
    struct stat st {};
    const bool named = fstat(fd, &st) == 0 && st.st_nlink > 0;
    close(fd);
    return written && named ? Changed::yes : Changed::absent;
}

// A new version saved as editors save it: a temporary file renamed over the old one.
Changed ReplaceByRename(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Changed::absent;
    const std::string temporary = path.substr(0, path.size() - 4) + ".NEW";
    WriteFileBytes(temporary, newBytes);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return Changed::absent;
    }
    return Changed::yes;
}

struct Change {
    const char* name;
    Changed (*make)(const std::string& path);
    std::string attribute; // what user.DOSATTRIB holds afterwards, empty for none
    std::string bytes;     // what the file holds afterwards
};
const Change changes[] = {
    {"hidden", Hide, "0x22", oldBytes},
    {"made system", MakeSystem, "0x24", oldBytes},
    {"rewritten in place", RewriteInPlace, "", newBytes},
    {"replaced through a rename", ReplaceByRename, "", newBytes},
};

// Whether a changed file is still there as the change left it; a message when not.
std::string Unlike(const std::string& path, const Change& change)
{
    if (!FileExists(path)) return "gone";
    if (AttributeOf(path) != change.attribute) return "its attribute is '" + AttributeOf(path) + "'";
    if (ReadFileBytes(path) != change.bytes) return "its bytes are not the changed ones";
    return "";
}

// ---------------------------------------------------------------------------------------
// The actions
// ---------------------------------------------------------------------------------------

struct Action {
    const char* name;
    const char* option;
    bool across;        // the archive ARC a tmpfs of its own, so that the move copies
    const char* totals; // the totals line's words after the count
    const char* undone; // the line of the files not done, after the count
};
const Action actions[] = {
    {"delete", "-r", false, " regelfiler raderade ", " regelfiler kunde inte raderas."},
    {"move within one file system", "-mARC", false, " regelfiler flyttade ", " regelfiler kunde inte flyttas."},
    {"move to another file system", "-mARC", true, " regelfiler flyttade ", " regelfiler kunde inte flyttas."},
};

// The folder's archive ARC, for a move; mounted as a tmpfs for a move across, or false
// with the reason printed where none can be mounted.
bool MakeArchive(const TempDir& dir, const Action& action, std::unique_ptr<SmallDisk>& disk, const std::string& what)
{
    if (action.option[1] != 'm') return true;
    mkdir((dir / "ARC").c_str(), 0755);
    if (!action.across) return true;
    disk = std::make_unique<SmallDisk>(dir / "ARC", "512m");
    if (disk->mounted) return true;
    std::cout << "[ skipped  ] " << what << "no tmpfs can be mounted here\n";
    return false;
}

// The count in the totals line, -1 when there is none.
long TotalsCount(const std::string& output, const Action& action)
{
    for (const std::string& line : Lines(output)) {
        const size_t at = line.find(action.totals);
        if (at != std::string::npos && at > 0) return std::atol(line.substr(0, at).c_str());
    }
    return -1;
}

// The names of the rule files with a row on the screen (`indent` "  ") or in RULES.LOG
// (""), and how many of those rows end in a message.
struct Rows {
    std::set<std::string> names;
    size_t failed = 0;
};
Rows RowsOf(const std::string& text, const std::string& indent)
{
    Rows rows;
    for (const std::string& row : RuleRows(text, indent)) {
        rows.names.insert(row.substr(indent.size(), 10));
        // Longer than name, size and stamp: a message follows.
        if (row.size() > indent.size() + 46) ++rows.failed;
    }
    return rows;
}

// ---------------------------------------------------------------------------------------
// Paused with SIGSTOP, every remaining file changed, continued
// ---------------------------------------------------------------------------------------

constexpr int pausedFiles = 20000;
constexpr size_t goneBeforePause = 2000;

// A changed file may still go when the run was already acting on it as it stopped: a
// delete or a move acts on one file at a time, and the one between its last look and its
// erase or rename cannot show the run its change. So at most one. A move to another file
// system copies up to a batch (256 files) before it erases their sources, and erases each
// only if it is still the file copied: a change after its copy leaves it, its row ending
// in a message, so up to a batch of rows may end in one there.
constexpr size_t changedAndGoneBound = 1;
size_t FailedRowsBound(const Action& action) { return action.across ? 256 : 1; }

void PauseAndChange(const Change& change, const Action& action, bool loaded)
{
    const std::string what = std::string(loaded ? "loaded, " : "idle, ") + action.name + ", files " + change.name + ": ";
    TempDir dir;
    std::unique_ptr<SmallDisk> disk;
    if (!MakeArchive(dir, action, disk, what)) return;
    MakeRules(dir.path, pausedFiles);
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();

    TempDir screen;
    ChildSetup setup;
    setup.screenFile = screen / "screen.txt";
    std::set<std::string> changed;
    size_t inTheAct = 0;
    int status = -1;
    {
        LeavingWatch watch(dir.path);
        Child child = StartZimbrel(dir.path, {"3", action.option, "-l", "-e"}, setup);
        const Reaped reaped {child};
        PressKeys(child, "x");
        watch.Await(goneBeforePause, child.pid, [](const std::string&) {});
        ASSERT_FALSE(Ended(child.pid)) << what << "the run ended before the pause, the case shows nothing";
        StopChild(child.pid, what);
        if (::testing::Test::HasFatalFailure()) return;
        for (const std::string& name : ListingOrder(dir.path)) {
            const Changed result = change.make(dir / name);
            if (result == Changed::yes) changed.insert(name);
            inTheAct += result == Changed::inTheAct;
        }
        kill(child.pid, SIGCONT);
        status = FinishZimbrel(child);
    }
    const std::string output = ReadFileBytes(setup.screenFile);
    ASSERT_GT(changed.size(), static_cast<size_t>(pausedFiles) / 2) << what << "too few files were left to change";

    size_t lost = 0;
    std::string firstLost;
    for (const std::string& name : changed) {
        const std::string unlike = Unlike(dir / name, change);
        if (unlike.empty()) continue;
        if (unlike == "gone") {
            if (lost++ == 0) firstLost = name;
        } else {
            ADD_FAILURE() << what << name << ": " << unlike;
        }
    }
    size_t gone = 0;
    for (int i = 0; i < pausedFiles; ++i) gone += !FileExists(dir / RuleName(i));
    std::cout << "[ paused   ] " << what << changed.size() << " changed, " << lost << " of them gone, " << inTheAct
              << " in the act, " << gone << " gone in all, exit " << status << "\n";
    EXPECT_LE(lost, changedAndGoneBound) << what << lost << " of the " << changed.size()
                                           << " files changed while the run was stopped are gone, " << firstLost
                                           << " the first";
    // What the run passed over has no row on the screen or in the log and is not counted;
    // what it did, it counted.
    EXPECT_EQ(TotalsCount(output, action), static_cast<long>(gone)) << what << Tail(output);
    const Rows shown = RowsOf(output, "  "), logged = RowsOf(ReadFileBytes(dir / "RULES.LOG"), "");
    for (const Rows* rows : {&shown, &logged}) {
        size_t passedOver = 0;
        for (const std::string& name : rows->names) passedOver += changed.count(name) && FileExists(dir / name);
        EXPECT_LE(passedOver, FailedRowsBound(action))
            << what << (rows == &shown ? "screen" : "log") << " rows of changed files the run left";
        EXPECT_LE(rows->failed, FailedRowsBound(action)) << what << (rows == &shown ? "screen" : "log");
    }
    // A failure reported: a row ends in its message or, for a move whose batch settles
    // later, the message stands where the batch was settled; either way the totals say so.
    EXPECT_TRUE(status == 0 || (status == 1 && output.find(action.undone) != std::string::npos))
        << what << "exit " << status << Tail(output);
}

// One test per action and load, so that each stays well inside the time a test is given.
void PauseAndChangeEach(const Action& action, bool loaded)
{
    for (const Change& change : changes) PauseAndChange(change, action, loaded);
}

TEST(Judged, FilesChangedWhileADeleteIsStoppedAreLeft) { PauseAndChangeEach(actions[0], false); }
TEST(Judged, FilesChangedWhileADeleteIsStoppedOnABusyMachineAreLeft) { PauseAndChangeEach(actions[0], true); }
TEST(Judged, FilesChangedWhileAMoveIsStoppedAreLeft) { PauseAndChangeEach(actions[1], false); }
TEST(Judged, FilesChangedWhileAMoveIsStoppedOnABusyMachineAreLeft) { PauseAndChangeEach(actions[1], true); }
TEST(Judged, FilesChangedWhileAMoveAcrossIsStoppedAreLeft) { PauseAndChangeEach(actions[2], false); }
TEST(Judged, FilesChangedWhileAMoveAcrossIsStoppedOnABusyMachineAreLeft) { PauseAndChangeEach(actions[2], true); }

// ---------------------------------------------------------------------------------------
// A racer beside a running delete
// ---------------------------------------------------------------------------------------

constexpr int racedFiles = 20000;
// The racers change files at least this many places ahead, in the listing's order (the
// sweep's), of the first file the run still has to act on, so that they keep clear of
// the one it is acting on.
constexpr size_t racerLead = 64;

// Two racers, one hiding files and one rewriting them in place every 2 ms, beside a
// delete. A change counts only when it surely came before the run's last look at the
// file: the sweep acts on one file after another, so while the file before it (the
// nearest one no racer touched, which the run cannot pass over) is still there, the run
// has not come to it. A change to a file already gone fails and is not counted.
struct Racers {
    const TempDir& dir;
    const std::vector<std::string>& order;
    std::atomic<bool> running {true}, sweeping {false};
    std::mutex lock;
    size_t frontier = 0;         // no file before it is left for the run, under `lock`
    std::set<std::string> touched; // every file a racer tried to change, under `lock`
    std::set<std::string> hidden, rewritten;
    size_t inTheAct = 0;
    Racers(const TempDir& folder, const std::vector<std::string>& names) : dir(folder), order(names) {}

    // The first file left for the run, looked at anew. Under `lock`.
    size_t Frontier()
    {
        while (frontier < order.size() && (touched.count(order[frontier]) || !FileExists(dir / order[frontier])))
            ++frontier;
        return frontier;
    }

    void Race(Changed (*make)(const std::string&), std::set<std::string>& record, unsigned seed)
    {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
        std::mt19937 random(seed);
        while (!sweeping && running) std::this_thread::sleep_for(std::chrono::microseconds(100));
        // A short pause: a delete of the whole folder, its erases in flight together, takes
        // a fraction of a second, and the racers must change a few dozen files meanwhile.
        while (running) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            size_t at = 0;
            {
                const std::lock_guard<std::mutex> hold(lock);
                const size_t from = Frontier() + racerLead;
                if (from >= order.size()) continue;
                at = from + random() % (order.size() - from);
                if (!touched.insert(order[at]).second) continue;
            }
            const Changed result = make(dir / order[at]);
            const std::lock_guard<std::mutex> hold(lock);
            inTheAct += result == Changed::inTheAct;
            size_t before = at - 1;
            while (before > 0 && touched.count(order[before])) --before;
            if (result == Changed::yes && FileExists(dir / order[before])) record.insert(order[at]);
        }
    }
};

// The rows that end in a message, each a sharing failure of a file the racers touched:
// a racer that had a file open as the run came to it.
bool OnlyRacersSharingFailures(const std::string& output, const std::set<std::string>& touched)
{
    for (const std::string& line : Lines(output)) {
        if (line.rfind("  R", 0) != 0 || line.size() <= 48) continue;
        const std::string name = line.substr(2, 10);
        if (line.find(" Sharing failure: " + name) == std::string::npos || !touched.count(name)) return false;
    }
    return true;
}

void RaceADelete(bool loaded)
{
    const std::string what = loaded ? "loaded: " : "idle: ";
    TempDir dir;
    MakeRules(dir.path, racedFiles);
    const std::vector<std::string> order = ListingOrder(dir.path);
    ASSERT_EQ(order.size(), static_cast<size_t>(racedFiles));
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();

    Racers racers(dir, order);
    TempDir screen;
    ChildSetup setup;
    setup.screenFile = screen / "screen.txt";
    int status = -1;
    size_t gone = 0;
    {
        LeavingWatch watch(dir.path);
        Child child = StartZimbrel(dir.path, {"3", "-r", "-e"}, setup);
        const Reaped reaped {child};
        PressKeys(child, "x");
        std::thread hider(&Racers::Race, &racers, Hide, std::ref(racers.hidden), 1u);
        std::thread rewriter(&Racers::Race, &racers, RewriteInPlace, std::ref(racers.rewritten), 2u);
        watch.Await(order.size(), child.pid, [&](const std::string&) { racers.sweeping = true; });
        gone = watch.gone;
        status = FinishZimbrel(child);
        racers.running = false;
        hider.join();
        rewriter.join();
    }
    const std::string output = ReadFileBytes(setup.screenFile);
    std::cout << "[ racer    ] " << what << racers.hidden.size() << " files hidden, " << racers.rewritten.size()
              << " rewritten during a delete of " << gone << " files, " << racers.inTheAct << " met in the act\n";
    ASSERT_GT(racers.hidden.size() + racers.rewritten.size(), 10u) << what << "the racers barely ran, the test shows nothing";
    EXPECT_TRUE(status == 0 || (status == 1 && OnlyRacersSharingFailures(output, racers.touched)))
        << what << "exit " << status << "\n" << Tail(output);
    size_t hiddenGone = 0, rewrittenGone = 0;
    for (const std::string& name : racers.hidden) {
        if (!FileExists(dir / name)) ++hiddenGone;
        else EXPECT_EQ(AttributeOf(dir / name), "0x22") << what << name;
    }
    for (const std::string& name : racers.rewritten) {
        if (!FileExists(dir / name)) ++rewrittenGone;
        else EXPECT_EQ(ReadFileBytes(dir / name), newBytes) << what << name;
    }
    EXPECT_EQ(hiddenGone, 0u) << what << "of " << racers.hidden.size() << " files hidden during the run";
    EXPECT_EQ(rewrittenGone, 0u) << what << "of " << racers.rewritten.size() << " files rewritten during the run";
}

TEST(Judged, FilesHiddenOrRewrittenDuringADeleteAreLeft) { RaceADelete(false); }
TEST(Judged, FilesHiddenOrRewrittenDuringADeleteOnABusyMachineAreLeft) { RaceADelete(true); }

// ---------------------------------------------------------------------------------------
// Files in use
// ---------------------------------------------------------------------------------------

// The log's row of a file dated 2001-02-03 12:00:00, as the fixed columns have it.
std::string LogRow(const std::string& name, size_t size)
{
    const std::string sizeText = std::to_string(size);
    return name + std::string(23 - name.size() - sizeText.size(), ' ') + sizeText + "   2001-02-03  12:00:00";
}

TEST(Judged, AFileInUseIsLeftUntilItIsClosed)
{
    TempDir probe;
    const std::string missing = LeaseMissing(probe.path);
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const Action& action : actions) {
        const std::string what = std::string(action.name) + ": ";
        TempDir dir;
        std::unique_ptr<SmallDisk> disk;
        if (!MakeArchive(dir, action, disk, what)) continue;
        for (const char* name : {"A.RUL", "B.RUL", "HELD.RUL"}) MakeOld(dir / name, oldBytes);
        const int held = open((dir / "HELD.RUL").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        const std::vector<std::string> args = {"3", action.option, "-l", "-e"};
        const RunResult run = RunZimbrel(dir.path, args, "x");
        EXPECT_EQ(run.exitCode, 1) << what << run.output;
        const std::string message = "Sharing failure: HELD.RUL";
        // The message ends the file's row, or stands on the next one where the row has no
        // room left for it (a name of eight characters).
        bool rowShown = false;
        const std::vector<std::string> lines = Lines(run.output);
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.rfind("  HELD.RUL ", 0) != 0) continue;
            const bool onRow = line.size() > message.size() &&
                               line.compare(line.size() - message.size() - 1, std::string::npos, " " + message) == 0;
            rowShown = onRow || (i + 1 < lines.size() && lines[i + 1] == message);
        }
        EXPECT_TRUE(rowShown) << what << "no row of HELD.RUL followed by '" << message << "'\n" << run.output;
        // Standard error adds the file's host path.
        EXPECT_NE(run.errors.find("zimbrel: " + message + " (" + dir / "HELD.RUL" + ")\n"), std::string::npos)
            << what << run.errors;
        EXPECT_EQ(TotalsCount(run.output, action), 2) << what << run.output;
        EXPECT_NE(run.output.find(std::string("\n1") + action.undone), std::string::npos) << what << run.output;
        const std::string log = ReadFileBytes(dir / "RULES.LOG");
        EXPECT_NE(log.find("\r\n" + LogRow("HELD.RUL", oldBytes.size()) + " " + message + "\r\n"), std::string::npos)
            << what << log;
        EXPECT_NE(log.find(std::string("\r\n1") + action.undone + "\r\n"), std::string::npos) << what << log;
        EXPECT_EQ(ReadFileBytes(dir / "HELD.RUL"), oldBytes) << what << "the file in use was not left as it was";
        EXPECT_FALSE(FileExists(dir / "ARC/HELD.RUL")) << what << "the file in use has a copy in the archive";
        for (const char* name : {"A.RUL", "B.RUL"}) EXPECT_FALSE(FileExists(dir / name)) << what << name;

        // Closed, it goes with the next run.
        close(held);
        const RunResult next = RunZimbrel(dir.path, args, "x");
        EXPECT_EQ(next.exitCode, 0) << what << next.output;
        EXPECT_FALSE(FileExists(dir / "HELD.RUL")) << what << "the next run left the closed file\n" << next.output;
        if (action.option[1] == 'm') {
            EXPECT_EQ(ReadFileBytes(dir / "ARC/HELD.RUL"), oldBytes) << what;
        }
    }
}

// A large file moved to a tmpfs archive; a writer opens it for appending as soon as the
// copy has begun (the archive's free space falls), keeps it open until the run has ended
// and appends a marker then, having appended one at once or not. Wherever the file is
// afterwards, it holds the original bytes and what the writer wrote, and no other version
// of it stays. The writer that waits is the one a check of the source after its copy
// cannot see: nothing about the file has changed when the run erases it.
void WriteDuringACopy(bool loaded, bool appendAtOnce)
{
    const std::string what = std::string(loaded ? "loaded, " : "idle, ") +
                             (appendAtOnce ? "appending at once: " : "appending after the run: ");
    TempDir probe;
    const std::string missing = LeaseMissing(probe.path);
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    std::unique_ptr<SmallDisk> disk;
    if (!MakeArchive(dir, actions[2], disk, what)) GTEST_SKIP() << "no tmpfs can be mounted here";
    std::string original(128 << 20, '\0');
    std::mt19937 random(20270103);
    for (size_t i = 0; i < original.size(); i += 4) {
        const uint32_t word = static_cast<uint32_t>(random());
        std::memcpy(&original[i], &word, 4);
    }
    MakeOld(dir / "BIG.RUL", original);
    const std::string first = "first marker\r\n", second = "second marker\r\n";
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();

    struct statfs empty {};
    ASSERT_EQ(statfs((dir / "ARC").c_str(), &empty), 0);
    TempDir screen;
    ChildSetup setup;
    setup.screenFile = screen / "screen.txt";
    Child child = StartZimbrel(dir.path, {"3", "-mARC", "-e"}, setup);
    const Reaped reaped {child};
    PressKeys(child, "x");
    std::string writerSaw;
    std::thread writer([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
        for (struct statfs now {}; !Ended(child.pid);) {
            if (statfs((dir / "ARC").c_str(), &now) != 0 || now.f_bfree >= empty.f_bfree) continue;
            // The open waits while the run holds the file under a lease.
            const int fd = open((dir / "BIG.RUL").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                writerSaw = std::string("the writer could not open the file: ") + std::strerror(errno);
                return;
            }
            const bool wrote = !appendAtOnce || write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
            while (!Ended(child.pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool wroteAgain = write(fd, second.data(), second.size()) == static_cast<ssize_t>(second.size());
            close(fd);
            writerSaw = wrote && wroteAgain ? "" : "a marker could not be written";
            return;
        }
        writerSaw = "the run ended before its copy began";
    });
    const int status = FinishZimbrel(child);
    writer.join();
    const std::string output = ReadFileBytes(setup.screenFile);
    ASSERT_EQ(writerSaw, "") << what << output;

    const bool inFolder = FileExists(dir / "BIG.RUL"), inArchive = FileExists(dir / "ARC/BIG.RUL");
    const std::string whole = original + (appendAtOnce ? first : "") + second;
    std::cout << "[ writer   ] " << what << "the file is " << (inFolder ? "in its folder" : "not in its folder")
              << (inArchive ? ", in the archive" : "") << ", exit " << status << "\n";
    if (inFolder) {
        EXPECT_TRUE(ReadFileBytes(dir / "BIG.RUL") == whole) << what << "the file left lost what the writer wrote";
        EXPECT_FALSE(inArchive) << what << "the archive keeps a version beside the one left in the folder";
        EXPECT_NE(output.find("Sharing failure: BIG.RUL"), std::string::npos) << what << output;
        EXPECT_EQ(status, 1) << what << output;
    } else {
        ASSERT_TRUE(inArchive) << what << "the file is lost";
        EXPECT_TRUE(ReadFileBytes(dir / "ARC/BIG.RUL") == whole)
            << what << "the archive's copy lacks what the writer wrote, and the file it went to is erased";
    }
}

TEST(Judged, AWriterDuringACopyLosesNothing)
{
    for (const bool appendAtOnce : {true, false}) WriteDuringACopy(false, appendAtOnce);
}
TEST(Judged, AWriterDuringACopyOnABusyMachineLosesNothing)
{
    for (const bool appendAtOnce : {true, false}) WriteDuringACopy(true, appendAtOnce);
}

} // namespace
