// The search's workers: whatever their number, and on a machine busy to the last core,
// a search returns what one thread alone returns, in the same order; they get no signal,
// faults put into the table of host calls reach them, a file swapped after they looked
// at it is still refused by the erase, and a search or the program may end at any point.
#include "platform/hostfs/hostfs.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Found {
    std::string name;
    int64_t size;
    uint32_t stamp;
    uint8_t attr;
    bool operator==(const Found&) const = default;
};
using Listing = std::vector<Found>;
using Names = std::vector<std::string>;

Listing SearchAll(const std::string& pattern, uint8_t mask = attrArchive, const SearchFilter& filter = {})
{
    Listing found;
    SearchRec rec;
    for (uint16_t code = FindFirst(TestHost(), pattern, mask, rec, filter); code == 0; code = FindNext(rec))
        found.push_back({std::string(rec.name, rec.nameLength), rec.size, rec.stamp, rec.attr});
    return found;
}

int Cores = 1;
int FakeProcessorCount() { return Cores; }
std::atomic<int> ThreadsStarted {0};
int ThreadsAllowed = 1000;
int CountingThreadStart(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (ThreadsStarted >= ThreadsAllowed) return EAGAIN;
    ++ThreadsStarted;
    return RealSysTable().pthread_create(thread, attr, start, arg);
}

// The pool counts the cores again at its next search.
struct PoolOf {
    explicit PoolOf(int cores, int allowed = 1000)
    {
        StopStatPool(TestHost());
        Cores = cores;
        ThreadsAllowed = allowed;
        ThreadsStarted = 0;
        Sys.processorCount = FakeProcessorCount;
        Sys.pthread_create = CountingThreadStart;
    }
    ~PoolOf()
    {
        StopStatPool(TestHost());
        RestoreSysTable();
    }
};

// Every core kept busy while it lives, so that the workers are preempted at any point.
struct BusyCores {
    BusyCores()
    {
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            spinners.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCores()
    {
        stop = true;
        for (std::thread& spinner : spinners) spinner.join();
    }
    std::atomic<bool> stop {false};
    std::vector<std::thread> spinners;
};

// More entries than the workers' ring holds, of every kind the search tells apart: hidden
// and system marks, read-only files, links, folders, case twins, names that are not 8.3,
// lower case, and sizes and stamps that differ from file to file.
struct MixedFolder {
    MixedFolder(int count = 9000)
    {
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, i % 5 == 0 ? "r%05d.rul" : "R%05d.RUL", i);
            const std::string path = dir / name;
            if (i % 13 == 0) {
                symlink("R00001.RUL", path.c_str());
                continue;
            }
            if (i % 17 == 0) {
                mkdir(path.c_str(), 0755);
                continue;
            }
            WriteFileBytes(path, std::string(static_cast<size_t>(i % 97), 'x'));
            if (i % 19 == 0) {
                // The name with its first letter in lower case: a case twin hides both.
                std::string twin = name;
                twin[0] = 'r';
                WriteFileBytes(dir / twin, "twin");
            }
            if (i % 7 == 0) xattrs = setxattr(path.c_str(), "user.DOSATTRIB", i % 2 ? "0x22" : "0x24", 4, 0) == 0;
            if (i % 11 == 0) chmod(path.c_str(), 0444);
            SetLocalMtime(path, 1990 + i % 30, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60);
            if (i % 23 == 0) WriteFileBytes(dir / NumberedText("longname", i, ".rul"), "x");
        }
    }
    TempDir dir;
    bool xattrs = true;
};

// A small folder is searched by the main thread alone; a larger one gets workers as its
// size asks for, one a core at most and eight in all.
TEST(StatPool, WorkersAsTheFolderAndTheCoresPayFor)
{
    TempDir small, medium, large;
    for (int i = 0; i < 10; ++i) WriteFileBytes(small / NumberedText("S", i, ".RUL"), "x");
    for (int i = 0; i < 300; ++i) WriteFileBytes(medium / NumberedText("M", i, ".RUL"), "x");
    for (int i = 0; i < 3000; ++i) WriteFileBytes(large / NumberedText("L", i, ".RUL"), "x");
    const struct {
        const TempDir& dir;
        size_t files;
        int cores;
        int workers;
    } cases[] = {
        {small, 10, 1, 0},   {small, 10, 15, 0},  {medium, 300, 1, 0}, {medium, 300, 15, 2},
        {large, 3000, 1, 0}, {large, 3000, 2, 2}, {large, 3000, 4, 4}, {large, 3000, 15, 8},
        {large, 3000, 64, 8},
    };
    for (const auto& c : cases) {
        PoolOf pool(c.cores);
        EXPECT_EQ(SearchAll(c.dir.path + "/*.RUL").size(), c.files) << c.files << " files, " << c.cores << " cores";
        EXPECT_EQ(ThreadsStarted, c.workers) << c.files << " files, " << c.cores << " cores";
    }
}

int SizelessFstat(int fd, struct stat* st)
{
    const int result = RealSysTable().fstat(fd, st);
    st->st_size = 0;
    return result;
}

// A folder that a scan has read already, and whose size says nothing of its entries, is
// searched by the main thread until its listing goes on beyond a small folder's; workers
// take it over from there, and the search returns what one thread alone returns.
TEST(StatPool, WorkersTakeOverTheListingOfAFolderLargerThanItSeemed)
{
    TempDir dir;
    for (int i = 0; i < 3000; ++i) WriteFileBytes(dir / NumberedText("R", i, ".RUL"), std::string(i % 50, 'x'));
    ScopedCwd cwd(dir.path);
    Listing alone;
    {
        PoolOf pool(1);
        alone = SearchAll("*.RUL");
    }
    ASSERT_EQ(alone.size(), 3000u);
    PoolOf pool(8);
    TextRec log;
    AssignText(log, TestHost(), "NEW.LOG"); // the scan for a missing name counts the folder's twins
    AppendOrCreateText(log);
    CloseText(log);
    ASSERT_EQ(TakeTextResult(log), 0);
    Sys.fstat = SizelessFstat;
    EXPECT_EQ(SearchAll("*.RUL"), alone);
    EXPECT_GT(ThreadsStarted, 0);
}

std::vector<std::string> Skipped = {"R00002.RUL", "R00100.RUL", "R08999.RUL", "R00010.RUL"};
bool NameSkipped(const void* context, std::string_view folded)
{
    const auto& names = *static_cast<const std::vector<std::string>*>(context);
    return std::find(names.begin(), names.end(), folded) != names.end();
}

TEST(StatPool, EveryNumberOfWorkersFindsWhatOneThreadFinds)
{
    MixedFolder folder;
    Listing alone, hiddenToo, filtered;
    // Before 2005-06-01, and not the names skipped: the filter runs on the workers too.
    const SearchFilter filter {(2005 - 1980) << 9 | 6 << 5 | 1, NameSkipped, &Skipped};
    {
        PoolOf pool(1);
        alone = SearchAll(folder.dir.path + "/*.RUL");
        hiddenToo = SearchAll(folder.dir.path + "/*.RUL", attrArchive | attrHidden | attrSystem);
        filtered = SearchAll(folder.dir.path + "/*.RUL", attrArchive, filter);
    }
    ASSERT_GT(filtered.size(), 1000u);
    ASSERT_LT(filtered.size(), alone.size() - 1000);
    ASSERT_GT(alone.size(), 5000u);
    EXPECT_GT(hiddenToo.size(), alone.size() + (folder.xattrs ? 500 : 0));
    // Threads that cannot all be started leave fewer workers, or none.
    const struct {
        int cores, allowed;
    } pools[] = {{2, 1000}, {8, 1000}, {8, 3}, {8, 0}};
    for (bool busy : {false, true}) {
        std::unique_ptr<BusyCores> load(busy ? new BusyCores : nullptr);
        for (const auto& p : pools) {
            PoolOf pool(p.cores, p.allowed);
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(SearchAll(folder.dir.path + "/*.RUL"), alone) << p.cores << "/" << p.allowed << (busy ? " busy" : "");
                EXPECT_EQ(SearchAll(folder.dir.path + "/*.RUL", attrArchive | attrHidden | attrSystem), hiddenToo);
                EXPECT_EQ(SearchAll(folder.dir.path + "/*.RUL", attrArchive, filter), filtered);
            }
        }
    }
}

// A read of the folder that stops for a while every few hundred entries and before its
// end, as a slow disk or a busy machine makes it: the workers then run out of names and
// must be woken for the rest.
std::atomic<int> EntriesGiven {0};
struct dirent* PausingReaddir(DIR* d)
{
    struct dirent* entry = RealSysTable().readdir(d);
    if (!entry || ++EntriesGiven % 400 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return entry;
}

// A folder of rule files with twins among them: files beside files, a folder and a link
// that fold to one name, and two names that only share a hash. `listed` is what a search
// of *.RUL shows: the files in the order the host lists them, upper case.
struct TwinFolder {
    explicit TwinFolder(int count)
    {
        std::vector<std::string> shown;
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, i % 5 == 0 ? "r%05d.rul" : "R%05d.RUL", i);
            WriteFileBytes(dir / name, "x");
            shown.push_back(name);
        }
        for (int i = 0; i < 40; ++i) {
            WriteFileBytes(dir / NumberedText("T", i, ".RUL"), "a");
            WriteFileBytes(dir / NumberedText("t", i, ".rul"), "b");
        }
        WriteFileBytes(dir / "FOLDER.RUL", "x");
        mkdir((dir / "folder.rul").c_str(), 0755);
        WriteFileBytes(dir / "LINKED.RUL", "x");
        symlink("R00001.RUL", (dir / "linked.rul").c_str());
        for (const char* name : {"h0412299.rul", "H1522232.RUL"}) {
            WriteFileBytes(dir / name, "x");
            shown.push_back(name);
        }
        WriteFileBytes(dir / "LONGNAME1.RUL", "x");
        WriteFileBytes(dir / "R00001.TXT", "x");
        DIR* listing = opendir(dir.path.c_str());
        while (struct dirent* entry = listing ? readdir(listing) : nullptr) {
            std::string name = entry->d_name;
            if (std::find(shown.begin(), shown.end(), name) == shown.end()) continue;
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            listed.push_back(name);
        }
        if (listing) closedir(listing);
        if (listed.size() != shown.size()) ADD_FAILURE() << "the folder lists " << listed.size() << " of " << shown.size();
    }
    TempDir dir;
    Names listed;
};

// The search shows its files in the listing's own order, with or without workers, read
// straight or with pauses, on an idle machine and a busy one; a name that another entry
// folds to is hidden wherever in the listing that entry lies. In the large folder twins
// lie further apart than the workers' ring reaches; in the small one the workers run out
// of names at the read's end.
TEST(StatPool, FilesComeInTheListingsOrderAndTwinsAnywhereAreHidden)
{
    const TwinFolder folders[] = {TwinFolder(6000), TwinFolder(1500)};
    for (bool busy : {false, true}) {
        std::unique_ptr<BusyCores> load(busy ? new BusyCores : nullptr);
        for (const TwinFolder& folder : folders)
            for (int cores : {1, 8})
                for (bool pausing : {false, true}) {
                    PoolOf pool(cores);
                    if (pausing) Sys.readdir = PausingReaddir;
                    Names found;
                    for (const Found& f : SearchAll(folder.dir.path + "/*.RUL")) found.push_back(f.name);
                    EXPECT_EQ(found, folder.listed) << folder.listed.size() << " files, " << cores << " cores"
                                                    << (pausing ? ", pausing" : "") << (busy ? ", busy" : "");
                    EXPECT_EQ(ThreadsStarted > 0, cores > 1);
                }
    }
}

// Whether a task blocks a signal, from its status line in /proc.
bool Blocks(const std::string& task, int signal)
{
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

std::vector<std::string> Tasks()
{
    std::vector<std::string> tasks;
    DIR* dir = opendir("/proc/self/task");
    while (struct dirent* task = dir ? readdir(dir) : nullptr)
        if (task->d_name[0] != '.') tasks.push_back(task->d_name);
    if (dir) closedir(dir);
    return tasks;
}

TEST(StatPool, WorkersBlockEverySignalTheMainThreadDoesNot)
{
    TempDir dir;
    for (int i = 0; i < 9000; ++i) WriteFileBytes(dir / NumberedText("R", i, ".RUL"), "x");
    PoolOf pool(4);
    const std::string self = std::to_string(gettid());
    ASSERT_FALSE(Blocks(self, SIGINT));
    const std::vector<std::string> before = Tasks(); // a sanitizer may have threads of its own
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), dir.path + "/*.RUL", attrArchive, rec), 0);
    int workers = 0;
    for (const std::string& task : Tasks()) {
        if (std::find(before.begin(), before.end(), task) != before.end()) continue;
        ++workers;
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGALRM})
            EXPECT_TRUE(Blocks(task, signal)) << "task " << task << ", signal " << signal;
    }
    EXPECT_EQ(workers, 4);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(Blocks(self, signal));
}

// A stand-in for the status call, as a test puts it in place before a search: it refuses
// some names, and counts the calls from whichever thread makes them.
std::atomic<int> StatCalls {0};
int RefusingSevens(int dirFd, const char* path, struct stat* st, int flags)
{
    ++StatCalls;
    const std::string name = path;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "7.RUL") == 0) {
        errno = EACCES;
        return -1;
    }
    return RealSysTable().fstatat(dirFd, path, st, flags);
}

TEST(StatPool, FaultsPutIntoTheTableReachTheWorkers)
{
    TempDir dir;
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) WriteFileBytes(dir / NumberedText("R", i, ".RUL"), "x");
    PoolOf pool(8);
    StatCalls = 0;
    Sys.fstatat = RefusingSevens;
    const Listing found = SearchAll(dir.path + "/*.RUL");
    Sys.fstatat = RealSysTable().fstatat;
    EXPECT_GE(StatCalls, count);
    EXPECT_EQ(found.size(), static_cast<size_t>(count - count / 10));
    for (const Found& f : found) EXPECT_NE(f.name[f.name.size() - 5], '7') << f.name;
    EXPECT_GT(ThreadsStarted, 0);
}

// The workers look at entries long before the sweep gets to them. A file swapped for a
// link, a folder or a read-only file after that look is still never erased, and the
// link's target never touched: the erase looks at the entry afresh.
TEST(StatPool, AFileSwappedAfterTheLookIsRefusedByTheErase)
{
    TempDir outside;
    const std::string secret = outside / "secret";
    for (int cores : {1, 8}) {
        TempDir dir;
        WriteFileBytes(secret, "not yours");
        // Large enough for the workers to take the listing from the start.
        constexpr int count = 5000;
        for (int i = 0; i < count; ++i) WriteFileBytes(dir / NumberedText("R", i, ".RUL"), "x");
        ScopedCwd cwd(dir.path);
        PoolOf pool(cores);
        SearchRec rec;
        ASSERT_EQ(FindFirst(TestHost(), "*.RUL", attrArchive, rec), 0);
        const std::string first(rec.name, rec.nameLength);
        for (int i = 0; i < count; ++i) {
            const std::string name = NumberedText("R", i, ".RUL");
            if (name == first) continue;
            const std::string swap = NumberedText("S", i);
            switch (i % 3) {
            case 0: symlink(secret.c_str(), swap.c_str()); break;
            case 1: mkdir(swap.c_str(), 0755); break;
            case 2: WriteFileBytes(swap, "y"), chmod(swap.c_str(), 0444); break;
            }
            unlink(name.c_str());
            rename(swap.c_str(), name.c_str());
        }
        // Links and folders are only ever returned when they were looked at before the
        // swap, which the workers did for most of them by now.
        int erased = 0, refusedLinksAndFolders = 0;
        do {
            const uint16_t code = EraseEntry(TestHost(), rec).code;
            if (code == 0) ++erased;
            else EXPECT_EQ(code, 5) << rec.name;
            const int i = std::stoi(std::string(rec.name + 1));
            if (code != 0 && i % 3 != 2) ++refusedLinksAndFolders;
        } while (FindNext(rec) == 0);
        EXPECT_EQ(erased, 1) << cores << " cores";
        if (cores == 1) EXPECT_EQ(refusedLinksAndFolders, 0);
        else EXPECT_GT(refusedLinksAndFolders, 0);
        EXPECT_EQ(ReadFileBytes(secret), "not yours");
        struct stat st {};
        for (int i = 0; i < count; ++i) {
            const std::string name = NumberedText("R", i, ".RUL");
            EXPECT_EQ(lstat(name.c_str(), &st) == 0, name != first) << name;
        }
    }
}

// A search given up half-way (started again, or left for another) and a second search
// while the first has the workers: every one of them still finds what it should.
TEST(StatPool, SearchesEndAnywhereAndRunSideBySide)
{
    MixedFolder folder(6000);
    TempDir other;
    for (int i = 0; i < 2000; ++i) WriteFileBytes(other / NumberedText("O", i, ".RUL"), "o");
    Listing all, otherAll;
    {
        PoolOf pool(1);
        all = SearchAll(folder.dir.path + "/*.RUL");
        otherAll = SearchAll(other.path + "/*.RUL");
    }
    PoolOf pool(8);
    for (int stop : {0, 1, 100, 4095, 4096, 5000}) {
        SearchRec rec;
        uint16_t code = FindFirst(TestHost(), folder.dir.path + "/*.RUL", attrArchive, rec);
        for (int i = 0; i < stop && code == 0; ++i) code = FindNext(rec);
        // The second search runs while the first one holds the workers.
        EXPECT_EQ(SearchAll(other.path + "/*.RUL"), otherAll);
        Listing again;
        for (code = FindFirst(TestHost(), folder.dir.path + "/*.RUL", attrArchive, rec); code == 0; code = FindNext(rec))
            again.push_back({std::string(rec.name, rec.nameLength), rec.size, rec.stamp, rec.attr});
        EXPECT_EQ(again, all) << "given up after " << stop;
    }
    // Two at once, taken in turns.
    SearchRec a, b;
    Listing fromA, fromB;
    uint16_t codeA = FindFirst(TestHost(), folder.dir.path + "/*.RUL", attrArchive, a);
    uint16_t codeB = FindFirst(TestHost(), other.path + "/*.RUL", attrArchive, b);
    while (codeA == 0 || codeB == 0) {
        if (codeA == 0) fromA.push_back({std::string(a.name, a.nameLength), a.size, a.stamp, a.attr}), codeA = FindNext(a);
        if (codeB == 0) fromB.push_back({std::string(b.name, b.nameLength), b.size, b.stamp, b.attr}), codeB = FindNext(b);
    }
    EXPECT_EQ(fromA, all);
    EXPECT_EQ(fromB, otherAll);
}

// A child forked in the middle of a search has no workers: its share of the parent's
// search ends, a search of its own finds everything, and it ends without waiting for
// threads it does not have. The parent's search goes on unharmed.
TEST(StatPool, AForkedChildSearchesAndEnds)
{
    // Large enough for the workers to take the listing from the start: the child, which
    // shares the listing's position, must not read it on from there.
    MixedFolder folder(9000);
    PoolOf pool(8);
    const Listing all = SearchAll(folder.dir.path + "/*.RUL");
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), folder.dir.path + "/*.RUL", attrArchive, rec), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
#if defined(__SANITIZE_THREAD__)
        Cores = 1; // ThreadSanitizer cannot start threads after such a fork
#endif
        SearchRec inherited = rec;
        while (FindNext(inherited) == 0) {
        }
        std::exit(SearchAll(folder.dir.path + "/*.RUL") == all ? 0 : 1);
    }
    Listing rest {{std::string(rec.name, rec.nameLength), rec.size, rec.stamp, rec.attr}};
    while (FindNext(rec) == 0) rest.push_back({std::string(rec.name, rec.nameLength), rec.size, rec.stamp, rec.attr});
    EXPECT_EQ(rest, all);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The real program ended in the middle of a sweep, while the workers are at work, and at
// its end.
TEST(StatPool, TheProgramEndsInTheMiddleOfASweep)
{
    TempDir dir;
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        const std::string path = dir / NumberedText("R", i, ".RUL");
        WriteFileBytes(path, "x");
        SetLocalMtime(path, 2001, 1, 1);
    }
    const RunResult escaped = RunZimbrel(dir.path, {"3"}, "x\x1b");
    EXPECT_EQ(escaped.exitCode, 0);
    EXPECT_LT(Lines(escaped.output).size(), 100u);
    EXPECT_EQ(escaped.errors, "");
    const RunResult listed = RunZimbrel(dir.path, {"3"}, "x");
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_GT(Lines(listed.output).size(), static_cast<size_t>(count));
    EXPECT_EQ(listed.errors, "");
}

} // namespace
