// Code page 437, the program's one character set, and its meeting with UTF-8: host
// names, terminal output and typed keys cross between the two here, and the program's own
// texts, written in UTF-8 in the source, are turned into it while compiling (util.h). What
// a compile-time conversion needs is defined here, in the header; with platform.h this is
// the one header of platform/ that other folders include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The bytes with no text form of their own: those below 0x20 and 0x7F. No name the
// program sees or gives holds one, no parameter that names a folder may, and none reaches
// a log or a host name raw.
constexpr bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr bool IsControlByte(char c) { return IsControlByte(static_cast<unsigned char>(c)); }

// Bytes 0x80 to 0xFF; 0x20 to 0x7E are ASCII.
inline constexpr char16_t cp437HighHalf[128] = {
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

// 0 for the control bytes.
constexpr char32_t Cp437ToUnicode(unsigned char c)
{
    if (c >= 0x80) return cp437HighHalf[c - 0x80];
    return IsControlByte(c) ? 0 : c;
}

// False for a character the code page has no text form for, control characters included.
constexpr bool UnicodeToCp437(char32_t u, unsigned char& out)
{
    if (u < 0x80) {
        out = static_cast<unsigned char>(u);
        return !IsControlByte(out);
    }
    for (int i = 0; i < 128; ++i) {
        if (cp437HighHalf[i] == u) {
            out = static_cast<unsigned char>(0x80 + i);
            return true;
        }
    }
    return false;
}

// The bytes a character takes in UTF-8.
constexpr std::size_t Utf8Length(char32_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4; }

// The most bytes one code page 437 character takes in UTF-8 (3: the box and block
// characters); what bounds the host spelling of a DOS name.
inline constexpr std::size_t cp437Utf8Max = [] {
    std::size_t most = 1;
    for (const char16_t u : cp437HighHalf) most = Utf8Length(u) > most ? Utf8Length(u) : most;
    return most;
}();

// Decodes one character from the front: its length, 0 when the bytes end inside it, -1
// when they are not UTF-8 (overlong forms and surrogates included).
constexpr int DecodeUtf8(std::string_view bytes, char32_t& u)
{
    if (bytes.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        u = b0;
        return 1;
    }
    const int length = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : -1;
    if (length < 0) return -1;
    if (static_cast<int>(bytes.size()) < length) return 0;
    char32_t value = b0 & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) return -1;
        value = (value << 6) | (b & 0x3F);
    }
    constexpr char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    u = value;
    return length;
}

// The hash of a name's bytes (FNV-1a), which the tables of names are keyed by: a folder's
// twins and spellings, the names of DIR.IDX.
constexpr uint32_t HashName(std::string_view name)
{
    uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

void AppendUtf8(std::string& out, char32_t u);
// False when some character has no code page 437 form (or the bytes are not UTF-8).
bool Utf8ToCp437(std::string_view utf8, std::string& out);
// Never fails: a character with no code page 437 form, or a byte that is not UTF-8,
// becomes "?"; control bytes pass through unchanged.
void Utf8ToCp437Shown(std::string_view utf8, std::string& out);
// Control bytes pass through unchanged.
void Cp437ToUtf8(std::string_view cp437, std::string& out);
// The length of the run of printable ASCII (0x20 to 0x7E) that `text` starts with: those
// bytes are the same in code page 437 and in UTF-8, and most names and rows are nothing
// else.
std::size_t PrintableAsciiRun(std::string_view text);
