// The four-second countdown and the abort key on a scripted clock and keyboard: the
// counts shown, keys that end it, midnight, and ESC ending the run.
#include <gtest/gtest.h>

#include "platform/console/console_fixture.h"
#include "run/run.h"

namespace {

struct Countdown : ConsoleTest {
    std::unique_ptr<ScopedKeys> keys;
    void SetUp() override
    {
        ConsoleTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        Script() = {};
        Sys.clock_gettime = ScriptedClock;
        Sys.poll = ScriptedPoll;
        // A terminal too small for the full screen: the row being written is redrawn at
        // each flush, so every count shows in the output.
        Fake().stdoutTerminal = true;
        Fake().rows = 24;
    }
    void Start(int64_t atMillis, const std::string& keysNow = "")
    {
        Script().nowMillis = atMillis;
        keys = std::make_unique<ScopedKeys>(keysNow, true);
        Script().keyPipe = keys->writeEnd;
        StartConsole();
    }
    std::vector<std::string> Counts()
    {
        std::vector<std::string> counts;
        const std::string& out = Out();
        for (size_t at = out.find("/4"); at != std::string::npos; at = out.find("/4", at + 1)) {
            if (at == 0 || out[at - 1] < '0' || out[at - 1] > '9') continue;
            const std::string digit(1, out[at - 1]);
            if (counts.empty() || counts.back() != digit) counts.push_back(digit);
        }
        return counts;
    }
};

using Seq = std::vector<std::string>;

TEST_F(Countdown, RunsToFourWithoutAKeyAndSleepsBetweenCounts)
{
    Start(36000250);
    CountdownPause();
    EXPECT_EQ(Counts(), (Seq{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(Script().nowMillis, 36004000);
    EXPECT_LE(Script().polls, 12);
}

TEST_F(Countdown, AKeyEndsItAndStaysWaiting)
{
    for (const std::string key : {"x", "\x1bOP"}) {
        Start(36000250);
        Script().keyAt = 36001500;
        Script().key = key;
        CountdownPause();
        EXPECT_EQ(Counts(), (Seq{"0", "1"})) << key;
        EXPECT_TRUE(KeyWaiting());
        // The abort test takes it; not being ESC, the run goes on.
        RunRecord run;
        PollAbortKey(run);
        EXPECT_FALSE(KeyWaiting());
        StopConsole();
        keys.reset();
        Out().clear();
    }
}

TEST_F(Countdown, MidnightStartsTheCountAgain)
{
    Start(86400000 - 1750); // 23:59:58.250
    CountdownPause();
    EXPECT_EQ(Counts(), (Seq{"0", "1", "0", "1", "2", "3", "4"}));
    EXPECT_EQ(Script().nowMillis, 86400000 + 4000);
}

TEST_F(Countdown, EscapeBeforeItEndsTheRun)
{
    Start(36000250, "\x1b");
    EXPECT_EXIT(
        {
            RunRecord run;
            CountdownPause();
            PollAbortKey(run);
            Sys.exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
