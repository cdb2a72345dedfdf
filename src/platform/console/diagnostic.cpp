// Diagnostics on standard error: the program's messages of failures and refusals, for
// cron and systemd, which read standard error, when the screen goes somewhere else; and
// the end of an answer (--help, --version) whose output could not be written.
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/sys.h"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::string_view programPrefix = "zimbrel: ";

// Where standard error is the very file, pipe or terminal standard output is, the screen
// has shown the line already. When either descriptor cannot be looked at, the line is
// written all the same: a message shown twice is better than one a scheduler never sees,
// and a standard error that is not there takes the write as it would take any other.
bool StandardErrorIsSeparate()
{
    // A run whose standard output carries no screen shows no line there.
    if (!ScreenOnOutput()) return true;
    struct stat out {}, err {};
    if (Sys.fstat(1, &out) != 0 || Sys.fstat(2, &err) != 0) return true;
    return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

// One write for the whole line, so that lines of other writers to the same pipe never
// cut into it; a standard error that refuses is left alone.
void WriteErrorLine(const std::string& line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = Sys.write(2, line.data() + done, line.size() - done);
        if (wrote > 0) done += static_cast<std::size_t>(wrote);
        else if (!(wrote < 0 && errno == EINTR)) return;
    }
}

// The host's cause in its own words, as the host gives them in the C locale: the language
// of messages may be another since the program took it from the locale, and the C
// library's catalogs would then answer in it, in a character set the program never set.
const char* HostCause(int err)
{
    static const locale_t hostWords = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return hostWords != static_cast<locale_t>(nullptr) ? strerror_l(err, hostWords) : std::strerror(err);
}

// A host path as a line of UTF-8 shows it: bytes that are not UTF-8, and control
// characters, which would act on a terminal or break the line, as \xHH.
void AppendShownHostPath(std::string& line, std::string_view path)
{
    while (!path.empty()) {
        char32_t u = 0;
        const int used = DecodeUtf8(path, u);
        if (used > 0 && u >= 0x20 && !(u >= 0x7F && u <= 0x9F) && u != '\\') {
            line.append(path.substr(0, static_cast<size_t>(used)));
            path.remove_prefix(static_cast<size_t>(used));
            continue;
        }
        static constexpr char hex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(path[0]);
        line.append("\\x").push_back(hex[byte >> 4]);
        line.push_back(hex[byte & 15]);
        path.remove_prefix(1);
    }
}

} // namespace

void WriteDiagnostic(std::string_view cp437Line, int err, std::string_view hostPath)
{
    const std::size_t first = cp437Line.find_first_not_of(' ');
    if (first == std::string_view::npos || !StandardErrorIsSeparate()) return;
    const std::string_view text = cp437Line.substr(first, cp437Line.find_last_not_of(' ') + 1 - first);
    std::string line(programPrefix);
    // The screen's own glyphs, control bytes included, so that the line reads as the
    // screen shows it and never breaks in two.
    for (char c : text) {
        const CellText& cell = CellTexts[static_cast<unsigned char>(c)];
        line.append(cell.bytes, cell.length);
    }
    // Where on the host, and the cause as the host tells it: a DOS name cannot be pasted
    // into a shell, and a permission, a read-only file system and an I/O error all read
    // "File access denied" on the screen.
    if (!hostPath.empty() || err != 0) {
        line.append(" (");
        AppendShownHostPath(line, hostPath);
        if (!hostPath.empty() && err != 0) line.append(": ");
        if (err != 0) line.append(HostCause(err));
        line.append(")");
    }
    line.push_back('\n');
    WriteErrorLine(line);
}

void WriteHostNote(std::string_view text, int err)
{
    // On the terminal the screen is drawn on, a line of its own would break into the screen.
    if (!StandardErrorIsSeparate() && Sys.isatty(2)) return;
    std::string line(programPrefix);
    line.append(text);
    if (err != 0) line.append(": ").append(HostCause(err));
    WriteErrorLine(line.append("\n"));
}

std::string ErrnoName(int err)
{
    const char* name = err != 0 ? strerrorname_np(err) : nullptr;
    return name ? std::string(name) : std::string();
}

void EndAnswer()
{
    StopConsole();
    const int failure = OutputWriteError();
    if (failure != 0) {
        // In the words of the host, as the I/O messages are in English: what a user of the
        // other command-line tools reads when their output cannot be written.
        WriteErrorLine(std::string(programPrefix) + "write error: " + HostCause(failure) + "\n");
        Sys.exit(1);
    } else {
        Sys.exit(0);
    }
    std::abort(); // a stand-in for exit that returned
}
