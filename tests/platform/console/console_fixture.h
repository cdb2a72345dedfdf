// A console under test: standard output captured through the host-call table, the
// terminal's answers (isatty, size, modes) faked, and standard input a real pipe that
// carries the scripted keys.
#pragma once

#include "platform/platform.h"
#include "platform/sys.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ConsoleFake {
    std::string output;                  // what the program wrote to standard output
    bool stdoutTerminal = false;
    bool stdinTerminal = false;
    unsigned short columns = 80, rows = 25;
    std::vector<struct termios> modesSet; // every tcsetattr on standard input
    struct termios original {};           // what tcgetattr reports
    int writeErrno = 0;                   // standard output fails with this when not 0
    int writeCalls = 0;
};

inline ConsoleFake& Fake()
{
    static ConsoleFake fake;
    return fake;
}

inline ssize_t FakeWrite(int fd, const void* data, size_t count)
{
    if (fd != 1) return RealSysTable().write(fd, data, count);
    ++Fake().writeCalls;
    if (Fake().writeErrno != 0) {
        errno = Fake().writeErrno;
        return -1;
    }
    Fake().output.append(static_cast<const char*>(data), count);
    return static_cast<ssize_t>(count);
}

inline int FakeIsatty(int fd)
{
    return fd == 1 ? Fake().stdoutTerminal : fd == 0 ? Fake().stdinTerminal : 0;
}

inline int FakeWindowSize(int fd, unsigned short* columns, unsigned short* rows)
{
    if (fd != 1 || !Fake().stdoutTerminal) return -1;
    *columns = Fake().columns;
    *rows = Fake().rows;
    return 0;
}

inline int FakeGetMode(int fd, struct termios* mode)
{
    if (fd != 0 || !Fake().stdinTerminal) return -1;
    *mode = Fake().original;
    return 0;
}

inline int FakeSetMode(int fd, int, const struct termios* mode)
{
    if (fd != 0) return -1;
    Fake().modesSet.push_back(*mode);
    return 0;
}

// Standard input becomes a pipe holding `keys`, closed after them unless `keepOpen`.
struct ScopedKeys {
    int savedStdin = -1;
    int writeEnd = -1;
    explicit ScopedKeys(const std::string& keys, bool keepOpen = false)
    {
        int fds[2];
        if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
        savedStdin = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        if (!keys.empty() && write(fds[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            ADD_FAILURE() << "keys";
        if (keepOpen) writeEnd = fds[1];
        else close(fds[1]);
    }
    ~ScopedKeys()
    {
        if (writeEnd >= 0) close(writeEnd);
        dup2(savedStdin, 0);
        close(savedStdin);
    }
};

// A clock that only poll moves on, by its whole timeout, as a real sleep would. Input that
// is there already is reported at once; a key can be scheduled to arrive at a moment of
// that clock, written into `keyPipe`.
struct ScriptedTime {
    int64_t nowMillis = 0;
    int polls = 0;
    int zeroTimeouts = 0;
    int64_t keyAt = -1;
    std::string key;
    int keyPipe = -1;
};

inline ScriptedTime& Script()
{
    static ScriptedTime script;
    return script;
}

inline int ScriptedClock(clockid_t, struct timespec* ts)
{
    ts->tv_sec = Script().nowMillis / 1000;
    ts->tv_nsec = (Script().nowMillis % 1000) * 1000000;
    return 0;
}

inline int ScriptedPoll(struct pollfd* fds, nfds_t count, int timeout)
{
    ScriptedTime& script = Script();
    ++script.polls;
    if (timeout == 0) ++script.zeroTimeouts;
    const int ready = RealSysTable().poll(fds, count, 0);
    if (ready != 0 || timeout <= 0) return ready;
    if (script.keyAt >= 0 && script.nowMillis + timeout >= script.keyAt) {
        script.nowMillis = script.keyAt;
        script.keyAt = -1;
        if (write(script.keyPipe, script.key.data(), script.key.size()) < 0) ADD_FAILURE() << "key";
        return RealSysTable().poll(fds, count, 0);
    }
    script.nowMillis += timeout;
    return 0;
}

// Swaps in the fakes; the console is stopped and the real table put back at the end.
struct ConsoleTest : ::testing::Test {
    void SetUp() override
    {
        Fake() = ConsoleFake {};
        Fake().original.c_lflag = ICANON | ECHO | ISIG;
        Fake().original.c_iflag = ICRNL;
        Sys.write = FakeWrite;
        Sys.isatty = FakeIsatty;
        Sys.getWindowSize = FakeWindowSize;
        Sys.tcgetattr = FakeGetMode;
        Sys.tcsetattr = FakeSetMode;
    }
    void TearDown() override
    {
        StopConsole();
        RestoreSysTable();
    }
    static void WriteLine(const std::string& text)
    {
        WriteScreen(text);
        WriteScreenLineEnd();
    }
    static std::string& Out() { return Fake().output; }
};
