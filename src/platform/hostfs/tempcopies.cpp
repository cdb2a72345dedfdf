// The temporary names of the move's copies, and the removal of those a run left behind.
//
// A copy that must replace an old archive file, or that cannot be nameless, lives under
// `.zimbrel-HOST-PID-N.tmp` until it takes its name in one rename. A run killed in
// between leaves it there: a whole copy, never the only one, since the source is erased
// only after that rename. Before a run first puts a file into a folder it removes what
// earlier runs of this machine left there, but only what carries this machine's name and
// the number of a process that is not running: a run on another machine that shares the
// archive, or one at work here, keeps its own.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char tempPrefix[] = ".zimbrel-";
constexpr char tempSuffix[] = ".tmp";
unsigned TemporaryCounter = 0;

// `.zimbrel-HOST-`, the start of this machine's names: HOST is the machine's name as it may
// stand in a file name, letters, digits, '.', '_' and '-' kept, anything else as '_', at
// most 64 characters; "unknown" without one.
const std::string& MachinePrefix()
{
    static const std::string prefix = [] {
        char name[256] = {};
        std::string text;
        if (Sys.gethostname(name, sizeof name - 1) == 0) text = name;
        if (text.size() > 64) text.resize(64);
        for (char& c : text) {
            const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-';
            if (!safe) c = '_';
        }
        return tempPrefix + (text.empty() ? std::string("unknown") : text) + "-";
    }();
    return prefix;
}

// Digits only, at least one, no more than a process number can have; false otherwise.
bool TakeNumber(std::string_view& text, unsigned long& value)
{
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    const size_t length = static_cast<size_t>(end - text.data());
    if (err != std::errc {} || length > 10) return false;
    text.remove_prefix(length);
    return true;
}

// The process number of a name this machine's runs make, exactly `.zimbrel-HOST-PID-N.tmp`;
// 0 for any other name. The rest after this machine's name must be two numbers and the
// suffix, so another machine whose name begins with this one's never matches.
pid_t LeftBy(std::string_view name)
{
    const std::string& prefix = MachinePrefix();
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    unsigned long pid = 0, counter = 0;
    if (!TakeNumber(name, pid) || !name.starts_with('-')) return 0;
    name.remove_prefix(1);
    if (!TakeNumber(name, counter) || name != tempSuffix) return 0;
    return pid > 0 && pid <= 0x3fffffff ? static_cast<pid_t>(pid) : 0;
}

bool Gone(pid_t pid) { return pid != Sys.getpid() && Sys.kill(pid, 0) != 0 && errno == ESRCH; }

// The folders cleared in this run, by device and inode.
std::vector<std::pair<dev_t, ino_t>> ClearedFolders;

} // namespace

std::string TemporaryName()
{
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "%ld-%u", static_cast<long>(Sys.getpid()), ++TemporaryCounter);
    return MachinePrefix() + numbers + tempSuffix;
}

void ClearLeftCopies(const HostName& target)
{
    for (const auto& [dev, ino] : ClearedFolders)
        if (dev == target.dirDev && ino == target.dirIno) return;
    ClearedFolders.emplace_back(target.dirDev, target.dirIno);
    DIR* dir = OpenListing(target.dirFd);
    if (!dir) return;
    bool removed = false;
    while (const struct dirent* entry = Sys.readdir(dir)) {
        const pid_t pid = LeftBy(entry->d_name);
        if (pid == 0 || !Gone(pid)) continue;
        // A plain file only: a link or anything else of that name is somebody else's.
        struct stat st {};
        if (Sys.fstatat(target.dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (Sys.unlinkat(target.dirFd, entry->d_name, 0) == 0) removed = true;
    }
    Sys.closedir(dir);
    if (removed) NoteOwnFolderChange(target);
}
