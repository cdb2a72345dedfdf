// Whole runs short of resources or with their files taken away: a full disk during a move,
// the archive folder gone mid-run, a log or index that cannot be read, too few file
// descriptors. Each says what went wrong and leaves every file it should keep.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "run/child.h"
#include "support/support.h"

namespace {

std::string Bytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

bool HasLine(const std::string& output, const std::string& line)
{
    for (const std::string& l : Lines(output))
        if (l == line || l == " " + line) return true;
    return false;
}


// The archive on a file system of its own, so that the move copies: a file-size limit
// (with SIGXFSZ ignored by the caller and at its default, which the program itself
// ignores) on a roomy one, or a 128 KB one. The big copy never shows under its name,
// nothing is left behind, and the source stays.
TEST(Faults, AFullDiskDuringAMoveKeepsTheSource)
{
    enum Disk { sizeLimit, sizeLimitSignalDefault, smallTmpfs };
    for (const Disk disk : {sizeLimit, sizeLimitSignalDefault, smallTmpfs}) {
        const std::string what = disk == sizeLimit               ? "file-size limit"
                                 : disk == sizeLimitSignalDefault ? "file-size limit, signal at its default"
                                                                  : "tmpfs";
        TempDir dir;
        mkdir((dir / "ARKIV").c_str(), 0755);
        const std::string big = Bytes(300000, 1), small = Bytes(1000, 2);
        MakeOld(dir / "BIG.RUL", big);
        MakeOld(dir / "SMALL.RUL", small);
        ChildSetup setup;
        const SmallDisk tmpfs(dir / "ARKIV", disk == smallTmpfs ? "128k" : "64m");
        if (!tmpfs.mounted) {
            std::cout << "[ skipped  ] no tmpfs can be mounted here: " << std::strerror(errno) << "\n";
            continue;
        }
        if (disk != smallTmpfs) {
            setup.limits = {{RLIMIT_FSIZE, 100000}};
            setup.ignoreFileSizeSignal = disk == sizeLimit;
        }
        const RunResult run = RunLimited(dir.path, {"-d1", "-mARKIV", "-r", "-l"}, setup);

        EXPECT_TRUE(ReadFileBytes(dir / "BIG.RUL") == big) << what;
        EXPECT_FALSE(FileExists(dir / "ARKIV/BIG.RUL")) << what;
        // The small one is whole in one place at least, and nothing else is in the archive.
        const bool smallMoved = FileExists(dir / "ARKIV/SMALL.RUL");
        if (smallMoved) {
            EXPECT_TRUE(ReadFileBytes(dir / "ARKIV/SMALL.RUL") == small) << what;
        }
        if (FileExists(dir / "SMALL.RUL")) {
            EXPECT_TRUE(ReadFileBytes(dir / "SMALL.RUL") == small) << what;
        } else {
            EXPECT_TRUE(smallMoved) << what << ": lost from both places";
        }
        EXPECT_EQ(Entries(dir / "ARKIV"), smallMoved ? std::vector<std::string> {"SMALL.RUL"} : std::vector<std::string> {})
            << what;
        EXPECT_EQ(run.exitCode, 0) << what;
        EXPECT_TRUE(HasLine(run.output, "Disk write error")) << what << run.output;
        EXPECT_NE(run.output.find("regelfiler flyttade till ARKIV"), std::string::npos) << what << run.output;
        // A size limit stops only the big copy; the small one fits.
        if (disk != smallTmpfs) {
            EXPECT_FALSE(FileExists(dir / "SMALL.RUL")) << what;
        }
    }
}

// A log that cannot grow: its lines are lost, which is reported when it is closed and
// fails the run, while the files deleted are counted as deleted. The sweep's log fills
// its buffer part-way, so a write fails between two erases and must not be taken for the
// result of the next one.
TEST(Faults, ALogThatCannotBeWrittenIsReported)
{
    TempDir dir;
    for (int i = 0; i < 400; ++i) MakeOld(dir / NumberedText("F", i, ".RUL"), "r");
    // The screen goes to a file too, and stays below the limit.
    WriteFileBytes(dir / "RULES.LOG", Bytes(100000, 3));
    ChildSetup setup;
    setup.limits = {{RLIMIT_FSIZE, 100000}};
    setup.ignoreFileSizeSignal = true;
    const RunResult run = RunLimited(dir.path, {"-d1", "-r", "-l", "-e"}, setup);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_GE(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[lines.size() - 2], "400 regelfiler raderade med en sammanlagd storlek av 400 bytes.") << run.output;
    EXPECT_EQ(lines.back(), " Disk write error") << run.output;
    // The old log's last byte happens to be an end mark, cut at the open; the one byte
    // that then fits is taken back with the write it began.
    EXPECT_EQ(ReadFileBytes(dir / "RULES.LOG").size(), 99999u);
}

// A write of the log that comes short under a file-size limit keeps every line that
// fitted and takes back only the one it cut, whether SIGXFSZ was left at its default or
// ignored: the run ends as a failed log write, the log ends on a whole line within one
// line of the limit, and the next run's record starts on a line of its own. The sweep's
// lines fill the log's buffer once before the limit.
TEST(Faults, AShortWriteOfTheLogLeavesNoCutLine)
{
    for (const bool ignored : {false, true}) {
        const std::string what = ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default";
        TempDir dir;
        for (int i = 0; i < 600; ++i) MakeOld(dir / NumberedText("F", i, ".RUL", 3), "r");
        // The screen goes to a file too: the old log is big enough for the screen to stay
        // below the limit.
        std::string before;
        while (before.size() < 100000) before += "OLD RECORD\r\n";
        WriteFileBytes(dir / "RULES.LOG", before);
        const std::string row = std::string(14, ' ') + "1   2001-02-03  12:00:00";
        const size_t rowLength = std::string("F000.RUL").size() + row.size() + 2;
        const size_t limit = before.size() + 25000;
        ChildSetup setup;
        setup.limits = {{RLIMIT_FSIZE, limit}};
        setup.ignoreFileSizeSignal = ignored;
        const RunResult cut = RunLimited(dir.path, {"-d1", "-r", "-l", "-e"}, setup);
        EXPECT_EQ(cut.exitCode, 1) << what << cut.output;
        EXPECT_EQ(Lines(cut.output).back(), " Disk write error") << what << cut.output;
        const std::string first = ReadFileBytes(dir / "RULES.LOG");
        ASSERT_EQ(first.rfind(before, 0), 0u) << what;
        EXPECT_LE(first.size(), limit) << what;
        EXPECT_GT(first.size() + rowLength, limit) << what << ": lines that fitted were dropped";
        EXPECT_EQ(first.substr(first.size() - 2), "\r\n") << what;
        EXPECT_EQ(first.substr(before.size(), 2 + 63 + 2), "\r\n" + std::string(63, '\xC4') + "\r\n") << what;

        EXPECT_EQ(RunZimbrel(dir.path, {"-d1", "-l", "-e"}, "x").exitCode, 0) << what;
        const std::string log = ReadFileBytes(dir / "RULES.LOG");
        ASSERT_EQ(log.rfind(first, 0), 0u) << what;
        EXPECT_EQ(log.substr(first.size(), 3), "\r\n\xC4") << what;
        // Every line of both records ends in CR LF, and every file line is whole; the
        // first record lists every file it kept a row of only once.
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << what;
        size_t fileLines = 0;
        for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const std::string line = log.substr(at, end - at);
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << what << ": " << line;
            if (line.find(".RUL") == std::string::npos) continue;
            ++fileLines;
            EXPECT_EQ(line.substr(std::min<size_t>(line.size(), 8)), row) << what << ": " << line;
        }
        EXPECT_GT(fileLines, (25000 - 4 * 65) / rowLength) << what;
        EXPECT_LT(fileLines, 600u) << what;
    }
}

// A file of a gigabyte that is all hole costs the archive no room: it moves into a
// 64 MiB one whole, size and stamp kept, and the next file follows it.
TEST(Faults, ASparseGigabyteMovesIntoASmallArchive)
{
    TempDir dir;
    mkdir((dir / "ARKIV").c_str(), 0755);
    const SmallDisk tmpfs(dir / "ARKIV", "64m");
    if (!tmpfs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    MakeOld(dir / "HOLE.RUL", "");
    ASSERT_EQ(truncate((dir / "HOLE.RUL").c_str(), off_t {1} << 30), 0);
    SetLocalMtime(dir / "HOLE.RUL", 2001, 2, 3);
    MakeOld(dir / "NEXT.RUL", "next");
    const RunResult run = RunZimbrel(dir.path, {"-d1", "-mARKIV"}, "x");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(FileExists(dir / "HOLE.RUL")) << run.output;
    EXPECT_FALSE(FileExists(dir / "NEXT.RUL")) << run.output;
    struct stat st {};
    ASSERT_EQ(stat((dir / "ARKIV/HOLE.RUL").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t {1} << 30);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_mtim.tv_sec, LocalTime(2001, 2, 3));
    EXPECT_EQ(ReadFileBytes(dir / "ARKIV/NEXT.RUL"), "next");
}

// The archive is checked when the command line is read; taking it away before the sweep
// fails each move at its create, and nothing turns up anywhere else.
TEST(Faults, TheArchiveTakenAwayDuringTheRun)
{
    enum Change { removed, replacedByAFile };
    struct Case {
        Change change;
        TempDir dir;
        Child child;
        std::string screen;
    };
    Case cases[2];
    cases[0].change = removed;
    cases[1].change = replacedByAFile;
    TempDir screens;
    for (Case& c : cases) {
        mkdir((c.dir / "ARKIV").c_str(), 0755);
        MakeOld(c.dir / "OLD.RUL", "old rule");
        c.screen = screens / (std::to_string(c.change) + ".txt");
        ChildSetup setup;
        setup.screenFile = c.screen;
        c.child = StartZimbrel(c.dir.path, {"-d1", "-mARKIV", "-r"}, setup);
    }
    // The countdown waits for a key: the folder goes once the command line is behind it.
    for (Case& c : cases) {
        for (int i = 0; i < 200 && ReadFileBytes(c.screen).find("Idag") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (Case& c : cases) {
        ASSERT_EQ(rmdir((c.dir / "ARKIV").c_str()), 0);
        if (c.change == replacedByAFile) WriteFileBytes(c.dir / "ARKIV", "a file");
        PressKeys(c.child, "x");
    }
    for (Case& c : cases) {
        const std::string what = c.change == removed ? "removed" : "replaced by a file";
        EXPECT_EQ(FinishZimbrel(c.child), 0) << what;
        const std::string output = ReadFileBytes(c.screen);
        EXPECT_TRUE(HasLine(output, "Path not found: ARKIV\\OLD.RUL")) << what << output;
        EXPECT_EQ(ReadFileBytes(c.dir / "OLD.RUL"), "old rule") << what;
        const std::vector<std::string> left = c.change == removed ? std::vector<std::string> {"OLD.RUL"}
                                                                  : std::vector<std::string> {"ARKIV", "OLD.RUL"};
        EXPECT_EQ(Entries(c.dir.path), left) << what;
        if (c.change == replacedByAFile) {
            EXPECT_EQ(ReadFileBytes(c.dir / "ARKIV"), "a file");
        }
    }
}

// A log that cannot be opened ends the run before any file, whatever stands in its place;
// nothing is created where a dangling link points, and a pipe does not hang the run.
TEST(Faults, ALogInPlacesNoOpenReaches)
{
    enum Kind { pipeFile, danglingLink };
    for (const Kind kind : {pipeFile, danglingLink}) {
        const std::string what = kind == pipeFile ? "named pipe" : "dangling link";
        TempDir dir, outside;
        MakeOld(dir / "OLD.RUL", "x");
        if (kind == pipeFile) mkfifo((dir / "RULES.LOG").c_str(), 0644);
        else ASSERT_EQ(symlink((outside / "created").c_str(), (dir / "RULES.LOG").c_str()), 0);
        const RunResult run = RunZimbrel(dir.path, {"5", "-r", "-l"}, "x");
        EXPECT_EQ(run.exitCode, 0) << what;
        EXPECT_EQ(Lines(run.output).back(), " File access denied: RULES.LOG") << what << run.output;
        EXPECT_EQ(ReadFileBytes(dir / "OLD.RUL"), "x") << what;
        EXPECT_TRUE(Entries(outside.path).empty()) << what;
    }
}

// In an index run with -r an index that is read wrongly deletes what it names, so each
// DIR.IDX that cannot be read must stop the run, one of binary bytes too, and a long line
// must still be read right.
TEST(Faults, IndexesThatAreOddOrCannotBeRead)
{
    enum Kind { folder, pipeFile, linkOutside, noPermission, binary, megabyteLine };
    struct Case {
        Kind kind;
        const char* what;
    };
    const Case cases[] = {{folder, "a folder"}, {pipeFile, "a named pipe"}, {linkOutside, "a link outside"},
                          {noPermission, "no read permission"}, {binary, "binary content"},
                          {megabyteLine, "a line of a megabyte"}};
    for (const Case& c : cases) {
        TempDir dir, outside;
        MakeOld(dir / "KEEP.RUL", "keep");
        MakeOld(dir / "NAMED.RUL", "named");
        MakeOld(dir / "OTHER.RUL", "other");
        const std::string index = dir / "DIR.IDX";
        switch (c.kind) {
        case folder: mkdir(index.c_str(), 0755); break;
        case pipeFile: mkfifo(index.c_str(), 0644); break;
        case linkOutside:
            WriteFileBytes(outside / "DIR.IDX", "");
            ASSERT_EQ(symlink((outside / "DIR.IDX").c_str(), index.c_str()), 0);
            break;
        case noPermission:
            WriteFileBytes(index, "KEEP\r\nNAMED\r\n");
            chmod(index.c_str(), 0);
            break;
        case binary: {
            std::string garbage = Bytes(4096, 3);
            for (char& ch : garbage)
                if (ch == ' ' || ch == '\r' || ch == '\n' || ch == 0x1A) ch = 'x'; // one long entry line
            WriteFileBytes(index, "KEEP\r\nNAMED\r\n" + garbage);
            break;
        }
        case megabyteLine:
            WriteFileBytes(index, "KEEP.RUL " + std::string(1 << 20, 'd') + "\r\nNAMED\r\n");
            break;
        }
        const bool readable = c.kind == megabyteLine || (c.kind == noPermission && geteuid() == 0);
        const RunResult run = RunZimbrel(dir.path, {"-i", "-r"}, "x");
        EXPECT_EQ(run.exitCode, 0) << c.what;
        EXPECT_EQ(ReadFileBytes(dir / "KEEP.RUL"), "keep") << c.what;
        EXPECT_EQ(ReadFileBytes(dir / "NAMED.RUL"), "named") << c.what;
        if (readable) {
            EXPECT_FALSE(FileExists(dir / "OTHER.RUL")) << c.what << run.output;
            EXPECT_EQ(Lines(run.output).back(), "1 regelfiler raderade med en sammanlagd storlek av 5 bytes.")
                << c.what << run.output;
        } else {
            EXPECT_TRUE(FileExists(dir / "OTHER.RUL")) << c.what;
            EXPECT_TRUE(HasLine(run.output, c.kind == binary
                                                ? "DIR.IDX innehåller tecken som inte hör hemma i ett filnamn; inga filer har rörts."
                                                : "File access denied: DIR.IDX"))
                << c.what << run.output;
        }
    }
}

// A DIR.IDX too large to hold no more names than the index table holds is refused by its
// size before a byte of it is read, in a view as in a delete, with the refusal of an
// index of too many names: a sparse one of a few GiB, which would read as one name of
// NUL bytes, ends the run at once.
TEST(Faults, AnIndexTooLargeForItsNamesIsRefusedUnread)
{
    const std::string refusal = "DIR.IDX namnger fler än 65535 regelfiler; inga filer har rörts.";
    for (const std::vector<std::string>& args : {std::vector<std::string> {"-i", "-r", "-e"}, {"-i", "-e"}}) {
        const std::string what = ::testing::PrintToString(args);
        TempDir dir;
        MakeOld(dir / "OLD.RUL", "old");
        WriteFileBytes(dir / "DIR.IDX", "");
        ASSERT_EQ(truncate((dir / "DIR.IDX").c_str(), off_t {5} << 30), 0);
        const RunResult run = RunZimbrel(dir.path, args, "x");
        EXPECT_EQ(run.exitCode, 2) << what;
        EXPECT_EQ(Lines(run.output).back(), refusal) << what << run.output;
        EXPECT_EQ(run.errors, "zimbrel: " + refusal + "\n") << what;
        EXPECT_EQ(ReadFileBytes(dir / "OLD.RUL"), "old") << what;
        EXPECT_EQ(Entries(dir.path), (std::vector<std::string> {"DIR.IDX", "OLD.RUL"})) << what;
    }
}

// Every limit from the lowest a run can start with up to plenty: wherever the descriptors
// run out (the folder check, the log, the index, the search, the copy), the run says so,
// and a file it did not move is whole where it was.
TEST(Faults, TooFewFileDescriptors)
{
    struct Run {
        rlim_t limit;
        bool index;
        TempDir dir;
        Child child;
        std::string screen;
    };
    TempDir screens;
    std::vector<std::unique_ptr<Run>> runs;
    for (rlim_t limit = 4; limit <= 14; ++limit)
        for (const bool index : {false, true}) {
            auto run = std::make_unique<Run>();
            run->limit = limit;
            run->index = index;
            mkdir((run->dir / "ARKIV").c_str(), 0755);
            MakeOld(run->dir / "OLD.RUL", "old rule");
            if (index) WriteFileBytes(run->dir / "DIR.IDX", "OTHER\r\n");
            run->screen = screens / (std::to_string(limit) + (index ? "i" : "a"));
            ChildSetup setup;
            setup.limits = {{RLIMIT_NOFILE, limit}};
            setup.screenFile = run->screen;
            const std::vector<std::string> args = index ? std::vector<std::string> {"-i", "-mARKIV", "-l"}
                                                        : std::vector<std::string> {"-d1", "-mARKIV", "-l"};
            run->child = StartZimbrel(run->dir.path, args, setup);
            PressKeys(run->child, "x");
            runs.push_back(std::move(run));
        }
    int moved = 0, refused = 0;
    for (auto& run : runs) {
        const std::string what = "limit " + std::to_string(run->limit) + (run->index ? " index run" : " age run");
        EXPECT_EQ(FinishZimbrel(run->child), 0) << what;
        const std::string output = ReadFileBytes(run->screen);
        if (FileExists(run->dir / "OLD.RUL")) {
            ++refused;
            EXPECT_EQ(ReadFileBytes(run->dir / "OLD.RUL"), "old rule") << what;
            EXPECT_TRUE(HasLine(output, "Too many open files")) << what << ": a move left undone in silence\n" << output;
        } else {
            ++moved;
            EXPECT_EQ(ReadFileBytes(run->dir / "ARKIV/OLD.RUL"), "old rule") << what;
        }
    }
    EXPECT_GT(moved, 0);
    EXPECT_GT(refused, 0);
}

// A file that cannot be erased, and a log that cannot be written, say where and why on
// standard error, in the host's words and by the host's path, where the screen keeps the
// message as it stands: a read-only file system reads "File access denied" as a
// permission does, and a full disk "Disk write error" without a name.
TEST(Faults, AFailureNamesTheHostPathAndCauseOnStandardError)
{
    struct Case {
        std::string what;
        std::vector<std::string> args;
        bool readOnly;   // the folder on a read-only tmpfs
        bool full;       // the folder on a tmpfs filled to the last block
        bool asOther;    // run by a user who may not write the folder
        std::string screen, leaf, cause;
    };
    const Case cases[] = {
        {"read-only file system", {"3", "-r", "-e"}, true, false, false, "File access denied: OLD.RUL", "OLD.RUL",
         "Read-only file system"},
        {"permission", {"3", "-r", "-e"}, false, false, true, "File access denied: OLD.RUL", "OLD.RUL",
         "Permission denied"},
        {"RULES.LOG on a full disk", {"3", "-l", "-e"}, false, true, false, "Disk write error", "RULES.LOG",
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, bin;
        const std::string folder = dir / "RO";
        mkdir(folder.c_str(), 0755);
        std::unique_ptr<SmallDisk> disk;
        if (c.readOnly || c.full) {
            disk = std::make_unique<SmallDisk>(folder, "256k");
            if (!disk->mounted) {
                std::cout << "[  SKIPPED ] " << c.what << ": no tmpfs can be mounted here\n";
                continue;
            }
        }
        MakeOld(folder + "/OLD.RUL", "rule");
        if (c.readOnly && mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": the tmpfs cannot be made read-only\n";
            continue;
        }
        if (c.full) {
            const int fd = open((folder + "/FILLER").c_str(), O_WRONLY | O_CREAT, 0644);
            const std::string block(4096, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        }
        const std::string line = "zimbrel: " + c.screen + " (" + folder + "/" + c.leaf + ": " + c.cause + ")\n";
        if (c.asOther) {
            if (geteuid() != 0) {
                std::cout << "[  SKIPPED ] " << c.what << ": needs root to act as another user\n";
                continue;
            }
            // The screen and standard error share the file: with --json the screen is not
            // there, and every diagnostic is.
            chmod(dir.path.c_str(), 0755);
            ChildSetup setup;
            setup.runAs = otherUser;
            setup.program = ProgramCopyFor(otherUser, bin);
            if (setup.program.empty() || !UserCanReach(otherUser, folder)) {
                std::cout << "[  SKIPPED ] " << c.what << ": user " << otherUser << " cannot reach " << folder << "\n";
                continue;
            }
            std::vector<std::string> args = c.args;
            args.push_back("--json");
            const RunResult run = RunLimited(folder, args, setup);
            EXPECT_EQ(run.exitCode, 1) << run.output;
            EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
        } else {
            const RunResult run = RunZimbrel(folder, c.args, "x");
            EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
            EXPECT_NE(run.output.find(c.screen), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find(c.cause), std::string::npos) << run.output;
            EXPECT_NE(run.errors.find(line), std::string::npos) << run.errors;
        }
        EXPECT_TRUE(FileExists(folder + "/OLD.RUL"));
    }
}

} // namespace
