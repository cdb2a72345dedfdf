// The names a search read, as it reads them: records in blocks that never move, written by
// the search and read behind it by the workers' lister, and the twins told from them once
// the read is over.
#include "platform/hostfs/hostfs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A set of hashes by their low bits, one bit each: small beside the folder's records, and
// most buckets hold one name, so the few that hold two point at the hashes worth sorting.
struct HashBits {
    std::vector<uint64_t> words;
    uint32_t mask = 0;
    bool Set(uint32_t hash)
    {
        const uint32_t bit = hash & mask;
        uint64_t& word = words[bit >> 6];
        const uint64_t one = uint64_t {1} << (bit & 63);
        const bool was = (word & one) != 0;
        word |= one;
        return was;
    }
    bool Has(uint32_t hash) const { return (words[(hash & mask) >> 6] >> (hash & mask & 63) & 1) != 0; }
};

// Eight bits a name, up to a megabyte a map: at a million names about one bucket in nine
// is shared.
HashBits BitsFor(size_t names)
{
    uint32_t bits = 64;
    while (bits < (uint32_t {1} << 23) && bits < 8 * names) bits <<= 1;
    return HashBits {std::vector<uint64_t>(bits / 64), bits - 1};
}

// The hashes two or more records share, sorted: the buckets shared first, then the whole
// hashes of the records in them.
std::vector<uint32_t> RepeatedHashes(const ListedNames& names)
{
    HashBits seen = BitsFor(names.written), shared = BitsFor(names.written);
    NameCursor cursor;
    NameRecord record;
    while (TakeName(names, cursor, record))
        if (seen.Set(record.hash)) shared.Set(record.hash);
    seen = {};
    std::vector<uint32_t> candidates, repeated;
    cursor = {};
    while (TakeName(names, cursor, record))
        if (shared.Has(record.hash)) candidates.push_back(record.hash);
    std::sort(candidates.begin(), candidates.end());
    for (size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i] == candidates[i - 1] && (repeated.empty() || repeated.back() != candidates[i]))
            repeated.push_back(candidates[i]);
    return repeated;
}

} // namespace

void AppendName(ListedNames& names, std::string_view hostName, bool mayBeFile, uint32_t hash)
{
    const size_t size = 1 + sizeof hash + hostName.size();
    if (!names.last || names.used + size > nameBlockBytes) {
        if (names.last && names.used < nameBlockBytes) names.last->bytes[names.used] = 0;
        auto block = std::make_unique<NameBlock>();
        NameBlock* added = block.get();
        (names.last ? names.last->next : names.first) = std::move(block);
        names.last = added;
        names.used = 0;
    }
    unsigned char* at = names.last->bytes + names.used;
    at[0] = static_cast<unsigned char>(hostName.size() | (mayBeFile ? 0 : notAFile));
    std::memcpy(at + 1, &hash, sizeof hash);
    std::memcpy(at + 1 + sizeof hash, hostName.data(), hostName.size());
    names.used += size;
    names.files += mayBeFile;
    names.published.store(++names.written, std::memory_order_release);
}

bool TakeName(const ListedNames& names, NameCursor& cursor, NameRecord& record)
{
    if (cursor.taken == names.published.load(std::memory_order_acquire)) return false;
    if (!cursor.block) cursor.block = names.first.get();
    if (cursor.at == nameBlockBytes || cursor.block->bytes[cursor.at] == 0) {
        cursor.block = cursor.block->next.get();
        cursor.at = 0;
    }
    const unsigned char* at = cursor.block->bytes + cursor.at;
    const size_t length = at[0] & ~notAFile;
    record.mayBeFile = !(at[0] & notAFile);
    std::memcpy(&record.hash, at + 1, sizeof record.hash);
    record.hostName = std::string_view(reinterpret_cast<const char*>(at + 1 + sizeof record.hash), length);
    cursor.at += 1 + sizeof record.hash + length;
    ++cursor.taken;
    return true;
}

void FindTwins(const ListedNames& names, Twins& twins)
{
    const std::vector<uint32_t> repeated = RepeatedHashes(names);
    if (repeated.empty()) return;
    std::vector<std::string> folded;
    std::string one;
    NameCursor cursor;
    NameRecord record;
    while (TakeName(names, cursor, record))
        if (std::binary_search(repeated.begin(), repeated.end(), record.hash) && FoldHostName(record.hostName, one))
            folded.push_back(one);
    std::sort(folded.begin(), folded.end());
    for (size_t i = 1; i < folded.size(); ++i)
        if (folded[i] == folded[i - 1] && (twins.names.empty() || twins.names.back() != folded[i])) {
            twins.names.push_back(folded[i]);
            twins.hashes.push_back(HashName(folded[i]));
        }
    std::sort(twins.hashes.begin(), twins.hashes.end());
}

bool IsTwin(const Twins& twins, std::string_view hostName, uint32_t hash)
{
    std::string folded;
    return std::binary_search(twins.hashes.begin(), twins.hashes.end(), hash) &&
           FoldHostName(hostName, folded) &&
           std::binary_search(twins.names.begin(), twins.names.end(), folded);
}
