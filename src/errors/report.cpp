// Turns result codes into one-line messages on the console, each also a diagnostic on
// standard error. Reports never pause or end the program: what follows a failure is the
// caller's decision.
#include "errors/errors.h"
#include "platform/platform.h"

#include <string>

namespace {

struct Message {
    uint16_t code;
    const char* text;
    bool nameFollows;
};

constexpr Message ioMessages[] = {
    {1, "Invalid function number", false},
    {2, "File not found: ", true},
    {3, "Path not found: ", true},
    {4, "Too many open files", false},
    {5, "File access denied: ", true},
    {6, "Invalid file handle: ", true},
    {12, "Invalid file access code: ", true},
    {15, "Invalid drive number: ", true},
    {16, "Cannot remove current directory: ", true},
    {17, "Cannot rename across drives", false},
    {100, "Disk read error: ", true},
    {101, "Disk write error", false},
    {102, "File not assigned: ", true},
    {103, "File not open: ", true},
    {104, "File not open for input: ", true},
    {105, "File not open for output: ", true},
    {106, "Invalid numeric format", false},
    {150, "Disk is write-protected", false},
    {151, "Bad drive request struct length", false},
    {152, "Drive not ready", false},
    {154, "CRC error in data", false},
    {156, "Disk seek error", false},
    {157, "Unknown media type", false},
    {158, "Sector Not Found", false},
    {159, "Printer out of paper", false},
    {160, "Device write fault", false},
    {161, "Device read fault", false},
    {162, "Sharing failure: ", true},
    {200, "Division by zero", false},
    {201, "Range check error", false},
    {202, "Stack overflow error", false},
    {203, "Heap overflow error", false},
    {204, "Invalid pointer operation", false},
    {205, "Floating point overflow", false},
    {206, "Floating point underflow", false},
    {207, "Invalid floating point operation", false},
    {208, "Overlay manager not installed", false},
    {209, "Overlay file read error", false},
    {210, "Object not initialized", false},
    {211, "Call to abstract method", false},
    {212, "Stream registration error", false},
    {213, "Collection index out of range", false},
    {214, "Collection overflow error", false},
    {300, "Unable to allocate swap space", false},
};

constexpr Message dosMessages[] = {
    {2, "File not found: ", true},
    {3, "Path not found: ", true},
    {5, "Access denied: ", true},
    {6, "Invalid handle", false},
    {8, "Not enough memory", false},
    {10, "Invalid environment: ", true},
    {11, "Invalid format: ", true},
    {18, "File not found: ", true},
};

// The room a message needs beside the name on the current row.
constexpr int messageRoom = 24;
constexpr int rowLimit = 79;

template <std::size_t N>
const Message* FindMessage(const Message (&table)[N], uint16_t code)
{
    for (const Message& message : table)
        if (message.code == code) return &message;
    return nullptr;
}

template <std::size_t N>
std::string MessageText(const Message (&table)[N], const Text& name, uint16_t code)
{
    const Message* message = FindMessage(table, code);
    if (!message) return {};
    std::string text(message->text);
    if (message->nameFollows) text.append(UpperText(name).View());
    return text;
}

void WriteMessage(const Message& message, const Text& name, int err = 0, std::string_view hostPath = {})
{
    ShowDiagnosticLine(message.text, message.nameFollows ? name.View() : std::string_view(), err, hostPath);
}

} // namespace

void ShowDiagnosticLine(std::string_view text, std::string_view name, int err, std::string_view hostPath)
{
    WriteScreen(text);
    WriteScreen(name);
    WriteScreenLineEnd();
    std::string line(text);
    line.append(name);
    WriteDiagnostic(line, err, hostPath);
}

std::string IoMessage(Text name, uint16_t code) { return MessageText(ioMessages, name, code); }

void ReportIoError(Text name, uint16_t code, int err, std::string_view hostPath)
{
    const Text upper = UpperText(name);
    if (CursorColumn() + upper.length + messageRoom < rowLimit) WriteScreenChar(' ');
    else WriteScreenLineEnd();
    if (const Message* message = FindMessage(ioMessages, code)) WriteMessage(*message, upper, err, hostPath);
}

std::string DosMessage(Text name, uint16_t code) { return MessageText(dosMessages, name, code); }

void ReportDosError(Text name, uint16_t code)
{
    if (const Message* message = FindMessage(dosMessages, code))
        WriteMessage(*message, UpperText(name));
}

uint16_t CheckText(TextRec& rec, Text name, bool report)
{
    const uint16_t code = TakeTextResult(rec);
    if (code != 0 && report) ReportIoError(name, code);
    return code;
}
