// Operations on bounded texts: pieces, words, upper-casing, numbers as text and back,
// the log column builder and the extension of a DOS name.
#include "platform/platform.h"
#include "util/util.h"

namespace {

constexpr char space = ' ';

// Characters from a position counted from 1, clamped to the text; every substring
// operation shares these rules.
Text Slice(const Text& text, int start, int count)
{
    if (start < 1) start = 1;
    if (count < 0 || start > text.length) return Text();
    const int left = text.length - start + 1;
    return Text(text.View().substr(static_cast<std::size_t>(start - 1),
                                   static_cast<std::size_t>(std::min(count, left))));
}

// One pass of the standard integer conversion: leading spaces, an optional sign, then
// decimal digits or "$" and hexadecimal digits, and nothing after them. Returns 0 on
// success, otherwise the position of the first character that does not fit, or the
// position behind the text when it ends before any digit.
std::size_t ConvertNumber(std::string_view text, int32_t& value)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == space) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    }
    // Decimal values must fit in 32 signed bits (one more for a negative one); hexadecimal
    // ones in 32 bits, read as signed afterwards.
    const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    const uint64_t base = hex ? 16 : 10;
    uint64_t magnitude = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        const char c = text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint64_t>(c - '0');
        else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint64_t>(c - 'A' + 10);
        else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint64_t>(c - 'a' + 10);
        else break;
        if (magnitude * base + digit > limit) return i + 1;
        magnitude = magnitude * base + digit;
    }
    if (i < text.size()) return i + 1;
    if (digits == 0) return text.size() + 1;
    const uint32_t bits = static_cast<uint32_t>(magnitude);
    value = static_cast<int32_t>(negative ? 0u - bits : bits);
    return 0;
}

} // namespace

Text LeftPart(Text text, int16_t count)
{
    return Slice(text, 1, std::max<int>(count, 0));
}

Text FirstWord(Text text, uint16_t& length)
{
    const std::size_t at = text.View().find(space);
    length = static_cast<uint16_t>(at == std::string_view::npos ? text.length : at);
    return LeftPart(text, static_cast<int16_t>(length));
}

Text MidText(Text text, int16_t start, int16_t count)
{
    return Slice(text, start, count == 0 ? text.length : count);
}

Text RightPart(Text text, int16_t count)
{
    if (count <= 0) return Text();
    if (count >= text.length) return text;
    return Slice(text, text.length - count + 1, count);
}

Text TrimLeft(Text text)
{
    const std::size_t first = text.View().find_first_not_of(space);
    return first == std::string_view::npos ? Text() : Text(text.View().substr(first));
}

Text DropFirstWord(Text text)
{
    const Text trimmed = TrimLeft(text);
    const std::size_t at = trimmed.View().find(space);
    if (at == std::string_view::npos) return Text();
    return TrimLeft(Text(trimmed.View().substr(at)));
}

Text UpperText(Text text)
{
    UpperBytes(text.data, text.length);
    return text;
}

void UpperBytes(char* bytes, std::size_t length) { CountryUpperBuffer(bytes, length); }

char UpperChar(char c)
{
    return CountryUpperChar(c);
}

int32_t ParseNumber(Text text)
{
    int32_t value = 0;
    const std::size_t position = ConvertNumber(text.View(), value);
    if (position == 0) return value;
    const std::size_t keep = position == 1 ? 1 : position - 1;
    if (ConvertNumber(text.View().substr(0, keep), value) == 0) return value;
    return 0;
}

Text NumberText(int64_t value)
{
    // Written from the end: the sign, if any, goes in front of the last digit.
    char digits[21];
    size_t first = sizeof digits;
    uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[--first] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--first] = '-';
    return Text(std::string_view(digits + first, sizeof digits - first));
}

Text TwoDigitText(uint16_t value)
{
    const Text digits = NumberText(value);
    BoundedText<4> text;
    if (digits.length == 1) text.Append('0');
    text.Append(digits.View());
    return text;
}

// A piece given at column c starts there whenever the line is not already longer.
void BuildColumn(Text& line, int16_t column, const Text& text)
{
    if (column <= 1) {
        line = text;
        return;
    }
    const int fill = std::min<int>(column - 1, Text::maxLength) - line.length;
    if (fill > 0) {
        std::memset(line.data + line.length, space, static_cast<std::size_t>(fill));
        line.length = static_cast<uint8_t>(line.length + fill);
    }
    line.Append(text.View());
}

FieldPlace PlaceRightAligned(int16_t endColumn, int16_t width, std::size_t length)
{
    const auto wide = static_cast<int16_t>(std::min<std::size_t>(length, Text::maxLength));
    const auto shift = static_cast<int16_t>(std::max(wide - width, 0));
    return {static_cast<int16_t>(endColumn + 1 - wide + shift), shift};
}

Text ExtensionOf(Text path)
{
    const std::string_view whole = path.View();
    const std::size_t cut = whole.find_last_of("\\:");
    const std::string_view name = cut == std::string_view::npos ? whole : whole.substr(cut + 1);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return Text();
    return Text(name.substr(dot + 1, 3));
}
