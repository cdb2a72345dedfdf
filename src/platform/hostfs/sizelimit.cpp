// The file-size limit as the program meets it: a write past the limit fails with EFBIG,
// as a full disk fails, so that the text layer and the copy can keep what fitted and say
// what was lost, rather than the program being killed by SIGXFSZ part-way through a line.
#include "platform/platform.h"
#include "platform/sys.h"

#include <signal.h>

void IgnoreFileSizeSignal()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The one call that can fail here fails only for a signal number the host lacks.
    (void)Sys.sigaction(SIGXFSZ, &ignore, nullptr);
}
