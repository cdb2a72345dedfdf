// The deny-none text driver under the platform's text layer: reading, closing twice,
// opening a record that is open, and no open for writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files/files.h"
#include "support/support.h"

namespace {

// Each test runs in its own temporary folder, entered by SetUp, so the bare file names resolve
// there. A test writes a file, binds it to the shared record with AssignShareText, opens it with
// ResetText, reads through Line() and checks the outcome with TakeTextResult.
struct ShareTextTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    TextRec rec;
    void SetUp() override { cwd = std::make_unique<ScopedCwd>(dir.path); }
    std::string Line()
    {
        char line[255];
        // The returned length bounds the string, so the buffer needs no terminating NUL.
        return std::string(line, ReadTextLine(rec, line, sizeof line));
    }
};

TEST_F(ShareTextTest, ReadsInPiecesOfItsBuffer)
{
    // 200 characters fit the 255 bytes Line() offers, so one call must return them all.
    const std::string first(200, 'a');
    WriteFileBytes("T.TXT", first + "\r\nsecond\r\n");
    AssignShareText(rec, TestHost(), "T.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
    EXPECT_EQ(Line(), first);
    EXPECT_EQ(Line(), "second");
    EXPECT_TRUE(EndOfText(rec));
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
    // The record is already closed here, so this second close must report 103, file not open.
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 103);
}

TEST_F(ShareTextTest, ReopeningStartsAgainFromTheTop)
{
    WriteFileBytes("T.TXT", "one\r\ntwo\r\n");
    AssignShareText(rec, TestHost(), "T.TXT");
    ResetText(rec);
    EXPECT_EQ(Line(), "one");
    // No close comes before this reset; reading on would give "two".
    ResetText(rec);
    EXPECT_EQ(Line(), "one");
    CloseText(rec);
    EXPECT_EQ(TakeTextResult(rec), 0);
}

// Only reading: an append writes nothing. A file under a second name is refused.
TEST_F(ShareTextTest, OpensOnlyForReadingAndRefusesASecondName)
{
    WriteFileBytes("A.TXT", "old");
    AssignShareText(rec, TestHost(), "A.TXT");
    AppendOrCreateText(rec);
    EXPECT_EQ(TakeTextResult(rec), 12);
    EXPECT_EQ(rec.mode, textClosed);
    EXPECT_EQ(ReadFileBytes("A.TXT"), "old");

    // A hard link, so both names share one inode whose link count is now 2.
    ASSERT_EQ(link("A.TXT", "C.TXT"), 0);
    AssignShareText(rec, TestHost(), "C.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeTextResult(rec), 5);
    EXPECT_EQ(ReadFileBytes("A.TXT"), "old");
}

TEST_F(ShareTextTest, AMissingFileFailsToOpen)
{
    AssignShareText(rec, TestHost(), "NONE.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeTextResult(rec), 2);
    // Here the folder is missing too, which gives 3, path not found, instead of 2, file not found.
    AssignShareText(rec, TestHost(), "NOWHERE\\NONE.TXT");
    ResetText(rec);
    EXPECT_EQ(TakeTextResult(rec), 3);
}

} // namespace
