// Shared test fixtures: fresh temporary folders with real files, and runs of the real
// zimbrel binary with a scripted keyboard on standard input.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// A fresh folder under the system's temporary folder, removed with everything in it
// (read-only files and folders included) when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path); // without following a final symlink
// What a folder holds, recursively, without following links: bytes and modification
// time of files, targets of links, by path under the folder.
std::map<std::string, std::string> Snapshot(const std::string& folder, const std::string& prefix = "");
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> Entries(const std::string& folder);
// The host time of a local date and time (TZ honoured).
time_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);
// Sets the modification time to the given local date and time.
void SetLocalMtime(const std::string& path, int year, int month, int day, int hour = 12,
                   int minute = 0, int second = 0);

// A rule file old enough for any age: written, then dated 2001-02-03.
void MakeOld(const std::string& path, const std::string& bytes);

// The program's working directory is changed for the fixture's lifetime.
struct ScopedCwd {
    explicit ScopedCwd(const std::string& path);
    ~ScopedCwd();
    std::string previous;
};

struct RunResult {
    int exitCode = -1;  // the exit status, or 128 + signal number
    std::string output; // standard output, as the plain renderer wrote it
    std::string errors; // standard error
};

// Runs the built zimbrel in `cwd` with `args`, `keys` on standard input (a pipe that is
// closed after them), standard output a pipe. `env` adds NAME=VALUE entries. `program`
// runs another copy of the binary instead (one installed beside its catalogs, say).
RunResult RunZimbrel(const std::string& cwd, const std::vector<std::string>& args,
                     const std::string& keys = "", const std::vector<std::string>& env = {},
                     const std::string& program = "");

// Splits output into its lines (LF removed); a final line without LF is kept.
std::vector<std::string> Lines(const std::string& text);

// Code points of a UTF-8 line, so that tests can speak of screen columns.
std::u32string Columns(const std::string& utf8);
// From a 1-based column, `count` columns (all the rest when count is 0), back in UTF-8.
std::string ColumnText(const std::string& utf8, size_t column, size_t count = 0);
// Why the test itself cannot take a write lease on a file of `folder` (a file system
// without leases, leases turned off); empty when it can. A test of the program's lease
// skips with it.
std::string LeaseMissing(const std::string& folder);
// Another process that holds a file open for reading and writing from its construction
// (once `open`) until Close or the end of the scope.
struct OpenElsewhere {
    pid_t pid = -1;
    int letGo = -1;
    bool open = false;
    explicit OpenElsewhere(const std::string& path);
    void Close();
    ~OpenElsewhere() { Close(); }
    OpenElsewhere(const OpenElsewhere&) = delete;
    OpenElsewhere& operator=(const OpenElsewhere&) = delete;
};
// Today's local date, `daysBack` days before, as YYYY-MM-DD.
std::string LocalDate(int daysBack = 0);

// prefix, number (zero-padded to `width` digits) and suffix, as in F07.RUL. Built by
// appending: GCC 12 at -O2 and -O3 warns falsely (-Wrestrict) about a literal added to a
// temporary string inside a loop, and numbered names are made in loops.
std::string NumberedText(const std::string& prefix, long number, const std::string& suffix = "",
                         int width = 0);

// The user who plants links in the hostile tests: neither root nor the runner.
inline constexpr unsigned otherUser = 5555;
// Makes `path` a symbolic link to `target` as otherUser would, through setpriv; the
// folder of `path` must let that user in and write. False when it could not be done
// (not run as root, say): the test skips then.
bool PlantLinkAsOther(const std::string& target, const std::string& path);

// The host record of the test program, as a run's is: its held folders, moves and workers
// last from one test to the next, as they would from one call of a run to the next.
// FreshTestHost ends it and opens another, for a test that must start with none.
HostRecord& TestHost();
void FreshTestHost();
