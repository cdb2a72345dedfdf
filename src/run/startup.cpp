// The driver: the start sequence, the parameter loop and the run decision, and the two
// questions a Unix tool answers without a run (--help, --version).
// Every way out ends with exit code 0 (Ctrl-C aside) unless -e asks for one that tells.
#include "errors/errors.h"
#include "files/files.h"
#include "index/index.h"
#include "run/run.h"

namespace {

// Layout: at most 79 columns.
constexpr MessageId banner = Msg("Zimbrel 1.02 ∙ Copyright 2026 Zimbrel-teamet");
// Layout: at most 18 columns; today's date follows.
constexpr MessageId todayLabel = Msg("Idag ");
constexpr int dateColumn = 52;
constexpr int32_t maxDays = 31;
constexpr int32_t maxMonths = 12;
constexpr std::string_view versionLine = "zimbrel 1.02";
constexpr std::string_view jsonArgument = "--JSON";
constexpr std::string_view ignoredNote = "ignored: ";
constexpr MessageId noText {""};

// The flags that an option sets when it is exactly this letter.
struct FlagOption {
    char letter;
    bool RunSettingsRecord::*flag;
};

constexpr FlagOption flagOptions[] = {
    {'R', &RunSettingsRecord::removeFiles},
    {'L', &RunSettingsRecord::writeLog},
    {'S', &RunSettingsRecord::reportMissing},
};

// The options that carry a folder; the path is taken and tested as soon as it is read.
// `shown` keeps the folder as messages name it, for those whose later messages name it.
// `missingPath` is the refusal of the option without a path, for those that need one.
struct PathOption {
    char letter;
    bool RunSettingsRecord::*flag;
    PathText RunSettingsRecord::*path;
    PathText RunSettingsRecord::*shown;
    MessageId missingPath;
};

constexpr PathOption pathOptions[] = {
    {'I', &RunSettingsRecord::indexMode, &RunSettingsRecord::indexPath, nullptr, noText},
    {'M', &RunSettingsRecord::moveFiles, &RunSettingsRecord::movePath, &RunSettingsRecord::moveShown,
     // Layout: at most 79 columns.
     Msg("Sökväg saknas efter -m (till exempel -mC:\\ARKIV).")},
};

// What a run that deletes or moves takes after an option's letter; anything else refuses
// it, so that a typo can never widen a delete. A view reads every parameter leniently.
enum class OptionTail {
    none,   // the letter alone
    number, // the letter alone, or a positive plain number behind it
    path,   // whatever follows
};

struct KnownOption {
    char letter;
    OptionTail tail;
};

constexpr KnownOption knownOptions[] = {
    {'R', OptionTail::none},   {'L', OptionTail::none},   {'S', OptionTail::none},
    {'E', OptionTail::none},   {'D', OptionTail::number}, {'I', OptionTail::path},
    {'M', OptionTail::path},
};

enum class ParameterVerdict { taken, badNumber, unknownOption };

struct ParameterRefusal {
    ParameterVerdict verdict;
    MessageId text;
};

// The parameter follows each.
constexpr ParameterRefusal parameterRefusals[] = {
    // Layout: at most 40 columns.
    {ParameterVerdict::badNumber, Msg("Ogiltigt antal: ")},
    // Layout: at most 40 columns.
    {ParameterVerdict::unknownOption, Msg("Okänd parameter: ")},
};

// A sign, decimal digits or "$" and hexadecimal digits, and nothing after them.
bool IsPlainNumber(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const bool hex = i < text.size() && text[i] == '$';
    if (hex) ++i;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (!(c >= '0' && c <= '9') && !(hex && c >= 'A' && c <= 'F')) return false;
    }
    return true;
}

// A count a delete can take: "-d0" or "-d$FFFFFFFF" would count nothing, and the next
// number would then count days where months were meant; "-d-$FFFFFFFF" reads as 1.
bool IsPositiveNumber(std::string_view text)
{
    return IsPlainNumber(text) && text[0] != '-' && ParseNumber(Text(text)) > 0;
}

// A refused command line: nothing has been touched.
[[noreturn]] void EndWithLines(const RunRecord& run, std::initializer_list<MessageId> lines)
{
    // The end's record takes the first line and the one after it, held where the end,
    // which never returns, leaves nothing behind.
    Text shown[2];
    size_t count = 0;
    for (const MessageId line : lines) {
        const Text text(ShownText(line));
        ShowDiagnosticLine(text.View());
        if (count < 2) shown[count++] = text;
    }
    EndBeforeSweep(run, shown[0].View(), {}, shown[1].View());
}

bool IsOptionStart(char c) { return c == '-' || c == '/'; }

// -e changes how every way out ends, those the loop may take before reaching it too.
void TakeExitOption(RunRecord& run)
{
    for (int n = 1; n <= ParamCount(); ++n) {
        const Text parameter = UpperText(Text(ParamStr(n)));
        if (parameter.length == 2 && IsOptionStart(parameter.At(1)) && parameter.At(2) == 'E')
            run.exitStatus.onRequest = true;
    }
}

// DOS splits its command line at blanks, so a quoted "-mold files" would become the path
// OLD and a stray parameter: a move into a folder the user never named. A folder option
// that holds a blank or a control character is refused whole instead; DEL, which splits
// no parameter, is a control character too, and so is what a character with no code page
// 437 form, or a byte that is not UTF-8, became.
void RefuseSplitPaths(const RunRecord& run)
{
    for (int n = 1; n <= ArgumentCount(); ++n) {
        const std::string_view argument = ArgumentStr(n);
        std::size_t start = 0;
        while (start < argument.size() && static_cast<unsigned char>(argument[start]) <= ' ') ++start;
        const std::string_view option = argument.substr(start);
        if (option.size() < 2 || !IsOptionStart(option[0])) continue;
        const char letter = CountryUpperChar(option[1]);
        if (letter != 'M' && letter != 'I') continue;
        const bool split =
            std::any_of(option.begin(), option.end(), [](char c) { return c == ' ' || IsControlByte(c); });
        if (!split) continue;
        // Layout: at most 50 columns; the parameter follows.
        RefuseRun(run, Msg("Sökvägen får inte innehålla blanksteg: "), UpperText(Text(argument)).View());
    }
}

void CheckLimits(const RunRecord& run)
{
    const RunSettingsRecord& settings = run.runSettings;
    if (settings.daysMode && settings.ageCount > maxDays)
        // Layout: at most 79 columns.
        EndWithLines(run, {Msg("Max 31 dagar kan skrivas in med parameter -d<dagar>!")});
    if (!settings.daysMode && settings.ageCount > maxMonths)
        EndWithLines(run, {// Layout: at most 79 columns.
                           Msg("Max 12 månader kan skrivas in!"),
                           // Layout: at most 79 columns.
                           Msg("DIR.IDX funktionen -i finns som alternativ.")});
}

// Whether the option was taken: false for one that changed nothing, which a view ignores.
bool TakeOption(RunRecord& run, const Text& option, bool wasCut)
{
    RunSettingsRecord& settings = run.runSettings;
    const Text rest = MidText(option, 2, 0);
    bool taken = option == jsonArgument || (rest.length == 1 && rest.At(1) == 'E');
    for (const FlagOption& entry : flagOptions)
        if (rest.length == 1 && rest.At(1) == entry.letter) settings.*entry.flag = taken = true;

    if (!rest.Empty() && rest.At(1) == 'D' && settings.ageCount == 0) {
        settings.daysMode = taken = true;
        settings.ageCount = std::max<int32_t>(ParseNumber(MidText(rest, 2, 0)), 0);
    }
    CheckLimits(run);

    for (const PathOption& entry : pathOptions) {
        if (rest.Empty() || rest.At(1) != entry.letter) continue;
        // A bare -m is refused rather than left to -r, so that "-m ARCH -r" cannot delete.
        if (entry.missingPath.utf8[0] != '\0' && rest.length == 1) EndWithLines(run, {entry.missingPath});
        settings.*entry.flag = true;
        // A parameter longer than a text holds has lost the end of its path. The folder an
        // earlier one of the option held is let go once the new one is held.
        const PathText earlier = settings.*entry.path;
        const Text typed = MidText(rest, 2, 0);
        settings.*entry.path = TakePath(run, typed, !wasCut);
        if (entry.shown != nullptr) settings.*entry.shown = ShownFolder(typed);
        if (!earlier.Empty()) ReleaseFolder(*run.host, earlier.View());
        taken = true;
    }
    return taken;
}

bool IsOptionParameter(const Text& parameter) { return !parameter.Empty() && IsOptionStart(parameter.At(1)); }

// How a run that deletes or moves judges one upper-cased parameter.
ParameterVerdict JudgeParameter(const Text& parameter)
{
    if (parameter.Empty() || parameter == jsonArgument) return ParameterVerdict::taken;
    if (!IsOptionParameter(parameter))
        return IsPlainNumber(parameter.View()) ? ParameterVerdict::taken : ParameterVerdict::badNumber;
    const std::string_view rest = parameter.View().substr(1);
    for (const KnownOption& option : knownOptions) {
        if (rest.empty() || rest[0] != option.letter) continue;
        const std::string_view tail = rest.substr(1);
        switch (option.tail) {
        case OptionTail::none: return tail.empty() ? ParameterVerdict::taken : ParameterVerdict::unknownOption;
        case OptionTail::number:
            return tail.empty() || IsPositiveNumber(tail) ? ParameterVerdict::taken : ParameterVerdict::badNumber;
        case OptionTail::path: return ParameterVerdict::taken;
        }
    }
    return ParameterVerdict::unknownOption;
}

// After the parameter loop, before anything of the run is shown: the first parameter in
// command-line order that a delete or move does not understand ends the program.
void RefuseUnknownParameters(const RunRecord& run)
{
    if (CurrentRunAction(run.runSettings) == RunAction::view) return;
    for (int n = 1; n <= ParamCount(); ++n) {
        const Text parameter = UpperText(Text(ParamStr(n)));
        const ParameterVerdict verdict = JudgeParameter(parameter);
        for (const ParameterRefusal& refusal : parameterRefusals) {
            if (refusal.verdict != verdict) continue;
            RefuseRun(run, refusal.text, parameter.View());
        }
    }
}

// Whether the number was taken: not when an age was given before it, nor when it counts
// nothing.
bool TakeBareNumber(RunRecord& run, const Text& parameter)
{
    const bool read = run.runSettings.ageCount == 0;
    if (read) run.runSettings.ageCount = std::max<int32_t>(ParseNumber(parameter), 0);
    CheckLimits(run);
    return read && run.runSettings.ageCount != 0;
}

// A view reads leniently, but says on standard error which parameters it ignored, so that
// a typo is seen before it is trusted in a delete.
void NoteIgnoredParameters(const RunRecord& run)
{
    if (CurrentRunAction(run.runSettings) != RunAction::view) return;
    for (int n = 1; n <= ParamCount(); ++n) {
        if (!run.ignoredParameters[static_cast<std::size_t>(n)]) continue;
        std::string shown;
        Cp437ToUtf8(UpperText(Text(ParamStr(n))).View(), shown);
        for (char& c : shown)
            if (IsControlByte(c)) c = '?';
        WriteHostNote(std::string(ignoredNote).append(shown));
    }
}

void WriteStartLines(const RunRecord& run)
{
    WriteScreen(ShownText(banner));
    WriteScreenLineEnd();
    PlaceScreenCursor(dateColumn, CursorRow());
    WriteScreen(ShownText(todayLabel));
    WriteScreen(run.todayText.View());
    WriteScreenLineEnd();
}

// --help and --version answer at once, wherever they stand and whatever else is given:
// a script asking them must never start a run or wait for a key.
enum class Question { none, help, version };

struct QuestionArgument {
    std::string_view text; // upper case
    Question question;
};

constexpr QuestionArgument questionArguments[] = {
    {"--HELP", Question::help},
    {"--VERSION", Question::version},
};

Question AskedQuestion()
{
    for (int n = 1; n <= ArgumentCount(); ++n) {
        const Text argument = UpperText(Text(ArgumentStr(n)));
        for (const QuestionArgument& entry : questionArguments)
            if (argument == entry.text) return entry.question;
    }
    return Question::none;
}

[[noreturn]] void EndWithAnswer(std::string_view line)
{
    WriteScreen(line);
    if (!line.empty()) WriteScreenLineEnd();
    EndAnswer();
}

// The index of an index run, or the program's end. The reader says on the screen why an
// index was refused; a refusal that no error report carried is a diagnostic too.
void TakeIndex(RunRecord& run)
{
    BeginScreenEcho();
    const IndexLoad load = LoadIndex(*run.host, run.runSettings.indexPath, run.indexTable);
    run.json.refusal = TakeScreenEcho();
    if (load == IndexLoad::loaded) return;
    if (load == IndexLoad::tooLarge) WriteDiagnostic(run.json.refusal);
    EndBeforeSweep(run, run.json.refusal);
}

} // namespace

RunAction CurrentRunAction(const RunSettingsRecord& settings)
{
    if (settings.moveFiles && !settings.movePath.Empty()) return RunAction::move;
    if (settings.removeFiles) return RunAction::remove;
    return RunAction::view;
}

void ParseCommandLine(RunRecord& run)
{
    TakeExitOption(run);
    RefuseSplitPaths(run);
    std::vector<bool>& ignored = run.ignoredParameters;
    ignored.assign(static_cast<std::size_t>(ParamCount()) + 1, false);
    for (int n = 1; n <= ParamCount(); ++n) {
        const std::string_view raw = ParamStr(n);
        const Text parameter = UpperText(Text(raw));
        const bool wasCut = raw.size() > Text::maxLength;
        const bool taken =
            IsOptionParameter(parameter) ? TakeOption(run, parameter, wasCut) : TakeBareNumber(run, parameter);
        ignored[static_cast<std::size_t>(n)] = !taken;
    }
    RefuseUnknownParameters(run);
    NoteIgnoredParameters(run);
}

int RunProgram(int argc, const char* const* argv)
{
    IgnoreFileSizeSignal();
    StartMessages();
    SetCommandLine(argc, argv);
    const Question question = AskedQuestion();
    RunRecord run;
    run.json.on = question == Question::none && AsksForJson();
    if (question != Question::none) StartPlainConsole();
    else if (run.json.on) StartQuietConsole();
    else StartConsole();
    // The listing's last object is written however the run ends: a stop is only noted
    // from the start, and ends the run at its next test, as it does from the countdown on.
    if (run.json.on) HoldStops();
    ClearScreen();
    SetShareMode(*run.host, 2);
    run.startTime = ClockNow();
    run.startDir = GetCurrentDir();
    run.hostFolder = HostCurrentDir();
    run.todayRecord = TakeToday();
    uint16_t length = 0;
    run.todayText = FirstWord(DropFirstWord(DateText(run.todayRecord)), length);
    if (question == Question::version) EndWithAnswer(versionLine);
    WriteStartLines(run);
    if (question == Question::help) {
        WriteUsageLines();
        WriteHelpLines();
        EndWithAnswer("");
    }

    ParseCommandLine(run);

    RunSettingsRecord& settings = run.runSettings;
    if (!settings.indexMode) settings.reportMissing = false;
    if (!settings.indexMode && (ParamCount() == 0 || settings.ageCount == 0)) ShowUsage(run);
    RefuseUnwritableArchive(run);
    if (!settings.indexMode) ComputeCutoff(run);
    if (RunCanChangeFiles(settings)) LockSweptFolder(run);
    WriteHeading(run);
    if (settings.indexMode) {
        TakeIndex(run);
        RefuseUntrustedIndex(run);
    }
    WriteJsonRun(run);
    StartPause(run);

    if (settings.writeLog) {
        OpenRunLog(run);
        WriteLogHeader(run);
    }
    SweepRuleFiles(run);
    CloseRunLog(run);
    if (settings.reportMissing) ReportMissingRules(run);
    EndRun(run, WayOut::finished);
}
