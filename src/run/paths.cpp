// The folders of -i and -m: completed with their closing backslash, walked safely and held
// open for the run, before anything else of the run happens; and the archive of a move,
// which must take new files before the countdown begins.
#include "errors/errors.h"
#include "run/run.h"

namespace {

constexpr char backslash = '\\';

[[noreturn]] void RefuseLongPath(const RunRecord& run, const Text& text)
{
    // Layout: at most 50 columns; the path follows.
    RefuseRun(run, Msg("Sökvägen är för lång (högst 242 tecken): "), text.View());
}

// A link on the way that someone other than root or the runner could have pointed
// anywhere: following it would let them choose where this run creates and writes files.
[[noreturn]] void RefuseUnsafePath(const RunRecord& run, const Text& folder)
{
    // Layout: at most 50 columns; the path follows.
    RefuseRun(run, Msg("Osäker sökväg: "), folder.View());
}

// A drive alone names its current folder, as DOS reads it; a backslash behind it would
// name the root instead. It is held as that drive's "." and shown as typed.
bool IsDriveAlone(const Text& text) { return text.length == 2 && text.At(2) == ':'; }

// Layout: at most 50 columns; the path follows.
constexpr MessageId archiveRefusal = Msg("Flyttkatalogen kan inte skrivas: ");

// With the archive as the host names it on standard error.
void ShowArchiveRefusal(const RunRecord& run, const Text& folder, uint16_t code)
{
    const std::string hostPath = HostPathOf(*run.host, run.runSettings.movePath.View());
    if (code == dosAccessDenied) ShowDiagnosticLine(ShownText(archiveRefusal), folder.View(), 0, hostPath);
    else ReportIoError(folder, code, 0, hostPath);
}

} // namespace

PathText ShownFolder(const Text& typed)
{
    const bool closed = RightPart(typed, 1) == Text("\\");
    const bool root = typed.length == 1 || (typed.length == 3 && typed.At(2) == ':');
    if (!closed || root) return typed;
    return LeftPart(typed, static_cast<int16_t>(typed.length - 1));
}

PathText TakePath(const RunRecord& run, Text text, bool whole)
{
    if (text.Empty()) return PathText();
    const bool closed = RightPart(text, 1) == Text("\\");
    if (!whole || std::size_t{text.length} + (closed ? 0 : 1) > pathMaximum) RefuseLongPath(run, text);

    PathText path = text;
    if (IsDriveAlone(text)) path.Append('.');
    if (!closed) path.Append(backslash);
    const Text folder = ShownFolder(text);
    // The folder is proved to exist by walking to it and holding it open for the run, not
    // by changing into it and back: every name in it is then resolved in the folder this
    // walk reached, and the current folder never moves.
    const FolderHold held = HoldFolder(*run.host, path.View());
    if (held.unsafe) RefuseUnsafePath(run, folder);
    if (held.code != dosOk) {
        ReportIoError(folder, held.code);
        EndRunOnIoError(run, WayOut::beforeSweep, folder, held.code);
    }
    return path;
}

void RefuseUnwritableArchive(const RunRecord& run)
{
    if (CurrentRunAction(run.runSettings) != RunAction::move) return;
    const uint16_t code = CheckFolderWritable(*run.host, run.runSettings.movePath.View());
    if (code == dosOk) return;
    const Text folder = run.runSettings.moveShown;
    ShowArchiveRefusal(run, folder, code);
    // Held where the end, which never returns, leaves nothing behind.
    const Text refusal(ShownText(archiveRefusal));
    if (code == dosAccessDenied) EndBeforeSweep(run, refusal.View(), folder.View());
    EndRunOnIoError(run, WayOut::beforeSweep, folder, code);
}
