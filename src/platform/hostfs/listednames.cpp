// The names a search read, as it reads them: records in blocks that never move, written by
// the search and read behind it by the workers' lister, and the twins told from them once
// the read is over.
#include "platform/hostfs/hostfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sorts hashes by their bytes, lowest first: the folder's hashes are many, and a pass per
// byte is quicker than comparisons. `spare` ends up empty.
void SortHashes(std::vector<uint32_t>& hashes, std::vector<uint32_t>& spare)
{
    spare.resize(hashes.size());
    for (int shift = 0; shift < 32; shift += 8) {
        std::array<size_t, 257> starts {};
        for (const uint32_t hash : hashes) ++starts[(hash >> shift & 0xFF) + 1];
        for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
        for (const uint32_t hash : hashes) spare[starts[hash >> shift & 0xFF]++] = hash;
        hashes.swap(spare);
    }
    spare = {};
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

void FindTwins(ListedNames& names, Twins& twins)
{
    std::vector<uint32_t> spare;
    SortHashes(names.hashes, spare);
    std::vector<uint32_t>& repeated = spare;
    for (size_t i = 1; i < names.hashes.size(); ++i)
        if (names.hashes[i] == names.hashes[i - 1] && (repeated.empty() || repeated.back() != names.hashes[i]))
            repeated.push_back(names.hashes[i]);
    names.hashes = {};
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
