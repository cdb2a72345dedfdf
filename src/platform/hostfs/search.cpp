// The DOS directory search over a host folder: regular files under valid 8.3 names,
// upper-cased, matched with DOS wildcards, case-ambiguous names hidden, in host order.
// A search streams the folder; it holds no list of its entries, only the few hashes of
// names that might be ambiguous, so a folder of 100 000 files costs little more memory
// than one of a thousand. A search is its record's (SearchRec::search) and holds its folder
// by a handle (FolderHandle) that each entry it returns shares, so an entry can be erased
// or moved in the folder it was found in for as long as the entry lives, whatever other
// searches are made meanwhile. The names of a folder searched for one name at a time are
// kept in the host record (FolderNames).
#include "platform/cp437.h"
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <memory>
#include <utility>
#include <vector>

struct SearchState {
    HostRecord* host = nullptr; // its names and workers
    DIR* dir = nullptr;
    FolderRef folder; // O_PATH descriptor of the folder, for stat and open by name
    int folderFd = -1; // the folder's, for the looks
    char pattern[11] = {};
    uint8_t mask = 0;
    std::vector<uint32_t> doubtfulHashes;  // sorted; hashes that occur twice or more
    bool pooled = false; // the workers read its listing and look at its entries
    SearchFilter filter;
    // Modification times before `surelyBefore` are of a date the filter lets through in
    // any time zone, those from `surelyAfter` on of one it passes over.
    int64_t surelyBefore = 0, surelyAfter = 0;
    size_t entriesGuess = 0; // of the whole listing
    size_t listedAlone = 0;  // entries the search read by itself
    size_t aloneUntil = 0;   // then the workers take the listing over
    StampDays days = {};     // the stamps of the entries the search looks at by itself
    ~SearchState();
};

namespace {

// The entries a search looks at by itself before workers take the listing over, unless
// the folder is known to be larger: a folder of a few dozen files is done before a
// worker would have started.
constexpr size_t entriesAlone = 64;
// A local time is less than a week away from UTC, whatever the time zone says.
constexpr int64_t zoneMargin = 7 * 86400;

// Ends the search; its folder stays while an entry it returned holds it.
void EndSearch(SearchState& search)
{
    // The workers may still have its entries, and use its folder and names.
    if (search.pooled) ReleaseStatPool(*search.host);
    if (search.dir) Sys.closedir(search.dir);
    search.dir = nullptr;
    search.pooled = false;
    search.doubtfulHashes = {};
}

// The padded 8 + 3 form of a pattern, upper-cased; "*" fills the rest of its part.
void MakePattern(std::string_view text, char (&pattern)[11])
{
    std::memset(pattern, ' ', sizeof pattern);
    const size_t dot = text.find('.');
    const std::string_view parts[2] = {text.substr(0, dot),
                                       dot == std::string_view::npos ? std::string_view {} : text.substr(dot + 1)};
    static constexpr size_t widths[2] = {8, 3};
    char* out = pattern;
    for (int p = 0; p < 2; ++p) {
        for (size_t i = 0; i < widths[p] && i < parts[p].size(); ++i) {
            if (parts[p][i] == '*') {
                std::memset(out + i, '?', widths[p] - i);
                break;
            }
            out[i] = CountryUpperChar(parts[p][i]);
        }
        out += widths[p];
    }
}

// `name` is a valid, folded 8.3 name, compared as its padded form. "?" matches any
// character, the padding included, which is how it matches nothing at the end of a part.
bool MatchesPattern(std::string_view name, const char (&pattern)[11])
{
    const size_t dot = std::min(name.find('.'), name.size());
    for (size_t i = 0; i < 11; ++i) {
        const size_t at = i < 8 ? i : dot + i - 7;
        const char c = (i < 8 ? i < dot : at < name.size()) ? name[at] : ' ';
        if (pattern[i] != '?' && pattern[i] != c) return false;
    }
    return true;
}

// The folded name of an entry when it is a candidate: an 8.3 name the pattern matches.
bool Candidate(const SearchState& search, const char* hostName, std::string& folded)
{
    return FoldHostName(hostName, folded) && IsValidShortName(folded) && MatchesPattern(folded, search.pattern);
}

// The number of entries of the listing, roughly, when no pass has counted them: a folder
// takes 20 to 40 bytes an 8.3 name on the usual file systems (ext4, XFS, Btrfs, tmpfs),
// and a small one takes a block.
size_t GuessEntries(const SearchState& search)
{
    struct stat st {};
    return Sys.fstat(search.folderFd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) / 32 : entriesAlone;
}

// Whether another entry of the folder folds to the name of this one. A folded character
// is spelt one way, or two where it is a letter with a lower case, so at most 2^11 host
// names fold to an 8.3 name; looking for each is cheaper than a pass over a large folder
// (of a million names, a few share a hash) and is only made for doubtful hashes.
bool IsAmbiguous(const SearchState& search, const char* hostName, const std::string& folded)
{
    if (search.doubtfulHashes.empty() ||
        !std::binary_search(search.doubtfulHashes.begin(), search.doubtfulHashes.end(), HashName(folded)))
        return false;
    size_t at[12], letters = 0;
    char lower[12];
    for (size_t i = 0; i < folded.size() && i < 12; ++i)
        for (int c = 0; c < 256; ++c)
            if (c != static_cast<unsigned char>(folded[i]) && CountryUpperChar(static_cast<char>(c)) == folded[i]) {
                at[letters] = i;
                lower[letters++] = static_cast<char>(c);
                break;
            }
    std::string spelling(folded), host;
    for (unsigned mask = 0; mask < 1u << letters; ++mask) {
        for (size_t k = 0; k < letters; ++k) spelling[at[k]] = mask >> k & 1 ? lower[k] : folded[at[k]];
        Cp437ToUtf8(spelling, host);
        struct stat st {};
        if (host != hostName && Sys.fstatat(search.folderFd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    }
    return false;
}

bool MaybeRegular(unsigned char type) { return type == DT_REG || type == DT_UNKNOWN; }

// The seconds of 00:00 UTC on a packed date (days counted in eras of 400 years).
int64_t UtcMidnightOf(uint32_t date)
{
    const unsigned month = (date >> 5) & 0x0F, day = date & 0x1F;
    const int64_t year = 1980 + (date >> 9) - (month <= 2 ? 1 : 0);
    const int64_t era = year / 400, yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return (era * 146097 + dayOfEra - 719468) * 86400;
}

void SetFilter(SearchState& search, const SearchFilter& filter)
{
    search.filter = filter;
    if (filter.datesBefore > 0xFFFF) return;
    const int64_t midnight = UtcMidnightOf(filter.datesBefore);
    search.surelyBefore = midnight - zoneMargin;
    search.surelyAfter = midnight + zoneMargin;
}

// Looks at a candidate's host file: shown when it is a regular file itself (a link is
// never followed) that the mask and the filter let through. Its attributes are read
// only then.
void LookAtFile(const SearchState& search, const char* hostName, const std::string& folded, EntryLook& look,
                StampDays& days)
{
    look.shown = look.passed = false; // the rest is filled in only for a file shown
    const SearchFilter& filter = search.filter;
    if (filter.skipName && filter.skipName(filter.context, folded)) {
        look.passed = true;
        return;
    }
    struct stat st {};
    if (Sys.fstatat(search.folderFd, hostName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    // Far from the first date passed over the seconds tell; near it the stamp does.
    const int64_t seconds = st.st_mtim.tv_sec;
    const bool dated = filter.datesBefore <= 0xFFFF;
    look.passed = dated && seconds >= search.surelyAfter;
    if (look.passed) return;
    look.stamp = PackStamp(seconds, days);
    look.passed = dated && seconds >= search.surelyBefore && (look.stamp >> 16) >= filter.datesBefore;
    if (look.passed) return;
    const uint16_t attr = HostFileAttr(search.folderFd, hostName, st.st_mode);
    if ((attr & (attrHidden | attrSystem)) & ~search.mask) return;
    look.shown = true;
    look.foldedLength = static_cast<uint8_t>(folded.size());
    std::memcpy(look.folded, folded.data(), folded.size());
    look.attr = attr;
    look.st = st;
}

// Everything the search decides of one entry of the listing. The workers run it too: it
// only reads the search, which stays as it is while they have its entries.
void LookAtListed(const SearchState& search, const char* hostName, unsigned char type, EntryLook& look,
                  StampDays& days)
{
    look.shown = look.passed = false;
    std::string folded;
    if (!MaybeRegular(type) || !Candidate(search, hostName, folded) || IsAmbiguous(search, hostName, folded)) return;
    LookAtFile(search, hostName, folded, look, days);
}

void LookAtPooled(const void* context, PooledEntry* entries, size_t count, StampDays& days)
{
    const SearchState& search = *static_cast<const SearchState*>(context);
    for (size_t i = 0; i < count; ++i)
        LookAtListed(search, entries[i].hostName, entries[i].type, entries[i].look, days);
}

// Fills the record from what was seen of a shown file, and where.
void FillRecord(const SearchState& search, const char* hostName, const EntryLook& look, SearchRec& rec)
{
    std::memset(rec.name, 0, sizeof rec.name);
    std::memcpy(rec.name, look.folded, look.foldedLength);
    rec.nameLength = look.foldedLength;
    // A file the caller still holds is given up with the entry it was.
    ReleaseEntry(rec);
    rec.found = FoundEntry {};
    rec.found.folder = search.folder;
    std::memcpy(rec.found.hostName, hostName, strnlen(hostName, sizeof rec.found.hostName - 1));
    TakeEntryLook(rec, look.st, look.attr, look.stamp);
}

// Searches for one name without wildcards are answered from the names of the folder
// (FolderNames), which give the same answers as the stream: valid 8.3 names by their
// padded form, an ambiguous one standing for none.
const FolderNames& NamesOfFolder(const SearchState& search)
{
    struct stat st {};
    FolderNames& names = search.host->literalNames;
    if (Sys.fstat(search.folderFd, &st) == 0 && names.dev == st.st_dev && names.ino == st.st_ino &&
        SameTime(names.mtime, st.st_mtim))
        return names;
    names = FolderNames {st.st_dev, st.st_ino, st.st_mtim, {}};
    std::string folded;
    char padded[11];
    while (struct dirent* entry = Sys.readdir(search.dir)) {
        if (!FoldHostName(entry->d_name, folded) || !IsValidShortName(folded)) continue;
        MakePattern(folded, padded);
        const auto [at, added] = names.hostOf.try_emplace(std::string(padded, sizeof padded), entry->d_name);
        if (!added) at->second.clear();
    }
    return names;
}

uint16_t FindLiteral(SearchState& search, SearchRec& rec)
{
    const FolderNames& names = NamesOfFolder(search);
    const auto at = names.hostOf.find(std::string(search.pattern, sizeof search.pattern));
    std::string folded;
    EntryLook look;
    if (at != names.hostOf.end() && !at->second.empty() && FoldHostName(at->second, folded))
        LookAtFile(search, at->second.c_str(), folded, look, search.days);
    if (look.shown) FillRecord(search, at->second.c_str(), look, rec);
    rec.passedOver = look.passed;
    const bool found = look.shown;
    // One name has one entry at most: the search is over either way.
    EndSearch(search);
    return found ? dosOk : dosNoMoreFiles;
}

// The workers' way through the listing. Entries that cannot be shown by their listing
// alone (a folder, a long name) are passed over here already.
bool ListPooled(const void* context, PooledEntry& entry)
{
    const SearchState& search = *static_cast<const SearchState*>(context);
    while (struct dirent* listed = Sys.readdir(search.dir)) {
        const size_t length = std::strlen(listed->d_name);
        if (!MaybeRegular(listed->d_type) || length > shortNameHostMax) continue;
        std::memcpy(entry.hostName, listed->d_name, length + 1);
        entry.type = listed->d_type;
        return true;
    }
    return false;
}

// What is left of the listing, roughly, once the search has read some by itself.
size_t EntriesLeft(const SearchState& search)
{
    return search.entriesGuess > search.listedAlone ? search.entriesGuess - search.listedAlone : 1;
}

// Entries come back in the listing's order either way. The search reads the first ones
// by itself, unless the folder is known to be large; if the listing goes on beyond them,
// workers read and look at the next entries while the caller deals with this one.
uint16_t NextEntry(SearchState& search, SearchRec& rec)
{
    rec.passedOver = 0;
    while (!search.pooled) {
        if (search.listedAlone == search.aloneUntil) {
            search.pooled = TakeStatPool(*search.host, ListPooled, LookAtPooled, &search, EntriesLeft(search));
            search.aloneUntil = std::numeric_limits<size_t>::max();
            continue;
        }
        struct dirent* entry = Sys.readdir(search.dir);
        if (!entry) break;
        ++search.listedAlone;
        EntryLook look;
        LookAtListed(search, entry->d_name, entry->d_type, look, search.days);
        rec.passedOver += look.passed;
        if (look.shown) {
            FillRecord(search, entry->d_name, look, rec);
            return dosOk;
        }
    }
    while (search.pooled) {
        const PooledEntry* entry = TakeLookedEntry(*search.host);
        if (!entry) break;
        rec.passedOver += entry->look.passed;
        if (entry->look.shown) {
            FillRecord(search, entry->hostName, entry->look, rec);
            return dosOk;
        }
    }
    EndSearch(search);
    return dosNoMoreFiles;
}

} // namespace

SearchState::~SearchState() { EndSearch(*this); }

FolderHandle::~FolderHandle()
{
    if (fd >= 0) Sys.close(fd);
}

uint16_t FindFirst(HostRecord& host, std::string_view pattern, uint8_t attrMask, SearchRec& rec,
                   const SearchFilter& filter)
{
    // A search record handed in again starts over: the search it followed ends, even
    // where a copy of the record still follows it.
    if (rec.search) EndSearch(*rec.search);
    rec.search.reset();
    ReleaseEntry(rec);
    rec.passedOver = 0;
    rec.found = FoundEntry {};
    size_t split = pattern.find_last_of("\\/");
    if (split == std::string_view::npos && pattern.size() >= 2 && pattern[1] == ':') split = 1;
    const std::string_view folderText = split == std::string_view::npos ? std::string_view {} : pattern.substr(0, split + 1);
    const std::string_view namePattern = split == std::string_view::npos ? pattern : pattern.substr(split + 1);

    HostName folder;
    const uint16_t code = ResolveDosFolder(host, folderText, folder);
    if (code != dosOk) return code == dosInvalidDrive || code == dosTooManyFiles ? code : uint16_t {dosPathNotFound};
    // The search keeps its folder for as long as it or an entry it found lives, whatever
    // becomes of the folder the name was resolved in.
    const int folderFd = folder.borrowedFd ? Sys.openat(folder.dirFd, ".", folderOpenFlags, 0) : std::exchange(folder.dirFd, -1);
    const bool outOfFiles = folderFd < 0 && (errno == EMFILE || errno == ENFILE);
    DIR* dir = folderFd >= 0 ? OpenListing(folderFd) : nullptr;
    if (!dir) {
        const bool noDescriptor = outOfFiles || errno == EMFILE || errno == ENFILE;
        if (folderFd >= 0) Sys.close(folderFd);
        ReleaseHostName(folder);
        return noDescriptor ? dosTooManyFiles : dosPathNotFound;
    }
    auto search = std::make_shared<SearchState>();
    search->host = &host;
    search->dir = dir;
    search->folder = std::make_shared<const FolderHandle>(folderFd, folder.dirDev, folder.dirIno);
    search->folderFd = folderFd;
    // Its identity and time as resolved, for the twins a scan may have counted.
    HostName seen;
    seen.dirDev = folder.dirDev;
    seen.dirIno = folder.dirIno;
    seen.dirMtime = folder.dirMtime;
    ReleaseHostName(folder);
    search->mask = attrMask;
    SetFilter(*search, filter);
    MakePattern(namePattern, search->pattern);
    if (namePattern.empty()) return dosNoMoreFiles;
    rec.search = search;
    if (std::find(std::begin(search->pattern), std::end(search->pattern), '?') == std::end(search->pattern))
        return FindLiteral(*search, rec);
    // The pre-pass's count is exact; a guess from the folder's size may be a block's worth
    // of entries for a folder of a few.
    const size_t guess = GuessEntries(*search);
    const size_t counted = CountTwins(host, seen, search->dir, guess, search->doubtfulHashes);
    search->entriesGuess = counted > 0 ? counted : guess;
    search->aloneUntil = search->entriesGuess > (counted > 0 ? 1 : 4) * entriesAlone ? 0 : entriesAlone;
    return NextEntry(*search, rec);
}

uint16_t FindNext(SearchRec& rec)
{
    rec.passedOver = 0;
    return rec.search && rec.search->dir ? NextEntry(*rec.search, rec) : uint16_t {dosNoMoreFiles};
}

uint16_t LookAtEntry(const SearchRec& rec, HostName& out)
{
    ReleaseHostName(out);
    const FolderHandle* folder = rec.found.folder.get();
    if (!folder) return dosFileNotFound;
    out.dirFd = folder->fd;
    out.borrowedFd = true;
    out.dirDev = static_cast<dev_t>(folder->device);
    out.dirIno = static_cast<ino_t>(folder->inode);
    out.leaf = rec.found.hostName;
    out.found = Sys.fstatat(out.dirFd, out.leaf.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (out.found) return dosOk;
    // The folder itself removed meanwhile is no other answer: the file is not there.
    return errno == ENOENT ? uint16_t {dosFileNotFound} : DosCodeOf(errno, ioOpen);
}
