// The console's life: its start and stop, the signal handlers (Ctrl-C as Ctrl-Break,
// SIGTERM and SIGHUP with the terminal put back), the break itself and the program's end.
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
volatile sig_atomic_t breakRequested = 0;
volatile sig_atomic_t terminalActive = 0;

constexpr int handledSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Ctrl-C stands for Ctrl-Break: only noted here, and acted on at the next output or wait.
void OnInterrupt(int)
{
    const int saved = errno;
    breakRequested = 1;
    if (console.wakePipe[1] >= 0) {
        const char wake = 1;
        (void)Sys.write(console.wakePipe[1], &wake, 1);
    }
    errno = saved;
}

// SIGTERM and SIGHUP end the program at once, the terminal put back first. The signal is
// raised again with its default action, so that whoever started the program sees it end
// by that signal, as it would have without the console.
void OnTerminate(int signal)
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
    Sys.raise(signal);
}

void InstallHandlers()
{
    for (int i = 0; i < 4; ++i) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait in poll must wake for Ctrl-C.
        action.sa_handler = handledSignals[i] == SIGINT ? OnInterrupt
                          : handledSignals[i] == SIGPIPE ? SIG_IGN
                                                         : OnTerminate;
        Sys.sigaction(handledSignals[i], &action, &console.previous[i]);
    }
}

void RestoreHandlers()
{
    for (int i = 0; i < 4; ++i) Sys.sigaction(handledSignals[i], &console.previous[i], nullptr);
}

} // namespace

const Renderer* ConsoleRenderer = &PlainRenderer;

bool ConsoleStarted() { return console.started; }

void CheckBreak()
{
    if (BreakRequested()) EndOnBreak();
}

bool BreakRequested() { return breakRequested != 0 && !console.ending; }

int BreakWakeFd() { return console.wakePipe[0]; }

void FlushBeforeWait()
{
    if (console.started) ConsoleRenderer->flush(true);
}

void EndOnBreak()
{
    console.ending = true;
    breakRequested = 0;
    DiscardWaitingKeys();
    PutByte('^');
    PutByte('C');
    PutLineEnd();
    EndProgram(255);
}

namespace {

void StartConsoleAs(bool plainAnswer)
{
    if (console.started) return;
    ResetOutput();
    breakRequested = 0;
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
    StopConsole();
    Sys.exit(exitCode);
    std::abort(); // a stand-in for exit that returned
}
