// The text-file layer and its disk driver: line ends of every kind, buffer boundaries,
// Ctrl-Z, appending, buffered writing and failing reads.
#include "platform/hostfs/hostfs_fixture.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> ReadLines(const std::string& path, std::size_t max = 255)
{
    TextRec rec;
    AssignText(rec, TestHost(), path);
    ResetText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
    std::vector<std::string> lines;
    char line[255];
    while (!EndOfText(rec) && lines.size() < 1000) lines.emplace_back(line, ReadTextLine(rec, line, max));
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
    return lines;
}

using Lines_ = std::vector<std::string>;

TEST(TextFile, LineEndsOfEveryKind)
{
    TempDir dir;
    // 127 letters and the CR make 128 bytes, so the LF opens the next buffer. It still has to
    // count as part of the same line end, or an empty line would appear before "B".
    const std::string at128 = std::string(127, 'a') + "\r\nB\r\n"; // CR last of the first buffer
    struct Case {
        const char* what;
        // Literals are split after \x1a where a or c follows: a hex escape takes in all the hex
        // digits behind it.
        std::string bytes;
        Lines_ lines;
    } cases[] = {
        {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
        {"CR", "one\rtwo\r", {"one", "two"}},
        {"LF", "one\ntwo\n", {"one", "two"}},
        {"mixed", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"CR CR is an empty line", "a\r\rb", {"a", "", "b"}},
        {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
        {"CR at a buffer end", at128, {std::string(127, 'a'), "B"}},
        {"Ctrl-Z ends the text", "a\r\nb\x1a" "c\r\nd\r\n", {"a", "b"}},
        {"Ctrl-Z first", "\x1a" "abc", {}},
        {"empty", "", {}},
        {"exactly one buffer", std::string(126, 'x') + "\r\n", {std::string(126, 'x')}},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir / "T.TXT", c.bytes);
        EXPECT_EQ(ReadLines(dir / "T.TXT"), c.lines) << c.what;
    }
}

TEST(TextFile, LongLinesKeepTheirStartAndSkipTheRest)
{
    TempDir dir;
    const std::string longLine(300, 'L');
    WriteFileBytes(dir / "T.TXT", "abcdefghijkl\r\n" + longLine + "\r\nend");
    // With max 5 the first line gives "abcde", and the next read must start at the L's, not at
    // "fghij". The 300 L's span more than two buffers of 128, so skipping has to go on across
    // refills. The last line has no line end and is still returned.
    EXPECT_EQ(ReadLines(dir / "T.TXT", 5), (Lines_ {"abcde", "LLLLL", "end"}));
}

int FailingReads = 0;
ssize_t FailingRead(int, void*, size_t)
{
    ++FailingReads;
    errno = EIO;
    return -1;
}

TEST(TextFile, AFailingReadEndsTheTextWithItsCodeKept)
{
    TempDir dir;
    WriteFileBytes(dir / "T.TXT", "abc\r\ndef\r\n");
    TextRec rec;
    AssignText(rec, TestHost(), dir / "T.TXT");
    ResetText(rec);
    ASSERT_EQ(TakeTextResult(rec), 0);
    FailingReads = 0;
    Sys.read = FailingRead;
    int rounds = 0;
    char line[16];
    while (!EndOfText(rec) && rounds < 10) {
        ReadTextLine(rec, line, sizeof line);
        ++rounds;
    }
    RestoreSysTable();
    EXPECT_EQ(rounds, 0);
    EXPECT_EQ(FailingReads, 1);
    EXPECT_EQ(ReadTextLine(rec, line, sizeof line), 0u);
    EXPECT_EQ(TakeTextResult(rec), 100);
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
}

TEST(TextFile, AppendCutsAtTheFirstCtrlZOfTheTail)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    const std::string early = std::string("old\x1a") + std::string(200, 'k'); // mark outside the tail
    struct Case {
        const char* what;
        std::string bytes, expected;
    } cases[] = {
        {"end mark", "old\r\n\x1a", "old\r\nnew\r\n"},
        {"mark and junk", "old\x1ajunk\x1a", "oldnew\r\n"},
        {"no mark", "old\r\n", "old\r\nnew\r\n"},
        {"mark before the tail is kept", early, early + "new\r\n"},
        {"empty", "", "new\r\n"},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir / "RULES.LOG", c.bytes);
        TextRec rec;
        AssignText(rec, TestHost(), "rules.log");
        AppendOrCreateText(rec);
        EXPECT_EQ(rec.mode, textOutput);
        WriteText(rec, "new");
        WriteTextLineEnd(rec);
        CloseText(rec);
        EXPECT_EQ(TakeTextResult(rec), 0) << c.what;
        EXPECT_EQ(ReadFileBytes(dir / "RULES.LOG"), c.expected) << c.what;
    }
}

// Whatever another program appends while the log is open stays: the text's own writes
// land behind it, not over it. The file is opened once and its end mark cut once.
TEST(TextFile, AppendingNeverOverwritesWhatOthersAppend)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    struct Case {
        const char* what;
        bool exists;
        std::string before, expected;
    } cases[] = {
        {"existing", true, "old\r\n\x1a", "old\r\ntheirs\r\nours\r\n"},
        {"missing", false, "", "theirs\r\nours\r\n"},
    };
    for (const Case& c : cases) {
        unlink((dir / "RULES.LOG").c_str());
        if (c.exists) WriteFileBytes(dir / "RULES.LOG", c.before);
        TextRec rec;
        AssignText(rec, TestHost(), "RULES.LOG");
        AppendOrCreateText(rec);
        ASSERT_EQ(TakeTextResult(rec), 0) << c.what;
        WriteText(rec, "ours");
        WriteTextLineEnd(rec);
        const int other = open((dir / "RULES.LOG").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "theirs\r\n", 8), 8);
        close(other);
        CloseText(rec);
        EXPECT_EQ(TakeTextResult(rec), 0) << c.what;
        EXPECT_EQ(ReadFileBytes(dir / "RULES.LOG"), c.expected) << c.what;
    }
}

// Another program appends `text` to the file at `path`, as the test's stand-ins make it.
void AppendAsAnotherWriter(const char* path, std::string_view text)
{
    const int other = open(path, O_WRONLY | O_APPEND);
    if (write(other, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "cannot append";
    close(other);
}

// Another writer appending between the read of the tail and its cut: the cut would take
// their text with it, so the end mark stays.
const char* OtherWriterPath = nullptr;
ssize_t ReadThenOtherAppends(int fd, void* buffer, size_t count)
{
    const ssize_t got = RealSysTable().read(fd, buffer, count);
    if (OtherWriterPath) {
        AppendAsAnotherWriter(OtherWriterPath, "theirs");
        OtherWriterPath = nullptr;
    }
    return got;
}

TEST(TextFile, TheEndMarkIsKeptWhenOthersAppendBeforeItsCut)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "RULES.LOG", "old\x1a");
    const std::string path = dir / "RULES.LOG";
    OtherWriterPath = path.c_str();
    Sys.read = ReadThenOtherAppends;
    TextRec rec;
    AssignText(rec, TestHost(), "RULES.LOG");
    AppendOrCreateText(rec);
    RestoreSysTable();
    WriteText(rec, "ours");
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
    EXPECT_EQ(ReadFileBytes(path), "old\x1atheirsours");
}

// A text file with a second name may be someone else's file under the name the program
// writes or reads as root: every text open refuses it and leaves it whole. The hold of a
// rule file found by the search is no such open.
TEST(TextFile, AFileWithASecondNameIsRefused)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "THEIRS", "theirs\x1a");
    ASSERT_EQ(link((dir / "THEIRS").c_str(), (dir / "RULES.LOG").c_str()), 0);
    void (*const opens[])(TextRec&) = {ResetText, AppendOrCreateText};
    for (auto open : opens) {
        TextRec rec;
        AssignText(rec, TestHost(), "RULES.LOG");
        open(rec);
        EXPECT_EQ(TakeTextResult(rec), 5);
        EXPECT_EQ(rec.mode, textClosed);
    }
    int handle = -1;
    EXPECT_EQ(DosOpen(TestHost(), "RULES.LOG", 0x40, handle), 5);
    EXPECT_EQ(ReadFileBytes(dir / "THEIRS"), "theirs\x1a");

    SearchRec rec;
    ASSERT_TRUE(FindEntry("RULES.LOG", rec));
    EXPECT_EQ(HoldEntry(rec).code, 0);
    ReleaseEntry(rec);
}

int Writes = 0;
ssize_t CountingWrite(int fd, const void* buffer, size_t count)
{
    ++Writes;
    return RealSysTable().write(fd, buffer, count);
}

TEST(TextFile, WritingIsBufferedUntilFullOrClosed)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    TextRec rec;
    AssignText(rec, TestHost(), "OUT.TXT");
    AppendOrCreateText(rec);
    ASSERT_EQ(TakeTextResult(rec), 0);
    Writes = 0;
    Sys.write = CountingWrite;
    WriteText(rec, "n=");
    WriteTextNumber(rec, -2147483647 - 1);
    WriteTextChar(rec, ' ');
    WriteTextNumber(rec, 0);
    WriteTextLineEnd(rec);
    EXPECT_EQ(Writes, 0);
    EXPECT_EQ(ReadFileBytes(dir / "OUT.TXT"), "");
    // A full buffer goes out up to its last line end, one without a line end whole.
    WriteText(rec, std::string(200, 'z'));
    EXPECT_EQ(Writes, 2);
    EXPECT_EQ(ReadFileBytes(dir / "OUT.TXT"), "n=-2147483648 0\r\n" + std::string(128, 'z'));
    FlushText(rec);
    EXPECT_EQ(Writes, 3);
    CloseText(rec);
    RestoreSysTable();
    EXPECT_EQ(TakeTextResult(rec), 0);
    EXPECT_EQ(ReadFileBytes(dir / "OUT.TXT"), "n=-2147483648 0\r\n" + std::string(200, 'z'));

    // A bigger buffer of the caller's means fewer host writes.
    char big[1024];
    AssignText(rec, TestHost(), "BIG.TXT");
    SetTextBuffer(rec, big, sizeof big);
    AppendOrCreateText(rec);
    Writes = 0;
    Sys.write = CountingWrite;
    WriteText(rec, std::string(1000, 'q'));
    CloseText(rec);
    RestoreSysTable();
    EXPECT_EQ(Writes, 1);
    EXPECT_EQ(ReadFileBytes(dir / "BIG.TXT"), std::string(1000, 'q'));
}

// A disk that takes `WriteRoom` more bytes, then fails as a write past the file-size
// limit fails; another program may append right after the part that fitted.
size_t WriteRoom = 0;
const char* AppendAfterShortWrite = nullptr;
ssize_t LimitedWrite(int fd, const void* buffer, size_t count)
{
    if (WriteRoom == 0) {
        errno = EFBIG;
        return -1;
    }
    const ssize_t put = RealSysTable().write(fd, buffer, std::min(count, WriteRoom));
    if (put > 0) WriteRoom -= static_cast<size_t>(put);
    if (AppendAfterShortWrite && static_cast<size_t>(put) < count) {
        AppendAsAnotherWriter(AppendAfterShortWrite, "theirs\r\n");
        AppendAfterShortWrite = nullptr;
    }
    return put;
}

// A write that comes short keeps the lines that reached the file whole and takes back only
// the one it cut, never what was there before it or what another program appended; the
// failure is the write's and the close's, and nothing more goes out.
TEST(TextFile, AShortWriteKeepsTheWholeLinesThatFitted)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    const std::string lines = "one\r\ntwo\r\nthree\r\n";
    struct Case {
        const char* what;
        std::string before;
        size_t room;
        bool otherAppends;
        std::string expected;
    } cases[] = {
        {"cut inside the third line", "old\r\n", 12, false, "old\r\none\r\ntwo\r\n"},
        {"cut at a line end", "old\r\n", 10, false, "old\r\none\r\ntwo\r\n"},
        {"cut between CR and LF", "old\r\n", 9, false, "old\r\none\r\n"},
        {"cut inside the first line", "old\r\n", 2, false, "old\r\n"},
        {"nothing fits", "old\r\n", 0, false, "old\r\n"},
        {"an old text without its line end stays", "old", 2, false, "old"},
        {"another program appended behind the cut", "old\r\n", 12, true, "old\r\none\r\ntwo\r\nththeirs\r\n"},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir / "RULES.LOG", c.before);
        const std::string path = dir / "RULES.LOG";
        char buffer[1024];
        TextRec rec;
        AssignText(rec, TestHost(), "RULES.LOG");
        SetTextBuffer(rec, buffer, sizeof buffer);
        AppendOrCreateText(rec);
        ASSERT_EQ(TakeTextResult(rec), 0) << c.what;
        WriteText(rec, lines);
        WriteRoom = c.room;
        AppendAfterShortWrite = c.otherAppends ? path.c_str() : nullptr;
        Sys.write = LimitedWrite;
        FlushText(rec);
        EXPECT_EQ(TakeTextResult(rec), 101) << c.what;
        WriteRoom = 1000;
        WriteText(rec, "four\r\n");
        CloseText(rec);
        RestoreSysTable();
        EXPECT_EQ(TakeTextResult(rec), 101) << c.what;
        EXPECT_EQ(ReadFileBytes(path), c.expected) << c.what;
    }
}

TEST(TextFile, ModeAndWriteErrors)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "IN.TXT", "abc\r\n");
    TextRec rec;
    AssignText(rec, TestHost(), "IN.TXT");
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 103);
    WriteText(rec, "x");
    EXPECT_EQ(TakeTextResult(rec), 103);
    ResetText(rec);
    WriteText(rec, "x");
    EXPECT_EQ(TakeTextResult(rec), 105);
    char line[8];
    EXPECT_EQ(ReadTextLine(rec, line, sizeof line), 3u);
    ResetText(rec); // reopening an open record starts over
    EXPECT_EQ(ReadTextLine(rec, line, sizeof line), 3u);
    CloseText(rec);
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 103);

    AssignText(rec, TestHost(), "OUT.TXT");
    AppendOrCreateText(rec);
    ReadTextLine(rec, line, sizeof line);
    EXPECT_EQ(TakeTextResult(rec), 104);
    WriteText(rec, "lost");
    Sys.write = FullDiskWrite;
    CloseText(rec);
    RestoreSysTable();
    EXPECT_EQ(TakeTextResult(rec), 101);
    EXPECT_EQ(rec.mode, textClosed);

    AssignText(rec, TestHost(), std::string(400, 'N'));
    ResetText(rec);
    EXPECT_EQ(TakeTextResult(rec), 3); // never cut short into another name
}

} // namespace
