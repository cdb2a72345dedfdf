// DOS names onto host names: drive and separators, the byte-for-byte then case-blind
// match of each part, the walk of a name's folders (each part entered as walk.cpp enters
// it), the folders of a run held open, and the rules of 8.3 names. What they keep between
// look-ups lives in the host record, whose HeldFolder tells what it spares and when it is
// stale.
#include "platform/cp437.h"
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

struct DosPath {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

uint16_t SplitDosPath(std::string_view text, DosPath& path)
{
    if (text.size() >= 2 && text[1] == ':') {
        if (CountryUpperChar(text[0]) != 'C') return dosInvalidDrive;
        text.remove_prefix(2);
    }
    path.absolute = !text.empty() && IsSeparator(text[0]);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        if (end > start) path.parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return dosOk;
}

bool StatEntry(int dirFd, const std::string& name, struct stat& st)
{
    return Sys.fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// No control character: such a name matches nothing and is given to no file.
bool IsPrintable(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return IsControlByte(c); });
}

bool IsAscii(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// What one pass over a folder found: the host names folding to the one sought (`host` the
// first), and the hashes of the names not spelt as their upper-case form (when asked for;
// sorted, each once).
struct FolderScan {
    int matches = 0;
    std::string host;
    std::vector<uint32_t> oddHashes;
    ScannedRecords* names = nullptr; // where the 8.3 names go, when they are kept
};

// Reads the listing on to its end. `folded` is the name looked for ("" for none);
// `spellings` asks for the odd hashes.
void ScanListing(DIR* dir, const std::string& folded, bool spellings, FolderScan& scan)
{
    std::string entryFolded, upperUtf8;
    while (struct dirent* entry = Sys.readdir(dir)) {
        const std::string_view name = entry->d_name;
        // A first scan only looks for the one name, and a name too long to be an 8.3
        // one is folded only when it may fold to that: each character takes a byte at
        // least, and one byte exactly when it is ASCII.
        const bool mayBeShort = name.size() <= shortNameHostMax;
        if (!spellings && !mayBeShort &&
            (name.size() < folded.size() || (name.size() != folded.size() && IsAscii(name))))
            continue;
        if (!FoldHostName(name, entryFolded)) continue;
        if (scan.names && mayBeShort && IsValidShortName(entryFolded))
            AppendScannedName(*scan.names, name, entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN);
        if (spellings) {
            Cp437ToUtf8(entryFolded, upperUtf8);
            if (upperUtf8 != name) scan.oddHashes.push_back(HashName(entryFolded));
        }
        if (entryFolded == folded && ++scan.matches == 1) scan.host = name;
    }
    std::sort(scan.oddHashes.begin(), scan.oddHashes.end());
    scan.oddHashes.erase(std::unique(scan.oddHashes.begin(), scan.oddHashes.end()), scan.oddHashes.end());
    scan.oddHashes.shrink_to_fit();
}

bool ReadFolder(int dirFd, const std::string& folded, bool spellings, FolderScan& scan)
{
    DIR* dir = OpenListing(dirFd);
    if (!dir) return false;
    ScanListing(dir, folded, spellings, scan);
    Sys.closedir(dir);
    return true;
}

HeldFolder* HeldOf(HostRecord& host, int dirFd)
{
    for (HeldFolder& held : host.heldFolders)
        if (held.folder.dirFd == dirFd) return &held;
    return nullptr;
}

// Whether the folded name can only be spelt in upper case in the held folder.
bool OnlyUpperSpelling(HeldFolder& held, const std::string& folded)
{
    if (!held.spellingsKnown) {
        FolderScan scan;
        if (!ReadFolder(held.folder.dirFd, std::string(), true, scan)) return false;
        held.oddHashes = std::move(scan.oddHashes);
        held.spellingsKnown = true;
    }
    return !std::binary_search(held.oddHashes.begin(), held.oddHashes.end(), HashName(folded));
}

// The host spelling of a code page 437 part, and whether a host name spelt so is one the
// program can see: one that folds (FoldHostName), as every name a scan matches must. A
// control byte, which the spelling keeps as it is, folds to nothing.
bool SeenSpelling(std::string_view part, std::string& host)
{
    Cp437ToUtf8(part, host);
    std::string folded;
    return FoldHostName(host, folded);
}

// Finds the host entry for one DOS part in a folder: byte for byte first, then ignoring
// case, where two or more case-blind matches count as none. Both see only the names the
// fold sees, so that -m and -i reach no folder but the one typed: an exact match of a
// name the fold cannot read would be a folder no listing shows under that name.
bool LookUpPart(HostRecord& run, const HostName& folder, std::string_view part, std::string& host, struct stat& st)
{
    std::string exact;
    if (!IsPrintable(part) || !SeenSpelling(part, exact)) return false;
    const int dirFd = folder.dirFd;
    if (StatEntry(dirFd, exact, st)) {
        host = exact;
        return true;
    }
    std::string folded(part);
    CountryUpperBuffer(folded.data(), folded.size());
    HeldFolder* held = HeldOf(run, dirFd);
    if (held && OnlyUpperSpelling(*held, folded)) {
        std::string upper;
        if (!SeenSpelling(folded, upper) || upper == exact || !StatEntry(dirFd, upper, st)) return false;
        host = upper;
        return true;
    }
    // A folder walked afresh is looked at, and its names kept for the search that follows
    // (ScannedNames); a held one is not, and nothing would tell them stale.
    FolderScan scan;
    ScannedRecords names;
    const bool keep = folder.dirMtime.tv_sec != 0 || folder.dirMtime.tv_nsec != 0;
    if (keep) scan.names = &names;
    if (!ReadFolder(dirFd, folded, false, scan)) return false;
    if (keep) run.scanned = ScannedNames {folder.dirDev, folder.dirIno, folder.dirMtime, std::move(names)};
    if (scan.matches != 1) return false;
    host = scan.host;
    return StatEntry(dirFd, host, st);
}

// Links on the way to a folder, counted over the whole walk, as the kernel counts them.
constexpr int linksPerWalk = 40;

// Opens the start folder and walks `count` parts of `path` as folders, each part opened
// without following it (see EnterEntry). A link it will not follow gives 5, with
// `out.unsafeLink` set.
uint16_t WalkFoldersAfresh(HostRecord& host, const DosPath& path, size_t count, HostName& out)
{
    out.dirFd = Sys.open(path.absolute ? "/" : ".", folderOpenFlags, 0);
    if (out.dirFd < 0) return DosCodeOf(errno, ioOpen);
    if (!IdentifyFolder(out)) return dosPathNotFound;
    int linksLeft = linksPerWalk;
    for (size_t i = 0; i < count; ++i) {
        std::string part;
        struct stat st {};
        if (!LookUpPart(host, out, path.parts[i], part, st)) return dosPathNotFound;
        if (const uint16_t code = EnterEntry(host.effectiveUser, out, part, linksLeft)) return code;
    }
    return dosOk;
}

std::string WalkKey(const DosPath& path, size_t count)
{
    std::string key(path.absolute ? "\\" : "");
    for (size_t i = 0; i < count; ++i) {
        std::string part(path.parts[i]);
        CountryUpperBuffer(part.data(), part.size());
        key += part;
        key += '\\';
    }
    return key;
}

// The held folder of the key (which tells an absolute path from a relative one).
HeldFolder* FindHeldFolder(HostRecord& host, const std::string& key)
{
    for (HeldFolder& held : host.heldFolders)
        if (held.key == key) return &held;
    return nullptr;
}

// Walks the first `folders` parts of `path` into `out`, or borrows the held folder they
// name. A link refused on the way is an access denied here: only the held folders of -m
// and -i speak of unsafe paths.
uint16_t WalkInto(HostRecord& host, const DosPath& path, size_t folders, HostName& out)
{
    if (const HeldFolder* held = FindHeldFolder(host, WalkKey(path, folders))) {
        out = held->folder;
        return dosOk;
    }
    const uint16_t code = WalkFoldersAfresh(host, path, folders, out);
    if (code == dosOk) return dosOk;
    ReleaseHostName(out);
    return code;
}

} // namespace

void AppendScannedName(ScannedRecords& records, std::string_view hostName, bool mayBeFile)
{
    constexpr size_t pieceBytes = 64 * 1024;
    if (records.empty() || records.back().size() + 1 + hostName.size() > pieceBytes) {
        records.emplace_back();
        records.back().reserve(pieceBytes);
    }
    std::vector<char>& piece = records.back();
    piece.push_back(static_cast<char>(hostName.size() | (mayBeFile ? 0 : notAFile)));
    piece.insert(piece.end(), hostName.begin(), hostName.end());
}

void NoteOwnFolderChange(HostRecord& host, const HostName& name)
{
    ScannedNames& scanned = host.scanned;
    struct stat st {};
    std::string folded;
    if (scanned.dev != name.dirDev || scanned.ino != name.dirIno || !SameTime(scanned.mtime, name.dirMtime) ||
        Sys.fstat(name.dirFd, &st) != 0) {
        scanned = ScannedNames {};
        return;
    }
    scanned.mtime = st.st_mtim;
    if (name.leaf.size() <= shortNameHostMax && FoldHostName(name.leaf, folded) && IsValidShortName(folded))
        AppendScannedName(scanned.records, name.leaf, true);
}

bool TakeScannedNames(HostRecord& host, const HostName& folder, ScannedRecords& records)
{
    ScannedNames& scanned = host.scanned;
    const bool current = scanned.dev == folder.dirDev && scanned.ino == folder.dirIno &&
                         SameTime(scanned.mtime, folder.dirMtime) && (folder.dirMtime.tv_sec || folder.dirMtime.tv_nsec);
    if (current) records = std::move(scanned.records);
    scanned = ScannedNames {};
    return current;
}

DIR* OpenListing(int dirFd)
{
    const int fd = Sys.openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* dir = fd < 0 ? nullptr : Sys.fdopendir(fd);
    if (fd >= 0 && !dir) Sys.close(fd);
    return dir;
}

void ReleaseHostName(HostName& name)
{
    if (name.dirFd >= 0 && !name.borrowedFd) Sys.close(name.dirFd);
    name = HostName {};
}

uint16_t ResolveDosName(HostRecord& host, std::string_view dosName, HostName& out, bool* looked)
{
    ReleaseHostName(out);
    DosPath path;
    if (const uint16_t code = SplitDosPath(dosName, path)) return code;
    if (path.parts.empty()) return dosName.empty() ? dosFileNotFound : dosPathNotFound;
    if (IsSeparator(dosName.back())) return dosPathNotFound; // a folder, if anything
    if (const uint16_t code = WalkInto(host, path, path.parts.size() - 1, out)) return code;
    const std::string_view leaf = path.parts.back();
    std::string folded(leaf);
    CountryUpperBuffer(folded.data(), folded.size());
    if (!IsPrintable(folded)) return dosFileNotFound;
    HeldFolder* held = HeldOf(host, out.dirFd);
    if (looked) *looked = !(held && folded == leaf && OnlyUpperSpelling(*held, folded));
    if (!looked || *looked) out.found = LookUpPart(host, out, leaf, out.leaf, out.st);
    if (!out.found) Cp437ToUtf8(folded, out.leaf);
    return dosOk;
}

uint16_t ResolveDosFolder(HostRecord& host, std::string_view dosPath, HostName& out)
{
    ReleaseHostName(out);
    DosPath path;
    if (const uint16_t code = SplitDosPath(dosPath, path)) return code;
    return WalkInto(host, path, path.parts.size(), out);
}

FolderHold HoldFolder(HostRecord& host, std::string_view dosPath)
{
    DosPath path;
    if (const uint16_t code = SplitDosPath(dosPath, path)) return FolderHold {code};
    std::string key = WalkKey(path, path.parts.size());
    if (HeldFolder* held = FindHeldFolder(host, key)) {
        ++held->holds;
        return FolderHold {};
    }
    HostName folder;
    const uint16_t code = WalkFoldersAfresh(host, path, path.parts.size(), folder);
    if (code != dosOk) {
        const bool unsafe = folder.unsafeLink;
        ReleaseHostName(folder);
        if (unsafe) return FolderHold {dosAccessDenied, true};
        return FolderHold {code == dosInvalidDrive || code == dosTooManyFiles ? code : uint16_t {dosPathNotFound}};
    }
    folder.borrowedFd = true;
    host.heldFolders.push_back(HeldFolder {.key = std::move(key), .folder = folder, .holds = 1});
    return FolderHold {};
}

void ReleaseFolder(HostRecord& host, std::string_view dosPath)
{
    DosPath path;
    if (SplitDosPath(dosPath, path) != dosOk) return;
    HeldFolder* held = FindHeldFolder(host, WalkKey(path, path.parts.size()));
    if (!held || --held->holds > 0) return;
    Sys.close(held->folder.dirFd);
    host.heldFolders.erase(host.heldFolders.begin() + (held - host.heldFolders.data()));
}

bool FoldHostName(std::string_view hostName, std::string& folded)
{
    // Printable ASCII, which most names are, is its own code page 437 text: every name of a
    // scanned folder is folded.
    if (PrintableAsciiRun(hostName) == hostName.size()) folded.assign(hostName);
    else if (!Utf8ToCp437(hostName, folded)) return false;
    CountryUpperBuffer(folded.data(), folded.size());
    return true;
}

// The bytes no part of an 8.3 name holds, one flag a byte: every name of a folder that a
// search or a scan reads is tested.
constexpr std::array<bool, 256> notInShortName = [] {
    std::array<bool, 256> table {};
    for (int c = 0; c < 256; ++c) table[c] = IsControlByte(static_cast<unsigned char>(c));
    for (char c : std::string_view("\"*+,/:;<=>?[\\]| .")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool IsValidShortName(std::string_view name)
{
    if (name.size() > shortNameMax) return false;
    size_t dot = std::string_view::npos;
    for (size_t i = 0; i < name.size(); ++i)
        if (notInShortName[static_cast<unsigned char>(name[i])]) {
            if (name[i] != '.' || dot != std::string_view::npos) return false;
            dot = i;
        }
    const size_t baseLength = dot == std::string_view::npos ? name.size() : dot;
    const size_t extLength = dot == std::string_view::npos ? 1 : name.size() - dot - 1;
    return baseLength >= 1 && baseLength <= 8 && extLength >= 1 && extLength <= 3;
}

