// The erase window: held entries erased by the host record's threads, each result taken by
// its ticket in the order begun, and each erase the one EraseEntry makes on a file that
// is still what its hold saw: one another program opened, changed or put in its place
// while the erase waited is left.
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct EraseWindowTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    void SetUp() override { cwd = std::make_unique<ScopedCwd>(dir.path); }
    void TearDown() override
    {
        EndEntryErases(TestHost());
        RestoreSysTable();
    }
};

// What happens to a file between its hold and its erase, and what the erase must say.
struct Fate {
    const char* what;
    void (*make)(const std::string& name);
    uint16_t code;
    bool changed;
    bool stays;
};

void Nothing(const std::string&) {}
void Hide(const std::string& name) { ASSERT_EQ(setxattr(name.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0); }
void MakeReadOnly(const std::string& name) { ASSERT_EQ(chmod(name.c_str(), 0444), 0); }
void ReplaceByRename(const std::string& name)
{
    WriteFileBytes("NEW.TMP", "new version");
    ASSERT_EQ(rename("NEW.TMP", name.c_str()), 0);
}
// Another program's open, which the lease makes wait (here it gives up at once): the
// file is in use.
void OpenElsewhere(const std::string& name)
{
    EXPECT_LT(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
}
void Remove(const std::string& name) { ASSERT_EQ(unlink(name.c_str()), 0); }

// The stand-in reaches the threads: an erase of a file whose name begins with F fails as
// on a read-only file system.
int RefuseF(int dirFd, const char* path, int flags)
{
    if (path[0] == 'F') {
        errno = EROFS;
        return -1;
    }
    return RealSysTable().unlinkat(dirFd, path, flags);
}

const Fate fates[] = {
    {"nothing", Nothing, 0, false, false},
    {"hidden", Hide, dosAccessDenied, true, true},
    {"made read-only", MakeReadOnly, dosAccessDenied, true, true},
    {"replaced by a rename", ReplaceByRename, dosAccessDenied, true, true},
    {"opened elsewhere", OpenElsewhere, ioSharingFailure, false, true},
    {"removed", Remove, dosFileNotFound, false, false},
};
constexpr size_t fateCount = sizeof fates / sizeof fates[0];

// Three windows' worth of files, every fate among them, and the host's refusal for every
// fourth name: begun as the sweep begins them, taken in order once the window is full.
TEST_F(EraseWindowTest, EachErasesWhatItsHoldSawAndTellsIt)
{
    if (const std::string why = LeaseMissing("."); !why.empty()) GTEST_SKIP() << why;
    const size_t files = 3 * eraseWindowFiles;
    for (size_t i = 0; i < files; ++i) {
        const std::string name = NumberedText(i % 4 == 3 ? "F" : "E", static_cast<long>(i), ".RUL", 3);
        WriteFileBytes(name, "rule");
    }
    Sys.unlinkat = RefuseF;
    struct Begun {
        std::string name;
        const Fate* fate;
        uint64_t ticket;
    };
    std::vector<Begun> begun;
    size_t taken = 0;
    const auto take = [&] {
        const Begun& erase = begun[taken++];
        SCOPED_TRACE(erase.name + ", " + erase.fate->what);
        const SourceErase result = TakeEntryErase(TestHost(), erase.ticket);
        const bool refused = erase.name[0] == 'F' && erase.fate->code == 0;
        EXPECT_EQ(result.code, refused ? uint16_t {dosAccessDenied} : erase.fate->code);
        EXPECT_EQ(result.err, refused ? EROFS : 0);
        EXPECT_EQ(result.changed, erase.fate->changed);
        EXPECT_EQ(FileExists(erase.name), erase.fate->stays || refused);
    };
    SearchRec rec;
    size_t i = 0;
    for (uint16_t rc = FindFirst(TestHost(), "*.RUL", attrArchive, rec); rc == 0; rc = FindNext(rec), ++i) {
        const std::string name(rec.name, rec.nameLength);
        const Fate& fate = fates[i % fateCount];
        ASSERT_EQ(HoldEntry(rec).code, 0) << name;
        fate.make(name);
        if (::testing::Test::HasFatalFailure()) GTEST_SKIP() << "no user xattrs here";
        if (begun.size() - taken == eraseWindowFiles) take();
        uint64_t ticket = 0;
        ASSERT_TRUE(BeginEntryErase(TestHost(), rec, ticket)) << name;
        EXPECT_LT(rec.found.held, 0) << "the held file went with its erase";
        EXPECT_FALSE(rec.found.holding);
        begun.push_back({name, &fate, ticket});
    }
    ReleaseEntry(rec);
    EXPECT_EQ(begun.size(), files);
    while (taken < begun.size()) take();
}

// A full window takes no more; what was begun and never taken is finished by the end of
// the erases, which gives every entry up; the next erase starts the threads again.
TEST_F(EraseWindowTest, AFullWindowRefusesAndTheEndFinishesWhatWasBegun)
{
    for (size_t i = 0; i <= eraseWindowFiles; ++i) WriteFileBytes(NumberedText("E", static_cast<long>(i), ".RUL", 3), "x");
    SearchRec rec;
    size_t begun = 0;
    uint64_t last = 0;
    for (uint16_t rc = FindFirst(TestHost(), "*.RUL", attrArchive, rec); rc == 0; rc = FindNext(rec)) {
        ASSERT_EQ(HoldEntry(rec).code, 0);
        if (BeginEntryErase(TestHost(), rec, last)) {
            ++begun;
            continue;
        }
        EXPECT_EQ(begun, eraseWindowFiles) << "refused before the window was full";
        EXPECT_TRUE(rec.found.holding) << "a refused erase leaves the entry held";
        AwaitEntryErases(TestHost(), eraseWindowFiles);
        for (uint64_t ticket = last + 1 - eraseWindowFiles; ticket <= last; ++ticket)
            EXPECT_TRUE(EntryEraseDone(TestHost(), ticket));
        EndEntryErases(TestHost());
        EXPECT_EQ(Entries(".").size(), 1u) << "the erases begun are done";
        ASSERT_TRUE(BeginEntryErase(TestHost(), rec, last)) << "a window that ended begins again";
        EXPECT_EQ(TakeEntryErase(TestHost(), last).code, 0);
    }
    ReleaseEntry(rec);
    EXPECT_TRUE(Entries(".").empty());
}

} // namespace
