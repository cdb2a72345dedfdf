// Bounded texts and the helpers every stage of a run shares: text pieces, national
// upper-casing, numbers as text, the log column builder, today's date and the date-time
// texts, seconds of the day and the leap-year test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp437.h"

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
    // Only the first `length` bytes are ever read: a text is made and copied often, and
    // zeroing the rest of its room each time costs more than the text itself.
    char data[Max];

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
// into code page 437 bytes while compiling, through the code page's own table and
// decoder: "månader"_cp. A character outside the table, or bytes that are not UTF-8,
// stop the build; ASCII, control bytes included, stays as it is.
namespace cp437literal {

void CharacterWithoutCodePageForm(); // never defined: reaching it at compile time fails

consteval unsigned char Encode(char32_t u)
{
    unsigned char c = static_cast<unsigned char>(u);
    if (u >= 0x80 && !UnicodeToCp437(u, c)) CharacterWithoutCodePageForm();
    return c;
}

template <std::size_t N>
struct Literal {
    char bytes[N] = {};
    std::size_t size = 0;
    consteval Literal(const char (&utf8)[N])
    {
        for (std::string_view rest(utf8, N - 1); !rest.empty();) {
            char32_t u = 0;
            const int used = DecodeUtf8(rest, u);
            if (used <= 0) CharacterWithoutCodePageForm();
            bytes[size++] = static_cast<char>(Encode(u));
            rest.remove_prefix(static_cast<std::size_t>(used));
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
// A message's text with each of its marks, "%" and a digit from 1 to 9, replaced by what
// `value` gives for that digit: the marks let a translation put the numbers and names of
// a line where its language wants them.
template <typename Value>
std::string FillMarks(std::string_view text, Value value)
{
    std::string filled;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            filled.append(value(text[++i]));
            continue;
        }
        filled.push_back(text[i]);
    }
    return filled;
}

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
