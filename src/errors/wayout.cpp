// The ways out of the program and the exit code each gives. Scripts and schedulers that
// call the program without -e rely on 0 for every way out, so the codes below are given
// only when the command line asks for them (-e).
#include "errors/errors.h"
#include "platform/platform.h"

namespace {

struct WayOutCode {
    WayOut way;
    int code;
};

constexpr WayOutCode wayOutCodes[] = {
    {WayOut::finished, 0},
    {WayOut::failed, 1},
    {WayOut::beforeSweep, 2},
    {WayOut::aborted, 3},
};

int CodeOf(WayOut way)
{
    for (const WayOutCode& entry : wayOutCodes)
        if (entry.way == way) return entry.code;
    return 0;
}

} // namespace

void NoteFailure(ExitStatusRecord& status) { status.failureReported = true; }

void BeginSweep(ExitStatusRecord& status) { status.sweepBegun = true; }

int ExitCodeOf(const ExitStatusRecord& status, WayOut way)
{
    // A run that went to its end after reporting a failure did not go well.
    if (way == WayOut::finished && status.failureReported) way = WayOut::failed;
    return CodeOf(way);
}

void EndProgramBy(const ExitStatusRecord& status, WayOut way)
{
    EndProgram(status.onRequest ? ExitCodeOf(status, way) : 0);
}

void EndOnFailure(const ExitStatusRecord& status)
{
    EndProgramBy(status, status.sweepBegun ? WayOut::failed : WayOut::beforeSweep);
}
