// Reading DIR.IDX into the index table: the header block, first words, the extension
// rule, the end of the list, line ends, Ctrl-Z, and indexes of every size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors/errors.h"
#include "index/index.h"
#include "platform/platform.h"
#include "support/support.h"

namespace {

std::vector<std::string> LoadFrom(const std::string& bytes, IndexTableRecord& table)
{
    TempDir dir;
    WriteFileBytes(dir / "DIR.IDX", bytes);
    ScopedCwd cwd(dir.path);
    EXPECT_EQ(LoadIndex(TestHost(), "", table), IndexLoad::loaded);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < table.count; ++i) names.emplace_back(table.entries[i].View());
    return names;
}

std::vector<std::string> LoadFrom(const std::string& bytes)
{
    IndexTableRecord table;
    return LoadFrom(bytes, table);
}

using Names = std::vector<std::string>;

TEST(LoadIndex, LineRules)
{
    struct Case {
        const char* what;
        std::string bytes;
        Names names;
    };
    // A word is cut to twelve characters, before and after the extension is added: ABCDEFGHI plus
    // .RUL makes thirteen, so the L is lost, while ABCDEFGH.RULES is cut to a name that already
    // has its extension. Literals such as "\x1A" "C" are split because C would otherwise be read
    // as another hex digit. The binary row gives its length because of the NUL; its 9 bytes stop
    // at the CR after B.
    const Case cases[] = {
        {"header block", "\r\n\r\n Index of rules\r\nA\r\nB.RUL\r\nC.TXT\r\n", {"A.RUL", "B.RUL", "C.TXT"}},
        {"list ends at an empty line", "A\r\nB\r\n\r\nC\r\n", {"A.RUL", "B.RUL"}},
        {"list ends at a blank-led line", "A\r\n B\r\nC\r\n", {"A.RUL"}},
        {"first word only", "ABC.RUL  the description\r\nABC the description\r\n", {"ABC.RUL", "ABC.RUL"}},
        {"case kept", "abc\r\n", {"abc.RUL"}},
        {"tab is no separator", "AB\tdescription\r\n", {"AB\tdescripti"}},
        {"final dot", "ABC.\r\n", {"ABC..RUL"}},
        {"nine letters", "ABCDEFGHI\r\n", {"ABCDEFGHI.RU"}},
        {"twelve letters stay", "ABCDEFGHIJKL\r\n", {"ABCDEFGHIJKL"}},
        {"longer word cut first", "ABCDEFGH.RULES\r\n", {"ABCDEFGH.RUL"}},
        {"LF alone", "A\nB\nC\n", {"A.RUL", "B.RUL", "C.RUL"}},
        {"CR alone", "A\rB\rC", {"A.RUL", "B.RUL", "C.RUL"}},
        {"mixed line ends", "A\r\nB\nC\rD", {"A.RUL", "B.RUL", "C.RUL", "D.RUL"}},
        {"Ctrl-Z ends the file", "A\r\nB\r\n\x1A" "C\r\n", {"A.RUL", "B.RUL"}},
        {"empty file", "", {}},
        {"only blank lines", "\r\n   \r\n\r\n", {}},
        {"duplicates stay", "A\r\nA\r\n", {"A.RUL", "A.RUL"}},
        {"exactly 128 bytes", std::string(125, 'X') + "\r\n" + "Y", {"XXXXXXXXXXXX", "Y.RUL"}},
        {"a megabyte line", std::string(1 << 20, 'Q') + "\r\nB\r\n", {"QQQQQQQQQQQQ", "B.RUL"}},
        {"binary bytes", std::string("\0\1\2 x\r\nB\r\n", 9), {std::string("\0\1\2.RUL", 7), "B.RUL"}},
        {"byte-order mark", "\xEF\xBB\xBF" "A\r\nB\r\n", {"A.RUL", "B.RUL"}},
        {"byte-order mark before a header", "\xEF\xBB\xBF Index\r\nA\r\n", {"A.RUL"}},
        {"a mark later is part of a name", "A\r\n\xEF\xBB\xBF" "B\r\n", {"A.RUL", "\xEF\xBB\xBF" "B.RUL"}},
    };
    for (const Case& c : cases) EXPECT_EQ(LoadFrom(c.bytes), c.names) << c.what;
}

// Only the names count, as far as an entry keeps them: a control character in a header,
// in a description, past a name's twelfth character or after the list is none of the
// index's business.
TEST(LoadIndex, ControlCharactersInNamesAreNoticed)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool control;
    };
    // The twelfth character is the limit: after ABCDEFGH.RU the tab is the twelfth and is kept in
    // the entry, after ABCDEFGH.RUL it is the thirteenth and is cut off.
    const Case cases[] = {
        {"plain", "A\r\nB the\tdescription\r\n", false},
        {"tab in a header", " Index\tof rules\r\nA\r\n", false},
        {"after the list", "A\r\n\r\n\x01\x02\r\n", false},
        {"tab before a description", "A.RUL\tthe description\r\n", true},
        {"tab past the twelfth character", "ABCDEFGH.RUL\tdescription\r\n", false},
        {"tab as the twelfth character", "ABCDEFGH.RU\tdescription\r\n", true},
        {"UTF-16", std::string("\xFF\xFE" "A\0\r\0\n\0", 8), true},
        {"NUL in a later name", std::string("A\r\nB\0\r\n", 7), true},
        {"DEL", "A\x7F\r\n", true},
    };
    // One table serves all rows, so a flag left over from a row that sets it would fail the next
    // row that expects none.
    IndexTableRecord table;
    for (const Case& c : cases) {
        LoadFrom(c.bytes, table);
        EXPECT_EQ(table.controlInName, c.control) << c.what;
    }
    // A reading starts from an empty table.
    LoadFrom("A\r\n", table);
    // The last row, DEL, had set the flag.
    EXPECT_FALSE(table.controlInName);
}

// A CR straight before a CR LF, wherever it stands (in the header, in the list, after it,
// across a refill of the reader's buffer), is noticed; other runs of line ends are not.
// The names are read as ever: the list ends at the empty line the doubled end makes.
TEST(LoadIndex, DoubledLineEndsAreNoticed)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool doubled;
        Names names;
    };
    const Case cases[] = {
        {"in the list", "A\r\r\nB\r\r\n", true, {"A.RUL"}},
        {"in the header", " Index\r\r\nA\r\nB\r\n", true, {"A.RUL", "B.RUL"}},
        {"after the list", "A\r\n\r\nB\r\r\n", true, {"A.RUL"}},
        {"three CRs", "A\r\r\r\nB\r\n", true, {"A.RUL"}},
        {"after a long line", std::string(300, 'L') + "\r\r\n", true, {"LLLLLLLLLLLL"}},
        {"across a refill", std::string(126, 'X') + "\r\r\nB\r\n", true, {"XXXXXXXXXXXX"}},
        {"CR CR", "A\r\rB\r\n", false, {"A.RUL"}},
        {"LF CR LF", "A\n\r\nB\r\n", false, {"A.RUL"}},
        {"CR LF CR LF", "A\r\n\r\nB\r\n", false, {"A.RUL"}},
        {"a CR LF alone", "\r\nA\r\n", false, {"A.RUL"}},
        {"past the end mark", "A\r\n\x1A\r\r\n", false, {"A.RUL"}},
    };
    IndexTableRecord table;
    for (const Case& c : cases) {
        EXPECT_EQ(LoadFrom(c.bytes, table), c.names) << c.what;
        EXPECT_EQ(table.doubledLineEnd, c.doubled) << c.what;
    }
    LoadFrom("A\r\n", table);
    EXPECT_FALSE(table.doubledLineEnd);
}

TEST(LoadIndex, BigIndexesKeepEveryName)
{
    std::string bytes;
    // Numbers run from 0 to 4000, so N4000 is the last name and N4001 is absent.
    for (int i = 0; i < 4001; ++i) bytes += NumberedText("N", i, "\r\n");
    IndexTableRecord table;
    const Names names = LoadFrom(bytes, table);
    // Must stop the test on failure, as back() on an empty vector is undefined.
    ASSERT_EQ(names.size(), 4001u);
    EXPECT_EQ(names.back(), "N4000.RUL");
    EXPECT_TRUE(IndexNames(table, "N4000.RUL"));
    // The lookup ignores letter case, though loading keeps names as written.
    EXPECT_TRUE(IndexNames(table, "n17.rul"));
    EXPECT_FALSE(IndexNames(table, "N4001.RUL"));
    EXPECT_FALSE(IndexNames(IndexTableRecord(), "N17.RUL"));
}

// An index that cannot be read whole says so, and the caller ends the run. One too large
// to hold no more names than the table does is refused by its size, unread: a sparse file
// of 4 GiB would read as one name of NUL bytes. The largest index the table holds, every
// line as long as the reader keeps one, is read whole.
TEST(LoadIndex, UnreadableAndOversizedIndexesAreRefused)
{
    std::string tooMany;
    for (int i = 0; i <= indexCapacity; ++i) tooMany += NumberedText("N", i, "\r\n");
    std::string fullest = "\xEF\xBB\xBF";
    for (int i = 0; i < indexCapacity; ++i) {
        const std::string name = NumberedText("N", i, " ", 5);
        fullest += name + std::string(255 - name.size(), 'd') + "\r\n";
    }
    struct Case {
        const char* what;
        bool folder;
        std::string bytes;
        off_t sparseSize;
        IndexLoad result;
    };
    const Case cases[] = {
        {"missing", false, "", 0, IndexLoad::unreadable},
        {"a folder", true, "", 0, IndexLoad::unreadable},
        {"one name past the capacity", false, tooMany, 0, IndexLoad::tooLarge},
        {"a sparse file of 4 GiB", false, "", off_t {4} << 30, IndexLoad::tooLarge},
        {"the capacity in lines of the longest kept", false, fullest, 0, IndexLoad::loaded},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.folder) mkdir((dir / "DIR.IDX").c_str(), 0755);
        else if (!c.bytes.empty() || c.sparseSize > 0) WriteFileBytes(dir / "DIR.IDX", c.bytes);
        if (c.sparseSize > 0) {
            ASSERT_EQ(truncate((dir / "DIR.IDX").c_str(), c.sparseSize), 0) << c.what;
        }
        ScopedCwd cwd(dir.path);
        IndexTableRecord table;
        EXPECT_EQ(LoadIndex(TestHost(), "", table), c.result) << c.what;
        if (c.result == IndexLoad::loaded) {
            EXPECT_EQ(table.count, indexCapacity) << c.what;
        }
    }
}

TEST(LoadIndex, HeldOpenByAnotherProgram)
{
    TempDir dir;
    WriteFileBytes(dir / "DIR.IDX", "A\r\n");
    FILE* other = fopen((dir / "DIR.IDX").c_str(), "r+");
    ASSERT_NE(other, nullptr);
    ScopedCwd cwd(dir.path);
    IndexTableRecord table;
    EXPECT_EQ(LoadIndex(TestHost(), "", table), IndexLoad::loaded);
    EXPECT_EQ(table.count, 1);
    fclose(other);
}

} // namespace
