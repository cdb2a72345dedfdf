// The console's life: its start and stop, the signal handlers (Ctrl-C as Ctrl-Break,
// SIGTERM and SIGHUP with the terminal put back; each only noted once stops are held),
// the break itself and the program's end.
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/sys.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct Console {
    bool started = false;
    bool ending = false; // the break mark is being written: no second break
    int wakePipe[2] = {-1, -1};
    struct sigaction previous[4];
};
Console console;

// Written by the handlers, read everywhere else.
volatile sig_atomic_t stopSignal = 0; // the first SIGINT, SIGTERM or SIGHUP not yet acted on
volatile sig_atomic_t stopsHeld = 0;  // from HoldStops on: every stop is only noted
volatile sig_atomic_t terminalActive = 0;

constexpr int handledSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void WakeWait()
{
    if (console.wakePipe[1] >= 0) {
        const char wake = 1;
        (void)Sys.write(console.wakePipe[1], &wake, 1);
    }
}

// SIGTERM and SIGHUP before stops are held end the program at once, the terminal put
// back first. The signal is raised again with its default action, so that whoever
// started the program sees it end by that signal, as it would have without the console.
void EndFromHandler(int signal)
{
    if (terminalActive) {
        char reset[64];
        (void)Sys.write(1, reset, static_cast<std::size_t>(FormatTerminalReset(reset)));
    }
    RestoreKeyboardFromSignal();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    Sys.sigaction(signal, &fallback, nullptr);
    Sys.raise(signal); // delivered as the handler returns
}

// Ctrl-C stands for Ctrl-Break: only noted here, and acted on at the next output or wait.
// Once stops are held, SIGTERM and SIGHUP are noted the same way, and the run acts on
// every stop at its next test between two files, never inside a copy, an erase or a line
// of its log. A wait is woken either way.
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

void InstallHandlers()
{
    for (int i = 0; i < 4; ++i) {
        struct sigaction action {};
        // No stop interrupts the handler of another: the first one noted is the one obeyed.
        sigemptyset(&action.sa_mask);
        for (const int signal : stopSignals) sigaddset(&action.sa_mask, signal);
        // No SA_RESTART: a wait in poll must wake for a stop.
        action.sa_handler = handledSignals[i] == SIGPIPE ? SIG_IGN : OnStop;
        Sys.sigaction(handledSignals[i], &action, &console.previous[i]);
    }
}

void RestoreHandlers()
{
    for (int i = 0; i < 4; ++i) Sys.sigaction(handledSignals[i], &console.previous[i], nullptr);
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

void EndByStop()
{
    const int signal = stopSignal;
    if (signal == SIGINT) EndOnBreak();
    if (signal == 0) FinishProgram(0); // no stop noted: an ordinary end
    StopConsole();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    Sys.sigaction(signal, &fallback, nullptr);
    Sys.raise(signal);
    // Only a stand-in for raise, or a host that would not deliver it, comes here.
    Sys.exit(128 + signal);
    std::abort();
}

namespace {

void StartConsoleAs(bool plainAnswer)
{
    if (console.started) return;
    ResetOutput();
    stopSignal = 0;
    stopsHeld = 0;
    console.ending = false;
    // A standard descriptor the program was started without reads as an empty input and
    // takes output to nowhere; left closed, the wake pipe would take its number.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (Sys.fstat(fd, &st) != 0 && errno == EBADF) Sys.open("/dev/null", O_RDWR, 0);
    }
    if (Sys.pipe2(console.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) console.wakePipe[0] = console.wakePipe[1] = -1;
    InstallHandlers();
    ResetModel();
    unsigned short columns = 0, rows = 0;
    const bool tty = Sys.isatty(1) == 1;
    if (!plainAnswer && tty && Sys.getWindowSize(1, &columns, &rows) == 0 && columns >= screenColumns &&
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

void StartConsole() { StartConsoleAs(false); }

void StartPlainConsole() { StartConsoleAs(true); }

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
