// The four-second countdown and the abort key on a scripted clock and keyboard: the
// counts shown, keys that end it, midnight, and ESC ending the run.
#include <gtest/gtest.h>

#include "platform/console_fixture.h"
#include "run/run.h"

namespace {

// A clock that only poll moves on, by its whole timeout, as a real sleep would; a key
// can be scheduled to arrive at a moment of that clock.
struct Script {
    int64_t nowMillis = 0;
    int polls = 0;
    int64_t keyAt = -1;
    std::string key;
    int keyPipe = -1;
};
Script script;

int ScriptClock(clockid_t, struct timespec* ts)
{
    ts->tv_sec = script.nowMillis / 1000;
    ts->tv_nsec = (script.nowMillis % 1000) * 1000000;
    return 0;
}

int ScriptPoll(struct pollfd* fds, nfds_t count, int timeout)
{
    ++script.polls;
    const int ready = RealSysTable().poll(fds, count, 0);
    if (ready != 0 || timeout <= 0) return ready;
    if (script.keyAt >= 0 && script.nowMillis + timeout >= script.keyAt) {
        script.nowMillis = script.keyAt;
        script.keyAt = -1;
        if (write(script.keyPipe, script.key.data(), script.key.size()) < 0) ADD_FAILURE();
        return RealSysTable().poll(fds, count, 0);
    }
    script.nowMillis += timeout;
    return 0;
}

struct Countdown : ConsoleTest {
    std::unique_ptr<ScopedKeys> keys;
    void SetUp() override
    {
        ConsoleTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        script = {};
        Sys.clock_gettime = ScriptClock;
        Sys.poll = ScriptPoll;
        // A terminal too small for the full screen: the row being written is redrawn at
        // each flush, so every count shows in the output.
        Fake().stdoutTerminal = true;
        Fake().rows = 24;
    }
    void Start(int64_t atMillis, const std::string& keysNow = "")
    {
        script.nowMillis = atMillis;
        keys = std::make_unique<ScopedKeys>(keysNow, true);
        script.keyPipe = keys->writeEnd;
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
    EXPECT_EQ(script.nowMillis, 36004000);
    EXPECT_LE(script.polls, 12);
}

TEST_F(Countdown, AKeyEndsItAndStaysWaiting)
{
    for (const std::string key : {"x", "\x1bOP"}) {
        Start(36000250);
        script.keyAt = 36001500;
        script.key = key;
        CountdownPause();
        EXPECT_EQ(Counts(), (Seq{"0", "1"})) << key;
        EXPECT_TRUE(KeyWaiting());
        // The abort test takes it; not being ESC, the run goes on.
        PollAbortKey();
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
    EXPECT_EQ(script.nowMillis, 86400000 + 4000);
}

TEST_F(Countdown, EscapeBeforeItEndsTheRun)
{
    Start(36000250, "\x1b");
    EXPECT_EXIT(
        {
            CountdownPause();
            PollAbortKey();
            Sys.exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
