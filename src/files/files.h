// File access: moving a file the search found, with its stamp and attributes; the
// file-open mode of record files; and the text driver that opens with deny-none sharing.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "util/util.h"

// Sets the file-open mode to the DOS access code (0 read, 1 write, 2 read and write) with
// deny-none sharing: 0x40 for 0, 0x42 for 2.
void SetShareMode(uint16_t accessCode);

// MoveEntry's answer for a file copied whole into the archive, under the target's name,
// whose source waits for its batch to be settled (SettleNextMove).
inline constexpr uint16_t moveWaiting = 0xFFFF;
// Moves the file the search returned last into `entry` to the target name: one rename
// where it can, otherwise a copy, and the source erased, once the copy's batch is on
// stable storage, while it is still the file copied. 0 exactly when the file is whole
// under the target's name and gone from its folder; moveWaiting for a copy whose source
// is still to go; any other code (a refused move onto itself, a failed copy) has been
// reported.
// The entry is held (HoldEntry) by the caller, which has judged what the hold found, or
// else held here; it is given up, or handed to its batch, before the call returns.
uint16_t MoveEntry(SearchRec& entry, Text target);
// Reports a move the hold of its entry refused (its code as HoldEntry gave it), as the
// move's own first steps report it, and returns the code.
uint16_t RefuseMove(const SearchRec& entry, uint16_t code);
// Whether the waiting copies make a batch to settle now: a full batch, or the clock's
// second has changed since the first. A caller settles it before its next move.
bool MoveBatchDue();
// Settles the first waiting move, in the order they were made; the first of a batch
// flushes the archive folder for all of them. The source is erased while it is still the
// file copied, and only after a flush that succeeded; 0 when it is gone, else the failure,
// reported (a failed flush under the target's name), and the source stays.
uint16_t SettleNextMove();
// Once after the last file of a sweep, and before a run ends between two files, after the
// caller has settled the moves whose rows it keeps: whatever still waits settled, and
// every folder the moves changed put on stable storage.
void FinishMoves();

// Binds a text file variable to the deny-none driver and a name.
void AssignShareText(TextRec& rec, std::string_view name);
// The size in bytes of the file a deny-none text variable has open, before any of it is read.
uint16_t ShareTextSize(const TextRec& rec, uint64_t& size);
