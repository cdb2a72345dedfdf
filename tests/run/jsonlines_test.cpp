// The listing a script reads (--json), through the real binary: every line parsed by
// Python's JSON parser and checked against the package's schema (tests/run/jsonlines.py),
// for a view, a delete with a read-only file, a move to another file system, an index run
// with -s, ESC and SIGTERM during the sweep (idle and on a busy machine), refusals and a
// folder whose host name is not UTF-8; the end's counts against the screen's totals of the
// same run without --json.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "run/child.h"
#include "support/support.h"

namespace {

// Runs the program with its two output streams kept apart, so that what a script would read can be
// checked without the messages beside it. RunApart feeds the keys, waits for the child and hands
// back its status and both texts. Checked passes the standard output through the Python checker
// and returns one flattened line per object, in output order, which OfType filters and Field takes
// values from. ScreenTotals, LeadingNumber and ScreenCutoff read the same facts from a plain run's
// screen, and the tests compare the two as text. Field's values keep their JSON quotes, so
// expected strings go through Quoted first.
struct JsonOutputs {
    int exitCode = -1;
    std::string out, err;
};

// A run with standard output and standard error in files of their own; `keys` on
// standard input, which is closed after them unless `whileRunning` is given, which is
// called with the child's pid before its keyboard is closed.
template <typename WhileRunning>
JsonOutputs RunApart(const std::string& cwd, const std::vector<std::string>& args, const std::string& keys,
                     WhileRunning whileRunning)
{
    // Files rather than pipes take the output: thousands of objects would fill a pipe that nobody
    // drains, and the child would block while the parent waits for it.
    TempDir scratch;
    const std::string outFile = scratch / "out", errFile = scratch / "err";
    int in[2];
    // Without a pipe the result keeps its exit code of -1, which no test here expects.
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    // A child that ends before its keys are written must make write() fail, not kill the whole
    // test process with SIGPIPE. An ignored signal stays ignored through fork and exec, so the
    // child puts the default back before it runs the program.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Descriptors 0 to 2 are in place by now. The rest go, among them the child's copy of the
        // pipe's write end: while that stayed open, its own standard input would never reach end
        // of file.
        close_range(3, ~0U, 0);
        // _exit leaves without running the test process's exit handlers or flushing its copied
        // buffers a second time. 126 marks a folder that could not be entered, 127 a binary that
        // could not be started.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        // The pointers borrow from `args`, which outlives the exec; execv needs the null pointer
        // as the list's end.
        std::vector<char*> argv {const_cast<char*>(ZIMBREL_BINARY)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(ZIMBREL_BINARY, argv.data());
        _exit(127);
    }
    close(in[0]);
    // A failed write is let pass: the child may have ended without reading its keys, and its exit
    // code and output then tell the test what happened.
    if (!keys.empty() && write(in[1], keys.data(), keys.size()) < 0) {
    }
    // The child has not been waited for yet, so its pid cannot have passed to another process,
    // even if it has already ended; a callback may send it a signal.
    whileRunning(pid);
    // This has to come before waitpid: a child still reading its keyboard gets end of file here
    // instead of waiting for keys while the parent waits for it.
    close(in[1]);
    int status = 0;
    JsonOutputs result;
    // A death by signal is folded into the number as shells do it: SIGTERM, 15, gives 143.
    if (waitpid(pid, &status, 0) == pid) result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFileBytes(outFile);
    result.err = ReadFileBytes(errFile);
    return result;
}

// For runs that need nothing done meanwhile: the callback is empty, so the input closes as soon as
// the keys are in the pipe.
JsonOutputs RunApart(const std::string& cwd, const std::vector<std::string>& args, const std::string& keys = "x")
{
    return RunApart(cwd, args, keys, [](pid_t) {});
}

// Each object of the output as jsonlines.py flattens it; a failed check fails the test.
// Empty with `skipped` set where the checker cannot run here.
std::vector<std::string> Checked(const std::string& out, bool& skipped)
{
    TempDir scratch;
    WriteFileBytes(scratch / "out", out);
    // The / binds tighter than +, so each scratch path is complete before it is joined to the
    // command.
    const std::string command = "python3 " ZIMBREL_SOURCE_DIR "/tests/run/jsonlines.py " ZIMBREL_SOURCE_DIR
                                "/dist/zimbrel.schema.json " +
                                scratch / "out" + " >" + scratch / "flat" + " 2>" + scratch / "why";
    const int status = std::system(command.c_str());
    // 127 is the shell's status for a command it cannot find, here python3; 77 is taken as the
    // checker's word that it cannot run. Any other status but 0 is a failed check.
    skipped = WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127);
    if (!skipped) {
        // An ASSERT cannot stand in a function that returns a value. The test still stops, because
        // the empty list returned below trips the last line of CHECKED.
        EXPECT_EQ(status, 0) << ReadFileBytes(scratch / "why") << "\n" << out;
    }
    return status == 0 ? Lines(ReadFileBytes(scratch / "flat")) : std::vector<std::string> {};
}

// A macro, since GTEST_SKIP and ASSERT return from the function they stand in: inside a helper
// they would leave the helper and let the test run on. It declares `objects` as a variable in the
// caller's scope, and after it front() and back() may be used without a test for an empty list.
#define CHECKED(objects, out)                                                                                  \
    bool skipped##objects = false;                                                                             \
    const std::vector<std::string> objects = Checked(out, skipped##objects);                                   \
    if (skipped##objects) {                                                                                    \
        GTEST_SKIP() << "python3 with jsonschema is not installed";                                            \
    }                                                                                                          \
    ASSERT_FALSE(objects.empty())

// The value of `key` in a flattened object ("" when it has none), as JSON.
std::string Field(const std::string& object, const std::string& key)
{
    const std::string mark = key + "=";
    // Fields are parted by tabs, and the key is compared only where a field starts, so "count"
    // does not match inside "done.count". In type="file", a tab, name="A.RUL", looking for name:
    // the first field ends at 11 and does not match, the search goes on at 12, and "A.RUL" comes
    // back with its quotes. The last field has no tab behind it; min() turns npos into the
    // string's end.
    for (size_t at = 0; at < object.size();) {
        const size_t end = std::min(object.find('\t', at), object.size());
        if (object.compare(at, mark.size(), mark) == 0) return object.substr(at + mark.size(), end - at - mark.size());
        at = end + 1;
    }
    return "";
}

// The objects keep their order in the output, which lets a test check the first and second by
// index.
std::vector<std::string> OfType(const std::vector<std::string>& objects, const std::string& type)
{
    std::vector<std::string> found;
    for (const std::string& object : objects)
        if (Field(object, "type") == "\"" + type + "\"") found.push_back(object);
    return found;
}

// Adds the quotes and escapes nothing, so it suits texts that JSON writes unchanged.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The number that starts the screen's line which goes on with `phrase` after a blank.
std::string LeadingNumber(const std::string& screen, const std::string& phrase)
{
    for (const std::string& row : Lines(screen)) {
        // The position of the first other character is also the number's length: in "2 regler
        // saknas" it is 1, and the comparison runs from the blank there. 0 means the row starts
        // with no number, npos that it is empty or all digits. The row may go on after the phrase.
        const size_t digits = row.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string::npos && row.compare(digits, phrase.size() + 1, " " + phrase) == 0)
            return row.substr(0, digits);
    }
    // Cannot equal a number from the JSON, so the caller's expectation fails and its message names
    // the missing phrase.
    return "no line with " + phrase;
}

// The totals line's count and bytes: "N ... B bytes.".
std::vector<std::string> ScreenTotals(const std::string& screen)
{
    // The first row that starts with a number and ends in this text is taken: "2 regelfiler
    // raderade med en sammanlagd storlek av 18 bytes." gives "2" and "18". With no such row the
    // list is empty, so callers assert its size before they index it.
    const std::string end = " bytes.";
    for (const std::string& row : Lines(screen)) {
        const size_t digits = row.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || row.size() < end.size() ||
            row.compare(row.size() - end.size(), end.size(), end) != 0)
            continue;
        const std::string head = row.substr(0, row.size() - end.size());
        return {row.substr(0, digits), head.substr(head.find_last_of(' ') + 1)};
    }
    return {};
}

// The cut-off day the age view's totals name ("... äldre än YYYY-MM-DD med ...").
std::string ScreenCutoff(const std::string& screen)
{
    const std::string mark = "äldre än ";
    for (const std::string& row : Lines(screen))
        if (const size_t at = row.find(mark); at != std::string::npos && row.find(" med ", at) != std::string::npos)
            return row.substr(at + mark.size(), 10);
    return "no cut-off";
}

// The three files a run by age lists hold 6, 12 and 8 bytes, 26 together. The tests rely on these
// sizes, on the lower-case b.rul and on C.RUL's 8 bytes.
void MakeRules(const TempDir& dir)
{
    MakeOld(dir / "A.RUL", "alpha\n");
    MakeOld(dir / "b.rul", "bravo bravo\n");
    MakeOld(dir / "C.RUL", "charlie\n");
    MakeOld(dir / "R20RULES.RUL", "exempt\n");
    WriteFileBytes(dir / "NEW.RUL", "new\n");
}

TEST(JsonLines, AViewListsEachFileWithItsHostPathAndItsEndCountsAsTheScreen)
{
    TempDir dir;
    MakeRules(dir);
    // Both runs can share the folder, because a view leaves its files where they are.
    const JsonOutputs json = RunApart(dir.path, {"3", "--json"});
    const RunResult plain = RunZimbrel(dir.path, {"3"}, "x");
    EXPECT_EQ(json.exitCode, 0);
    CHECKED(objects, json.out);

    const std::string run = objects.front();
    EXPECT_EQ(Field(run, "action"), Quoted("view"));
    EXPECT_EQ(Field(run, "folder"), Quoted(dir.path));
    EXPECT_EQ(Field(run, "selection.by"), Quoted("age"));
    EXPECT_EQ(Field(run, "selection.unit"), Quoted("months"));
    EXPECT_EQ(Field(run, "selection.count"), "3");
    EXPECT_EQ(Field(run, "selection.cutoff"), Quoted(ScreenCutoff(plain.output)));
    EXPECT_EQ(Field(run, "archive"), "null");

    // The exempt file and the young one are not listed; the lower-case name is given as
    // the host spells it.
    const std::vector<std::string> files = OfType(objects, "file");
    ASSERT_EQ(files.size(), 3u) << json.out;
    std::map<std::string, std::string> paths;
    for (const std::string& file : files) {
        EXPECT_EQ(Field(file, "result"), Quoted("listed"));
        EXPECT_EQ(Field(file, "stamp"), Quoted("2001-02-03T12:00:00"));
        // The 21 characters are the opening quote, the 19 of date and time and the point; the
        // fraction and what follows it are left open.
        EXPECT_EQ(Field(file, "modified").substr(0, 21), "\"2001-02-03T12:00:00.");
        paths[Field(file, "name")] = Field(file, "path");
    }
    // Names and paths are kept with their quotes. A name that was not listed yields an empty
    // string here, so the comparison fails.
    EXPECT_EQ(paths[Quoted("B.RUL")], Quoted(dir / "b.rul"));
    EXPECT_EQ(paths[Quoted("A.RUL")], Quoted(dir / "A.RUL"));

    const std::string end = objects.back();
    const std::vector<std::string> totals = ScreenTotals(plain.output);
    ASSERT_EQ(totals.size(), 2u) << plain.output;
    EXPECT_EQ(Field(end, "listed.count"), totals[0]);
    EXPECT_EQ(Field(end, "listed.bytes"), totals[1]);
    EXPECT_EQ(Field(end, "done.count"), "0");
    EXPECT_EQ(Field(end, "ended"), Quoted("completed"));
    EXPECT_EQ(Field(end, "exitCode"), "0");
    EXPECT_EQ(json.err, "");
}

// A delete and a move that leave a read-only file, each beside the same run without
// --json on a copy of the folder.
struct ActingCase {
    std::string what;
    bool move; // into a tmpfs archive: another file system
};

class JsonActing : public ::testing::TestWithParam<ActingCase> {};

TEST_P(JsonActing, EachFileTellsWhatBecameOfItAndTheEndCountsAsTheScreen)
{
    const ActingCase& c = GetParam();
    TempDir jsonDir, plainDir;
    // Declared after the folders and so destroyed before them: each disk is mounted on ARKIV
    // inside its folder.
    std::unique_ptr<SmallDisk> disks[2];
    std::vector<std::string> args[2];
    const TempDir* dirs[2] = {&jsonDir, &plainDir};
    for (int i = 0; i < 2; ++i) {
        MakeRules(*dirs[i]);
        // The read-only file is the one meant to fail, in both folders alike; the other two are to
        // go.
        chmod((*dirs[i] / "C.RUL").c_str(), 0444);
        args[i] = {"3", "-r"};
        if (c.move) {
            mkdir((*dirs[i] / "ARKIV").c_str(), 0755);
            disks[i] = std::make_unique<SmallDisk>(*dirs[i] / "ARKIV", "16m");
            if (!disks[i]->mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
            args[i] = {"3", "-mARKIV"};
        }
    }
    // Index 0 is the JSON run, index 1 the plain one, whose screen alone is used. The runs in this
    // file that expect a status other than 0 are given -e.
    args[0].push_back("--json");
    args[0].push_back("-e");
    const JsonOutputs json = RunApart(jsonDir.path, args[0]);
    const RunResult plain = RunZimbrel(plainDir.path, args[1], "x");
    EXPECT_EQ(json.exitCode, 1) << json.err;
    CHECKED(objects, json.out);

    EXPECT_EQ(Field(objects.front(), "action"), Quoted(c.move ? "move" : "delete"));
    EXPECT_EQ(Field(objects.front(), "archive"), c.move ? Quoted(jsonDir / "ARKIV") : "null");
    const std::vector<std::string> files = OfType(objects, "file");
    ASSERT_EQ(files.size(), 3u) << json.out;
    for (const std::string& file : files) {
        if (Field(file, "name") == Quoted("C.RUL")) {
            EXPECT_EQ(Field(file, "result"), Quoted("failed"));
            EXPECT_EQ(Field(file, "code"), "5");
            EXPECT_EQ(Field(file, "message"), Quoted("File access denied: C.RUL"));
            // The read-only attribute is the program's own refusal: the host said nothing.
            EXPECT_EQ(Field(file, "errno"), "null");
            EXPECT_TRUE(FileExists(jsonDir / "C.RUL"));
        } else if (c.move) {
            EXPECT_EQ(Field(file, "result"), Quoted("moved")) << file;
            const std::string name = Field(file, "name");
            // The name comes with its JSON quotes; substr drops the first and last character so
            // that it can be joined to the path and quoted again.
            EXPECT_EQ(Field(file, "archivePath"), Quoted(jsonDir / "ARKIV/" + name.substr(1, name.size() - 2)));
        } else {
            EXPECT_EQ(Field(file, "result"), Quoted("deleted")) << file;
        }
    }
    // The failure is told on standard error, where nothing else of the screen is.
    EXPECT_NE(json.err.find("zimbrel: File access denied: C.RUL"), std::string::npos) << json.err;

    const std::string end = objects.back();
    const std::vector<std::string> totals = ScreenTotals(plain.output);
    ASSERT_EQ(totals.size(), 2u) << plain.output;
    // Of the three files listed two are done, with 6 + 12 = 18 bytes, and C.RUL's 8 bytes are the
    // ones not done.
    EXPECT_EQ(Field(end, "done.count"), totals[0]);
    EXPECT_EQ(Field(end, "done.bytes"), totals[1]);
    EXPECT_EQ(Field(end, "notDone.count"), LeadingNumber(plain.output, "regelfiler kunde inte"));
    EXPECT_EQ(Field(end, "listed.count"), "3");
    EXPECT_EQ(Field(end, "notDone.bytes"), "8");
    EXPECT_EQ(Field(end, "ended"), Quoted("completed"));
    EXPECT_EQ(Field(end, "exitCode"), "1");
}

// The generator makes `what` part of the test's name, so it must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Runs, JsonActing,
                         ::testing::Values(ActingCase {"Delete", false}, ActingCase {"MoveToATmpfs", true}),
                         [](const auto& info) { return info.param.what; });

TEST(JsonLines, AnIndexRunWithMissingNamesGivesOneObjectEach)
{
    TempDir dir;
    // A.RUL is named and present, so it gets no object; X.RUL is present but not named and is the
    // one file listed; the two GONE names have no file and are reported as missing, in the index's
    // order.
    WriteFileBytes(dir / "DIR.IDX", "A.RUL\r\nGONE1.RUL\r\nGONE2.RUL\r\n");
    WriteFileBytes(dir / "A.RUL", "kept\n");
    WriteFileBytes(dir / "X.RUL", "unnamed\n");
    const JsonOutputs json = RunApart(dir.path, {"-i", "-s", "--json"}, "xx");
    const RunResult plain = RunZimbrel(dir.path, {"-i", "-s"}, "xx");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    CHECKED(objects, json.out);
    EXPECT_EQ(Field(objects.front(), "selection.by"), Quoted("index"));
    EXPECT_EQ(Field(objects.front(), "selection.index"), Quoted(dir / "DIR.IDX"));
    const std::vector<std::string> files = OfType(objects, "file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Field(files[0], "name"), Quoted("X.RUL"));
    const std::vector<std::string> missing = OfType(objects, "missing");
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(Field(missing[0], "name"), Quoted("GONE1.RUL"));
    EXPECT_EQ(Field(missing[1], "name"), Quoted("GONE2.RUL"));
    EXPECT_EQ(Field(objects.back(), "missing"), LeadingNumber(plain.output, "regler saknas"));
    EXPECT_EQ(Field(objects.back(), "listed.count"), LeadingNumber(plain.output, "filer fanns inte"));
}

// ESC and SIGTERM in the middle of a delete, idle and with a busy loop on every core:
// the end is the last object still, and counts every file object before it.
TEST(JsonLines, EscDuringTheSweepEndsTheListingWithItsEnd)
{
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "busy" : "idle");
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        TempDir dir;
        for (int i = 0; i < 5; ++i) MakeOld(dir / NumberedText("F", i, ".RUL"), "rule\n");
        // All three keys are in the pipe from the start, so the test needs no timing of its own:
        // one file is expected to go and four to stay, busy or idle.
        const JsonOutputs json = RunApart(dir.path, {"1", "-r", "-e", "--json"}, "xx\x1b");
        // The load has done its part once the run is over; it ends before the Python checker
        // starts.
        load.reset();
        EXPECT_EQ(json.exitCode, 3);
        CHECKED(objects, json.out);
        ASSERT_EQ(OfType(objects, "file").size(), 1u) << json.out;
        EXPECT_EQ(Field(objects.back(), "ended"), Quoted("esc"));
        EXPECT_EQ(Field(objects.back(), "exitCode"), "3");
        EXPECT_EQ(Field(objects.back(), "done.count"), "1");
        EXPECT_EQ(Entries(dir.path).size(), 4u);
    }
}

TEST(JsonLines, SigtermDuringTheSweepStillWritesTheEnd)
{
    constexpr int files = 10000;
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "busy" : "idle");
        TempDir dir;
        for (int i = 0; i < files; ++i) WriteFileBytes(dir / NumberedText("R", i, ".RUL", 5), "rule\n");
        for (const std::string& name : Entries(dir.path)) SetLocalMtime(dir / name, 2001, 2, 3);
        std::unique_ptr<BusyLoops> load;
        if (loaded) load = std::make_unique<BusyLoops>();
        // Set up before the child starts, so that it is watching when the first file leaves. The
        // callback waits for 1000 files to go and then sends the signal, with thousands still to
        // come.
        LeavingWatch watch(dir.path);
        const JsonOutputs json = RunApart(dir.path, {"3", "-r", "-e", "--json"}, "x", [&](pid_t pid) {
            watch.Await(1000, pid);
            kill(pid, SIGTERM);
        });
        load.reset();
        // The process dies of the signal, which RunApart reports as 143, yet its output must be
        // complete. It has no exit code of its own, hence the null in the end object.
        EXPECT_EQ(json.exitCode, 128 + SIGTERM);
        CHECKED(objects, json.out);
        const std::vector<std::string> deleted = OfType(objects, "file");
        const size_t left = Entries(dir.path).size();
        EXPECT_GE(deleted.size(), 1000u);
        // How far the run got varies, but the sum must not: with 1200 file objects, 8800 files
        // must be left. A file erased without its object, or one told twice, breaks it.
        EXPECT_EQ(deleted.size() + left, static_cast<size_t>(files));
        for (const std::string& file : deleted) {
            ASSERT_EQ(Field(file, "result"), Quoted("deleted")) << file;
            const std::string path = Field(file, "path");
            ASSERT_FALSE(FileExists(path.substr(1, path.size() - 2))) << file;
        }
        const std::string end = objects.back();
        EXPECT_EQ(Field(end, "ended"), Quoted("SIGTERM"));
        EXPECT_EQ(Field(end, "exitCode"), "null");
        EXPECT_EQ(Field(end, "done.count"), std::to_string(deleted.size()));
        EXPECT_EQ(Field(end, "listed.count"), std::to_string(deleted.size()));
    }
}

// Runs that end before the sweep: the run's object and the end, with the refusal's text.
struct RefusedCase {
    std::string what;
    std::vector<std::string> args;
    std::string message;
};

class JsonRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(JsonRefused, TheEndSaysWhatRefusedTheRun)
{
    const RefusedCase& c = GetParam();
    TempDir dir;
    MakeRules(dir);
    // Taken before the run and compared after it: a refused run must leave the folder as it was.
    const auto before = Snapshot(dir.path);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    args.push_back("-e");
    const JsonOutputs json = RunApart(dir.path, args, "x");
    EXPECT_EQ(json.exitCode, 2);
    CHECKED(objects, json.out);
    // Just the run's object and the end; a file object would mean the sweep had begun.
    ASSERT_EQ(objects.size(), 2u) << json.out;
    EXPECT_EQ(Field(objects.back(), "ended"), Quoted("refused"));
    EXPECT_EQ(Field(objects.back(), "message"), Quoted(c.message));
    EXPECT_EQ(Field(objects.back(), "exitCode"), "2");
    EXPECT_EQ(Snapshot(dir.path), before);
}

// The message is compared whole. The unknown parameter is given as -x and expected back as -X; 13
// is the first count above the limit of 12; NoAge passes nothing but the two options that the test
// adds.
INSTANTIATE_TEST_SUITE_P(
    Runs, JsonRefused,
    ::testing::Values(RefusedCase {"UnknownParameter", {"3", "-r", "-x"}, "Okänd parameter: -X"},
                      RefusedCase {"NoAge", {}, "no age or -i given; see --help"},
                      RefusedCase {"Limit", {"13"}, "Max 12 månader kan skrivas in! DIR.IDX funktionen -i finns som alternativ."},
                      RefusedCase {"ArchiveNotFound", {"3", "-mGONE"}, "Path not found: GONE"}),
    [](const auto& info) { return info.param.what; });

TEST(JsonLines, AFolderWhoseHostNameIsNotUtf8IsGivenAsItsBytes)
{
    TempDir top;
    // The byte 0xFF occurs nowhere in valid UTF-8, so this path cannot be written as a JSON
    // string.
    const std::string folder = top / "ark\xff";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    MakeOld(folder + "/A.RUL", "alpha\n");
    const JsonOutputs json = RunApart(folder, {"3", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    CHECKED(objects, json.out);
    std::string bytes;
    // unsigned char makes the last byte of the folder's name 255 and not -1. "/A" becomes 47,65,
    // with no comma before the first number.
    for (const unsigned char c : folder + "/A.RUL") bytes.append(bytes.empty() ? "" : ",").append(std::to_string(c));
    const std::vector<std::string> files = OfType(objects, "file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Field(files[0], "path"), "[" + bytes + "]");
    EXPECT_EQ(Field(files[0], "name"), Quoted("A.RUL"));
    // The folder is given as bytes too: 47 is the slash, and the next number must begin with 1, as
    // it does for a path under /tmp, where t is 116.
    EXPECT_EQ(Field(objects.front(), "folder").substr(0, 5), "[47,1");
}

} // namespace
