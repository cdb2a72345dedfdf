// Code page 437 to and from UTF-8 for whole texts (host names, terminal text), with the
// table and the decoder of cp437.h, and the upper-casing of DOS's country information,
// which lives here because on DOS it is the system's, not the program's.
#include "platform/cp437.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The national letters that have an upper-case form in code page 437; a-z is handled
// by the table's construction.
constexpr unsigned char countryPairs[][2] = {
    {0x81, 0x9A}, // u diaeresis
    {0x82, 0x90}, // e acute
    {0x84, 0x8E}, // a diaeresis
    {0x86, 0x8F}, // a ring
    {0x87, 0x80}, // c cedilla
    {0x91, 0x92}, // ae
    {0x94, 0x99}, // o diaeresis
    {0xA4, 0xA5}, // n tilde
};

constexpr std::array<unsigned char, 256> MakeUpperTable()
{
    std::array<unsigned char, 256> table {};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
    for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 'A');
    for (const auto& pair : countryPairs) table[pair[0]] = pair[1];
    return table;
}

constexpr std::array<unsigned char, 256> upperTable = MakeUpperTable();

} // namespace

// Eight bytes at a time: every host name of a scanned folder and every row of a listing
// is asked. In a word of bytes under 0x80, one under 0x20 borrows when 0x20 is taken from
// each, and 0x7F carries when 1 is added.
std::size_t PrintableAsciiRun(std::string_view text)
{
    constexpr uint64_t ones = 0x0101010101010101u, highs = ones * 0x80;
    std::size_t run = 0;
    for (uint64_t word; run + 8 <= text.size(); run += 8) {
        std::memcpy(&word, text.data() + run, sizeof word);
        if ((word | (word - ones * 0x20) | (word + ones)) & highs) break;
    }
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80 && !IsControlByte(text[run])) ++run;
    return run;
}

void AppendUtf8(std::string& out, char32_t u)
{
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

namespace {

// Code page 437 text of UTF-8. Where `lossy`, a character without a code page 437 form,
// and a byte that is not UTF-8, becomes "?" and a control character stays as it is; else
// the first of them ends the conversion, false.
bool ConvertUtf8(std::string_view utf8, std::string& out, bool lossy)
{
    out.clear();
    while (!utf8.empty()) {
        const std::size_t ascii = PrintableAsciiRun(utf8);
        out.append(utf8.data(), ascii);
        utf8.remove_prefix(ascii);
        if (utf8.empty()) break;
        char32_t u = 0;
        const int used = DecodeUtf8(utf8, u);
        unsigned char c = 0;
        const bool known = used > 0 && (UnicodeToCp437(u, c) || (lossy && u < 0x80));
        if (!known && !lossy) return false;
        out.push_back(static_cast<char>(known ? c : '?'));
        utf8.remove_prefix(used > 0 ? static_cast<std::size_t>(used) : 1);
    }
    return true;
}

} // namespace

bool Utf8ToCp437(std::string_view utf8, std::string& out) { return ConvertUtf8(utf8, out, false); }

void Utf8ToCp437Shown(std::string_view utf8, std::string& out) { ConvertUtf8(utf8, out, true); }

void Cp437ToUtf8(std::string_view cp437, std::string& out)
{
    out.clear();
    while (!cp437.empty()) {
        const std::size_t ascii = PrintableAsciiRun(cp437);
        out.append(cp437.data(), ascii);
        cp437.remove_prefix(ascii);
        if (cp437.empty()) break;
        const auto b = static_cast<unsigned char>(cp437.front());
        cp437.remove_prefix(1);
        char32_t u = Cp437ToUnicode(b);
        AppendUtf8(out, u != 0 ? u : b);
    }
}

char CountryUpperChar(char c)
{
    return static_cast<char>(upperTable[static_cast<unsigned char>(c)]);
}

void CountryUpperBuffer(char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) text[i] = CountryUpperChar(text[i]);
}
