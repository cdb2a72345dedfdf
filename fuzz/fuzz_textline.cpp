// The text line reader over any file, through the platform's disk driver (with buffers
// of every size) or the deny-none driver of the index reader, against a model of its
// rule: lines end at CR, CR LF or LF, a Ctrl-Z ends the text, a longer line is cut to
// the caller's maximum and the rest skipped.
#include "harness.h"

#include "files/files.h"
#include "platform/platform.h"

#include <vector>

namespace {

constexpr char ctrlZ = 0x1A;

std::vector<std::string> ModelLines(std::string_view text, std::size_t max)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size() && text[at] != ctrlZ) {
        std::string line;
        while (at < text.size() && text[at] != ctrlZ) {
            const char c = text[at++];
            if (c == '\r') {
                if (at < text.size() && text[at] == '\n') ++at;
                break;
            }
            if (c == '\n') break;
            if (line.size() < max) line.push_back(c);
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
        AssignShareText(file, "LINES.TXT");
    } else {
        AssignText(file, "LINES.TXT");
        SetTextBuffer(file, buffer, bufferSize);
    }
    ResetText(file);
    FuzzCheck(TakeIoResult() == 0, "the open failed");

    const std::vector<std::string> expected = ModelLines(text, max);
    std::vector<char> line(max + 1);
    std::size_t count = 0;
    while (!EndOfText(file)) {
        FuzzCheck(count < expected.size(), "more lines than the file holds");
        const std::size_t length = ReadTextLine(file, line.data(), max);
        FuzzCheck(length <= max, "a line longer than its maximum");
        FuzzCheck(std::string_view(line.data(), length) == expected[count], "a line differs from the file");
        ++count;
    }
    FuzzCheck(count == expected.size(), "lines lost at the end");
    FuzzCheck(EndOfText(file) && ReadTextLine(file, line.data(), max) == 0, "text after its end");
    CloseText(file);
    FuzzCheck(TakeIoResult() == 0, "the close failed");
    CloseText(file);
    FuzzCheck(TakeIoResult() == ioFileNotOpen, "a second close did not fail with 103");
    return 0;
}
