// ParseNumber against a model of its rule: leading blanks, a sign, decimal digits or "$"
// and hexadecimal ones, stopping before the first character that does not fit or would
// take the value past 32 bits; and NumberText read back by ParseNumber.
#include "harness.h"

#include "util/util.h"

#include <cstring>

namespace {

int32_t ModelNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const bool hex = i < text.size() && text[i] == '$';
    if (hex) ++i;
    const uint64_t limit = hex ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        const uint64_t next = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (next > limit) break;
        value = next;
    }
    const auto bits = static_cast<uint32_t>(value);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Text text(input);
    FuzzCheck(ParseNumber(text) == ModelNumber(text.View()), "ParseNumber differs from its rule");

    if (size >= 4) {
        int32_t value = 0;
        std::memcpy(&value, data, sizeof value);
        FuzzCheck(ParseNumber(NumberText(value)) == value, "NumberText does not read back");
    }
    return 0;
}
