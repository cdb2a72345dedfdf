// The deny-none text driver under the platform's text layer: reading, appending after
// the last byte, closing twice, and opening a record that is open.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files/files.h"
#include "support/support.h"

namespace {

struct ShareTextTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    TextRec rec;
    void SetUp() override
    {
        cwd = std::make_unique<ScopedCwd>(dir.path);
        TakeIoResult();
    }
    std::string Line()
    {
        char line[255];
        return std::string(line, ReadTextLine(rec, line, sizeof line));
    }
};

TEST_F(ShareTextTest, ReadsInPiecesOfItsBuffer)
{
    const std::string first(200, 'a');
    WriteFileBytes("T.TXT", first + "\r\nsecond\r\n");
    AssignShareText(rec, "T.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeIoResult(), 0);
    EXPECT_EQ(Line(), first);
    EXPECT_EQ(Line(), "second");
    EXPECT_TRUE(EndOfText(rec));
    CloseText(rec);
    EXPECT_EQ(TakeIoResult(), 0);
    CloseText(rec);
    EXPECT_EQ(TakeIoResult(), 103);
}

TEST_F(ShareTextTest, ReopeningStartsAgainFromTheTop)
{
    WriteFileBytes("T.TXT", "one\r\ntwo\r\n");
    AssignShareText(rec, "T.TXT");
    ResetText(rec);
    EXPECT_EQ(Line(), "one");
    ResetText(rec);
    EXPECT_EQ(Line(), "one");
    CloseText(rec);
    EXPECT_EQ(TakeIoResult(), 0);
}

TEST_F(ShareTextTest, AppendWritesBehindTheLastByteAndCreatesAMissingFile)
{
    WriteFileBytes("A.TXT", "old\x1A");
    AssignShareText(rec, "A.TXT");
    AppendText(rec);
    WriteText(rec, "new");
    WriteTextLineEnd(rec);
    CloseText(rec);
    EXPECT_EQ(TakeIoResult(), 0);
    EXPECT_EQ(ReadFileBytes("A.TXT"), "old\x1Anew\r\n");

    AssignShareText(rec, "B.TXT");
    AppendText(rec);
    WriteText(rec, "b");
    CloseText(rec);
    EXPECT_EQ(TakeIoResult(), 0);
    EXPECT_EQ(ReadFileBytes("B.TXT"), "b");
}

// The driver's append is for good: what another program appends after the open stays,
// ahead of the driver's text. A file under a second name is refused, whatever the mode.
TEST_F(ShareTextTest, AppendKeepsWhatOthersAppendAndRefusesASecondName)
{
    WriteFileBytes("A.TXT", "old");
    AssignShareText(rec, "A.TXT");
    AppendText(rec);
    WriteText(rec, "ours");
    FILE* other = fopen("A.TXT", "a");
    ASSERT_NE(other, nullptr);
    fputs("theirs", other);
    fclose(other);
    CloseText(rec);
    EXPECT_EQ(TakeIoResult(), 0);
    EXPECT_EQ(ReadFileBytes("A.TXT"), "oldtheirsours");

    ASSERT_EQ(link("A.TXT", "C.TXT"), 0);
    void (*const opens[])(TextRec&) = {ResetText, RewriteText, AppendText};
    for (auto open : opens) {
        AssignShareText(rec, "C.TXT");
        open(rec);
        EXPECT_EQ(TakeIoResult(), 5);
    }
    EXPECT_EQ(ReadFileBytes("A.TXT"), "oldtheirsours");
}

TEST_F(ShareTextTest, AMissingFileFailsToOpen)
{
    AssignShareText(rec, "NONE.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeIoResult(), 2);
    AssignShareText(rec, "NOWHERE\\NONE.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeIoResult(), 3);
}

} // namespace
