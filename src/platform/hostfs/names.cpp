// DOS names onto host names: drive and separators, the byte-for-byte then case-blind
// match of each part, the walk of a name's folders (each part entered as walk.cpp enters
// it), the folders of a run held open, and the rules of 8.3 names.
//
// What is kept between look-ups, and when it can be stale:
// - A held folder's spellings (HeldFolder) spare a folder scan for every name looked up
//   there that it does not hold, the usual case for a file a move puts there: they are
//   taken once, at the first such name, and the program's own names (upper case) never
//   make them wrong. A mixed-case name that another program adds to the folder later in
//   the run stays unseen: a file moved there then takes its upper-case name beside it
//   (both fold to one DOS name, which the search hides) instead of replacing it.
// - A folder's twins (TwinCache), counted by a scan or by a search's own pass, spare the
//   next search of that folder its pass for ambiguous names while the folder's
//   modification time is the one seen at the count (the program's own creates and erases
//   carry it forward); a name another program adds within the same clock tick stays
//   unseen.
// - The current folder's identity (KnownCwd) spares a look at it for every name in a
//   relative held folder; the program never changes its current folder.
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

// A folder's twins as CountTwins gives them, which are few.
struct TwinCache {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    uint64_t lastUse = 0; // 0 for a slot never used, which no folder's inode matches
    std::vector<uint32_t> twinHashes;
};
constexpr size_t twinCacheSlots = 4;
TwinCache TwinCaches[twinCacheSlots];
uint64_t TwinCacheClock = 0;

// The folders of a run, as HoldFolder tells (platform.h). For a relative path the current
// folder must still be the one it was walked from.
struct HeldFolder {
    std::string key; // as WalkKey makes it
    bool absolute = false;
    HostName folder; // what a name in it borrows: no modification time (see KeepTwins)
    dev_t cwdDev = 0;
    ino_t cwdIno = 0;
    unsigned holds = 0;
    // The folded names whose host name there is not spelt as its own upper-case form,
    // hashed and sorted: for any other folded name the only host name that can match is
    // that upper-case spelling, which one lstat settles.
    bool spellingsKnown = false;
    std::vector<uint32_t> oddHashes {};
};
std::vector<HeldFolder> HeldFolders;

// The current folder as last looked at; holding and releasing a folder look again.
struct stat KnownCwd {};
bool CwdKnown = false;

bool LookAtCwd()
{
    CwdKnown = Sys.fstatat(AT_FDCWD, ".", &KnownCwd, 0) == 0;
    return CwdKnown;
}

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

TwinCache* FindTwinCache(dev_t dev, ino_t ino, const struct timespec& mtime)
{
    for (TwinCache& cache : TwinCaches)
        if (cache.dev == dev && cache.ino == ino && SameTime(cache.mtime, mtime)) {
            cache.lastUse = ++TwinCacheClock;
            return &cache;
        }
    return nullptr;
}

void KeepTwins(dev_t dev, ino_t ino, const struct timespec& mtime, std::vector<uint32_t> twinHashes)
{
    // A held folder is not looked at when a name in it is resolved: its time stays 0, and
    // nothing would tell its twins stale.
    if (mtime.tv_sec == 0 && mtime.tv_nsec == 0) return;
    TwinCache* cache = &TwinCaches[0];
    for (TwinCache& slot : TwinCaches)
        if ((slot.dev == dev && slot.ino == ino) || slot.lastUse < cache->lastUse) cache = &slot;
    *cache = TwinCache {dev, ino, mtime, ++TwinCacheClock, std::move(twinHashes)};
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
// first), the hashes of the names not spelt as their upper-case form (when asked for;
// sorted, each once), and those of its 8.3 names.
struct FolderScan {
    int matches = 0;
    std::string host;
    std::vector<uint32_t> oddHashes, shortHashes;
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
        if (mayBeShort && IsValidShortName(entryFolded)) scan.shortHashes.push_back(HashName(entryFolded));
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

// The values that occur more than once, sorted, each once; sorts `hashes`.
std::vector<uint32_t> RepeatedHashes(std::vector<uint32_t>& hashes)
{
    std::sort(hashes.begin(), hashes.end());
    std::vector<uint32_t> repeated;
    for (size_t i = 1; i < hashes.size(); ++i)
        if (hashes[i] == hashes[i - 1] && (repeated.empty() || repeated.back() != hashes[i])) repeated.push_back(hashes[i]);
    return repeated;
}

HeldFolder* HeldOf(int dirFd)
{
    for (HeldFolder& held : HeldFolders)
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
bool LookUpPart(const HostName& folder, std::string_view part, std::string& host, struct stat& st)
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
    HeldFolder* held = HeldOf(dirFd);
    if (held && OnlyUpperSpelling(*held, folded)) {
        std::string upper;
        if (!SeenSpelling(folded, upper) || upper == exact || !StatEntry(dirFd, upper, st)) return false;
        host = upper;
        return true;
    }
    // One pass over the folder, which counts its twins on the way.
    FolderScan scan;
    if (!ReadFolder(dirFd, folded, false, scan)) return false;
    KeepTwins(folder.dirDev, folder.dirIno, folder.dirMtime, RepeatedHashes(scan.shortHashes));
    if (scan.matches != 1) return false;
    host = scan.host;
    return StatEntry(dirFd, host, st);
}

// Links on the way to a folder, counted over the whole walk, as the kernel counts them.
constexpr int linksPerWalk = 40;

// Opens the start folder and walks `count` parts of `path` as folders, each part opened
// without following it (see EnterEntry). A link it will not follow gives 5, with
// `out.unsafeLink` set.
uint16_t WalkFoldersAfresh(const DosPath& path, size_t count, HostName& out)
{
    out.dirFd = Sys.open(path.absolute ? "/" : ".", folderOpenFlags, 0);
    if (out.dirFd < 0) return DosCodeOf(errno, ioOpen);
    if (!IdentifyFolder(out)) return dosPathNotFound;
    int linksLeft = linksPerWalk;
    for (size_t i = 0; i < count; ++i) {
        std::string host;
        struct stat st {};
        if (!LookUpPart(out, path.parts[i], host, st)) return dosPathNotFound;
        if (const uint16_t code = EnterEntry(out, host, linksLeft)) return code;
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

// Whether the held folder is the one its path reaches from here: one of a relative path
// is the one walked from the current folder as it is now.
bool HeldHere(const HeldFolder& held)
{
    return held.absolute ||
           ((CwdKnown || LookAtCwd()) && held.cwdDev == KnownCwd.st_dev && held.cwdIno == KnownCwd.st_ino);
}

// The held folder of the key (which tells an absolute path from a relative one).
HeldFolder* FindHeldFolder(const std::string& key)
{
    for (HeldFolder& held : HeldFolders)
        if (held.key == key && HeldHere(held)) return &held;
    return nullptr;
}

// Walks the first `folders` parts of `path` into `out`, or borrows the held folder they
// name. A link refused on the way is an access denied here: only the held folders of -m
// and -i speak of unsafe paths.
uint16_t WalkInto(const DosPath& path, size_t folders, HostName& out)
{
    if (const HeldFolder* held = FindHeldFolder(WalkKey(path, folders))) {
        out = held->folder;
        return dosOk;
    }
    const uint16_t code = WalkFoldersAfresh(path, folders, out);
    if (code == dosOk) return dosOk;
    ReleaseHostName(out);
    return code;
}

// The path of a folder to hold or release, split; a relative one needs the current folder
// looked at again.
uint16_t SplitHeldPath(std::string_view dosPath, DosPath& path)
{
    if (const uint16_t code = SplitDosPath(dosPath, path)) return code;
    return path.absolute || LookAtCwd() ? dosOk : dosPathNotFound;
}

} // namespace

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

void NoteOwnFolderChange(const HostName& name)
{
    TwinCache* cache = FindTwinCache(name.dirDev, name.dirIno, name.dirMtime);
    struct stat st {};
    if (cache && Sys.fstat(name.dirFd, &st) == 0) cache->mtime = st.st_mtim;
}

size_t CountTwins(const HostName& folder, DIR* listing, size_t entriesGuess, std::vector<uint32_t>& twins)
{
    if (const TwinCache* cache = FindTwinCache(folder.dirDev, folder.dirIno, folder.dirMtime)) {
        twins = cache->twinHashes;
        return 0;
    }
    FolderScan scan;
    // Room for twice the guess, of which only what is filled takes memory: a vector that
    // grows by copying would hold its old and its new buffer at once.
    scan.shortHashes.reserve(std::min<size_t>(2 * entriesGuess, size_t {1} << 22));
    ScanListing(listing, std::string(), false, scan);
    Sys.rewinddir(listing);
    twins = RepeatedHashes(scan.shortHashes);
    KeepTwins(folder.dirDev, folder.dirIno, folder.dirMtime, twins);
    return scan.shortHashes.size();
}

uint16_t ResolveDosName(std::string_view dosName, HostName& out, bool* looked)
{
    ReleaseHostName(out);
    DosPath path;
    if (const uint16_t code = SplitDosPath(dosName, path)) return code;
    if (path.parts.empty()) return dosName.empty() ? dosFileNotFound : dosPathNotFound;
    if (IsSeparator(dosName.back())) return dosPathNotFound; // a folder, if anything
    if (const uint16_t code = WalkInto(path, path.parts.size() - 1, out)) return code;
    const std::string_view leaf = path.parts.back();
    std::string folded(leaf);
    CountryUpperBuffer(folded.data(), folded.size());
    if (!IsPrintable(folded)) return dosFileNotFound;
    HeldFolder* held = HeldOf(out.dirFd);
    if (looked) *looked = !(held && folded == leaf && OnlyUpperSpelling(*held, folded));
    if (!looked || *looked) out.found = LookUpPart(out, leaf, out.leaf, out.st);
    if (!out.found) Cp437ToUtf8(folded, out.leaf);
    return dosOk;
}

uint16_t ResolveDosFolder(std::string_view dosPath, HostName& out)
{
    ReleaseHostName(out);
    DosPath path;
    if (const uint16_t code = SplitDosPath(dosPath, path)) return code;
    return WalkInto(path, path.parts.size(), out);
}

FolderHold HoldFolder(std::string_view dosPath)
{
    DosPath path;
    if (const uint16_t code = SplitHeldPath(dosPath, path)) return FolderHold {code};
    std::string key = WalkKey(path, path.parts.size());
    if (HeldFolder* held = FindHeldFolder(key)) {
        ++held->holds;
        return FolderHold {};
    }
    HostName folder;
    const uint16_t code = WalkFoldersAfresh(path, path.parts.size(), folder);
    if (code != dosOk) {
        const bool unsafe = folder.unsafeLink;
        ReleaseHostName(folder);
        if (unsafe) return FolderHold {dosAccessDenied, true};
        return FolderHold {code == dosInvalidDrive || code == dosTooManyFiles ? code : uint16_t {dosPathNotFound}};
    }
    folder.borrowedFd = true;
    folder.dirMtime = {};
    HeldFolders.push_back(HeldFolder {.key = std::move(key), .absolute = path.absolute,
                                      .folder = folder, .cwdDev = KnownCwd.st_dev, .cwdIno = KnownCwd.st_ino, .holds = 1});
    return FolderHold {};
}

void ReleaseFolder(std::string_view dosPath)
{
    DosPath path;
    if (SplitHeldPath(dosPath, path) != dosOk) return;
    HeldFolder* held = FindHeldFolder(WalkKey(path, path.parts.size()));
    if (!held || --held->holds > 0) return;
    Sys.close(held->folder.dirFd);
    HeldFolders.erase(HeldFolders.begin() + (held - HeldFolders.data()));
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

