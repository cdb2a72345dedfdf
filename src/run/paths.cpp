// The folders of -i and -m: completed with their closing backslash and proved to exist by
// changing into them and back, before anything else of the run happens.
#include "errors/errors.h"
#include "run/run.h"

namespace {

constexpr char backslash = '\\';

[[noreturn]] void RefuseLongPath(const Text& text)
{
    WriteScreen("Sökvägen är för lång (högst 242 tecken): "_cp);
    WriteScreen(text.View());
    WriteScreenLineEnd();
    EndProgramBy(WayOut::beforeSweep);
}

} // namespace

PathText TakePath(Text text, bool whole)
{
    if (text.Empty()) return PathText();
    const bool closed = RightPart(text, 1) == Text("\\");
    if (!whole || std::size_t{text.length} + (closed ? 0 : 1) > pathMaximum) RefuseLongPath(text);

    PathText path = text;
    if (!closed) path.Append(backslash);
    const Text folder = LeftPart(path, static_cast<int16_t>(path.length - 1));
    ChangeDir(folder.View());
    if (CheckIo(folder, true) != 0) EndProgramBy(WayOut::beforeSweep);
    // A run that could not come back would sweep the folder just tested.
    ChangeDir(StartDir);
    if (CheckIo(Text(StartDir), true) != 0) EndProgramBy(WayOut::beforeSweep);
    return path;
}
