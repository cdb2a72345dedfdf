// File access: copying with stamp and attributes, moving, erasing after a test open, the
// file-open mode of record files, and the text driver that opens with deny-none sharing.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "util/util.h"

// Sets the file-open mode to the DOS access code (0 read, 1 write, 2 read and write) with
// deny-none sharing: 0x40 for 0, 0x42 for 2.
void SetShareMode(uint16_t accessCode);

// Each leaves LastIoResult 0 exactly when it did all it was asked: the copy whole under
// its name and, with `deleteSource`, the source erased (a move), or the file erased.
// Anything else (a refused move onto itself, a copy whose source could not be erased)
// leaves it non-zero, its failure reported.
// A move renames the file where it can and copies it otherwise.
void CopyFile(Text source, Text target, bool deleteSource);
void EraseFile(Text name);
// Once after the last file of a sweep: the renamed files' folders go to stable storage.
void FinishMoves();

// Binds a text file variable to the deny-none driver and a name.
void AssignShareText(TextRec& rec, std::string_view name);
