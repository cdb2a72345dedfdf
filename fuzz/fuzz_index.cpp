// The DIR.IDX reader over any file: it returns, never ending the program; an index of
// more names than the table holds is refused; otherwise the table holds exactly the names
// the reading rules take from the file, each of which the lookup then finds, and a
// control character in the part of a name an entry keeps is noticed, and so is a CR
// straight before a CR LF anywhere in the text.
#include "harness.h"

#include "index/index.h"

#include <vector>

namespace {

constexpr char ctrlZ = 0x1A;
constexpr std::size_t lineMaximum = 255;

// The lines of the file: CR, CR LF or LF ends one, Ctrl-Z ends the text, each line is cut
// to the reader's maximum.
std::vector<std::string> ModelLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    // A UTF-8 byte-order mark at the very start belongs to no line; the first line is
    // then cut at the reader's maximum counted with the mark.
    const bool marked = text.starts_with("\xEF\xBB\xBF");
    while (at < text.size() && text[at] != ctrlZ) {
        const std::size_t end = text.find_first_of(std::string_view("\r\n\x1a", 3), at);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        lines.emplace_back(text.substr(at, std::min(stop - at, lineMaximum)));
        if (marked && at == 0) lines.back().erase(0, 3);
        at = stop;
        if (at < text.size() && text[at] == '\r') ++at, at += at < text.size() && text[at] == '\n';
        else if (at < text.size() && text[at] == '\n') ++at;
    }
    return lines;
}

bool HasControl(std::string_view word)
{
    for (char c : word)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

std::vector<std::string> ModelEntries(std::string_view text, bool& control)
{
    std::vector<std::string> entries;
    control = false;
    for (const std::string& line : ModelLines(text)) {
        if (line.empty() || line[0] == ' ') {
            if (!entries.empty()) break;
            continue;
        }
        std::string name = line.substr(0, std::min(line.find(' '), std::size_t {12}));
        control = control || HasControl(name);
        if (ExtensionOf(Text(name)).Empty()) name = (name + ".RUL").substr(0, 12);
        entries.push_back(name);
    }
    return entries;
}

struct LoadContext {
    IndexTableRecord table;
    IndexLoad result = IndexLoad::unreadable;
};

void Load(void* context)
{
    LoadContext& load = *static_cast<LoadContext*>(context);
    static HostHandle host = OpenHost();
    load.result = LoadIndex(*host, Text(), load.table);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    WriteScratchFile("DIR.IDX", text);
    static LoadContext load;
    const int exitCode = RunCatchingExit(Load, &load);
    FuzzCheck(exitCode == -1, "reading an index ended the program");
    const IndexTableRecord& table = load.table;

    bool control = false;
    const std::vector<std::string> expected = ModelEntries(text, control);
    if (expected.size() > indexCapacity) {
        FuzzCheck(load.result == IndexLoad::tooLarge, "an index past the table's capacity was not refused");
        return 0;
    }
    FuzzCheck(load.result == IndexLoad::loaded, "a readable index was refused");
    FuzzCheck(table.count == expected.size(), "the table's count differs from the file");
    FuzzCheck(table.controlInName == control, "a control character in a name went unseen, or was imagined");
    const bool doubled = text.substr(0, text.find(ctrlZ)).find("\r\r\n") != std::string_view::npos;
    FuzzCheck(table.doubledLineEnd == doubled, "a doubled line end went unseen, or was imagined");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        FuzzCheck(table.entries[i].View() == expected[i], "an entry differs from the file");
        FuzzCheck(IndexNames(table, table.entries[i]), "the lookup misses an entry");
    }
    // A name of the input's last bytes is found exactly when an entry is that name in
    // some letter case.
    const BoundedText<12> probe = UpperText(Text(text.substr(size > 12 ? size - 12 : 0)));
    bool listed = false;
    for (const std::string& entry : expected) listed = listed || UpperText(Text(entry)) == probe;
    FuzzCheck(IndexNames(table, probe) == listed, "the lookup answers for a name the table lacks");
    return 0;
}
