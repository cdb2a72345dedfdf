// A delete whose erased files are still being freed while the sweep goes on: whole runs of
// the real binary over thousands of old rule files. The rows on the screen and in
// RULES.LOG, the failures behind them and the totals keep the listing's order; ESC or
// SIGTERM in the middle ends the run with every erased file in its row, and nothing is
// erased after it but the file in hand.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/platform.h"
#include "run/child.h"
#include "run/manyrules.h"
#include "support/support.h"

namespace {

const std::string& oldBytes = oldRuleBytes;
const std::string newBytes = "a longer version of the rule\r\n";

// A row in the fixed columns of the log; the screen's is the same behind two blanks.
std::string Row(const std::string& name, size_t size)
{
    const std::string sizeText = std::to_string(size);
    return name + std::string(23 - name.size() - sizeText.size(), ' ') + sizeText + "   2001-02-03  12:00:00";
}

// The rule files' rows of a screen (`indent` "  ") or of RULES.LOG (""), in order.
std::vector<std::string> RowNames(const std::string& text, const std::string& indent)
{
    std::vector<std::string> names;
    for (const std::string& row : RuleRows(text, indent)) names.push_back(row.substr(indent.size(), 10));
    return names;
}

size_t GoneOf(const std::string& folder, int count)
{
    size_t gone = 0;
    for (int i = 0; i < count; ++i) gone += !FileExists(folder + "/" + RuleName(i));
    return gone;
}

// ---------------------------------------------------------------------------------------
// The order of rows, failures and totals
// ---------------------------------------------------------------------------------------

// What becomes of a file, by its place in the listing. The first half is set before the
// run: read-only files and files another program (the test) holds open stay, each with
// its row and message. The second half is changed while the run is stopped early on,
// long before it gets there: a hidden file has no row and stays; one rewritten with a
// longer text under its old date is listed with its new size and goes.
enum class Fate { deleted, readOnly, inUse, hidden, rewritten };

Fate FateAt(size_t place, size_t files)
{
    if (place % 9 == 4) return Fate::readOnly;
    if (place % 10 == 7) return Fate::inUse;
    if (place >= files / 2 && place % 13 == 2) return Fate::hidden;
    if (place >= files / 2 && place % 13 == 8) return Fate::rewritten;
    return Fate::deleted;
}

constexpr int orderedFiles = 4000;
constexpr size_t goneBeforeChanges = 100;

void DeleteInOrder(bool loaded)
{
    const std::string what = loaded ? "loaded: " : "idle: ";
    TempDir dir;
    const std::string missing = LeaseMissing(dir.path);
    if (!missing.empty()) GTEST_SKIP() << missing;
    MakeRules(dir.path, orderedFiles);
    const std::vector<std::string> order = ListingOrder(dir.path);
    ASSERT_EQ(order.size(), static_cast<size_t>(orderedFiles));
    std::vector<int> held;
    for (size_t place = 0; place < order.size(); ++place) {
        const std::string path = dir / order[place];
        const Fate fate = FateAt(place, order.size());
        if (fate == Fate::readOnly) {
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        } else if (fate == Fate::inUse) {
            held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(held.back(), 0) << std::strerror(errno);
        }
    }
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();

    TempDir screen;
    ChildSetup setup;
    setup.screenFile = screen / "screen.txt";
    int status = -1;
    {
        LeavingWatch watch(dir.path);
        Child child = StartZimbrel(dir.path, {"3", "-r", "-l", "-e"}, setup);
        const Reaped reaped {child};
        PressKeys(child, "x");
        watch.Await(goneBeforeChanges, child.pid);
        ASSERT_FALSE(Ended(child.pid)) << what << "the run ended before the changes";
        StopChild(child.pid);
        ASSERT_LT(GoneOf(dir.path, orderedFiles), static_cast<size_t>(orderedFiles) / 4)
            << what << "the run got too far before it was stopped";
        const time_t stamp = LocalTime(2001, 2, 3);
        for (size_t place = order.size() / 2; place < order.size(); ++place) {
            const std::string path = dir / order[place];
            const Fate fate = FateAt(place, order.size());
            if (fate == Fate::hidden) {
                ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0) << std::strerror(errno);
            }
            if (fate != Fate::rewritten) continue;
            WriteFileBytes(path, newBytes);
            SetLocalMtime(path, 2001, 2, 3);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            ASSERT_EQ(st.st_mtime, stamp);
        }
        kill(child.pid, SIGCONT);
        status = FinishZimbrel(child);
    }
    for (const int fd : held) close(fd);

    // The model: each file's row in the listing's order, the message of a failure behind
    // it (on a line of its own: a ten-character name leaves it no room), then the totals.
    std::string shown, logged;
    size_t done = 0, failed = 0;
    int64_t bytes = 0;
    for (size_t place = 0; place < order.size(); ++place) {
        const std::string& name = order[place];
        const Fate fate = FateAt(place, order.size());
        if (fate == Fate::hidden) {
            EXPECT_TRUE(FileExists(dir / name)) << what << name << " was hidden and is gone";
            continue;
        }
        const size_t size = fate == Fate::rewritten ? newBytes.size() : oldBytes.size();
        const std::string message = fate == Fate::readOnly ? "File access denied: " + name
                                    : fate == Fate::inUse  ? "Sharing failure: " + name
                                                           : "";
        if (!shown.empty()) shown += "\n";
        shown += "  " + Row(name, size);
        logged += Row(name, size) + (message.empty() ? "" : " " + message) + "\r\n";
        if (message.empty()) {
            ++done;
            bytes += static_cast<int64_t>(size);
            EXPECT_FALSE(FileExists(dir / name)) << what << name << " was not deleted";
        } else {
            ++failed;
            shown += "\n" + message + "\n";
            EXPECT_TRUE(FileExists(dir / name)) << what << name << " should have stayed";
        }
    }
    shown += "\n" + std::to_string(done) + " regelfiler raderade med en sammanlagd storlek av " +
             std::to_string(bytes) + " bytes.\n" + std::to_string(failed) + " regelfiler kunde inte raderas.\n";
    logged += std::to_string(done) + " regelfiler raderade. Bytes: " + std::to_string(bytes) + "\r\n" +
              std::to_string(failed) + " regelfiler kunde inte raderas.\r\n";

    EXPECT_EQ(status, 1) << what;
    const std::string output = ReadFileBytes(setup.screenFile);
    const size_t firstRow = output.find("\n  R");
    ASSERT_NE(firstRow, std::string::npos) << what << output.substr(0, 600);
    const std::string rows = output.substr(firstRow + 1);
    EXPECT_EQ(rows.substr(0, shown.size()), shown) << what << "the screen's rows differ";
    EXPECT_EQ(rows.size(), shown.size()) << what << rows.substr(std::min(rows.size(), shown.size()));
    const std::string log = ReadFileBytes(dir / "RULES.LOG");
    const size_t logRows = log.find("\r\n" + order[0]);
    ASSERT_NE(logRows, std::string::npos) << what << log.substr(0, 600);
    EXPECT_EQ(log.substr(logRows + 2), logged) << what << "the log's rows differ";
}

TEST(InFlight, ADeleteTellsEveryFileInTheListingsOrder) { DeleteInOrder(false); }
TEST(InFlight, ADeleteOnABusyMachineTellsEveryFileInTheListingsOrder) { DeleteInOrder(true); }

// ---------------------------------------------------------------------------------------
// ESC and a stop in the middle
// ---------------------------------------------------------------------------------------

struct Ending {
    const char* name;
    int signal; // 0: ESC on the keyboard
    int status; // as FinishZimbrel reports it
};
constexpr Ending endings[] = {
    {"ESC", 0, 3},
    {"SIGTERM", SIGTERM, 128 + SIGTERM},
};

constexpr int endedFiles = 3000;
constexpr size_t goneBeforeEnd = 200;

// The run is stopped (SIGSTOP) once some files are gone, the key or the signal given
// while it is stopped, and the run continued: what it had not begun to erase by then it
// must leave, but for the one file it may have had in hand between two tests, and every
// file it erased, before or after, has its row on the screen and in the log, once.
void EndInTheMiddle(const Ending& ending, bool loaded)
{
    const std::string what = std::string(ending.name) + (loaded ? ", loaded: " : ", idle: ");
    TempDir dir;
    MakeRules(dir.path, endedFiles);
    std::unique_ptr<BusyLoops> load;
    if (loaded) load = std::make_unique<BusyLoops>();
    TempDir screen;
    ChildSetup setup;
    setup.screenFile = screen / "screen.txt";
    size_t goneAtTheKey = 0;
    int status = -1;
    {
        LeavingWatch watch(dir.path);
        Child child = StartZimbrel(dir.path, {"3", "-r", "-l", "-e"}, setup);
        const Reaped reaped {child};
        PressKeys(child, "x");
        watch.Await(goneBeforeEnd, child.pid);
        ASSERT_FALSE(Ended(child.pid)) << what << "the run ended before the key";
        StopChild(child.pid);
        goneAtTheKey = GoneOf(dir.path, endedFiles);
        if (ending.signal == 0) PressKeys(child, "\x1b");
        else kill(child.pid, ending.signal);
        kill(child.pid, SIGCONT);
        status = FinishZimbrel(child);
    }
    EXPECT_EQ(status, ending.status) << what;
    const size_t gone = GoneOf(dir.path, endedFiles);
    EXPECT_LE(gone, goneAtTheKey + 1)
        << what << goneAtTheKey << " gone at the key, " << gone << " at the end";
    const std::string output = ReadFileBytes(setup.screenFile);
    const std::string log = ReadFileBytes(dir / "RULES.LOG");
    for (const bool screenRows : {true, false}) {
        const std::vector<std::string> names = RowNames(screenRows ? output : log, screenRows ? "  " : "");
        const std::set<std::string> unique(names.begin(), names.end());
        EXPECT_EQ(unique.size(), names.size()) << what << "a file has two rows";
        EXPECT_EQ(names.size(), gone) << what << (screenRows ? "screen" : "log") << " rows against files gone";
        for (const std::string& name : names) EXPECT_FALSE(FileExists(dir / name)) << what << name << " has a row";
    }
    if (ending.signal == 0) {
        EXPECT_NE(output.find("Avbryter..."), std::string::npos) << what;
    }
}

TEST(InFlight, EscOrAStopInTheMiddleErasesNothingNew)
{
    for (const Ending& ending : endings) EndInTheMiddle(ending, false);
}

TEST(InFlight, EscOrAStopInTheMiddleOnABusyMachineErasesNothingNew)
{
    for (const Ending& ending : endings) EndInTheMiddle(ending, true);
}

} // namespace
