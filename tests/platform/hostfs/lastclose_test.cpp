// The erase window: an erase's result is its unlink's, told at once, the name gone when
// it returns; the last close of the erased file is the window's, and by the end of the
// erases every descriptor handed over is closed and every thread gone, with or without
// threads to be had.
#include "platform/hostfs/hostfs.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct LastCloseTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    void SetUp() override { cwd = std::make_unique<ScopedCwd>(dir.path); }
    void TearDown() override
    {
        EndEntryErases(TestHost());
        RestoreSysTable();
    }
};

// The process's descriptors that still reach a file erased from the test's folder.
size_t ErasedStillOpen(const std::string& folder)
{
    size_t open = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return 0;
    while (const dirent* entry = readdir(fds)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string reached(target, static_cast<size_t>(length));
        open += reached.starts_with(folder + "/") && reached.ends_with(" (deleted)");
    }
    closedir(fds);
    return open;
}

// The threads the host starts, counted as they start and as they end.
std::atomic<int> threadsRunning {0};
struct Started {
    void* (*start)(void*);
    void* arg;
};
void* CountedThread(void* argument)
{
    const Started started = *static_cast<Started*>(argument);
    delete static_cast<Started*>(argument);
    void* result = started.start(started.arg);
    --threadsRunning;
    return result;
}
int CountedCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    ++threadsRunning;
    const int err = RealSysTable().pthread_create(thread, attr, CountedThread, new Started {start, arg});
    if (err != 0) --threadsRunning;
    return err;
}

// An erase of a file whose name begins with F fails as on a read-only file system.
int RefuseF(int dirFd, const char* path, int flags)
{
    if (path[0] == 'F') {
        errno = EROFS;
        return -1;
    }
    return RealSysTable().unlinkat(dirFd, path, flags);
}

int NoThreads(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// Three windows' worth of files, every fourth refused by the host, with the window's
// threads and without any.
TEST_F(LastCloseTest, EachEraseIsToldAtOnceAndItsCloseMadeByTheEnd)
{
    const std::string folder = std::filesystem::canonical(dir.path).string();
    const size_t files = 3 * eraseWindowFiles;
    for (const bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threads" : "no threads");
        for (size_t i = 0; i < files; ++i)
            WriteFileBytes(NumberedText(i % 4 == 3 ? "F" : "E", static_cast<long>(i), ".RUL", 3), "rule");
        Sys.unlinkat = RefuseF;
        Sys.pthread_create = threads ? CountedCreate : NoThreads;
        SearchRec rec;
        size_t erased = 0;
        for (uint16_t rc = FindFirst(TestHost(), "*.RUL", attrArchive, rec); rc == 0; rc = FindNext(rec)) {
            const std::string name(rec.name, rec.nameLength);
            ASSERT_EQ(HoldEntry(rec).code, 0) << name;
            const HostResult result = EraseEntry(TestHost(), rec);
            const bool refused = name[0] == 'F';
            EXPECT_EQ(result.code, refused ? uint16_t {dosAccessDenied} : uint16_t {0}) << name;
            EXPECT_EQ(result.err, refused ? EROFS : 0) << name;
            EXPECT_EQ(FileExists(name), refused) << name << ": the erase returned before its name went";
            EXPECT_LT(rec.found.held, 0) << name << ": the entry is given up";
            erased += !refused;
        }
        ReleaseEntry(rec);
        EXPECT_EQ(erased, files - files / 4);
        if (!threads) {
            EXPECT_EQ(ErasedStillOpen(folder), 0u) << "with no thread each close is made at once";
        }
        EXPECT_LE(threadsRunning.load(), static_cast<int>(eraseWindowThreads));
        EndEntryErases(TestHost());
        EXPECT_EQ(ErasedStillOpen(folder), 0u) << "a close handed over was never made";
        // The search's workers stay between searches, which the next search may use.
        StopStatPool(TestHost());
        EXPECT_EQ(threadsRunning.load(), 0) << "a thread outlived the erases";
        EXPECT_EQ(Entries(".").size(), files / 4);
        for (const std::string& name : Entries(".")) ASSERT_EQ(unlink(name.c_str()), 0);
        RestoreSysTable();
    }
}

// A child forked while the threads live has none of them: its erases and its end go on
// without waiting for them.
TEST_F(LastCloseTest, AForkedChildErasesAndEnds)
{
    for (const char* name : {"A.RUL", "B.RUL"}) WriteFileBytes(name, "rule");
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), "A.RUL", attrArchive, rec), 0);
    ASSERT_EQ(HoldEntry(rec).code, 0);
    ASSERT_EQ(EraseEntry(TestHost(), rec).code, 0);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
#if defined(__SANITIZE_THREAD__)
        Sys.pthread_create = NoThreads; // ThreadSanitizer cannot start threads after such a fork
#endif
        SearchRec other;
        const bool erased = FindFirst(TestHost(), "B.RUL", attrArchive, other) == 0 && HoldEntry(other).code == 0 &&
                            EraseEntry(TestHost(), other).code == 0;
        EndEntryErases(TestHost());
        std::_Exit(erased && !FileExists("B.RUL") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
