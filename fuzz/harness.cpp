// The shared fuzz harness: scratch folder, quiet console, and the program's end caught
// with a long jump.
#include "harness.h"

#include "platform/platform.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace {

std::string scratch;
std::jmp_buf endJump;
bool endArmed = false;
int endCode = 0;

// No frame between RunCatchingExit and the program's end holds anything that needs its
// destructor, so jumping over them loses nothing (LeakSanitizer would say otherwise).
void EndByJump(int code)
{
    if (!endArmed) std::_Exit(code);
    endCode = code;
    std::longjmp(endJump, 1);
}

ssize_t DropStdout(int fd, const void* data, size_t count)
{
    if (fd == 1) return static_cast<ssize_t>(count);
    return RealSysTable().write(fd, data, count);
}

int NeverTerminal(int) { return 0; }

// libFuzzer's own handlers for SIGINT and the rest must stay in place.
int KeepHandlers(int, const struct sigaction*, struct sigaction* old)
{
    if (old) *old = {};
    return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveScratch()
{
    if (!scratch.empty()) nftw(scratch.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

void FuzzSetUp()
{
    char folder[] = "/tmp/zimbrel-fuzz-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) FuzzFail("no scratch folder");
    scratch = folder;
    std::atexit(RemoveScratch);
    Sys.write = DropStdout;
    Sys.isatty = NeverTerminal;
    Sys.sigaction = KeepHandlers;
    Sys.exit = EndByJump;
    StartConsole();
}

const std::string& FuzzFolder() { return scratch; }

int RunCatchingExit(void (*body)(void* context), void* context)
{
    int result = -1;
    endArmed = true;
    if (setjmp(endJump) == 0) body(context);
    else result = endCode;
    endArmed = false;
    if (!InScratchFolder() && chdir(scratch.c_str()) != 0) FuzzFail("cannot return to the scratch folder");
    StartConsole();
    return result;
}

void WriteScratchFile(const char* name, std::string_view bytes)
{
    const std::string path = scratch + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) FuzzFail("cannot create a scratch file");
    while (!bytes.empty()) {
        const ssize_t done = write(fd, bytes.data(), bytes.size());
        if (done <= 0) FuzzFail("cannot write a scratch file");
        bytes.remove_prefix(static_cast<size_t>(done));
    }
    close(fd);
}

bool InScratchFolder()
{
    char here[4096];
    return getcwd(here, sizeof here) && scratch == here;
}

void FuzzFail(const char* what)
{
    std::fprintf(stderr, "zimbrel fuzz: %s\n", what);
    std::abort();
}
