// File access: moving a file the search found, with its stamp and attributes; the
// file-open mode of record files; and the text driver that opens with deny-none sharing.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "util/util.h"

// Sets the file-open mode to the DOS access code (0 read, 1 write, 2 read and write) with
// deny-none sharing: 0x40 for 0, 0x42 for 2.
void SetShareMode(uint16_t accessCode);

// Moves the file the search returned last into `entry` to the target name: one rename
// where it can, otherwise a copy, and the source erased while it is still the file copied.
// 0 exactly when the file is whole under the target's name and gone from its folder; any
// other code (a refused move onto itself, a copy whose source could not be erased) has
// been reported.
uint16_t MoveEntry(const SearchRec& entry, Text target);
// Once after the last file of a sweep: the renamed files' folders go to stable storage.
void FinishMoves();

// Binds a text file variable to the deny-none driver and a name.
void AssignShareText(TextRec& rec, std::string_view name);
