// Hostile command lines through the real binary: huge parameters, bytes that are not
// UTF-8, control characters inside an argument, numbers past 32 bits, empty and lone
// option characters. Each ends by the parameter rules, with exit code 0, and touches a
// rule file only when a well-formed option asked for it; a delete refuses a parameter it
// does not understand. What ends a run before it starts is on standard error too.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

enum class Outcome {
    usage,        // the usage screen
    monthsLimit,  // "Max 12 månader ..."
    daysLimit,    // "Max 31 dagar ..."
    pathTooLong,  // the path refused before any folder is tried
    pathRefused,  // a folder option holding a blank or a control character, refused whole
    pathNotFound, // the folder tried and not found
    viewRun,      // a run that lists and leaves the files
    deleteRun,    // a run that erases the old rule file
    unknownParam, // "Okänd parameter: ", a delete refused before anything is shown
};

bool IsRefusal(Outcome outcome)
{
    return outcome != Outcome::usage && outcome != Outcome::viewRun && outcome != Outcome::deleteRun;
}

std::string Trimmed(const std::string& line)
{
    const size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : line.substr(first);
}

struct BadLine {
    std::string what;
    std::vector<std::string> args;
    Outcome outcome;
};

std::string Repeat(const std::string& piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

const std::string usageTitle = "ZIMBREL <antal månader> [-d<dagar>] [-i{path}] [-s] [-l] [-r] [-m<path>]";

void ExpectOutcome(const BadLine& c, const RunResult& run, bool ruleFileLeft)
{
    const std::vector<std::string> lines = Lines(run.output);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Standard error is a pipe of its own: a refusal's lines are there, each as the screen
    // shows it; a view that went ahead names only what it ignored, a delete nothing, and
    // the usage screen says why it is shown.
    if (IsRefusal(c.outcome)) {
        std::vector<std::string> expected;
        for (size_t row = 3; row <= lines.size(); ++row) expected.push_back("zimbrel: " + Trimmed(lines[row - 1]));
        EXPECT_EQ(Lines(run.errors), expected);
    } else {
        std::vector<std::string> errors = Lines(run.errors);
        if (c.outcome == Outcome::usage) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(), "zimbrel: no age or -i given; see --help");
            errors.pop_back();
        }
        if (c.outcome == Outcome::deleteRun) {
            EXPECT_EQ(run.errors, "");
        }
        for (const std::string& line : errors) EXPECT_EQ(line.rfind("zimbrel: ignored: ", 0), 0u) << line;
    }
    ASSERT_GE(lines.size(), 3u) << run.output;
    const std::string& row3 = lines[2];
    const auto startsWith = [&](const std::string& prefix) { return row3.rfind(prefix, 0) == 0; };
    switch (c.outcome) {
    case Outcome::usage:
        ASSERT_EQ(lines.size(), 25u) << run.output;
        EXPECT_EQ(lines[3], usageTitle);
        break;
    case Outcome::monthsLimit:
        ASSERT_EQ(lines.size(), 4u) << run.output;
        EXPECT_EQ(row3, "Max 12 månader kan skrivas in!");
        EXPECT_EQ(lines[3], "DIR.IDX funktionen -i finns som alternativ.");
        break;
    case Outcome::daysLimit:
        ASSERT_EQ(lines.size(), 3u) << run.output;
        EXPECT_EQ(row3, "Max 31 dagar kan skrivas in med parameter -d<dagar>!");
        break;
    case Outcome::pathTooLong:
        EXPECT_TRUE(startsWith("Sökvägen är för lång (högst 242 tecken): ")) << row3;
        EXPECT_EQ(run.output.find("regelfiler"), std::string::npos);
        break;
    case Outcome::pathRefused:
        ASSERT_EQ(lines.size(), 3u) << run.output;
        EXPECT_TRUE(startsWith("Sökvägen får inte innehålla blanksteg: ")) << row3;
        break;
    case Outcome::pathNotFound:
        EXPECT_TRUE(startsWith(" Path not found: ")) << row3;
        EXPECT_EQ(run.output.find("regelfiler"), std::string::npos);
        break;
    case Outcome::viewRun:
        EXPECT_TRUE(startsWith("Visar regelfiler äldre än ")) << row3;
        EXPECT_NE(run.output.find("OLD.RUL"), std::string::npos) << run.output;
        break;
    case Outcome::deleteRun:
        EXPECT_TRUE(startsWith("Raderar regelfiler äldre än ")) << row3;
        break;
    case Outcome::unknownParam:
        ASSERT_EQ(lines.size(), 3u) << run.output;
        EXPECT_TRUE(startsWith("Okänd parameter: ")) << row3;
        break;
    }
    EXPECT_EQ(ruleFileLeft, c.outcome != Outcome::deleteRun);
}

TEST(BadCommandLines, EachEndsByTheParameterRules)
{
    const std::string tenK = std::string(10000, 'A');
    const BadLine cases[] = {
        // 10 000 bytes: cut to a text's 255 characters, never past them.
        {"10000 letters", {tenK}, Outcome::usage},
        {"10000 digits", {std::string(10000, '1')}, Outcome::monthsLimit},
        {"-m of 10000", {"-m" + tenK.substr(2), "5"}, Outcome::pathTooLong},
        {"-i of 10000", {"-i" + tenK.substr(2)}, Outcome::pathTooLong},
        {"-m of 10000 backslashes", {"-m" + std::string(9998, '\\'), "5"}, Outcome::pathTooLong},
        {"-d of 10000 digits", {"-d" + std::string(9998, '9')}, Outcome::daysLimit},
        {"10000 blanks", {std::string(10000, ' ')}, Outcome::usage},
        {"2000 times 5 -r", {Repeat("5 -r ", 2000)}, Outcome::deleteRun},
        // Not UTF-8: the bytes keep their place as a character no option or folder has,
        // DEL, a control character, which a folder option may not hold.
        {"bare invalid bytes", {"\xff\xfe"}, Outcome::usage},
        {"invalid byte after a number", {"5\xff", "-r\xff"}, Outcome::viewRun},
        {"overlong slash is no option", {"\xc0\xafr", "5"}, Outcome::viewRun},
        {"overlong dash is no option", {"\xc0\xadr", "5"}, Outcome::viewRun},
        {"-m of an invalid byte", {"-m\xff", "5"}, Outcome::pathRefused},
        {"-i of a cut-off sequence", {"-i\xe2\x82"}, Outcome::pathRefused},
        {"-m of an invalid byte after a blank inside one argument", {"5 -m\xff"}, Outcome::pathNotFound},
        // Control characters split an argument, as blanks do.
        {"tab", {"5\t-r"}, Outcome::deleteRun},
        {"line feed", {"-d\n40"}, Outcome::daysLimit},
        {"escape", {"-r\x1b" "5"}, Outcome::deleteRun},
        {"ctrl-a", {"13\x01"}, Outcome::monthsLimit},
        {"DEL splits nothing", {"-r\x7f", "5"}, Outcome::viewRun},
        // Past 32 bits: the digits that would overflow are not read, never wrapped.
        {"2^32 + 5", {"4294967301"}, Outcome::monthsLimit},
        {"-d 2^32 + 5", {"-d4294967301"}, Outcome::daysLimit},
        {"2^31", {"2147483648"}, Outcome::monthsLimit},
        {"hex 2^32 + 5", {"$100000005"}, Outcome::monthsLimit},
        {"hex -5", {"$FFFFFFFB"}, Outcome::usage},
        {"-2^32", {"-4294967296"}, Outcome::usage},
        {"-d hex -1 then 5 days", {"-d$FFFFFFFF", "5"}, Outcome::viewRun},
        // Empty parameters are no parameters.
        {"one empty", {""}, Outcome::usage},
        {"empty ones around 5", {"", "5", ""}, Outcome::viewRun},
        {"blank only", {" "}, Outcome::usage},
        // Lone option characters change nothing.
        {"-", {"-"}, Outcome::usage},
        {"/", {"/"}, Outcome::usage},
        {"- / 5", {"-", "/", "5"}, Outcome::viewRun},
        // ... but a delete refuses them: "--" is no option it knows.
        {"-- -r 5", {"--", "-r", "5"}, Outcome::unknownParam},
        {"- -r 5", {"-", "-r", "5"}, Outcome::unknownParam},
    };
    for (const BadLine& c : cases) {
        TempDir dir;
        WriteFileBytes(dir / "OLD.RUL", "old rule\r\n");
        SetLocalMtime(dir / "OLD.RUL", 2001, 1, 1);
        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        ExpectOutcome(c, run, FileExists(dir / "OLD.RUL"));
    }
}

} // namespace
