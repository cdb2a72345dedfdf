// A zimbrel child for the fault and timing tests: resource limits set before the exec,
// the keyboard a pipe the test writes to when it chooses, the screen a file read back at
// the end, so that a test can kill the run, starve it or change its folders while it
// waits; a pseudo-terminal for runs on a terminal, and busy loops that load every core.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

#include <gtest/gtest.h>

struct ChildSetup {
    std::vector<std::pair<int, rlim_t>> limits; // resource, soft and hard limit
    bool ignoreFileSizeSignal = false;          // a write past RLIMIT_FSIZE fails instead of killing
    std::string screenFile;                     // standard output and error; /dev/null when empty
    uid_t runAs = 0;                            // user and group to run as; 0 keeps the test's
    std::string program;                        // the binary to run; the built one when empty
};

struct Child {
    pid_t pid = -1;
    int keys = -1; // write end of standard input
};

inline Child StartZimbrel(const std::string& cwd, const std::vector<std::string>& args, const ChildSetup& setup = {})
{
    Child child;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return child;
    signal(SIGPIPE, SIG_IGN);
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        const std::string out = setup.screenFile.empty() ? "/dev/null" : setup.screenFile;
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        // Nothing of the test's own (other children's pipes above all) counts against a limit.
        close_range(3, ~0U, 0);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        if (setup.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
        for (const auto& [resource, value] : setup.limits) {
            struct rlimit limit = {value, value};
            setrlimit(resource, &limit);
        }
        if (setup.runAs != 0 && (setgroups(0, nullptr) != 0 || setgid(setup.runAs) != 0 || setuid(setup.runAs) != 0))
            _exit(125);
        const char* program = setup.program.empty() ? ZIMBREL_BINARY : setup.program.c_str();
        std::vector<char*> argv {const_cast<char*>(program)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    close(in[0]);
    child.keys = in[1];
    return child;
}

inline void PressKeys(Child& child, const std::string& keys)
{
    if (child.keys >= 0 && write(child.keys, keys.data(), keys.size()) < 0) {
        close(child.keys);
        child.keys = -1;
    }
}

// Closes the keyboard and waits; the exit status, or 128 + the signal that ended it.
inline int FinishZimbrel(Child& child)
{
    if (child.keys >= 0) close(child.keys);
    child.keys = -1;
    int status = 0;
    if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid) return -1;
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A whole run under `setup` with `keys` typed at once; the screen as the plain renderer
// wrote it.
inline RunResult RunLimited(const std::string& cwd, const std::vector<std::string>& args, ChildSetup setup,
                            const std::string& keys = "x")
{
    TempDir screen;
    setup.screenFile = screen / "screen.txt";
    Child child = StartZimbrel(cwd, args, setup);
    PressKeys(child, keys);
    RunResult result;
    result.exitCode = FinishZimbrel(child);
    result.output = ReadFileBytes(setup.screenFile);
    return result;
}

// True when `user` (with its own group alone) may pass through every folder above `path`
// and through `path` itself, as a run with ChildSetup::runAs must.
inline bool UserCanReach(uid_t user, const std::string& path)
{
    for (std::string at = path; !at.empty();) {
        struct stat st {};
        if (stat(at.c_str(), &st) != 0) return false;
        const mode_t search = st.st_uid == user ? S_IXUSR : st.st_gid == user ? S_IXGRP : S_IXOTH;
        if ((st.st_mode & search) == 0) return false;
        const size_t slash = at.find_last_of('/');
        at = slash == std::string::npos ? "" : at.substr(0, slash);
    }
    return true;
}

// A copy of the built program in `folder`, which is opened to everyone, for a run as
// another user: the build folder may lie in a home folder that only its owner enters.
// Empty when the copy cannot be made or `user` still cannot reach it.
inline std::string ProgramCopyFor(uid_t user, const TempDir& folder)
{
    const std::string copy = folder / "zimbrel";
    WriteFileBytes(copy, ReadFileBytes(ZIMBREL_BINARY));
    if (chmod(copy.c_str(), 0755) != 0 || chmod(folder.path.c_str(), 0755) != 0) return "";
    if (ReadFileBytes(copy) != ReadFileBytes(ZIMBREL_BINARY) || !UserCanReach(user, copy)) return "";
    return copy;
}

// Whether the child has ended, without reaping it.
inline bool Ended(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// A child a failed assertion leaves behind, stopped or running, is killed.
struct Reaped {
    Child& child;
    ~Reaped()
    {
        if (child.pid <= 0) return;
        kill(child.pid, SIGKILL);
        FinishZimbrel(child);
    }
};

// Stops the child (SIGSTOP) and waits until it is stopped.
inline void StopChild(pid_t pid, const std::string& what = "")
{
    kill(pid, SIGSTOP);
    int stopped = 0;
    ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << what << "status " << stopped;
}

// Watches a folder for rule files leaving it (erased, or renamed into the archive), or,
// `arriving`, for copies taking their names in it, from before the run starts. Where it
// may, the watcher runs at the highest priority, so that a busy machine delays the run
// and not the test.
struct LeavingWatch {
    int fd = -1;
    size_t gone = 0;
    int niceness = 0;
    explicit LeavingWatch(const std::string& folder, bool arriving = false)
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd, folder.c_str(), arriving ? IN_CREATE | IN_MOVED_TO : IN_DELETE | IN_MOVED_FROM);
        niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
    }
    ~LeavingWatch()
    {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
        close(fd);
    }
    LeavingWatch(const LeavingWatch&) = delete;
    LeavingWatch& operator=(const LeavingWatch&) = delete;

    // Hands each rule file's name that left to `seen`; returns once `count` have left or
    // the run has ended.
    template <typename Seen> void Await(size_t count, pid_t pid, Seen&& seen)
    {
        alignas(struct inotify_event) char events[65536];
        while (gone < count && !Ended(pid)) {
            struct pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 5) <= 0) continue;
            const ssize_t got = read(fd, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                if (event->len > 0 && std::strstr(event->name, ".RUL")) {
                    ++gone;
                    seen(std::string(event->name));
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }
    void Await(size_t count, pid_t pid)
    {
        Await(count, pid, [](const std::string&) {});
    }
};

// ---------------------------------------------------------------------------------------
// Pseudo-terminals
// ---------------------------------------------------------------------------------------

struct Pty {
    int master = -1;
    int slave = -1; // kept open here, so that its modes can be read after the run
    std::string slaveName;
    ~Pty()
    {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

inline bool OpenPty(Pty& pty, unsigned short rows = 25)
{
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return false;
    pty.slaveName = ptsname(pty.master);
    pty.slave = open(pty.slaveName.c_str(), O_RDWR | O_NOCTTY);
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = rows;
    return pty.slave >= 0 && ioctl(pty.slave, TIOCSWINSZ, &size) == 0;
}

// Reads what the terminal got until `until` shows up, the child ends or time runs out.
inline bool ReadUntil(int master, std::string& seen, const std::string& until, pid_t pid, int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!until.empty() && seen.find(until) != std::string::npos) return true;
        struct pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) seen.append(buffer, static_cast<size_t>(got));
        } else if (until.empty()) {
            siginfo_t info {};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return true;
        }
    }
    return until.empty() ? false : seen.find(until) != std::string::npos;
}

// ---------------------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------------------

// A busy loop on every core for the object's lifetime, so that a test of timing sees the
// scheduling of a loaded machine.
struct BusyLoops {
    std::vector<pid_t> pids;
    BusyLoops()
    {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (;;) __asm__ __volatile__("");
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (const pid_t pid : pids) kill(pid, SIGKILL);
        for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
};

// A tmpfs mounted on a folder for one case, taken down again before the folder goes.
struct SmallDisk {
    std::string at;
    bool mounted = false;
    SmallDisk(const std::string& folder, const char* size) : at(folder)
    {
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk()
    {
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
};
