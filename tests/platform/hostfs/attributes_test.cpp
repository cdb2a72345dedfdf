// Attributes as a Samba file server keeps them: every form of user.DOSATTRIB read into the
// DOS byte, and read-only from the attribute word refused like read-only from the mode.
#include "platform/hostfs/hostfs_fixture.h"
#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

namespace {

// Bytes from hex pairs; blanks between them are for the reader.
std::string Hex(const char* pairs)
{
    std::string bytes;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = pairs; *p; ++p) {
        if (*p == ' ') continue;
        value = value << 4 | static_cast<unsigned>(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
        if (++digits == 2) {
            bytes.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

std::string Zeros(size_t count) { return std::string(count, '\0'); }

bool SetDosAttrib(const std::string& path, const std::string& value)
{
    return setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
}

// What Samba 4.17 wrote for a file a client made hidden: an empty text, a pad byte, the
// version twice, two pad bytes, the valid-fields flags, the attribute word and the
// creation time.
const std::string hiddenBySamba = Hex("00 00 05 00 05 00 00 00 11 00 00 00 22 00 00 00 9c 8e 45 f0 4d 93 dd 01");

std::string Version5(const char* word) { return Hex("00 00 05 00 05 00 00 00 11 00 00 00") + Hex(word) + Zeros(8); }

// Version 2 up to its name: the flags, the attribute word and the rest of the fields.
std::string Version2(const char* word) { return Hex("00 00 02 00 02 00 00 00 00 00 00 00") + Hex(word) + Zeros(44); }

struct Case {
    const char* what;
    std::string value;
    uint8_t attr; // with the owner's write permission there
};

const Case cases[] = {
    {"version 5 as Samba wrote it", hiddenBySamba, attrArchive | attrHidden},
    {"version 5 archive", Version5("20 00 00 00"), attrArchive},
    {"version 5 system", Version5("24 00 00 00"), attrArchive | attrSystem},
    {"version 5 read-only", Version5("21 00 00 00"), attrArchive | attrReadOnly},
    {"version 5 hidden and system", Version5("26 00 00 00"), attrArchive | attrHidden | attrSystem},
    {"version 5 read-only and hidden", Version5("23 00 00 00"), attrArchive | attrHidden | attrReadOnly},
    {"version 5 nothing", Version5("00 00 00 00"), 0},
    {"version 5 with bits DOS has not", Version5("80 01 00 00"), 0},
    {"version 5 without the attribute's valid flag, as Samba takes it",
     Hex("00 00 05 00 05 00 00 00 10 00 00 00 22 00 00 00") + Zeros(8), attrArchive | attrHidden},
    // The word wins over the old text in front of it; that text moves the fields to 12.
    {"version 5 behind an old text", Hex("30 78 32 30 00 00 05 00 05 00 00 00 11 00 00 00 22 00 00 00") + Zeros(8),
     attrArchive | attrHidden},
    {"version 4", Hex("30 78 32 30 00 00 04 00 04 00 00 00 01 00 00 00 24 00 00 00") + Zeros(16), attrArchive | attrSystem},
    {"version 3", Hex("30 78 32 30 00 00 03 00 03 00 00 00 01 00 00 00 22 00 00 00") + Zeros(36), attrArchive | attrHidden},
    {"version 3 behind an odd text", Hex("30 78 32 00 03 00 03 00 01 00 00 00 21 00 00 00") + Zeros(36),
     attrArchive | attrReadOnly},
    {"version 2 and its name", Hex("00 00 02 00 02 00 00 00 00 00 00 00 06 00 00 00") + Zeros(44) + "N" + Zeros(1),
     attrHidden | attrSystem},
    // The value's end ends a name without its NUL, as Samba reads it.
    {"version 2 without the end of its name", Version2("20 00 00 00") + "N", attrArchive},
    {"version 2 with a UTF-8 name to the end", Version2("22 00 00 00") + "\xC3\x85" "R", attrArchive | attrHidden},
    {"version 2 with an empty name at the end", Version2("24 00 00 00"), attrArchive | attrSystem},
    {"version 1", Hex("30 78 32 30 00 00 01 00 01 00 00 00 22 00 00 00") + Zeros(36), attrArchive | attrHidden},
    {"text", "0x22", attrArchive | attrHidden},
    {"text with its NUL", std::string("0x24\0", 5), attrArchive | attrSystem},
    {"text with NULs after", std::string("0x2\0\0\0", 6), attrHidden},
    {"text in capitals", "0X2A", attrArchive | attrHidden},
    {"text read-only", "0x21", attrArchive | attrReadOnly},
    {"text nothing", "0x0", 0},
    // Anything else is taken as hidden, so that nothing touches the file.
    {"one byte, as setfattr -v 0x22 stores it", "\x22", attrHidden},
    {"one byte 0x20", "\x20", attrHidden},
    {"empty", "", attrHidden},
    {"text without 0x", "22", attrHidden},
    {"text without digits", "0x", attrHidden},
    {"text with a bad digit", "0x2g", attrHidden},
    {"text of more than 32 bits", "0x123456789", attrHidden},
    {"text and garbage after its NUL", std::string("0x20\0zz", 7), attrHidden},
    {"version 5 cut in its creation time", hiddenBySamba.substr(0, 23), attrHidden},
    {"version 5 cut after its version", hiddenBySamba.substr(0, 6), attrHidden},
    {"version 5 cut before its fields", hiddenBySamba.substr(0, 7), attrHidden},
    {"version 3 cut", Hex("00 00 03 00 03 00 00 00 01 00 00 00 20 00 00 00") + Zeros(35), attrHidden},
    {"version 2 with a name not UTF-8", Version2("20 00 00 00") + "\xC5" + Zeros(1), attrHidden},
    {"version 2 with a name not UTF-8 to the end", Version2("20 00 00 00") + "N\xC3", attrHidden},
    {"version 2 cut in its fields", Version2("20 00 00 00").substr(0, 59), attrHidden},
    {"version 0", Hex("00 00 00 00 00 00 00 00 11 00 00 00 20 00 00 00 01") + Zeros(7), attrHidden},
    {"version 6", Hex("00 00 06 00 06 00 00 00 11 00 00 00 20 00 00 00") + Zeros(8), attrHidden},
    {"version ffff", Hex("00 00 ff ff ff ff 00 00 20 00 00 00"), attrHidden},
    {"switch unlike the version", Hex("00 00 05 00 04 00 00 00 11 00 00 00 20 00 00 00") + Zeros(16), attrHidden},
    {"longer than any form", "0x20" + Zeros(1) + std::string(400, 'x'), attrHidden},
};

TEST(Attributes, EveryFormSambaWritesGivesItsAttributes)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    static_assert(std::size(cases) <= 100, "each case is named by two digits");
    size_t index = 0;
    for (const Case& c : cases) {
        const std::string name = (index < 10 ? "F0" : "F") + std::to_string(index) + ".RUL";
        ++index;
        WriteFileBytes(dir / name, "x");
        chmod((dir / name).c_str(), 0644);
        if (!SetDosAttrib(dir / name, c.value)) GTEST_SKIP() << "no user extended attributes here";
    }
    uint16_t found[std::size(cases)] = {}; // the attribute words, each with the host bit
    SearchRec rec;
    for (uint16_t code = FindFirst(TestHost(), "*.RUL", attrHidden | attrSystem | attrArchive, rec); code == 0; code = FindNext(rec)) {
        found[std::stoi(std::string(rec.name + 1, 2))] = rec.found.attrWord;
        EXPECT_EQ(rec.attr, rec.found.attrWord & 0xFF) << rec.name;
    }
    index = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(found[index] & 0xFF, c.attr) << c.what;
        EXPECT_NE(found[index] & 0x8000, 0) << c.what;
        ++index;
    }
}

// Samba keeps read-only in the attribute word alone and leaves the mode writable; a run as
// root would otherwise write to and erase such files.
TEST(Attributes, ReadOnlyInTheAttributeWordIsRefusedWritingAndErasing)
{
    TempDir dir;
    ScopedCwd cwd(dir.path);
    for (const std::string& value : {std::string("0x21"), Version5("21 00 00 00"), Version5("27 00 00 00")}) {
        WriteFileBytes(dir / "RO.RUL", "keep");
        chmod((dir / "RO.RUL").c_str(), 0644);
        if (!SetDosAttrib(dir / "RO.RUL", value)) GTEST_SKIP() << "no user extended attributes here";
        ExpectWritingAndErasingRefused("RO.RUL", dir / "RO.RUL", "keep");
        // Reading is allowed.
        int handle = -1;
        EXPECT_EQ(DosOpen(TestHost(), "RO.RUL", 0x40, handle), 0);
        EXPECT_EQ(DosClose(handle), 0);
        SearchRec rec;
        // With read-only cleared in the word the file may go.
        ASSERT_TRUE(SetDosAttrib(dir / "RO.RUL", "0x20"));
        ASSERT_TRUE(FindEntry("RO.RUL", rec));
        EXPECT_EQ(EraseEntry(TestHost(), rec).code, 0);
        EXPECT_FALSE(FileExists(dir / "RO.RUL"));
    }
}

} // namespace
