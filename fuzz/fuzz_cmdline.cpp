// The parameter loop over any command line (arguments separated by NUL bytes, so that
// blanks and control characters inside one stay for the splitter): it either ends the
// program with exit code 0 (2 when -e asked for codes that tell) or leaves settings
// inside their limits, with paths completed, and the program back in the folder it
// started in.
#include "harness.h"

#include "errors/errors.h"
#include "run/run.h"

#include <sys/stat.h>

#include <vector>

namespace {

// The run's record lives outside the parameter loop, so that a program's end, caught by
// a jump, leaves it to be checked.
RunRecord run;

void Parse(void*) { ParseCommandLine(run); }

bool IsUpper(const PathText& path)
{
    for (char c : path.View())
        if (CountryUpperChar(c) != c) return false;
    return true;
}

bool PathIsComplete(const PathText& path)
{
    return path.Empty() || (path.At(path.length) == '\\' && IsUpper(path));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    // Folders for -i and -m to find, in the cases the resolver must match.
    for (const char* folder : {"ARKIV", "Index", "lower", "lower/Deeper"})
        mkdir((FuzzFolder() + "/" + folder).c_str(), 0755);
    run.startDir = GetCurrentDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args = {"zimbrel"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());

    SetCommandLine(static_cast<int>(argv.size()), argv.data());
    for (int n = 1; n <= ParamCount(); ++n) {
        const std::string_view parameter = ParamStr(n);
        FuzzCheck(!parameter.empty(), "an empty parameter");
        for (char c : parameter) FuzzCheck(static_cast<unsigned char>(c) > 0x20, "a separator inside a parameter");
    }

    // The folders the last input held are let go, as a run's end would.
    for (const PathText* path : {&run.runSettings.indexPath, &run.runSettings.movePath})
        if (!path->Empty()) ReleaseFolder(*run.host, path->View());
    run.runSettings = RunSettingsRecord();
    run.exitStatus = ExitStatusRecord();
    const bool inStart = InScratchFolder();
    const int exitCode = RunCatchingExit(Parse, nullptr);
    FuzzCheck(inStart, "started outside the scratch folder");
    if (exitCode != -1) {
        // A refused command line has touched nothing.
        FuzzCheck(exitCode == (run.exitStatus.onRequest ? 2 : 0), "a refused command line ended with a wrong exit code");
        return 0;
    }
    FuzzCheck(InScratchFolder(), "the parameter loop left another folder current");
    const RunSettingsRecord& s = run.runSettings;
    FuzzCheck(s.ageCount >= 0 && s.ageCount <= (s.daysMode ? 31 : 12), "an age past its limit");
    FuzzCheck(PathIsComplete(s.indexPath) && PathIsComplete(s.movePath), "a path not completed");
    FuzzCheck(s.indexPath.Empty() || s.indexMode, "an index path without index mode");
    FuzzCheck(s.movePath.Empty() || s.moveFiles, "a move path without move mode");
    return 0;
}
