// Host paths for what the program tells: the folder it runs in and the host path a DOS
// name reaches, in the host's own bytes, so that a message or a listing names the file
// as a shell would. Nothing here opens anything but what the resolver opens anyway.
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The path the host gives a descriptor now, through /proc; empty where /proc is not
// mounted or the folder has gone since it was opened.
std::string PathOfFd(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = Sys.readlinkat(AT_FDCWD, link.c_str(), buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<size_t>(length));
            // A removed folder reads "/old/path (deleted)", which is no path of anything.
            if (path.empty() || path[0] != '/') return {};
            return path;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::string HostCurrentDir()
{
    std::vector<char> buffer(256);
    while (!Sys.getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

std::string HostPathOf(HostRecord& host, std::string_view dosName)
{
    HostName name;
    const bool folder = !dosName.empty() && (dosName.back() == '\\' || dosName.back() == '/');
    const uint16_t code = folder ? ResolveDosFolder(host, dosName, name) : ResolveDosName(host, dosName, name);
    std::string path = code == dosOk ? PathOfFd(name.dirFd) : std::string();
    if (!path.empty() && !folder) {
        if (path.back() != '/') path.push_back('/');
        path.append(name.leaf);
    }
    ReleaseHostName(name);
    return path;
}
