// File access: moving a file the search found, with its stamp and attributes, in the run's
// one batch of moves, whose items own their rows, entries, copies and results (the host
// judges the move's rules, MoveHeldEntry; this layer tells what became of it); the
// file-open mode; and the text driver that opens with deny-none sharing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "util/util.h"

// Sets the file-open mode to the DOS access code (0 read, 1 write, 2 read and write) with
// deny-none sharing: 0x40 for 0, 0x42 for 2.
void SetShareMode(HostRecord& host, uint16_t accessCode);

// A file as the sweep listed it, its row settled once what was done to it is known: at
// once, or with its move's batch.
struct ListedRow {
    BoundedText<12> name;
    int64_t size = 0;
    Text stamp;
    bool counted = true; // listed and counted (R20RULES.RUL is acted on alone)
    // The file as the host has it: its name in the swept folder, in the host's bytes, and
    // its modification time, for what names it on the host.
    std::string hostName;
    HostTime modified;
};

// How a move's failure is told, and under whose name.
enum class MoveTold : uint8_t {
    nothing,    // done, or waiting for its batch
    ioSource,   // the I/O message under the source's name
    ioTarget,   // the I/O message under the target's name
    dosSource,  // the attribute service's message under the source's name
    changed,    // "Ändrad under flytten, inte raderad: " and the source
    ontoItself, // "Kan inte flyttas till sig själv: " and the source
};
// What became of a move: done (code 0), waiting for its batch (the copy whole under the
// target's name, the source still to go), or failed with the code and how it is told,
// and the pause after the message.
struct MoveResult {
    uint16_t code = 0;
    bool waiting = false;
    MoveTold told = MoveTold::nothing;
    uint32_t pause = 0;
    int err = 0; // the host's errno behind the failure, where it is known
};
// Tells a move's failure where the cursor stands (behind the file's row), then pauses;
// on standard error with the host path of the file it names (the source's is given).
void ReportMove(HostRecord& host, const MoveResult& result, const Text& source, const Text& target,
                std::string_view sourceHostPath = {});
// The text of that report, for the file's log line; empty for a move done.
std::string MoveMessage(const MoveResult& result, const Text& source, const Text& target);

// A copy whose source stays until its batch is settled: one waiting move. It owns the
// file's row, its entry (held, and so leased, until its source is erased), its version,
// and its copy while that waits to be named with the batch, then what the batch's flush
// made of it.
struct WaitingMove {
    ListedRow row;
    SearchRec entry;
    Text source, target;
    FileVersion version;
    WaitingCopy copy; // none where the copy was named at once
    PlacedCopy placed {0, copyStepPlace};
};
// The moves to another disk that wait to be settled together, in the order they were
// made: at most batchFiles (fewer where the descriptors the waiting copies hold are few),
// or those of one clock second. The run holds one, bound to its host record, and hands it
// to every move.
inline constexpr size_t batchFiles = 256;
struct MoveBatch {
    HostRecord* host = nullptr;
    std::vector<WaitingMove> items {}; // the first `count` wait; room for batchFiles
    size_t count = 0, settled = 0;
    size_t waitingCopies = 0; // of the waiting moves, those whose copies wait too
    int64_t second = 0;       // the clock's second of the first
    uint16_t flush = 0;       // the result of the settling batch's flush
};
inline MoveBatch NewMoveBatch(HostRecord& host) { return MoveBatch {.host = &host}; }

// Moves the file the search returned last into `entry` to the target name: one rename
// where it can, otherwise a copy, and the source erased, once the copy's batch is on
// stable storage, while it is still the file copied. A copy whose source is still to go
// waits in the batch with `row`. The entry is held (HoldEntry) by the caller, which has
// judged what the hold found, or else held here; it is given up, or handed to its batch,
// before the call returns.
MoveResult MoveEntry(MoveBatch& batch, SearchRec& entry, Text target, const ListedRow& row = {});
// A move the hold of its entry refused (its code as HoldEntry gave it), told as the
// move's own first steps tell it.
MoveResult RefuseMove(uint16_t code, int err = 0);
// Whether the waiting copies make a batch to settle now: a full batch, or the clock's
// second has changed since the first. A caller settles it before its next move.
bool MoveBatchDue(const MoveBatch& batch);
// A waiting move once settled: its row, its names and what became of it.
struct SettledMove {
    ListedRow row;
    Text source, target;
    MoveResult result;
};
// Settles the first waiting move, in the order they were made; false when none waits.
// The first of a batch flushes the archive folder for all of them. The source is erased
// while it is still the file copied, and only after a flush that succeeded; else the
// source stays and the result says why (a failed flush under the target's name).
bool SettleNextMove(MoveBatch& batch, SettledMove& settled);
// Once after the last file of a sweep, and before a run ends between two files, after the
// caller has settled the moves whose rows it keeps: whatever still waits settled, and
// every folder the moves changed put on stable storage.
void FinishMoves(MoveBatch& batch);

// Binds a text file variable to the deny-none driver and a name; a result not yet taken
// stays with the record, as AssignText keeps it.
void AssignShareText(TextRec& rec, HostRecord& host, std::string_view name);
// The size in bytes of the file a deny-none text variable has open, before any of it is read.
uint16_t ShareTextSize(const TextRec& rec, uint64_t& size);
