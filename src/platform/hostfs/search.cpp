// The DOS directory search over a host folder: regular files under valid 8.3 names,
// upper-cased, matched with DOS wildcards, case-ambiguous names hidden, in host order.
// A search reads its folder once, to the end, before it returns the first entry: a name is
// ambiguous when any entry of the folder, however late in the listing, folds to it. It
// keeps the host names the pattern matches (ListedNames, a few more bytes than the name
// each), which the workers look at while it reads on, and it returns their looks in the
// listing's order once the read has told the twins (listednames.cpp). A search is its record's
// (SearchRec::search) and holds its folder by a handle (FolderHandle) that each entry it
// returns shares, so an entry can be erased or moved in the folder it was found in for as
// long as the entry lives, whatever other searches are made meanwhile. The names of a
// folder searched for one name at a time are kept in the host record (FolderNames).
#include "platform/cp437.h"
#include "platform/hostfs/hostfs.h"
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
    ListedNames names;
    // The folder's names as a scan just read them (ScannedNames), read in place of the
    // folder; empty where the folder is read.
    ScannedRecords scanned;
    Twins twins; // what the search never returns
    bool pooled = false; // the workers look at its entries
    SearchFilter filter;
    // Modification times before `surelyBefore` are of a date the filter lets through in
    // any time zone, those from `surelyAfter` on of one it passes over.
    int64_t surelyBefore = 0, surelyAfter = 0;
    size_t entriesGuess = 0; // of the whole listing
    StampDays days = {};     // the stamps of the entries the search looks at by itself
    ~SearchState();
};

namespace {

// The files a search looks at by itself, unless the folder is known to be larger: a folder
// of a few dozen files is done before a worker would have started. Workers are asked for
// once the read passes them.
constexpr size_t entriesAlone = 64;
// Records between two wakes of a lister that found nothing more to take.
constexpr size_t recordsPerWake = 128;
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
    // One block at a time: a chain freed by its head alone would free it recursively.
    ListedNames& names = search.names;
    while (names.first) names.first = std::move(names.first->next);
    names.last = nullptr;
    search.twins = {};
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

// Looks at an entry the read kept as one that may be a file. The workers run it too, while
// the search reads on: it only reads what the search set before the read (the folder, the
// mask, the filter), never the names the read adds nor the twins it tells.
void LookAtListed(const SearchState& search, const char* hostName, EntryLook& look, StampDays& days)
{
    look.shown = look.passed = false;
    std::string folded;
    if (FoldHostName(hostName, folded)) LookAtFile(search, hostName, folded, look, days);
}

void LookAtPooled(const void* context, PooledEntry* entries, size_t count, StampDays& days)
{
    const SearchState& search = *static_cast<const SearchState*>(context);
    for (size_t i = 0; i < count; ++i) LookAtListed(search, entries[i].hostName, entries[i].look, days);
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
// (FolderNames), which give the same answers as a wildcard search: valid 8.3 names by their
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

// The lister's way through the names the search read: the records of entries that may be
// files, as far as the search has published them.
Listed ListPooled(void* context, PooledEntry& entry)
{
    ListedNames& names = static_cast<SearchState*>(context)->names;
    NameRecord record;
    for (;;) {
        // Read first: once it is set, every record is published.
        const bool complete = names.complete.load(std::memory_order_acquire);
        if (!TakeName(names, names.listing, record)) return complete ? Listed::ended : Listed::later;
        if (!record.mayBeFile) continue;
        std::memcpy(entry.hostName, record.hostName.data(), record.hostName.size());
        entry.hostName[record.hostName.size()] = '\0';
        entry.hash = record.hash;
        return Listed::entry;
    }
}

// Reads the whole listing, keeping each entry that folds to an 8.3 name the pattern matches
// (a name too long for one is not even folded). Workers are asked for at once where the
// folder is known to be large, else once the read passes a small folder's files, and look
// at the files while the read goes on.
void ReadListing(SearchState& search)
{
    ListedNames& names = search.names;
    HostRecord& host = *search.host;
    bool asked = search.entriesGuess > 4 * entriesAlone;
    if (asked) search.pooled = TakeStatPool(host, ListPooled, LookAtPooled, &search, search.entriesGuess);
    std::string folded;
    size_t sinceWake = 0;
    const auto take = [&](const char* hostName, size_t length, bool mayBeFile) {
        if (length > shortNameHostMax || !Candidate(search, hostName, folded)) return;
        const uint32_t hash = HashName(folded);
        AppendName(names, std::string_view(hostName, length), mayBeFile, hash);
        if (!asked && names.files > entriesAlone) {
            asked = true;
            search.pooled = TakeStatPool(host, ListPooled, LookAtPooled, &search, std::max(search.entriesGuess, names.files));
        }
        if (search.pooled && ++sinceWake == recordsPerWake) {
            sinceWake = 0;
            WakeStatPoolLister(host);
        }
    };
    if (!search.scanned.empty()) {
        char hostName[shortNameHostMax + 1];
        for (std::vector<char>& piece : search.scanned) {
            for (size_t at = 0; at < piece.size();) {
                const auto head = static_cast<unsigned char>(piece[at]);
                const size_t length = head & ~notAFile;
                std::memcpy(hostName, &piece[at + 1], length);
                hostName[length] = '\0';
                take(hostName, length, (head & notAFile) == 0);
                at += 1 + length;
            }
            std::vector<char>().swap(piece); // let go as it is taken: `= {}` would keep its room
        }
        search.scanned = {};
    } else {
        while (struct dirent* entry = Sys.readdir(search.dir)) take(entry->d_name, std::strlen(entry->d_name), MaybeRegular(entry->d_type));
    }
    names.complete.store(true, std::memory_order_release);
    if (!search.pooled) return;
    WakeStatPoolLister(host);
    WidenStatPool(host, names.files);
}

// Entries come back in the listing's order either way, the twins left out: looked at by
// the workers, or by the search itself.
uint16_t NextEntry(SearchState& search, SearchRec& rec)
{
    rec.passedOver = 0;
    NameRecord record;
    while (!search.pooled && TakeName(search.names, search.names.listing, record)) {
        if (!record.mayBeFile || IsTwin(search.twins, record.hostName, record.hash)) continue;
        char hostName[shortNameHostMax + 1];
        std::memcpy(hostName, record.hostName.data(), record.hostName.size());
        hostName[record.hostName.size()] = '\0';
        EntryLook look;
        LookAtListed(search, hostName, look, search.days);
        rec.passedOver += look.passed;
        if (look.shown) {
            FillRecord(search, hostName, look, rec);
            return dosOk;
        }
    }
    while (search.pooled) {
        const PooledEntry* entry = TakeLookedEntry(*search.host);
        if (!entry) break;
        if (IsTwin(search.twins, entry->hostName, entry->hash)) continue;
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
    TakeScannedNames(host, folder, search->scanned);
    ReleaseHostName(folder);
    search->mask = attrMask;
    SetFilter(*search, filter);
    MakePattern(namePattern, search->pattern);
    if (namePattern.empty()) return dosNoMoreFiles;
    rec.search = search;
    if (std::find(std::begin(search->pattern), std::end(search->pattern), '?') == std::end(search->pattern))
        return FindLiteral(*search, rec);
    // A guess from the folder's size may be a block's worth of entries for a folder of a few.
    search->entriesGuess = GuessEntries(*search);
    ReadListing(*search);
    FindTwins(search->names, search->twins);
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
