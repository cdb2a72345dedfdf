// Typed bytes to BIOS keys, the end of input, and waits that sleep instead of spinning.
#include "console_fixture.h"
#include "platform/console/console.h"

#include <signal.h>
#include <cstring>
#include <sys/wait.h>

namespace {

struct DecodeCase {
    const char* bytes;
    bool moreMayCome;
    std::size_t used; // 0: needs more
    uint8_t scanCode, character;
    bool isKey;
};

TEST(DecodeKey, Table)
{
    const DecodeCase cases[] = {
        // Function keys, both spellings of F1 to F4.
        {"\x1bOP", true, 3, 59, 0, true},     {"\x1bOQ", true, 3, 60, 0, true},
        {"\x1bOR", true, 3, 61, 0, true},     {"\x1bOS", true, 3, 62, 0, true},
        {"\x1b[11~", true, 5, 59, 0, true},   {"\x1b[12~", true, 5, 60, 0, true},
        {"\x1b[13~", true, 5, 61, 0, true},   {"\x1b[14~", true, 5, 62, 0, true},
        {"\x1b[15~", true, 5, 63, 0, true},   {"\x1b[17~", true, 5, 64, 0, true},
        {"\x1b[18~", true, 5, 65, 0, true},   {"\x1b[19~", true, 5, 66, 0, true},
        {"\x1b[20~", true, 5, 67, 0, true},   {"\x1b[21~", true, 5, 68, 0, true},
        {"\x1b[23~", true, 5, 133, 0, true},  {"\x1b[24~", true, 5, 134, 0, true},
        // Cursor keys, Home, End, and the block above them.
        {"\x1b[A", true, 3, 72, 0, true},     {"\x1b[B", true, 3, 80, 0, true},
        {"\x1b[C", true, 3, 77, 0, true},     {"\x1b[D", true, 3, 75, 0, true},
        {"\x1bOA", true, 3, 72, 0, true},     {"\x1bOB", true, 3, 80, 0, true},
        {"\x1bOC", true, 3, 77, 0, true},     {"\x1bOD", true, 3, 75, 0, true},
        {"\x1b[H", true, 3, 71, 0, true},     {"\x1b[1~", true, 4, 71, 0, true},
        {"\x1bOH", true, 3, 71, 0, true},     {"\x1b[F", true, 3, 79, 0, true},
        {"\x1b[4~", true, 4, 79, 0, true},    {"\x1bOF", true, 3, 79, 0, true},
        {"\x1b[2~", true, 4, 82, 0, true},    {"\x1b[3~", true, 4, 83, 0, true},
        {"\x1b[5~", true, 4, 73, 0, true},    {"\x1b[6~", true, 4, 81, 0, true},
        // ESC alone: wait for more while it may come, ESC when nothing follows.
        {"\x1b", true, 0, 0, 0, false},       {"\x1b", false, 1, 1, 27, true},
        // ESC before a byte that starts no sequence: ESC, the byte is the next key.
        {"\x1bq", true, 1, 1, 27, true},      {"\x1b\x1b", true, 1, 1, 27, true},
        // Unknown complete sequences are one key that is not ESC.
        {"\x1b[1;5A", true, 6, 0, 0, true},   {"\x1b[99~x", true, 5, 0, 0, true},
        {"\x1bOx", true, 3, 0, 0, true},      {"\x1b[\x01", true, 2, 0, 0, true},
        // Sequences cut short: more is awaited, or at the end the ESC still counts.
        {"\x1b[", true, 0, 0, 0, false},      {"\x1b[1", true, 0, 0, 0, false},
        {"\x1bO", true, 0, 0, 0, false},      {"\x1b[1", false, 3, 1, 27, true},
        // Ordinary keys.
        {"a", true, 1, 30, 'a', true},        {"Z", true, 1, 44, 'Z', true},
        {"\r", true, 1, 28, 13, true},        {"\x03", true, 1, 46, 3, true},
        {"\x7f", true, 1, 14, 8, true},       {"5", true, 1, 6, '5', true},
        // UTF-8: its code page 437 byte, or no key at all.
        {"\xc3\xa5", true, 2, 0, 0x86, true}, {"\xe2\x94\x80", true, 3, 0, 0xC4, true},
        {"\xe2\x82\xac", true, 3, 0, 0, false}, {"\xc3", true, 0, 0, 0, false},
        {"\xc3", false, 1, 0, 0, false},      {"\xff", true, 1, 0, 0, false},
    };
    for (const DecodeCase& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes);
        KeyEvent key;
        const std::size_t used = DecodeKey(bytes, std::strlen(c.bytes), c.moreMayCome, key);
        const std::string shown = ::testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(used, c.used) << shown;
        EXPECT_EQ(key.isKey, c.isKey) << shown;
        EXPECT_EQ(key.scanCode, c.scanCode) << shown;
        EXPECT_EQ(key.character, c.character) << shown;
    }
}

TEST(DecodeKey, SplitInputWaitsForItsSecondPiece)
{
    const std::string whole = "\x1b[15~";
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        KeyEvent key;
        EXPECT_EQ(DecodeKey(reinterpret_cast<const unsigned char*>(whole.data()), cut, true, key), 0u) << cut;
    }
    KeyEvent key;
    EXPECT_EQ(DecodeKey(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), true, key), 5u);
    EXPECT_EQ(key.scanCode, 63);
}

class Keyboard : public ConsoleTest {};

using Key = std::pair<int, int>;

std::vector<Key> ReadKeys(int count)
{
    std::vector<Key> keys;
    for (int i = 0; i < count; ++i) {
        uint8_t scanCode = 0xFF, character = 0xFF;
        ReadBiosKey(scanCode, character);
        keys.emplace_back(scanCode, character);
    }
    return keys;
}

// Keys through a pipe, then its end: after the last key no key is ever waiting and a
// read returns at once with nothing.
TEST_F(Keyboard, PipedKeysThenTheEndOfInput)
{
    ScopedKeys keys("a\x1b[A\xc3\xa5\xe2\x82\xac\x1b");
    StartConsole();
    EXPECT_TRUE(KeyWaiting());
    EXPECT_EQ(ReadKeys(6), (std::vector<Key> {{30, 'a'}, {72, 0}, {0, 0x86}, {1, 27}, {0, 0}, {0, 0}}));
    EXPECT_FALSE(KeyWaiting());
}

TEST_F(Keyboard, ClosedOrEmptyInputNeverWaits)
{
    {
        ScopedKeys keys("");
        StartConsole();
        EXPECT_FALSE(KeyWaiting());
        EXPECT_EQ(ReadKeys(1), (std::vector<Key> {{0, 0}}));
        StopConsole();
    }
    const int saved = dup(0);
    close(0);
    StartConsole();
    EXPECT_FALSE(KeyWaiting());
    EXPECT_EQ(ReadKeys(1), (std::vector<Key> {{0, 0}}));
    StopConsole();
    dup2(saved, 0);
    close(saved);
}

// A lone ESC on an input that stays open becomes ESC once its short wait is over.
TEST_F(Keyboard, LoneEscWithMoreInputPossible)
{
    ScopedKeys keys("\x1b", true);
    StartConsole();
    EXPECT_EQ(ReadKeys(1), (std::vector<Key> {{1, 27}}));
}

// The abort test asks once per file: an ESC at the front of an input that stays open is
// settled by that question, within the escape wait, not left for a question that may
// never come; the rest of a sequence arriving within the wait still makes its key.
TEST_F(Keyboard, KeyWaitingSettlesAnEscapeWithinItsWait)
{
    Sys.clock_gettime = ScriptedClock;
    Sys.poll = ScriptedPoll;
    struct Case {
        std::string rest; // arriving 10 ms after the ESC; none when empty
        Key key;
        int64_t waited;
    };
    for (const Case& c : {Case {"", {1, 27}, 30}, Case {"[A", {72, 0}, 10}}) {
        Script() = {};
        Script().nowMillis = 5000;
        ScopedKeys keys("\x1b", true);
        Script().keyPipe = keys.writeEnd;
        if (!c.rest.empty()) {
            Script().keyAt = 5010;
            Script().key = c.rest;
        }
        StartConsole();
        EXPECT_TRUE(KeyWaiting()) << c.rest;
        EXPECT_EQ(Script().nowMillis - 5000, c.waited) << c.rest;
        EXPECT_EQ(ReadKeys(1), std::vector<Key> {c.key}) << c.rest;
        StopConsole();
    }
}

// Standard input open for writing only (the write end of a pipe) can give no key: every
// wait returns at once instead of sleeping in poll for ever.
TEST_F(Keyboard, AnInputThatCannotBeReadNeverWaits)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(0);
    dup2(fds[1], 0);
    StartConsole();
    EXPECT_FALSE(KeyWaiting());
    EXPECT_EQ(ReadKeys(1), (std::vector<Key> {{0, 0}}));
    StopConsole();
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

// A terminal on standard input: its mode is changed for single keys and put back.
TEST_F(Keyboard, TerminalModeIsSetAndRestored)
{
    Fake().stdinTerminal = true;
    ScopedKeys keys("");
    StartConsole();
    ASSERT_EQ(Fake().modesSet.size(), 1u);
    const struct termios raw = Fake().modesSet[0];
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u);
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    StopConsole();
    ASSERT_EQ(Fake().modesSet.size(), 2u);
    EXPECT_EQ(Fake().modesSet[1].c_lflag, Fake().original.c_lflag);
    EXPECT_EQ(Fake().modesSet[1].c_iflag, Fake().original.c_iflag);
}

class Waits : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        Script() = {};
        Script().nowMillis = 100250; // a quarter into a second
        Sys.clock_gettime = ScriptedClock;
        Sys.poll = ScriptedPoll;
    }
};

// The countdown's loop: four seconds take a handful of sleeps, each a real wait.
TEST_F(Waits, CountdownSleepsUntilEachTick)
{
    ScopedKeys keys("", true);
    StartConsole();
    const int64_t start = Script().nowMillis / 1000;
    std::vector<int64_t> wokeAt;
    while (Script().nowMillis / 1000 - start < 4) {
        ASSERT_FALSE(KeyWaiting());
        const int before = Script().zeroTimeouts;
        WaitKeyOrTick(1000);
        EXPECT_EQ(Script().zeroTimeouts, before) << "a wait that did not sleep";
        wokeAt.push_back(Script().nowMillis);
    }
    EXPECT_EQ(wokeAt, (std::vector<int64_t> {101000, 102000, 103000, 104000}));
    EXPECT_LE(Script().polls, 4 * 2 + 2);
}

TEST_F(Waits, KeyEndsTheWaitAtOnce)
{
    ScopedKeys keys("x", true);
    StartConsole();
    WaitKeyOrTick(1000);
    EXPECT_EQ(Script().nowMillis, 100250);
    EXPECT_TRUE(KeyWaiting());
}

// At the end of the input a wait is still a pause: it lasts until the tick.
TEST_F(Waits, EndOfInputStillPausesUntilTheTick)
{
    ScopedKeys keys("");
    StartConsole();
    WaitKeyOrTick(5000);
    EXPECT_EQ(Script().nowMillis, 101000);
    WaitKeyOrTick(300);
    EXPECT_EQ(Script().nowMillis, 101300);
}

TEST_F(Waits, DelayIsNotEndedByAKey)
{
    Fake().stdoutTerminal = true;
    ScopedKeys keys("k", true);
    StartConsole();
    Delay(2500);
    EXPECT_EQ(Script().nowMillis, 102750);
    EXPECT_TRUE(KeyWaiting());
}

// A stop noted while a message's pause runs ends the pause, so that the run reaches its
// next abort test at once; the pause takes none of its time.
TEST_F(Waits, AHeldStopEndsThePauseAfterAMessage)
{
    Fake().stdoutTerminal = true;
    EXPECT_EXIT(
        {
            ScopedKeys keys("");
            StartConsole();
            HoldStops();
            raise(SIGTERM);
            const int64_t before = Script().nowMillis;
            Delay(2500);
            _exit(Script().nowMillis == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The pause after a message is for a person at a terminal: with the screen going to a
// file or a pipe it takes no time and sleeps not at all, whatever the terminal on input.
TEST_F(Waits, DelayPausesOnlyWhenTheScreenIsATerminal)
{
    struct Case {
        bool stdoutTerminal, stdinTerminal;
        int64_t after;
    };
    for (const Case& c : {Case {true, false, 101250}, Case {false, false, 100250}, Case {false, true, 100250}}) {
        SCOPED_TRACE(::testing::Message() << "stdout tty " << c.stdoutTerminal << ", stdin tty " << c.stdinTerminal);
        Fake().stdoutTerminal = c.stdoutTerminal;
        Fake().stdinTerminal = c.stdinTerminal;
        Script().nowMillis = 100250;
        Script().polls = 0;
        ScopedKeys keys("");
        StartConsole();
        Delay(1000);
        EXPECT_EQ(Script().nowMillis, c.after);
        if (!c.stdoutTerminal) {
            EXPECT_EQ(Script().polls, 0);
        }
        StopConsole();
    }
}

// Ctrl-C, in a child process that reaches the end of the program for real.
struct ChildResult {
    int status = -1;
    std::string output;
};

// Runs `body` in a child whose standard output is a pipe; `afterReady` runs in the parent
// once the child has written "ready" (or at once when `waitForReady` is false).
template <typename Body, typename Parent>
ChildResult InChild(Body body, Parent afterReady, bool waitForReady)
{
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        close(out[1]);
        close(in[0]);
        close(in[1]);
        Sys.exit = _exit;
        body();
        _exit(100);
    }
    close(out[1]);
    close(in[0]);
    ChildResult result;
    char buffer[4096];
    bool signalled = !waitForReady;
    if (signalled) afterReady(pid);
    for (;;) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
        if (!signalled && result.output.find("ready") != std::string::npos) {
            signalled = true;
            afterReady(pid);
        }
    }
    close(out[0]);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = status;
    return result;
}

TEST(Break, CtrlCEndsAtTheNextOutputWithCode255)
{
    const ChildResult result = InChild(
        [] {
            StartConsole();
            WriteScreen("abc");
            raise(SIGINT);
            WriteScreen("never shown");
        },
        [](pid_t) {}, false);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 255);
    EXPECT_EQ(result.output, "abc^C\n");
}

TEST(Break, CtrlCEndsAWaitForAKeyAtOnce)
{
    const ChildResult result = InChild(
        [] {
            StartConsole();
            WriteScreen("ready");
            WriteScreenLineEnd();
            uint8_t scanCode = 0, character = 0;
            ReadBiosKey(scanCode, character); // the input stays open and empty
            WriteScreen("a key came");
            EndProgram(0);
        },
        [](pid_t pid) { kill(pid, SIGINT); }, true);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 255);
    EXPECT_EQ(result.output, "ready\n^C\n");
}

} // namespace
