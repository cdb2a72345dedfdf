// Turns result codes into one-line messages on the console, each also a diagnostic on
// standard error. Reports never pause or end the program: what follows a failure is the
// caller's decision.
#include "errors/errors.h"
#include "platform/platform.h"

#include <string>

namespace {

// The screen shows each in the locale's language; RULES.LOG keeps it as written here.
struct Message {
    // The result code as the file layer or the DOS service returns it. It is the lookup key, so a
    // table lists each code once: FindMessage stops at the first match.
    uint16_t code;
    MessageId text;
    // When true, the name is joined on directly, so the text must bring its own ": " at the end.
    bool nameFollows;
};

constexpr Message ioMessages[] = {
    {1, Msg("Invalid function number"), false},
    {2, Msg("File not found: "), true},
    {3, Msg("Path not found: "), true},
    {4, Msg("Too many open files"), false},
    {5, Msg("File access denied: "), true},
    {6, Msg("Invalid file handle: "), true},
    {12, Msg("Invalid file access code: "), true},
    {15, Msg("Invalid drive number: "), true},
    {16, Msg("Cannot remove current directory: "), true},
    {17, Msg("Cannot rename across drives"), false},
    {100, Msg("Disk read error: "), true},
    {101, Msg("Disk write error"), false},
    {102, Msg("File not assigned: "), true},
    {103, Msg("File not open: "), true},
    {104, Msg("File not open for input: "), true},
    {105, Msg("File not open for output: "), true},
    {106, Msg("Invalid numeric format"), false},
    {150, Msg("Disk is write-protected"), false},
    {151, Msg("Bad drive request struct length"), false},
    {152, Msg("Drive not ready"), false},
    {154, Msg("CRC error in data"), false},
    {156, Msg("Disk seek error"), false},
    {157, Msg("Unknown media type"), false},
    {158, Msg("Sector Not Found"), false},
    {159, Msg("Printer out of paper"), false},
    {160, Msg("Device write fault"), false},
    {161, Msg("Device read fault"), false},
    {162, Msg("Sharing failure: "), true},
    {200, Msg("Division by zero"), false},
    {201, Msg("Range check error"), false},
    {202, Msg("Stack overflow error"), false},
    {203, Msg("Heap overflow error"), false},
    {204, Msg("Invalid pointer operation"), false},
    {205, Msg("Floating point overflow"), false},
    {206, Msg("Floating point underflow"), false},
    {207, Msg("Invalid floating point operation"), false},
    {208, Msg("Overlay manager not installed"), false},
    {209, Msg("Overlay file read error"), false},
    {210, Msg("Object not initialized"), false},
    {211, Msg("Call to abstract method"), false},
    {212, Msg("Stream registration error"), false},
    {213, Msg("Collection index out of range"), false},
    {214, Msg("Collection overflow error"), false},
    {300, Msg("Unable to allocate swap space"), false},
};

// Kept apart from ioMessages because the same code can read differently: 5 is "Access denied: "
// here but "File access denied: " there, and 6 takes a name only there.
constexpr Message dosMessages[] = {
    {2, Msg("File not found: "), true},
    {3, Msg("Path not found: "), true},
    {5, Msg("Access denied: "), true},
    {6, Msg("Invalid handle"), false},
    {8, Msg("Not enough memory"), false},
    {10, Msg("Invalid environment: "), true},
    {11, Msg("Invalid format: "), true},
    {18, Msg("File not found: "), true},
};

// The room a message needs beside the name on the current row.
constexpr int messageRoom = 24;
// The sum of column, name length and messageRoom must stay below this. With a 12-character name,
// column 42 gives 78 and the message stays on the row; column 43 gives 79 and it starts a new one.
constexpr int rowLimit = 79;

template <std::size_t N>
const Message* FindMessage(const Message (&table)[N], uint16_t code)
{
    for (const Message& message : table)
        if (message.code == code) return &message;
    // Null means the code has no message; each caller tests for it and then writes or returns no
    // text.
    return nullptr;
}

template <std::size_t N>
std::string MessageText(const Message (&table)[N], const Text& name, uint16_t code)
{
    const Message* message = FindMessage(table, code);
    if (!message) return {};
    // Records take the wording of the table, while WriteMessage shows ShownText of the same entry.
    std::string text = SourceText(message->text);
    if (message->nameFollows) text.append(UpperText(name).View());
    return text;
}

// Expects `name` already upper-cased, as both callers pass it, and drops it when the message takes
// none.
void WriteMessage(const Message& message, const Text& name, int err = 0, std::string_view hostPath = {})
{
    ShowDiagnosticLine(ShownText(message.text), message.nameFollows ? name.View() : std::string_view(), err,
                       hostPath);
}

} // namespace

void ShowDiagnosticLine(std::string_view text, std::string_view name, int err, std::string_view hostPath)
{
    WriteScreen(text);
    WriteScreen(name);
    WriteScreenLineEnd();
    // The diagnostic goes out as one string, so text and name are joined here; `err` and
    // `hostPath` never reach the screen.
    std::string line(text);
    line.append(name);
    WriteDiagnostic(line, err, hostPath);
}

std::string IoMessage(Text name, uint16_t code) { return MessageText(ioMessages, name, code); }

void ReportIoError(Text name, uint16_t code, int err, std::string_view hostPath)
{
    const Text upper = UpperText(name);
    // The length counts even for a message that will not show the name. This separator comes
    // before the lookup, so a code without a message still moves the cursor.
    if (CursorColumn() + upper.length + messageRoom < rowLimit) WriteScreenChar(' ');
    else WriteScreenLineEnd();
    if (const Message* message = FindMessage(ioMessages, code)) WriteMessage(*message, upper, err, hostPath);
}

std::string DosMessage(Text name, uint16_t code) { return MessageText(dosMessages, name, code); }

void ReportDosError(Text name, uint16_t code)
{
    // Unlike ReportIoError, this writes no separator first: the message starts wherever the cursor
    // stands. No errno or host path is passed on.
    if (const Message* message = FindMessage(dosMessages, code))
        WriteMessage(*message, UpperText(name));
}

uint16_t CheckText(TextRec& rec, Text name, bool report)
{
    const uint16_t code = TakeTextResult(rec);
    // Reporting does not alter the returned code, so a caller that passes false can still act on
    // the failure.
    if (code != 0 && report) ReportIoError(name, code);
    return code;
}
