// Code page 437, the program's one character set: its Unicode table for talking to the
// host (names, terminal text, typed keys) and the upper-casing of DOS's country
// information, which lives here because on DOS it is the system's, not the program's.
#include "platform/cp437.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Bytes 0x80 to 0xFF. 0x20 to 0x7E are ASCII; the control bytes have no text form here.
constexpr char16_t highHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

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
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    return run;
}

char32_t Cp437ToUnicode(unsigned char c)
{
    if (c >= 0x80) return highHalf[c - 0x80];
    if (c >= 0x20 && c < 0x7F) return c;
    return 0;
}

bool UnicodeToCp437(char32_t u, unsigned char& out)
{
    if (u >= 0x20 && u < 0x7F) {
        out = static_cast<unsigned char>(u);
        return true;
    }
    for (int i = 0; i < 128; ++i) {
        if (highHalf[i] == u) {
            out = static_cast<unsigned char>(0x80 + i);
            return true;
        }
    }
    return false;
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

int DecodeUtf8(std::string_view bytes, char32_t& u)
{
    if (bytes.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        u = b0;
        return 1;
    }
    int length = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : -1;
    if (length < 0 || (b0 >= 0xF5)) return -1;
    if (static_cast<int>(bytes.size()) < length) return 0;
    char32_t value = b0 & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) return -1;
        value = (value << 6) | (b & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8.
    static constexpr char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    u = value;
    return length;
}

bool Utf8ToCp437(std::string_view utf8, std::string& out)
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
        if (used <= 0 || !UnicodeToCp437(u, c)) return false;
        out.push_back(static_cast<char>(c));
        utf8.remove_prefix(static_cast<size_t>(used));
    }
    return true;
}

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
