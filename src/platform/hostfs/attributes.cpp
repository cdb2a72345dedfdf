// DOS attributes on host files, kept as a Samba file server keeps them: hidden, system,
// archive and read-only in the user.DOSATTRIB extended attribute, in its text form or in
// Samba's binary structure, and read-only also as the owner's write permission cleared.
// Whether the process may make getxattrat is kept for the process (MayTryCall), which
// spares the refused call per file. (A move's copy carries the value itself byte for byte,
// with the other extended
// attributes: placecopy.cpp.)
#include "platform/cp437.h"
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace {

constexpr const char* dosAttribName = "user.DOSATTRIB";
// Set in an attribute word when the file carried user.DOSATTRIB, which the DOS byte alone
// cannot tell.
constexpr uint16_t attrHostXattr = 0x8000;
constexpr uint16_t attrKept = attrReadOnly | attrHidden | attrSystem | attrArchive;
// Samba writes at most some 60 bytes; a longer value is none of its forms.
constexpr size_t valueCapacity = 256;

// Samba's binary form: a NUL-terminated text (empty now, the text form in older versions),
// then, aligned to 2, the version twice as 16-bit numbers (the second is the switch of the
// union that follows), then the version's fields aligned to 4. Everything is little-endian
// and 64-bit fields are aligned to 4 only. Of the fields only the attribute word is taken;
// Samba itself takes it whatever the valid-fields flags of versions 3 to 5 say.
struct DosInfoLayout {
    uint16_t version;
    uint8_t fieldBytes; // the fixed fields, which must all be there
    uint8_t attribAt;   // offset of the 32-bit attribute word among them
    bool nameFollows;   // a UTF-8 name closes the fields
};
constexpr DosInfoLayout dosInfoLayouts[] = {
    {1, 40, 0, false}, // attrib, ea_size, size, alloc_size, create_time, change_time
    {2, 52, 4, true},  // flags, attrib, ea_size, size, alloc_size, create, change and write time, name
    {3, 44, 4, false}, // valid flags, attrib, ea_size, size, alloc_size, create_time, change_time
    {4, 24, 4, false}, // valid flags, attrib, itime, create_time
    {5, 16, 4, false}, // valid flags, attrib, create_time
};

uint32_t Little(const unsigned char* at, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// The text form: "0x" and one to eight hex digits.
bool ParseHexText(std::string_view text, uint32_t& word)
{
    if (text.size() < 3 || text.size() > 10 || !(text.starts_with("0x") || text.starts_with("0X"))) return false;
    const char* end = text.data() + text.size();
    const auto [at, err] = std::from_chars(text.data() + 2, end, word, 16);
    return err == std::errc {} && at == end;
}

// The name that closes version 2 ends at its NUL or, as Samba reads it, at the end of the
// value; it must be UTF-8 either way, or Samba cannot read the value.
bool IsUtf8Name(std::string_view name)
{
    name = name.substr(0, name.find('\0'));
    char32_t u = 0;
    for (int step = 0; !name.empty(); name.remove_prefix(static_cast<size_t>(step)))
        if ((step = DecodeUtf8(name, u)) <= 0) return false;
    return true;
}

// The attribute word of a user.DOSATTRIB value, or false when the value is none of the
// forms Samba has written (a cut structure, an unknown version, garbage). Writes nothing
// but `word`: the directory search may ask it from several threads at once.
bool ParseDosAttrib(const unsigned char* value, size_t length, uint32_t& word)
{
    const std::string_view bytes(reinterpret_cast<const char*>(value), length);
    const size_t textLength = std::min(bytes.find('\0'), length);
    if (bytes.find_first_not_of('\0', textLength) == std::string_view::npos)
        return ParseHexText(bytes.substr(0, textLength), word);

    const size_t versionAt = (textLength + 2) & ~size_t {1};
    const size_t fieldsAt = (versionAt + 4 + 3) & ~size_t {3};
    if (fieldsAt > length) return false;
    const uint32_t version = Little(value + versionAt, 2);
    if (Little(value + versionAt + 2, 2) != version) return false;
    for (const DosInfoLayout& layout : dosInfoLayouts) {
        if (layout.version != version) continue;
        const size_t end = fieldsAt + layout.fieldBytes;
        if (end > length) return false;
        if (layout.nameFollows && !IsUtf8Name(bytes.substr(end))) return false;
        word = Little(value + fieldsAt + layout.attribAt, 4);
        return true;
    }
    return false;
}

struct DosAttribValue {
    int err = ENODATA; // 0 when read, ENODATA when there is none, else why it could not be
    size_t length = 0;
    unsigned char bytes[valueCapacity];
};

// What a read of the extended attribute gave. No such attribute, or a file system without
// extended attributes, is the plain case; any other refusal leaves the file unknown.
void TakeRead(ssize_t length, int err, DosAttribValue& value)
{
    if (err == ENOTSUP || err == EOPNOTSUPP) err = ENODATA;
    value.err = length >= 0 ? 0 : err;
    value.length = length >= 0 ? static_cast<size_t>(length) : 0;
}

void ReadValueOfFd(int fd, DosAttribValue& value)
{
    const ssize_t length = Sys.fgetxattr(fd, dosAttribName, value.bytes, sizeof value.bytes);
    TakeRead(length, errno, value);
}

void ReadValueAt(int dirFd, const char* hostName, DosAttribValue& value)
{
    // Every file a search returns is asked this, and an open, a read and a close cost
    // three times the one call that most hosts have. Only its two plain answers, the
    // value or none, are taken from it; any other refusal gets the descriptor's answer,
    // so the result is the same either way.
    // A host older than the call answers ENOSYS; a seccomp filter that does not know it (a
    // service manager's, made before the call was) answers EPERM, and would for every file.
    // Only the first call finds out; the search's threads read by descriptor meanwhile.
    bool asking = false;
    if (MayTryCall(HostCall::getxattrat, asking)) {
        const ssize_t length = Sys.getxattrat(dirFd, hostName, AT_SYMLINK_NOFOLLOW, dosAttribName,
                                              value.bytes, sizeof value.bytes);
        const int err = errno;
        const bool refused = length < 0 && (err == ENOSYS || err == EPERM);
        if (asking || refused) NoteCallAnswer(HostCall::getxattrat, refused);
        errno = err;
        if (length >= 0 || err == ENODATA) return TakeRead(length, err, value);
    }
    // O_NONBLOCK keeps a pipe from holding us up.
    const int fd = Sys.openat(dirFd, hostName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) return TakeRead(-1, errno == ENOENT ? ENODATA : errno, value);
    ReadValueOfFd(fd, value);
    Sys.close(fd);
}

// The DOS attributes of a value, with the host bit when the file carried one. A value
// that cannot be read makes the file hidden, so that nothing touches it.
uint16_t AttrOfValue(const DosAttribValue& value, mode_t mode)
{
    uint16_t attr = attrArchive;
    uint32_t word = 0;
    if (value.err == 0 && ParseDosAttrib(value.bytes, value.length, word))
        attr = static_cast<uint16_t>((word & attrKept) | attrHostXattr);
    else if (value.err != ENODATA)
        attr = attrHidden | attrHostXattr;
    if ((mode & S_IWUSR) == 0) attr |= attrReadOnly;
    return attr;
}

} // namespace

uint16_t HostFileAttr(int dirFd, const char* hostName, mode_t mode)
{
    DosAttribValue value;
    ReadValueAt(dirFd, hostName, value);
    return AttrOfValue(value, mode);
}

uint16_t FileAttrOfFd(int fd, mode_t mode)
{
    DosAttribValue value;
    ReadValueOfFd(fd, value);
    return AttrOfValue(value, mode);
}

bool IsReadOnlyFile(int fd, mode_t mode)
{
    if ((mode & S_IWUSR) == 0) return true;
    DosAttribValue value;
    ReadValueOfFd(fd, value);
    return (AttrOfValue(value, mode) & attrReadOnly) != 0;
}

uint16_t AttrOfLookedEntry(const SearchRec& rec, const HostName& looked)
{
    if (SeenUnchanged(rec.found, looked.st)) return rec.found.attrWord;
    // The file held is read through its descriptor: a second open of it, where the host
    // has no call that reads an attribute by name, would break its lease.
    const FoundEntry& found = rec.found;
    if (found.held >= 0 && static_cast<uint64_t>(looked.st.st_dev) == found.version.device &&
        static_cast<uint64_t>(looked.st.st_ino) == found.version.inode)
        return FileAttrOfFd(found.held, looked.st.st_mode);
    return HostFileAttr(looked.dirFd, looked.leaf.c_str(), looked.st.st_mode);
}
