// The rule index: the names of DIR.IDX, read once at the start of an index run.
#pragma once

#include <cstdint>

#include "util/util.h"

// Enough for every count the 16-bit counter can hold, so no name of an index is ever
// dropped; an index that names more files than that is refused before any file is touched.
inline constexpr uint16_t indexCapacity = 65535;

struct IndexTableRecord {
    BoundedText<12> entries[indexCapacity]; // entries[0] is number 1
    uint16_t count = 0;
    // A name held a control character (below 0x20, or 0x7F): a file in UTF-16 or of
    // binary bytes, or a tab between a name and its description. Such an index cannot be
    // trusted to protect the files it means to name.
    bool controlInName = false;
};

extern IndexTableRecord IndexTable;

void ClearIndexTable();
// Reads indexPath + "DIR.IDX"; ends the program when it cannot be read.
void LoadIndex(Text indexPath);
// Whether the table names a file, ignoring letter case as DOS names do.
bool IndexNames(const BoundedText<12>& name);
