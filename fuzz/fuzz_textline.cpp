// The text line reader over any file, through the platform's disk driver (with buffers
// of every size) or the deny-none driver of the index reader, against a model of its
// rule: lines end at CR, CR LF or LF, a Ctrl-Z ends the text, a longer line is cut to
// the caller's maximum and the rest skipped; each line's end is told as it was.
#include "harness.h"

#include "files/files.h"
#include "platform/platform.h"

#include <vector>

namespace {

// The host record of the fuzzed calls, as a run's.
HostRecord& Host()
{
    static HostHandle host = OpenHost();
    return *host;
}

constexpr char ctrlZ = 0x1A;

struct ModelLine {
    std::string text;
    LineEnd end = LineEnd::none;
};

std::vector<ModelLine> ModelLines(std::string_view text, std::size_t max)
{
    std::vector<ModelLine> lines;
    std::size_t at = 0;
    while (at < text.size() && text[at] != ctrlZ) {
        ModelLine line;
        while (at < text.size() && text[at] != ctrlZ) {
            const char c = text[at++];
            if (c == '\r') {
                line.end = LineEnd::cr;
                if (at < text.size() && text[at] == '\n') ++at, line.end = LineEnd::crLf;
                break;
            }
            if (c == '\n') {
                line.end = LineEnd::lf;
                break;
            }
            if (line.text.size() < max) line.text.push_back(c);
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    return 0;
}

// The first byte picks the line maximum, the second the driver and buffer size; the rest
// is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const std::size_t max = data[0];
    const bool shared = data[1] & 0x80;
    const uint16_t bufferSize = static_cast<uint16_t>((data[1] & 0x7F) + 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    WriteScratchFile("LINES.TXT", text);

    TextRec file;
    char buffer[128];
    if (shared) {
        AssignShareText(file, Host(), "LINES.TXT");
    } else {
        AssignText(file, Host(), "LINES.TXT");
        SetTextBuffer(file, buffer, bufferSize);
    }
    ResetText(file);
    FuzzCheck(TakeTextResult(file) == 0, "the open failed");

    const std::vector<ModelLine> expected = ModelLines(text, max);
    std::vector<char> line(max + 1);
    std::size_t count = 0;
    while (!EndOfText(file)) {
        FuzzCheck(count < expected.size(), "more lines than the file holds");
        const TextLine got = ReadTextLineAndEnd(file, line.data(), max);
        FuzzCheck(got.length <= max, "a line longer than its maximum");
        FuzzCheck(std::string_view(line.data(), got.length) == expected[count].text, "a line differs from the file");
        FuzzCheck(got.end == expected[count].end, "a line's end is told wrong");
        ++count;
    }
    FuzzCheck(count == expected.size(), "lines lost at the end");
    FuzzCheck(EndOfText(file) && ReadTextLine(file, line.data(), max) == 0, "text after its end");
    CloseText(file);
    FuzzCheck(TakeTextResult(file) == 0, "the close failed");
    CloseText(file);
    FuzzCheck(TakeTextResult(file) == ioFileNotOpen, "a second close did not fail with 103");
    return 0;
}
