// The program on a real terminal: tmux gives it an 80 x 25 pane, keys are typed into the
// pane, and the screen is read back row by row. Covers the terminal renderer's layout of
// an age view, the countdown's keys, the abort, Ctrl-C, and the fall-back to plain lines
// on a smaller terminal. Skipped where tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every wait of a test shares this bound, so that a stuck pane fails the test instead of
// hanging it.
constexpr auto testBound = std::chrono::seconds(30);

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    pclose(pipe);
    return out;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// One tmux server of its own (a socket named for this process and pane) running zimbrel
// in a pane of the given size; the shell around it notes the exit code and the terminal
// modes before and after. The server is killed when the object goes.
struct Pane {
    const TempDir& dir;
    std::string socket;
    std::string socketPath; // the server leaves its socket file behind
    Clock::time_point deadline = Clock::now() + testBound;

    Pane(const TempDir& folder, int columns, int rows, const std::vector<std::string>& args)
        : dir(folder)
    {
        static int panes = 0;
        socket = "zimbrel-test-" + std::to_string(getpid()) + "-" + std::to_string(++panes);
        std::string command = Quote(ZIMBREL_BINARY);
        for (const std::string& arg : args) command.append(" ").append(Quote(arg));
        // The shell must live through Ctrl-C to note the exit code: a trap with a command
        // keeps it, and the program starts with SIGINT at its default.
        WriteFileBytes(dir / "pane.sh", "trap : INT\n"
                                        "stty -g > before.txt\n" +
                                            command + "\n"
                                            "echo \"EXIT=$?\" > exit.tmp\n"
                                            "stty -g > after.txt\n"
                                            "mv exit.tmp exit.txt\n"
                                            "exec sleep 120\n");
        Tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " -c " +
             Quote(dir.path) + " " + Quote("sh " + Quote(dir / "pane.sh")));
        socketPath = Display("#{socket_path}");
    }
    ~Pane()
    {
        Tmux("kill-server");
        if (!socketPath.empty()) unlink(socketPath.c_str());
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    std::string Tmux(const std::string& arguments) const
    {
        return Shell("env -u TMUX LC_ALL=C.UTF-8 tmux -u -L " + socket + " -f /dev/null " + arguments +
                     " 2>/dev/null");
    }
    std::vector<std::string> Screen() const { return Lines(Tmux("capture-pane -p")); }
    std::string Row(size_t row) const
    {
        const std::vector<std::string> rows = Screen();
        return row <= rows.size() ? rows[row - 1] : std::string();
    }
    std::string Display(const std::string& format) const
    {
        std::string text = Tmux("display-message -p " + Quote(format));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void Send(const std::string& keys) const { Tmux("send-keys " + keys); }

    // Polls until `ready` holds; false when the test's bound has passed first.
    bool WaitFor(const std::function<bool()>& ready) const
    {
        while (Clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ready();
    }
    bool WaitForCountdown() const
    {
        return WaitFor([&] { return Row(3).find("/4") != std::string::npos; });
    }
    // The exit code the shell noted, or -1 when the program did not end in time.
    int WaitForExit() const
    {
        if (!WaitFor([&] { return FileExists(dir / "exit.txt"); })) return -1;
        return std::stoi(ReadFileBytes(dir / "exit.txt").substr(5));
    }
    void ExpectTerminalRestored() const
    {
        EXPECT_EQ(ReadFileBytes(dir / "after.txt"), ReadFileBytes(dir / "before.txt")) << "terminal modes";
        EXPECT_EQ(Display("#{cursor_flag}"), "1") << "cursor hidden after the end";
        EXPECT_EQ(Display("#{scroll_region_upper} #{scroll_region_lower}"), "0 24") << "scroll region left set";
    }
};

const int ruleFiles = 40;

void MakeOldRuleFiles(const TempDir& dir)
{
    for (int i = 1; i <= ruleFiles; ++i) {
        const std::string name = dir / NumberedText("F", i, ".RUL", 2);
        WriteFileBytes(name, "rule\r\n");
        SetLocalMtime(name, 2001, 1, 1);
    }
}

bool AllRuleFilesLeft(const TempDir& dir)
{
    for (int i = 1; i <= ruleFiles; ++i)
        if (!FileExists(dir / NumberedText("F", i, ".RUL", 2))) return false;
    return true;
}

// The same run through the plain renderer: its lines are the screen's rows in the order
// they were completed, and the folder's listing order is the same for both runs.
std::vector<std::string> PlainLines(const TempDir& dir, const std::vector<std::string>& args)
{
    return Lines(RunZimbrel(dir.path, args, "x").output);
}

#define SKIP_WITHOUT_TMUX() \
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed"

TEST(RealTerminal, AgeViewFillsTheScreenRowByRow)
{
    SKIP_WITHOUT_TMUX();
    TempDir dir;
    MakeOldRuleFiles(dir);
    const std::vector<std::string> plain = PlainLines(dir, {"3"});
    ASSERT_EQ(plain.size(), 4u + ruleFiles + 1u);

    Pane pane(dir, 80, 25, {"3"});
    ASSERT_EQ(pane.WaitForExit(), 0);
    const std::vector<std::string> rows = pane.Screen();
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0].rfind("Zimbrel 1.02 ∙ ", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1], std::string(51, ' ') + "Idag " + LocalDate());
    // The heading, and the count run to its end at column 70.
    EXPECT_EQ(rows[2].rfind("Visar regelfiler äldre än ", 0), 0u) << rows[2];
    EXPECT_EQ(ColumnText(rows[2], 1, 69), ColumnText(plain[2], 1, 69));
    EXPECT_EQ(ColumnText(rows[2], 70), "4/4");
    std::string rule;
    for (int i = 0; i < 77; ++i) rule += "─";
    EXPECT_EQ(rows[3], rule);
    // The list scrolled inside rows 5 to 25: its last 19 files, the totals, the cursor's
    // empty row.
    for (size_t row = 5; row <= 24; ++row)
        EXPECT_EQ(rows[row - 1], plain[plain.size() - 25 + row]) << "row " << row;
    EXPECT_EQ(rows[23].rfind("40 filer är äldre än ", 0), 0u) << rows[23];
    EXPECT_EQ(rows[24], "");
    pane.ExpectTerminalRestored();
}

TEST(RealTerminal, FunctionKeyAndLetterEndTheCountdownAndTheRunGoesOn)
{
    SKIP_WITHOUT_TMUX();
    TempDir dir;
    MakeOldRuleFiles(dir);
    Pane pane(dir, 80, 25, {"3"});
    ASSERT_TRUE(pane.WaitForCountdown());
    pane.Send("F1 x");
    ASSERT_EQ(pane.WaitForExit(), 0);
    const std::vector<std::string> rows = pane.Screen();
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_NE(ColumnText(rows[2], 70), "4/4") << "the countdown ran to its end";
    EXPECT_EQ(rows[23].rfind("40 filer är äldre än ", 0), 0u) << rows[23];
    pane.ExpectTerminalRestored();
}

TEST(RealTerminal, EscapeDuringTheCountdownAbortsBeforeAnyFile)
{
    SKIP_WITHOUT_TMUX();
    TempDir dir;
    MakeOldRuleFiles(dir);
    Pane pane(dir, 80, 25, {"3", "-r"});
    ASSERT_TRUE(pane.WaitForCountdown());
    pane.Send("Escape");
    ASSERT_EQ(pane.WaitForExit(), 0);
    const std::vector<std::string> rows = pane.Screen();
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[2].rfind("Raderar regelfiler äldre än ", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3], "");
    EXPECT_EQ(rows[4], "Avbryter...");
    for (size_t row = 6; row <= 25; ++row) EXPECT_EQ(rows[row - 1], "") << "row " << row;
    EXPECT_TRUE(AllRuleFilesLeft(dir));
    pane.ExpectTerminalRestored();
}

TEST(RealTerminal, CtrlCEndsWith255AndRestoresTheTerminal)
{
    SKIP_WITHOUT_TMUX();
    TempDir dir;
    MakeOldRuleFiles(dir);
    Pane pane(dir, 80, 25, {"3", "-r"});
    ASSERT_TRUE(pane.WaitForCountdown());
    // While the program runs, its keyboard mode is in force and its cursor is hidden, so
    // that the checks after the end can tell a restored terminal from an untouched one.
    const std::string tty = pane.Display("#{pane_tty}");
    EXPECT_NE(Shell("stty -g < " + Quote(tty)), ReadFileBytes(dir / "before.txt"));
    EXPECT_EQ(pane.Display("#{cursor_flag}"), "0");
    pane.Send("C-c");
    ASSERT_EQ(pane.WaitForExit(), 255);
    const std::string row3 = pane.Row(3);
    EXPECT_EQ(ColumnText(row3, 71), "/4^C") << row3;
    EXPECT_TRUE(AllRuleFilesLeft(dir));
    pane.ExpectTerminalRestored();
}

TEST(RealTerminal, SmallerTerminalGetsPlainLines)
{
    SKIP_WITHOUT_TMUX();
    TempDir dir;
    MakeOldRuleFiles(dir);
    const std::vector<std::string> plain = PlainLines(dir, {"3"});
    Pane pane(dir, 80, 24, {"3"});
    ASSERT_TRUE(pane.WaitForCountdown());
    pane.Send("x");
    ASSERT_EQ(pane.WaitForExit(), 0);
    // The lines scrolled up the pane as they were written: it shows their last 23 and the
    // cursor's empty row, and the banner has gone from the top.
    const std::vector<std::string> rows = pane.Screen();
    ASSERT_EQ(rows.size(), 24u);
    ASSERT_GE(plain.size(), 23u);
    for (size_t row = 1; row <= 23; ++row)
        EXPECT_EQ(rows[row - 1], plain[plain.size() - 24 + row]) << "row " << row;
    EXPECT_EQ(rows[23], "");
    EXPECT_EQ(ReadFileBytes(dir / "after.txt"), ReadFileBytes(dir / "before.txt"));
}

} // namespace
