// Reads DIR.IDX, the list of rule files that are to stay, into the index table, and
// answers whether the table names a file.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"

namespace {

constexpr std::string_view indexName = "DIR.IDX";
constexpr std::string_view ruleExtension = ".RUL";
constexpr std::size_t lineMaximum = 255;
constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t lineEndMaximum = 2; // CR LF
// The largest index of no more lines than the table holds names, each as long as the
// reader keeps a line and ended by CR LF, behind a byte-order mark. A larger file is
// taken for one of more names than the table holds and refused by its size, before a
// byte of it is read: a sparse file of gigabytes would otherwise be read for many seconds.
constexpr uint64_t indexSizeMaximum =
    uint64_t {indexCapacity} * (lineMaximum + lineEndMaximum) + utf8ByteOrderMark.size();
// The lookup has more than twice as many slots as names, so that a probe meets a free
// slot soon; a power of two, so that a hash is cut to a slot by a mask.
constexpr uint32_t smallestSlotCount = 16;

uint32_t SlotCountFor(uint32_t names)
{
    uint32_t slots = smallestSlotCount;
    while (slots <= 2 * names) slots *= 2;
    return slots;
}

void BuildLookup(IndexTableRecord& table)
{
    table.upperEntries.resize(table.count);
    table.lookupSlots.assign(SlotCountFor(table.count), 0u);
    const uint32_t mask = static_cast<uint32_t>(table.lookupSlots.size() - 1);
    for (uint32_t i = 0; i < table.count; ++i) {
        const BoundedText<12>& upper = table.upperEntries[i] = UpperText(table.entries[i]);
        uint32_t slot = HashName(upper.View()) & mask;
        while (table.lookupSlots[slot] != 0) {
            if (table.upperEntries[table.lookupSlots[slot] - 1] == upper) break;
            slot = (slot + 1) & mask;
        }
        if (table.lookupSlots[slot] == 0) table.lookupSlots[slot] = i + 1;
    }
}

IndexLoad RefuseLargeIndex(TextRec& file, const Text& fullName)
{
    // The index is refused for its size; what its close comes to tells nothing more.
    CloseText(file);
    TakeTextResult(file);
    WriteScreenLineEnd();
    WriteScreen(UpperText(fullName).View());
    // The index's name stands in front of it.
    // Layout: no wider than the Swedish text.
    WriteScreen(ShownText(Msg(" namnger fler än 65535 regelfiler; inga filer har rörts.")));
    WriteScreenLineEnd();
    return IndexLoad::tooLarge;
}

bool HoldsControlCharacter(const Text& word)
{
    for (char c : word.View())
        if (IsControlByte(c)) return true;
    return false;
}

void AddEntry(IndexTableRecord& table, const Text& line)
{
    uint16_t length = 0;
    BoundedText<12> entry = FirstWord(line, length);
    // What the entry keeps counts: a control character past its 12 characters (a tab
    // before a description) changes no name the table holds.
    if (HoldsControlCharacter(entry)) table.controlInName = true;
    if (ExtensionOf(entry).Empty()) {
        Text withExtension = entry;
        withExtension.Append(ruleExtension);
        entry = withExtension;
    }
    table.entries.push_back(entry);
    ++table.count;
}

} // namespace

IndexLoad LoadIndex(HostRecord& host, Text indexPath, IndexTableRecord& table)
{
    table = IndexTableRecord();
    SetShareMode(host, 0);
    Text fullName = indexPath;
    fullName.Append(indexName);
    TextRec file;
    AssignShareText(file, host, fullName.View());
    ResetText(file);
    if (CheckText(file, fullName, true) != 0) return IndexLoad::unreadable;
    uint64_t size = 0;
    if (const uint16_t code = ShareTextSize(file, size); code != 0) {
        CloseText(file);
        TakeTextResult(file);
        ReportIoError(fullName, code);
        return IndexLoad::unreadable;
    }
    if (size > indexSizeMaximum) return RefuseLargeIndex(file, fullName);

    char line[lineMaximum];
    bool firstLine = true, listEnded = false;
    LineEnd previousEnd = LineEnd::none;
    while (!EndOfText(file)) {
        const TextLine got = ReadTextLineAndEnd(file, line, lineMaximum);
        // CR, then an empty line ended by CR LF: the bytes CR CR LF.
        if (got.length == 0 && got.end == LineEnd::crLf && previousEnd == LineEnd::cr) table.doubledLineEnd = true;
        previousEnd = got.end;
        // Past the list, the rest of the file is read only for a doubled line end.
        if (listEnded) {
            if (table.doubledLineEnd) break;
            continue;
        }
        std::string_view read(line, got.length);
        // The byte-order mark that Windows editors put at the start of a UTF-8 file is
        // no part of the first name; left in, it would leave that file unprotected.
        if (firstLine && read.starts_with(utf8ByteOrderMark)) read.remove_prefix(utf8ByteOrderMark.size());
        firstLine = false;
        const Text text(read);
        if (text.Empty() || text.At(1) == ' ') {
            listEnded = table.count > 0;
            continue;
        }
        if (table.count == indexCapacity) return RefuseLargeIndex(file, fullName);
        AddEntry(table, text);
    }

    // A read that failed part-way would leave names unread, and the files they name
    // unprotected: the index is as unreadable as one that never opened.
    if (CheckText(file, fullName, true) != 0) {
        CloseText(file);
        TakeTextResult(file);
        return IndexLoad::unreadable;
    }
    CloseText(file);
    TakeTextResult(file);
    BuildLookup(table);
    return IndexLoad::loaded;
}

bool IndexNames(const IndexTableRecord& table, const BoundedText<12>& name)
{
    if (table.lookupSlots.empty()) return false;
    BoundedText<12> folded = name;
    UpperBytes(folded.data, folded.length);
    const std::string_view upper = folded.View();
    const uint32_t mask = static_cast<uint32_t>(table.lookupSlots.size() - 1);
    for (uint32_t slot = HashName(upper) & mask; table.lookupSlots[slot] != 0; slot = (slot + 1) & mask) {
        if (table.upperEntries[table.lookupSlots[slot] - 1].View() == upper) return true;
    }
    return false;
}
