// Bounded texts and the helpers every stage of a run shares: text pieces, national
// upper-casing, numbers as text, the log column builder, today's date and the date-time
// texts, seconds of the day and the leap-year test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------------------
// BoundedText
// ---------------------------------------------------------------------------------------

// A length-prefixed byte string with a declared maximum. Assigning a longer text keeps its
// first characters; comparison is byte by byte, a common prefix making the shorter text
// the smaller. Positions count from 1.
template <std::size_t Max>
struct BoundedText {
    static_assert(Max >= 1 && Max <= 255, "a bounded text holds at most 255 bytes");
    static constexpr std::size_t maxLength = Max;

    uint8_t length = 0;
    char data[Max] = {};

    constexpr BoundedText() = default;
    constexpr BoundedText(std::string_view text) { Assign(text); }
    constexpr BoundedText(const char* text) { Assign(std::string_view(text)); }
    BoundedText(const std::string& text) { Assign(text); }
    template <std::size_t Other>
    constexpr BoundedText(const BoundedText<Other>& text) { Assign(text.View()); }

    constexpr void Assign(std::string_view text)
    {
        length = static_cast<uint8_t>(std::min(text.size(), Max));
        std::copy_n(text.data(), length, data);
    }
    constexpr void Append(std::string_view text)
    {
        const std::size_t room = Max - length;
        const std::size_t taken = std::min(text.size(), room);
        std::copy_n(text.data(), taken, data + length);
        length = static_cast<uint8_t>(length + taken);
    }
    constexpr void Append(char c) { Append(std::string_view(&c, 1)); }

    constexpr std::string_view View() const { return {data, length}; }
    constexpr bool Empty() const { return length == 0; }
    // The character at a position counted from 1.
    constexpr char At(std::size_t position) const { return data[position - 1]; }
};

template <std::size_t A, std::size_t B>
constexpr bool operator==(const BoundedText<A>& a, const BoundedText<B>& b)
{
    return a.View() == b.View();
}
template <std::size_t A>
constexpr bool operator==(const BoundedText<A>& a, std::string_view b)
{
    return a.View() == b;
}
// Byte order as unsigned bytes, which is also date order for texts of the form YYYY-MM-DD.
template <std::size_t A, std::size_t B>
constexpr bool operator<(const BoundedText<A>& a, const BoundedText<B>& b)
{
    const std::string_view x = a.View(), y = b.View();
    const std::size_t common = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto p = static_cast<unsigned char>(x[i]), q = static_cast<unsigned char>(y[i]);
        if (p != q) return p < q;
    }
    return x.size() < y.size();
}

// The text every helper takes and returns; callers store it into their own maximum.
using Text = BoundedText<255>;

// ---------------------------------------------------------------------------------------
// Code page 437 literals
// ---------------------------------------------------------------------------------------

// The program's own texts are written in UTF-8 in the source, for the reader, and turned
// into code page 437 bytes while compiling: "månader"_cp. A character outside the table
// stops the build.
namespace cp437literal {

struct Pair {
    char32_t unicode;
    unsigned char byte;
};

inline constexpr Pair pairs[] = {
    {U'Ç', 0x80}, {U'ü', 0x81}, {U'é', 0x82}, {U'â', 0x83}, {U'ä', 0x84}, {U'à', 0x85},
    {U'å', 0x86}, {U'ç', 0x87}, {U'ê', 0x88}, {U'ë', 0x89}, {U'è', 0x8A}, {U'ï', 0x8B},
    {U'î', 0x8C}, {U'ì', 0x8D}, {U'Ä', 0x8E}, {U'Å', 0x8F}, {U'É', 0x90}, {U'æ', 0x91},
    {U'Æ', 0x92}, {U'ô', 0x93}, {U'ö', 0x94}, {U'ò', 0x95}, {U'û', 0x96}, {U'ù', 0x97},
    {U'ÿ', 0x98}, {U'Ö', 0x99}, {U'Ü', 0x9A}, {U'á', 0xA0}, {U'í', 0xA1}, {U'ó', 0xA2},
    {U'ú', 0xA3}, {U'ñ', 0xA4}, {U'Ñ', 0xA5}, {U'─', 0xC4}, {U'∙', 0xF9},
};

void CharacterWithoutCodePageForm(); // never defined: reaching it at compile time fails

consteval unsigned char Encode(char32_t u)
{
    if (u < 0x80) return static_cast<unsigned char>(u);
    for (const Pair& pair : pairs)
        if (pair.unicode == u) return pair.byte;
    CharacterWithoutCodePageForm();
    return 0;
}

template <std::size_t N>
struct Literal {
    char bytes[N] = {};
    std::size_t size = 0;
    consteval Literal(const char (&utf8)[N])
    {
        for (std::size_t i = 0; i + 1 < N;) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            char32_t u = b;
            std::size_t used = 1;
            if (b >= 0xF0) u = b & 0x07, used = 4;
            else if (b >= 0xE0) u = b & 0x0F, used = 3;
            else if (b >= 0xC0) u = b & 0x1F, used = 2;
            for (std::size_t k = 1; k < used; ++k)
                u = (u << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            bytes[size++] = static_cast<char>(Encode(u));
            i += used;
        }
    }
};

} // namespace cp437literal

template <cp437literal::Literal L>
constexpr std::string_view operator""_cp()
{
    return {L.bytes, L.size};
}

// ---------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------

Text LeftPart(Text text, int16_t count);
Text FirstWord(Text text, uint16_t& length);
Text MidText(Text text, int16_t start, int16_t count);
Text RightPart(Text text, int16_t count);
Text TrimLeft(Text text);
Text DropFirstWord(Text text);
Text UpperText(Text text);
// The same where the bytes stand, for callers that fold many names.
void UpperBytes(char* bytes, std::size_t length);
char UpperChar(char c);
int32_t ParseNumber(Text text);
Text NumberText(int64_t value);
Text TwoDigitText(uint16_t value);
// Appends the text to the line at the column (counted from 1): the line is first padded
// with blanks to the column, unless it already reaches past it; column 1 starts the line
// afresh. The line never grows past its maximum.
void BuildColumn(Text& line, int16_t column, const Text& text);
// Where a text right-aligned in a field of `width` columns that ends at `endColumn`
// begins, and how many columns what follows the field moves right: a text too long for
// its field begins where the field begins, never nearer what stands before it, and moves
// what follows right by as many columns as it is too long.
struct FieldPlace {
    int16_t column = 0;
    int16_t shift = 0;
};
FieldPlace PlaceRightAligned(int16_t endColumn, int16_t width, std::size_t length);
Text ExtensionOf(Text path);

// ---------------------------------------------------------------------------------------
// Date and time
// ---------------------------------------------------------------------------------------

struct DateRecord {
    uint16_t Year = 0;
    uint8_t Month = 0;
    uint8_t Day = 0;
    uint8_t Weekday = 0; // one bit per day, Monday 1 up to Sunday 64; 0 when none
    uint8_t Hour = 0;
    uint8_t Minute = 0;
    uint8_t Second = 0;
};

// Today's date and time from the clock, time read before date.
DateRecord TakeToday();
Text DateText(DateRecord record);
Text StampText(uint32_t stamp);
int32_t SecondsOfDay();
bool IsLeapYear(Text dateText);
