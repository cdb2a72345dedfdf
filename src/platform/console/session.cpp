// The console's life: its start and stop, the signal handlers (Ctrl-C as Ctrl-Break;
// SIGTERM, SIGHUP and every other signal that would end the program, with the terminal
// put back; each only noted once stops are held), the break itself and the program's end.
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/sys.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Console {
    bool started = false;
    bool ending = false; // the break mark is being written: no second break
    int wakePipe[2] = {-1, -1};
    bool takenOver[NSIG] = {};       // the signals whose handling StartConsole set
    struct sigaction previous[NSIG]; // and what each had before
};
Console console;

// Written by the handlers, read everywhere else.
volatile sig_atomic_t stopSignal = 0; // the first stop not yet acted on
volatile sig_atomic_t stopsHeld = 0;  // from HoldStops on: every stop is only noted
volatile sig_atomic_t terminalActive = 0;

// Ctrl-C, which stands for Ctrl-Break, and the stops of a service manager and of a
// terminal gone: taken over whatever the program was started with.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Every other signal whose default action ends the process and that can be caught (these,
// and the realtime ones) is a stop as SIGTERM is: none may leave the terminal without echo,
// its cursor hidden and its scroll region set, nor end the sweep inside a file's move.
// Each is taken over only where its default action stands: one the program was started
// with ignored stays ignored (a shell's background job ignores SIGQUIT), and one that a
// library of the process handles (a profiler's SIGPROF) keeps its handler. Left alone:
// SIGIO and SIGXFSZ, which belong to the host files (a lease broken, a write past the
// file-size limit); SIGPIPE, ignored below; and the signals of a fault in the program
// itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), after which none of
// its code can be trusted to run.
constexpr int endingSignals[] = {
    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Calls `visit` with every stop, and whether it is taken over whatever it was found at.
// The realtime signals are numbered by the C library at run time, after those it keeps
// for its own threads.
template <typename Visit>
void ForEachStop(Visit visit)
{
    for (const int signal : stopSignals) visit(signal, true);
    for (const int signal : endingSignals) visit(signal, false);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal, false);
}

void WakeWait()
{
    if (console.wakePipe[1] >= 0) {
        const char wake = 1;
        (void)Sys.write(console.wakePipe[1], &wake, 1);
    }
}

// The signal again, at its default action, so that whoever started the program sees it
// end by that signal (a core-dumping one may dump), as it would have without the console.
void RaiseAtDefault(int signal)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    Sys.sigaction(signal, &fallback, nullptr);
    Sys.raise(signal);
}

// A stop other than Ctrl-C before stops are held ends the program at once, the terminal
// put back first; the signal raised is delivered as the handler returns.
void EndFromHandler(int signal)
{
    if (terminalActive) {
        char reset[64];
        (void)Sys.write(1, reset, static_cast<std::size_t>(FormatTerminalReset(reset)));
    }
    RestoreKeyboardFromSignal();
    RaiseAtDefault(signal);
}

// Ctrl-C stands for Ctrl-Break: only noted here, and acted on at the next output or wait.
// Once stops are held, every other stop is noted the same way, and the run acts on it at
// its next test between two files, never inside a copy, an erase or a line of its log. A
// wait is woken either way.
void OnStop(int signal)
{
    const int saved = errno;
    if (signal != SIGINT && !stopsHeld) {
        EndFromHandler(signal);
    } else {
        if (stopSignal == 0) stopSignal = signal;
        WakeWait();
    }
    errno = saved;
}

bool AtDefault(int signal)
{
    struct sigaction current {};
    return Sys.sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_DFL;
}

void TakeOver(int signal, void (*handler)(int), const sigset_t& mask)
{
    struct sigaction action {};
    action.sa_mask = mask;
    // No SA_RESTART: a wait in poll must wake for a stop.
    action.sa_handler = handler;
    if (Sys.sigaction(signal, &action, &console.previous[signal]) == 0) console.takenOver[signal] = true;
}

void InstallHandlers()
{
    // No stop interrupts the handler of another: the first one noted is the one obeyed.
    sigset_t mask;
    sigemptyset(&mask);
    ForEachStop([&](int signal, bool) { sigaddset(&mask, signal); });
    ForEachStop([&](int signal, bool always) {
        if (always || AtDefault(signal)) TakeOver(signal, OnStop, mask);
    });
    TakeOver(SIGPIPE, SIG_IGN, mask);
}

void RestoreHandlers()
{
    for (int signal = 1; signal < NSIG; ++signal) {
        if (console.takenOver[signal]) Sys.sigaction(signal, &console.previous[signal], nullptr);
        console.takenOver[signal] = false;
    }
}

[[noreturn]] void FinishProgram(int exitCode)
{
    StopConsole();
    Sys.exit(exitCode);
    std::abort(); // a stand-in for exit that returned
}

} // namespace

const Renderer* ConsoleRenderer = &PlainRenderer;

bool ConsoleStarted() { return console.started; }

bool ScreenOnOutput() { return ConsoleRenderer != &QuietRenderer; }

void CheckBreak()
{
    if (BreakRequested()) EndOnBreak();
}

bool BreakRequested() { return stopSignal == SIGINT && !stopsHeld && !console.ending; }

int BreakWakeFd() { return console.wakePipe[0]; }

void FlushBeforeWait()
{
    if (console.started) ConsoleRenderer->flush(true);
}

void EndOnBreak()
{
    console.ending = true;
    DiscardWaitingKeys();
    PutByte('^');
    PutByte('C');
    PutLineEnd();
    FinishProgram(255);
}

void HoldStops() { stopsHeld = 1; }

int StopRequested() { return stopsHeld ? stopSignal : 0; }

std::string SignalName(int signal)
{
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    const char* name = sigabbrev_np(signal);
    return name ? std::string("SIG") + name : "SIG" + std::to_string(signal);
}

void EndByStop()
{
    const int signal = stopSignal;
    if (signal == SIGINT) EndOnBreak();
    if (signal == 0) FinishProgram(0); // no stop noted: an ordinary end
    StopConsole();
    RaiseAtDefault(signal);
    // Only a stand-in for raise, or a host that would not deliver it, comes here.
    Sys.exit(128 + signal);
    std::abort();
}

namespace {

enum class ConsoleUse { screen, plainAnswer, quiet };

void StartConsoleAs(ConsoleUse use)
{
    const bool plainAnswer = use == ConsoleUse::plainAnswer;
    if (console.started) return;
    ResetOutput();
    stopSignal = 0;
    stopsHeld = 0;
    console.ending = false;
    // A standard descriptor the program was started without reads as an empty input and
    // takes output to nowhere; left closed, the wake pipe would take its number.
    // An answer is all its output: one with nowhere to go fails, as a write to a closed
    // descriptor does.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (Sys.fstat(fd, &st) != 0 && errno == EBADF) {
            Sys.open("/dev/null", O_RDWR, 0);
            if (fd == 1 && plainAnswer) MarkOutputClosed();
        }
    }
    if (Sys.pipe2(console.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) console.wakePipe[0] = console.wakePipe[1] = -1;
    InstallHandlers();
    ResetModel();
    unsigned short columns = 0, rows = 0;
    const bool tty = Sys.isatty(1) == 1;
    if (use == ConsoleUse::quiet) {
        ConsoleRenderer = &QuietRenderer;
    } else if (!plainAnswer && tty && Sys.getWindowSize(1, &columns, &rows) == 0 && columns >= screenColumns &&
        rows >= screenRows) {
        ConsoleRenderer = &TerminalRenderer;
        StartTerminalRenderer(rows);
        // The program's 80 x 25 cells scroll by themselves, the rest of a larger terminal
        // stays put; setting the region also homes the cursor.
        EmitControl(1, screenRows, 'r');
        Emit("\x1b[2J");
        terminalActive = 1;
    } else {
        ConsoleRenderer = &PlainRenderer;
        StartPlainRenderer(tty && !plainAnswer);
    }
    // An answer reads no key, so a terminal on standard input keeps its modes.
    if (!plainAnswer) StartKeyboard();
    console.started = true;
}

} // namespace

void StartConsole() { StartConsoleAs(ConsoleUse::screen); }

void StartPlainConsole() { StartConsoleAs(ConsoleUse::plainAnswer); }

void StartQuietConsole() { StartConsoleAs(ConsoleUse::quiet); }

void StopConsole()
{
    if (!console.started) return;
    ConsoleRenderer->stop();
    terminalActive = 0;
    StopKeyboard();
    RestoreHandlers();
    for (int& fd : console.wakePipe) {
        if (fd >= 0) Sys.close(fd);
        fd = -1;
    }
    console.started = false;
}

void EndProgram(int exitCode)
{
    // A stop noted while the run held stops ends the program its own way, whichever way
    // out the run took after it (its totals, the log's close, ESC, a failure).
    if (StopRequested() != 0) EndByStop();
    FinishProgram(exitCode);
}
