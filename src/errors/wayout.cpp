// The ways out of the program and the exit code each gives. Callers have relied on 0 for
// every way out for a long time, so the codes below are given only when the command line
// asks for them (-e); without it every way out stays 0.
#include "errors/errors.h"
#include "platform/platform.h"

ExitStatusRecord ExitStatus;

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

void NoteFailure() { ExitStatus.failureReported = true; }

void BeginSweep() { ExitStatus.sweepBegun = true; }

void EndProgramBy(WayOut way)
{
    // A run that went to its end after reporting a failure did not go well.
    if (way == WayOut::finished && ExitStatus.failureReported) way = WayOut::failed;
    EndProgram(ExitStatus.onRequest ? CodeOf(way) : 0);
}

void EndOnFailure() { EndProgramBy(ExitStatus.sweepBegun ? WayOut::failed : WayOut::beforeSweep); }
