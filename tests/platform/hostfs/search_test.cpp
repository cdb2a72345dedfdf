// The directory search: what it shows, how wildcards match, and that a sweep over a large
// folder reads it a fixed number of times and erases without rescanning.
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Search(const std::string& pattern, uint8_t mask = 0x20)
{
    std::vector<std::string> names;
    SearchRec rec;
    for (uint16_t code = FindFirst(TestHost(), pattern, mask, rec); code == 0; code = FindNext(rec))
        names.emplace_back(rec.name, rec.nameLength);
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

TEST(Search, ShowsOnlyRegularFilesUnderValid83Names)
{
    TempDir dir;
    const char* files[] = {
        "plain.rul", "A.B", "12345678.123", "\216BC.RUL" /* not UTF-8 */, "\xc3\xa5ngest.rul" /* å */,
        "\xe2\x82\xac.rul" /* no code page 437 form */, "123456789.RUL", "ABC.RULX", "ABC.", ".RUL",
        "A.B.C", "A B.RUL", "A+B.RUL", "A[1].RUL", "A;B.RUL", "A=B.RUL", "tab\t.rul", "NOEXT",
        "twin.rul", "TWIN.RUL", "\xc3\xa4x.rul", "\xc3\x84X.RUL" /* a and A diaeresis */, "SUB.RUL",
        "h0412299.rul", "H1522232.RUL", /* two names of one hash */
    };
    for (const char* name : files) WriteFileBytes(dir / name, "x");
    mkdir((dir / "FOLDER.RUL").c_str(), 0755);
    mkdir((dir / "sub.rul").c_str(), 0755); // a folder's name makes a file's ambiguous too
    ASSERT_EQ(symlink("plain.rul", (dir / "LINK.RUL").c_str()), 0);
    ASSERT_EQ(symlink("FOLDER.RUL", (dir / "DIRLINK.RUL").c_str()), 0);
    ASSERT_EQ(symlink("gone", (dir / "DANGLE.RUL").c_str()), 0);
    mkfifo((dir / "PIPE.RUL").c_str(), 0644);

    EXPECT_EQ(Search(dir.path + "/*.*"),
              (Names {"12345678.123", "A.B", "H0412299.RUL", "H1522232.RUL", "NOEXT", "PLAIN.RUL", "\x8f" "NGEST.RUL"}));
}

TEST(Search, WildcardsFollowDos)
{
    TempDir dir;
    for (const char* name : {"ABC.RUL", "abd.rul", "AB.RUL", "ABCDEFGH.RU", "X.R", "NOEXT", "ABCDE"})
        WriteFileBytes(dir / name, "x");
    const std::string d = dir.path + "\\";
    struct Case {
        const char* pattern;
        Names names;
    } cases[] = {
        {"*.RUL", {"AB.RUL", "ABC.RUL", "ABD.RUL"}},
        {"*.rul", {"AB.RUL", "ABC.RUL", "ABD.RUL"}},
        {"AB?.RUL", {"AB.RUL", "ABC.RUL", "ABD.RUL"}}, // "?" matches nothing at a part's end
        {"A?C.RUL", {"ABC.RUL"}},
        {"*.RU", {"ABCDEFGH.RU"}},
        {"*.R?", {"ABCDEFGH.RU", "X.R"}},
        {"AB*", {"ABCDE"}},                            // no dot: names without extension
        {"ABC*.*", {"ABC.RUL", "ABCDE", "ABCDEFGH.RU"}},
        {"ABC.RUL", {"ABC.RUL"}},
        {"abd.RUL", {"ABD.RUL"}},
        {"Q*.*", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Search(d + c.pattern), c.names) << c.pattern;

    SearchRec rec;
    EXPECT_EQ(FindFirst(TestHost(), d + "NOPE\\*.*", 0x20, rec), 3);
    EXPECT_EQ(FindFirst(TestHost(), "D:\\*.*", 0x20, rec), 15);
    EXPECT_EQ(FindFirst(TestHost(), d + "Q*.*", 0x20, rec), 18);
}

TEST(Search, RecordCarriesSizeStampAndAttributes)
{
    TempDir dir;
    WriteFileBytes(dir / "data.rul", std::string(1234, 'x'));
    SetLocalMtime(dir / "data.rul", 2021, 3, 4, 5, 6, 7);
    chmod((dir / "data.rul").c_str(), 0444);
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), dir.path + "/*.RUL", 0x20, rec), 0);
    EXPECT_STREQ(rec.name, "DATA.RUL");
    EXPECT_EQ(rec.nameLength, 8);
    EXPECT_EQ(rec.size, 1234u);
    EXPECT_EQ(rec.stamp, (41u << 25 | 3u << 21 | 4u << 16 | 5u << 11 | 6u << 5 | 3u));
    EXPECT_EQ(rec.attr, attrArchive | attrReadOnly);
    EXPECT_EQ(FindNext(rec), 18);
    EXPECT_EQ(FindNext(rec), 18);
}

TEST(Search, HiddenAndSystemFilesOnlyWhenAsked)
{
    TempDir dir;
    WriteFileBytes(dir / "SHOWN.RUL", "x");
    WriteFileBytes(dir / "HIDDEN.RUL", "x");
    WriteFileBytes(dir / "SYSTEM.RUL", "x");
    if (setxattr((dir / "HIDDEN.RUL").c_str(), "user.DOSATTRIB", "0x22", 4, 0) != 0 ||
        setxattr((dir / "SYSTEM.RUL").c_str(), "user.DOSATTRIB", "0x24", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    EXPECT_EQ(Search(dir.path + "/*.RUL"), (Names {"SHOWN.RUL"}));
    EXPECT_EQ(Search(dir.path + "/*.RUL", 0x22), (Names {"HIDDEN.RUL", "SHOWN.RUL"}));
    EXPECT_EQ(Search(dir.path + "/*.RUL", 0x26), (Names {"HIDDEN.RUL", "SHOWN.RUL", "SYSTEM.RUL"}));
}

// The one-call attribute read stands in for the host's, as an older kernel, a sandbox or
// a refusing file system would answer it: the search must fall back, not show the file.
int RefusalErrno = 0;
ssize_t RefusingGetXattrAt(int, const char*, int, const char*, void*, size_t)
{
    errno = RefusalErrno;
    return -1;
}

TEST(Search, HiddenFilesStayHiddenWhenTheOneCallAttributeReadIsRefused)
{
    TempDir dir;
    WriteFileBytes(dir / "SHOWN.RUL", "x");
    WriteFileBytes(dir / "HIDDEN.RUL", "x");
    if (setxattr((dir / "HIDDEN.RUL").c_str(), "user.DOSATTRIB", "0x22", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    for (int refusal : {EPERM, EACCES, ENOTSUP, ENOSYS}) {
        RefusalErrno = refusal;
        Sys.getxattrat = RefusingGetXattrAt;
        const Names shown = Search(dir.path + "/*.RUL");
        RestoreSysTable();
        EXPECT_EQ(shown, (Names {"SHOWN.RUL"})) << "errno " << refusal;
    }
    EXPECT_EQ(Search(dir.path + "/*.RUL"), (Names {"SHOWN.RUL"}));
}

TEST(Search, FoundLowerCaseNameReachesThatFile)
{
    TempDir dir;
    WriteFileBytes(dir / "old.rul", "x");
    WriteFileBytes(dir / "keep.txt", "x");
    ScopedCwd cwd(dir.path);
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), "*.RUL", 0x20, rec), 0);
    ASSERT_STREQ(rec.name, "OLD.RUL");
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
    EXPECT_FALSE(FileExists(dir / "old.rul"));
    EXPECT_TRUE(FileExists(dir / "keep.txt"));
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 2); // gone
    // The entry holds its folder for as long as it lives, whatever searches are made
    // meanwhile and wherever the folder goes: a file put under its name there is reached.
    SearchRec others[4];
    for (SearchRec& other : others) FindFirst(TestHost(), "*.TXT", 0x20, other);
    const std::string moved = dir.path + "-moved";
    ASSERT_EQ(rename(dir.path.c_str(), moved.c_str()), 0);
    WriteFileBytes(moved + "/old.rul", "y");
    const HoldResult held = HoldEntry(rec);
    ReleaseEntry(rec);
    ASSERT_EQ(rename(moved.c_str(), dir.path.c_str()), 0);
    EXPECT_EQ(held.code, 0);
    EXPECT_TRUE(held.changed);
}

// What the search read of a file is trusted only while the file is the one it saw,
// unchanged: made read-only after the search, by its mode or by the file server's
// attribute, it is not erased.
TEST(Search, AnEraseSeesWhatChangedSinceTheSearch)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    const bool xattrs = [&] {
        WriteFileBytes(dir / "PROBE", "p");
        return setxattr((dir / "PROBE").c_str(), "user.DOSATTRIB", "0x20", 4, 0) == 0;
    }();
    for (const bool byMode : {true, false}) {
        if (!byMode && !xattrs) continue;
        WriteFileBytes(dir / "RO.RUL", "keep");
        SearchRec rec;
        ASSERT_EQ(FindFirst(TestHost(), "RO.RUL", 0x20, rec), 0);
        if (byMode) chmod((dir / "RO.RUL").c_str(), 0444);
        else ASSERT_EQ(setxattr((dir / "RO.RUL").c_str(), "user.DOSATTRIB", "0x21", 4, 0), 0);
        EXPECT_EQ(EraseEntry(TestHost(), rec).code, 5) << (byMode ? "mode" : "attribute");
        EXPECT_TRUE(FileExists(dir / "RO.RUL"));
        chmod((dir / "RO.RUL").c_str(), 0644);
        unlink((dir / "RO.RUL").c_str());
    }
}

// Counts the folder reads a sweep makes: all of them, the search's workers' included, and
// those of the thread that runs the sweep, which alone can tell a scan made for an erase.
std::atomic<int> ReaddirCalls {0};
std::atomic<int> SweepThreadReaddirCalls {0};
std::thread::id SweepThread;
struct dirent* CountingReaddir(DIR* d)
{
    ++ReaddirCalls;
    if (std::this_thread::get_id() == SweepThread) ++SweepThreadReaddirCalls;
    return RealSysTable().readdir(d);
}

TEST(Search, SweepReadsTheFolderAFewTimesAndErasesWithoutScans)
{
    TempDir dir;
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) WriteFileBytes(dir / NumberedText("r", i, ".rul"), "x");
    WriteFileBytes(dir / "Twin.rul", "a"); // one ambiguous pair, settled by looking for its spellings
    WriteFileBytes(dir / "TWIN.RUL", "b");
    ScopedCwd cwd(dir.path);
    ReaddirCalls = 0;
    SweepThreadReaddirCalls = 0;
    SweepThread = std::this_thread::get_id();
    Sys.readdir = CountingReaddir;
    SearchRec rec;
    int found = 0;
    int readsBeforeErase = 0, readsDuringErase = 0;
    for (uint16_t code = FindFirst(TestHost(), "*.RUL", 0x20, rec); code == 0; code = FindNext(rec)) {
        ++found;
        readsBeforeErase = SweepThreadReaddirCalls;
        EXPECT_EQ(HoldEntry(rec).code, 0);
        EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
        readsDuringErase += SweepThreadReaddirCalls - readsBeforeErase;
    }
    RestoreSysTable();
    EXPECT_EQ(found, count);
    EXPECT_EQ(readsDuringErase, 0);
    EXPECT_LE(ReaddirCalls, 3 * (count + 2 + 3));
    EXPECT_TRUE(FileExists(dir / "Twin.rul"));
    EXPECT_TRUE(FileExists(dir / "TWIN.RUL"));
}

int RewindCalls = 0;
void CountingRewinddir(DIR* d)
{
    ++RewindCalls;
    RealSysTable().rewinddir(d);
}
int EntriesRead = 0;
struct dirent* CountingEntryReaddir(DIR* d)
{
    struct dirent* entry = RealSysTable().readdir(d);
    EntriesRead += entry != nullptr;
    return entry;
}

// A scan for a missing name (RULES.LOG before the sweep) reads the whole folder, and the
// search that follows takes the names it read instead of reading the folder again: the
// folder is read once, never rewound, and the twins are told from that one read, also
// after the program's own create of the log. Another program's change since the scan
// makes the search read the folder itself.
TEST(Search, AScanReadsTheFolderForTheSearchThatFollows)
{
    struct Case {
        const char* what;
        bool scanFirst;
        std::vector<std::string> twins;     // made before the scan
        std::vector<std::string> lateTwins; // made after it, with a new folder time
        int rewinds;
        int found; // of the 40 plain rule files and the twins
    };
    const Case cases[] = {
        {"no scan", false, {}, {}, 0, 40},
        {"no twins", true, {}, {}, 0, 40},
        {"twins outside the pattern", true, {"notes.txt", "NOTES.TXT"}, {}, 0, 40},
        {"twin rule files", true, {"twin.rul", "TWIN.RUL"}, {}, 0, 40},
        {"twins made after the scan", true, {}, {"late.rul", "LATE.RUL"}, 0, 40},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (int i = 0; i < 40; ++i) WriteFileBytes(dir / NumberedText("r", i, ".rul"), "x");
        for (const std::string& name : c.twins) WriteFileBytes(dir / name, name);
        ScopedCwd cwd(dir.path);
        if (c.scanFirst) {
            TextRec log;
            AssignText(log, TestHost(), "NEW.LOG");
            AppendOrCreateText(log);
            CloseText(log);
            ASSERT_EQ(TakeTextResult(log), 0) << c.what;
        }
        for (const std::string& name : c.lateTwins) WriteFileBytes(dir / name, name);
        if (!c.lateTwins.empty()) {
            struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, dir.path.c_str(), later, 0), 0);
        }
        RewindCalls = EntriesRead = 0;
        Sys.rewinddir = CountingRewinddir;
        Sys.readdir = CountingEntryReaddir;
        const Names found = Search("*.RUL");
        RestoreSysTable();
        EXPECT_EQ(RewindCalls, c.rewinds) << c.what;
        const size_t entries = 40 + c.twins.size() + c.lateTwins.size() + (c.scanFirst ? 1 : 0) + 2; // . and ..
        const bool scanHolds = c.scanFirst && c.lateTwins.empty();
        EXPECT_EQ(EntriesRead, scanHolds ? 0 : static_cast<int>(entries)) << c.what;
        EXPECT_EQ(found.size(), static_cast<size_t>(c.found)) << c.what;
        for (const std::string& name : found) EXPECT_EQ(name[0], 'R') << c.what << ": " << name;
    }
}

// Attribute reads, counted once each whichever way the host answers them.
std::atomic<int> AttrReads {0};
ssize_t CountingGetXattrAt(int dirFd, const char* path, int flags, const char* name, void* value, size_t size)
{
    const ssize_t length = RealSysTable().getxattrat(dirFd, path, flags, name, value, size);
    if (length >= 0 || errno == ENODATA) ++AttrReads;
    return length;
}
ssize_t CountingFgetxattr(int fd, const char* name, void* value, size_t size)
{
    ++AttrReads;
    return RealSysTable().fgetxattr(fd, name, value, size);
}

bool IsProtected(const void* context, std::string_view folded)
{
    const auto& names = *static_cast<const std::vector<std::string>*>(context);
    return std::find(names.begin(), names.end(), folded) != names.end();
}

// A search told what its caller passes over returns none of it and reads no attributes
// of it: files of the first date passed over and after (by the local date of the stamp,
// also a few hours either side of midnight), and names it is told to skip. What it
// returns, hidden and system files left out, is what a search without a filter returns.
TEST(Search, AFilterSparesTheAttributesOfWhatTheCallerPassesOver)
{
    TempDir dir;
    struct File {
        const char* name;
        int year, month, day, hour;
        bool hidden;
    };
    const File files[] = {
        {"OLD.RUL", 2001, 2, 3, 12, false},   {"EVE.RUL", 2020, 2, 29, 23, false},
        {"MIDNIGHT.RUL", 2020, 3, 1, 0, false}, {"MORNING.RUL", 2020, 3, 1, 1, false},
        {"YOUNG.RUL", 2024, 5, 6, 12, false},  {"HIDDEN.RUL", 2001, 2, 3, 12, true},
        {"KEPT.RUL", 2001, 2, 3, 12, false},
    };
    bool xattrs = true;
    for (const File& f : files) {
        WriteFileBytes(dir / f.name, "x");
        if (f.hidden) xattrs = setxattr((dir / f.name).c_str(), "user.DOSATTRIB", "0x22", 4, 0) == 0;
        SetLocalMtime(dir / f.name, f.year, f.month, f.day, f.hour);
    }
    if (!xattrs) GTEST_SKIP() << "no user extended attributes here";
    const std::vector<std::string> kept = {"KEPT.RUL"};
    constexpr uint32_t march2020 = (2020 - 1980) << 9 | 3 << 5 | 1;
    struct Case {
        const char* what;
        SearchFilter filter;
        Names found;
        int reads;
    };
    const Case cases[] = {
        {"none", {}, {"EVE.RUL", "KEPT.RUL", "MIDNIGHT.RUL", "MORNING.RUL", "OLD.RUL", "YOUNG.RUL"}, 7},
        {"before 2020-03-01", {march2020, nullptr, nullptr}, {"EVE.RUL", "KEPT.RUL", "OLD.RUL"}, 4},
        {"before 1980", {0, nullptr, nullptr}, {}, 0},
        {"names", {0x10000, IsProtected, &kept}, {"EVE.RUL", "MIDNIGHT.RUL", "MORNING.RUL", "OLD.RUL", "YOUNG.RUL"}, 6},
        {"both", {march2020, IsProtected, &kept}, {"EVE.RUL", "OLD.RUL"}, 3},
    };
    for (const Case& c : cases) {
        AttrReads = 0;
        Sys.getxattrat = CountingGetXattrAt;
        Sys.fgetxattr = CountingFgetxattr;
        Names found;
        SearchRec rec;
        for (uint16_t code = FindFirst(TestHost(), dir.path + "/*.RUL", attrArchive, rec, c.filter); code == 0; code = FindNext(rec))
            found.emplace_back(rec.name, rec.nameLength);
        RestoreSysTable();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(AttrReads, c.reads) << c.what;
    }
}

} // namespace

namespace {

// A name without wildcards is answered from a map of the folder; the answers must be the
// stream's: case-blind, ambiguity and links and folders hidden, the mask obeyed, parts
// cut to 8 and 3, and the entry handed over to reach that very file.
TEST(Search, NamesWithoutWildcardsAnswerAsTheStreamDoes)
{
    TempDir dir;
    for (const char* name : {"ABC.RUL", "lower.rul", "Twin.rul", "TWIN.RUL", "ABCDEFGH.RUL", "HID.RUL"})
        WriteFileBytes(dir / name, name);
    mkdir((dir / "DIR.RUL").c_str(), 0755);
    ASSERT_EQ(symlink("ABC.RUL", (dir / "LNK.RUL").c_str()), 0);
    const bool xattrs = setxattr((dir / "HID.RUL").c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0;
    ScopedCwd cwd(dir.path);
    struct Case {
        const char* pattern;
        uint8_t mask;
        const char* found; // nullptr: none
    };
    const Case cases[] = {
        {"ABC.RUL", 0x20, "ABC.RUL"},   {"abc.rul", 0x20, "ABC.RUL"},   {"LOWER.RUL", 0x20, "LOWER.RUL"},
        {"TWIN.RUL", 0x20, nullptr},    {"DIR.RUL", 0x20, nullptr},     {"LNK.RUL", 0x20, nullptr},
        {"ABCDEFGHIJ.RULES", 0x20, "ABCDEFGH.RUL"}, {"NONE.RUL", 0x20, nullptr}, {"ABC", 0x20, nullptr},
        {"HID.RUL", 0x20, xattrs ? nullptr : "HID.RUL"}, {"HID.RUL", 0x22, "HID.RUL"},
    };
    for (const Case& c : cases) {
        SearchRec rec;
        const uint16_t code = FindFirst(TestHost(), c.pattern, c.mask, rec);
        EXPECT_EQ(code == 0, c.found != nullptr) << c.pattern;
        if (code == 0 && c.found) {
            EXPECT_STREQ(rec.name, c.found) << c.pattern;
        }
        EXPECT_NE(FindNext(rec), 0) << c.pattern;
    }
    SearchRec rec;
    ASSERT_EQ(FindFirst(TestHost(), "LOWER.RUL", 0x20, rec), 0);
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
    EXPECT_FALSE(FileExists(dir / "lower.rul"));
}

} // namespace
