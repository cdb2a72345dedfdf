// Resolution of DOS names onto host files: case-blind matching, ambiguity, drives, and the
// current directory.
#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// What an open of the DOS name for reading returns.
uint16_t OpenResult(const std::string& dosName)
{
    int handle = -1;
    const uint16_t code = DosOpen(TestHost(), dosName, 0x40, handle);
    if (code == 0) DosClose(handle);
    return code;
}

TEST(Names, MatchesIgnoringCaseAndRefusesAmbiguity)
{
    TempDir dir;
    mkdir((dir / "Rules").c_str(), 0755);
    WriteFileBytes(dir / "Rules/abc.rul", "lower");
    WriteFileBytes(dir / "Rules/Twin.rul", "a");
    WriteFileBytes(dir / "Rules/TWIN.RUL", "b");
    WriteFileBytes(dir / "Rules/\xc3\xa5r.rul", "a ring"); // 7 bytes of UTF-8, 6 characters
    mkdir((dir / "dup").c_str(), 0755);
    mkdir((dir / "DUP").c_str(), 0755);
    WriteFileBytes(dir / "dup/X.RUL", "x");
    ScopedCwd cwd(dir.path);

    struct Case {
        const char* name;
        uint16_t code;
    } cases[] = {
        {"RULES\\ABC.RUL", 0},       {"rules/Abc.Rul", 0},  {"C:RULES\\ABC.RUL", 0},
        {"RULES\\TWIN.RUL", 0},      // byte-for-byte match wins over the twin
        {"RULES\\twin.rul", 2},      // case-blind: two matches count as none
        {"RULES\\NONE.RUL", 2},      {"NOWHERE\\ABC.RUL", 3}, {"Dup\\X.RUL", 3},
        {"dup\\X.RUL", 0},           {"D:\\RULES\\ABC.RUL", 15}, {"", 2},
        {"RULES\\ABC.RUL\\X", 3},    // a file on the way is no folder
        {"RULES\\\x8fR.RUL", 0},    // a national letter, upper case in the DOS name
        {"rules\\\x86r.rul", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(OpenResult(c.name), c.code) << c.name;

    const std::string absolute = "C:" + dir.path + "/RULES/ABC.RUL";
    EXPECT_EQ(OpenResult(absolute), 0);
}

TEST(Names, CreatedFilesTakeTheUpperCaseDosName)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    TextRec log;
    AssignText(log, TestHost(), "new.log");
    AppendOrCreateText(log);
    ASSERT_EQ(TakeTextResult(log), 0);
    CloseText(log);
    EXPECT_TRUE(FileExists(dir / "NEW.LOG"));
    EXPECT_FALSE(FileExists(dir / "new.log"));
}

// A file another program adds in mixed case after a folder was scanned must still be
// found: the folder's change invalidates what the scan learnt.
TEST(Names, FolderScanNoticesLaterMixedCaseFiles)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "first.txt", "1");
    EXPECT_EQ(OpenResult("FIRST.TXT"), 0); // scans the folder
    EXPECT_EQ(OpenResult("LATER.TXT"), 2);
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr); // a tick of the file system's clock
    WriteFileBytes(dir / "Later.txt", "2");
    EXPECT_EQ(OpenResult("LATER.TXT"), 0);
}

TEST(Names, CurrentDirectoryInDosTerms)
{
    TempDir dir;
    mkdir((dir / "Sub").c_str(), 0755);
    const std::string odd = dir / "\xe2\x82\xac"; // the euro sign has no code page 437 form
    mkdir(odd.c_str(), 0755);
    std::string expected = "C:" + dir.path;
    for (char& c : expected)
        if (c == '/') c = '\\';
    {
        ScopedCwd cwd(dir.path);
        EXPECT_EQ(GetCurrentDir(), expected);
    }
    {
        ScopedCwd cwd(dir / "Sub");
        EXPECT_EQ(GetCurrentDir(), expected + "\\Sub");
    }
    {
        ScopedCwd cwd(odd);
        EXPECT_EQ(GetCurrentDir(), expected + "\\?");
    }
    ScopedCwd cwd("/");
    EXPECT_EQ(GetCurrentDir(), "C:\\");
}

// Each text file keeps the results of its own calls: another file's calls, failing or
// not, neither take them nor give it theirs.
TEST(Names, TextResultIsTakenOnceFromItsOwnRecord)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    WriteFileBytes(dir / "HERE.RUL", "x");
    TextRec text, other;
    AssignText(text, TestHost(), "MISSING.RUL");
    ResetText(text);
    AssignText(text, TestHost(), "NOPE\\MISSING.RUL");
    ResetText(text); // the later failure replaces the earlier one
    AssignText(other, TestHost(), "HERE.RUL");
    ResetText(other);
    CloseText(other);
    EXPECT_EQ(TakeTextResult(other), 0);
    EXPECT_EQ(TakeTextResult(text), 3);
    EXPECT_EQ(TakeTextResult(text), 0);
    CloseText(other);
    EXPECT_EQ(TakeTextResult(text), 0);
    EXPECT_EQ(TakeTextResult(other), 103);
    ResetText(text);
    AssignText(text, TestHost(), "HERE.RUL");
    ResetText(text); // success leaves what was kept
    EXPECT_EQ(TakeTextResult(text), 3);
    CloseText(text);
    CloseText(text);
    EXPECT_EQ(TakeTextResult(text), 103);
}

} // namespace
