// Reads DIR.IDX, the list of rule files that are to stay, into the index table, and
// answers whether the table names a file.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"

IndexTableRecord IndexTable;

namespace {

constexpr std::string_view indexName = "DIR.IDX";
constexpr std::string_view ruleExtension = ".RUL";
constexpr std::size_t lineMaximum = 255;
constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

// Open addressing over the entries' upper-case forms, built once after reading, so that a
// sweep of many files asks in constant time. Slots hold entry number + 1; 0 is free.
constexpr uint32_t slotCount = 1u << 17; // more than twice the table's capacity
constexpr uint32_t slotMask = slotCount - 1;
uint32_t lookupSlots[slotCount];
uint32_t usedSlots = 0; // slots touched, cleared again before the next build
// The entries' upper-case forms, made once: a sweep asks for every file of the folder.
BoundedText<12> upperEntries[indexCapacity];

uint32_t HashOf(std::string_view upper)
{
    uint32_t hash = 2166136261u;
    for (char c : upper) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

void ClearLookup()
{
    if (usedSlots != 0) std::fill_n(lookupSlots, slotCount, 0u);
    usedSlots = 0;
}

void BuildLookup()
{
    ClearLookup();
    for (uint32_t i = 0; i < IndexTable.count; ++i) {
        const BoundedText<12>& upper = upperEntries[i] = UpperText(IndexTable.entries[i]);
        uint32_t slot = HashOf(upper.View()) & slotMask;
        while (lookupSlots[slot] != 0) {
            if (upperEntries[lookupSlots[slot] - 1] == upper) break;
            slot = (slot + 1) & slotMask;
        }
        if (lookupSlots[slot] == 0) {
            lookupSlots[slot] = i + 1;
            ++usedSlots;
        }
    }
}

[[noreturn]] void RefuseLargeIndex(TextRec& file, const Text& fullName)
{
    CloseText(file);
    TakeIoResult();
    WriteScreenLineEnd();
    WriteScreen(UpperText(fullName).View());
    WriteScreen(" namnger fler än 65535 regelfiler; inga filer har rörts."_cp);
    WriteScreenLineEnd();
    EndProgramBy(WayOut::beforeSweep);
}

bool HoldsControlCharacter(const Text& word)
{
    for (char c : word.View())
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

void AddEntry(const Text& line)
{
    uint16_t length = 0;
    BoundedText<12> entry = FirstWord(line, length);
    // What the entry keeps counts: a control character past its 12 characters (a tab
    // before a description) changes no name the table holds.
    if (HoldsControlCharacter(entry)) IndexTable.controlInName = true;
    if (ExtensionOf(entry).Empty()) {
        Text withExtension = entry;
        withExtension.Append(ruleExtension);
        entry = withExtension;
    }
    IndexTable.entries[IndexTable.count++] = entry;
}

} // namespace

void ClearIndexTable()
{
    // The table starts out zeroed; only entries a reading has used need clearing again,
    // so that an unused table costs no memory.
    for (uint32_t i = 0; i < IndexTable.count; ++i) IndexTable.entries[i] = BoundedText<12>();
    IndexTable.count = 0;
    IndexTable.controlInName = false;
    ClearLookup();
}

void LoadIndex(Text indexPath)
{
    SetShareMode(0);
    Text fullName = indexPath;
    fullName.Append(indexName);
    TextRec file;
    AssignShareText(file, fullName.View());
    ResetText(file);
    if (CheckIo(fullName, true) != 0) EndProgramBy(WayOut::beforeSweep);

    char line[lineMaximum];
    bool firstLine = true;
    while (!EndOfText(file)) {
        std::string_view read(line, ReadTextLine(file, line, lineMaximum));
        // The byte-order mark that Windows editors put at the start of a UTF-8 file is
        // no part of the first name; left in, it would leave that file unprotected.
        if (firstLine && read.starts_with(utf8ByteOrderMark)) read.remove_prefix(utf8ByteOrderMark.size());
        firstLine = false;
        const Text text(read);
        if (text.Empty() || text.At(1) == ' ') {
            if (IndexTable.count > 0) break;
            continue;
        }
        if (IndexTable.count == indexCapacity) RefuseLargeIndex(file, fullName);
        AddEntry(text);
    }

    // A read that failed part-way would leave names unread, and the files they name
    // unprotected: the run ends before any file is touched.
    if (CheckIo(fullName, true) != 0) {
        CloseText(file);
        EndProgramBy(WayOut::beforeSweep);
    }
    CloseText(file);
    LastIoResult = TakeIoResult();
    BuildLookup();
}

bool IndexNames(const BoundedText<12>& name)
{
    BoundedText<12> folded = name;
    UpperBytes(folded.data, folded.length);
    const std::string_view upper = folded.View();
    for (uint32_t slot = HashOf(upper) & slotMask; lookupSlots[slot] != 0; slot = (slot + 1) & slotMask) {
        if (upperEntries[lookupSlots[slot] - 1].View() == upper) return true;
    }
    return false;
}
