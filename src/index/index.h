// The rule index: the names of DIR.IDX, read once at the start of an index run into a
// table that the run holds, and the lookup that asks it for a file's name.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "util/util.h"

// Enough for every count the 16-bit counter can hold, so no name of an index is ever
// dropped; an index that names more files than that is refused before any file is touched.
inline constexpr uint16_t indexCapacity = 65535;

struct IndexTableRecord {
    std::vector<BoundedText<12>> entries; // entries[0] is number 1; `count` of them
    uint16_t count = 0;
    // A name held a control character (below 0x20, or 0x7F): a file in UTF-16 or of
    // binary bytes, or a tab between a name and its description. Such an index cannot be
    // trusted to protect the files it means to name.
    bool controlInName = false;
    // A CR stood straight before a CR LF somewhere in the file: its line ends were
    // converted twice, so that every name after the first reads as the empty line that
    // ends the list, and the index protects almost nothing of what it means to.
    bool doubledLineEnd = false;
    // The lookup, built once after reading: open addressing over the entries' upper-case
    // forms, so that a sweep of many files asks in constant time. A slot holds entry
    // number + 1; 0 is free.
    std::vector<BoundedText<12>> upperEntries;
    std::vector<uint32_t> lookupSlots;
};

enum class IndexLoad {
    loaded,
    unreadable, // not opened, or a read failed part-way: reported under the file's name
    tooLarge,   // more names than the table holds, or a file too large to hold no more
                // (refused by its size, unread): reported
};

// Reads indexPath + "DIR.IDX" into the table, which it empties first. A failure has been
// reported on the screen by the time it returns, and the table is then not to be used.
IndexLoad LoadIndex(HostRecord& host, Text indexPath, IndexTableRecord& table);
// Whether the table names a file, ignoring letter case as DOS names do.
bool IndexNames(const IndexTableRecord& table, const BoundedText<12>& name);
