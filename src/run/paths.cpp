// The folders of -i and -m: completed with their closing backslash, walked safely and held
// open for the run, before anything else of the run happens.
#include "errors/errors.h"
#include "run/run.h"

namespace {

constexpr char backslash = '\\';

[[noreturn]] void RefuseLongPath(const RunRecord& run, const Text& text)
{
    WriteScreen("Sökvägen är för lång (högst 242 tecken): "_cp);
    WriteScreen(text.View());
    WriteScreenLineEnd();
    EndBeforeSweep(run);
}

// A link on the way that someone other than root or the runner could have pointed
// anywhere: following it would let them choose where this run creates and writes files.
[[noreturn]] void RefuseUnsafePath(const RunRecord& run, const Text& folder)
{
    WriteScreen("Osäker sökväg: "_cp);
    WriteScreen(folder.View());
    WriteScreenLineEnd();
    EndBeforeSweep(run);
}

// A drive alone names its current folder, as DOS reads it; a backslash behind it would
// name the root instead. It is held as that drive's "." and shown as typed.
bool IsDriveAlone(const Text& text) { return text.length == 2 && text.At(2) == ':'; }

} // namespace

PathText TakePath(const RunRecord& run, Text text, bool whole)
{
    if (text.Empty()) return PathText();
    const bool closed = RightPart(text, 1) == Text("\\");
    if (!whole || std::size_t{text.length} + (closed ? 0 : 1) > pathMaximum) RefuseLongPath(run, text);

    PathText path = text;
    if (IsDriveAlone(text)) path.Append('.');
    if (!closed) path.Append(backslash);
    const Text folder = IsDriveAlone(text) ? text : LeftPart(path, static_cast<int16_t>(path.length - 1));
    // The folder is proved to exist by walking to it and holding it open for the run, not
    // by changing into it and back: every name in it is then resolved in the folder this
    // walk reached, and the current folder never moves.
    const uint16_t code = HoldFolder(path.View());
    if (code == unsafePath) RefuseUnsafePath(run, folder);
    if (code != dosOk) {
        ReportIoError(folder, code);
        EndBeforeSweep(run);
    }
    return path;
}
