// DOS attributes on host files: read-only is the owner's write permission; hidden, system
// and archive live in the user.DOSATTRIB extended attribute in the text form Samba and
// Wine keep ("0x" and hex digits).
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* dosAttribName = "user.DOSATTRIB";
// Set in the word GetFileAttr returns when the file carried user.DOSATTRIB, so that a copy
// handed that word writes it to the target as well.
constexpr uint16_t attrHostXattr = 0x8000;
constexpr uint16_t attrKept = attrHidden | attrSystem | attrArchive;

// False when the value is absent or is not the text form; a form we cannot read is
// treated as absent rather than guessed at.
bool ParseDosAttrib(const char* text, size_t length, uint16_t& value)
{
    while (length > 0 && text[length - 1] == '\0') --length;
    if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    uint32_t parsed = 0;
    for (size_t i = 2; i < length; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0 || parsed > 0xFFFFFF) return false;
        parsed = parsed * 16 + static_cast<uint32_t>(digit);
    }
    value = static_cast<uint16_t>(parsed & 0xFF);
    return true;
}

// A descriptor for reading and setting extended attributes. O_NONBLOCK keeps a pipe
// from holding us up; failing that (no read permission), -1 and the mode bits only.
int OpenForAttributes(const HostName& name)
{
    return Sys.openat(name.dirFd, name.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0);
}

uint16_t AttrOfValue(const char* value, ssize_t length, mode_t mode)
{
    uint16_t attr = attrArchive;
    uint16_t parsed = 0;
    if (length > 0 && ParseDosAttrib(value, static_cast<size_t>(length), parsed))
        attr = static_cast<uint16_t>((parsed & attrKept) | attrHostXattr);
    if ((mode & S_IWUSR) == 0) attr |= attrReadOnly;
    return attr;
}

uint16_t FileAttrOf(int fd, mode_t mode)
{
    char value[64];
    const ssize_t length = fd >= 0 ? Sys.fgetxattr(fd, dosAttribName, value, sizeof value) : -1;
    return AttrOfValue(value, length, mode);
}

// Cleared once the host has shown that it lacks getxattrat.
bool TryGetXattrAt = true;

} // namespace

// Used by the directory search for each file it returns.
uint16_t HostFileAttr(int dirFd, const char* hostName, mode_t mode)
{
    // A search asks this of every file it returns, and an open, a read and a close cost
    // three times the one call that most hosts now have. Only its two plain answers, the
    // value or none, are taken from it; any other refusal gets the descriptor's answer,
    // so the result is the same either way.
    if (TryGetXattrAt) {
        char value[64];
        const ssize_t length = Sys.getxattrat(dirFd, hostName, AT_SYMLINK_NOFOLLOW, dosAttribName, value, sizeof value);
        if (length >= 0 || errno == ENODATA) return AttrOfValue(value, length, mode);
        if (errno == ENOSYS) TryGetXattrAt = false;
    }
    const int fd = Sys.openat(dirFd, hostName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0);
    const uint16_t attr = FileAttrOf(fd, mode);
    if (fd >= 0) Sys.close(fd);
    return attr;
}

uint16_t GetFileAttr(std::string_view dosName, uint16_t& attr)
{
    attr = 0;
    HostName name;
    uint16_t code = ResolveDosName(dosName, name);
    if (code == dosOk && !name.found) code = dosFileNotFound;
    if (code == dosOk) {
        struct stat st {};
        // A link is never followed, as no open follows one.
        if (Sys.fstatat(name.dirFd, name.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            code = DosCodeOf(errno, ioOpen);
        } else if (S_ISLNK(st.st_mode)) {
            code = dosAccessDenied;
        } else if (S_ISDIR(st.st_mode)) {
            attr = attrDirectory;
        } else {
            const int fd = OpenForAttributes(name);
            attr = FileAttrOf(fd, st.st_mode);
            if (fd >= 0) Sys.close(fd);
        }
    }
    ReleaseHostName(name);
    return code;
}

uint16_t SetFileAttr(std::string_view dosName, uint16_t attr)
{
    HostName name;
    uint16_t code = ResolveDosName(dosName, name);
    if (code == dosOk && !name.found) code = dosFileNotFound;
    struct stat st {};
    if (code == dosOk && Sys.fstatat(name.dirFd, name.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        code = DosCodeOf(errno, ioOpen);
    if (code == dosOk && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) code = dosAccessDenied;
    if (code != dosOk) {
        ReleaseHostName(name);
        return code;
    }
    const bool readOnly = (attr & attrReadOnly) != 0;
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = readOnly ? mode & ~mode_t {0222} : mode | S_IWUSR;
    const int fd = OpenForAttributes(name);
    auto applyMode = [&]() {
        if (wanted == mode) return;
        const int rc = fd >= 0 ? Sys.fchmod(fd, wanted) : Sys.fchmodat(name.dirFd, name.leaf.c_str(), wanted, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) code = DosCodeOf(errno, ioOpen);
    };
    // The extended attribute is written while the file is writable: an owner who is not
    // root may not change it once the write permission is gone.
    if (!readOnly) applyMode();
    if (fd >= 0) {
        // A file system that refuses extended attributes keeps the read-only bit alone;
        // that is no failure.
        if ((attr & (attrHidden | attrSystem | attrHostXattr)) != 0) {
            char text[8];
            const int length = std::snprintf(text, sizeof text, "0x%x", attr & (attrKept | attrReadOnly));
            Sys.fsetxattr(fd, dosAttribName, text, static_cast<size_t>(length), 0);
        } else {
            // Without this an overwritten target would keep an old hidden mark.
            Sys.fremovexattr(fd, dosAttribName);
        }
    }
    if (readOnly) applyMode();
    if (fd >= 0) Sys.close(fd);
    ReleaseHostName(name);
    return code;
}
