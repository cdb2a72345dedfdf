// The command line as DOS hands it over: parameters split at blanks and the bytes below
// them, in code page 437; and the host's arguments whole, for the checks that must
// see what one argument held.
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> parameters;
std::vector<std::string> arguments;

constexpr char unmappable = 0x7F;

bool IsSeparator(unsigned char c) { return c <= 0x20; }

} // namespace

void SetCommandLine(int argc, const char* const* argv)
{
    parameters.clear();
    arguments.clear();
    for (int i = 1; i < argc; ++i) {
        std::string_view rest = argv[i];
        std::string current;
        std::string& whole = arguments.emplace_back();
        while (!rest.empty()) {
            char32_t u = 0;
            const int used = DecodeUtf8(rest, u);
            if (used <= 0) {
                // Bytes that are not UTF-8 keep their place, so a path made of them
                // cannot turn into the name of some other folder.
                current.push_back(unmappable);
                whole.push_back(unmappable);
                rest.remove_prefix(1);
                continue;
            }
            rest.remove_prefix(static_cast<std::size_t>(used));
            unsigned char c = 0;
            if (u < 0x80 && IsSeparator(static_cast<unsigned char>(u))) {
                if (!current.empty()) parameters.push_back(std::move(current));
                current.clear();
                whole.push_back(static_cast<char>(u));
                continue;
            }
            if (!UnicodeToCp437(u, c)) c = unmappable;
            current.push_back(static_cast<char>(c));
            whole.push_back(static_cast<char>(c));
        }
        if (!current.empty()) parameters.push_back(std::move(current));
    }
}

int ParamCount() { return static_cast<int>(parameters.size()); }

std::string_view ParamStr(int n)
{
    if (n < 1 || n > ParamCount()) return {};
    return parameters[static_cast<std::size_t>(n - 1)];
}

int ArgumentCount() { return static_cast<int>(arguments.size()); }

std::string_view ArgumentStr(int n)
{
    if (n < 1 || n > ArgumentCount()) return {};
    return arguments[static_cast<std::size_t>(n - 1)];
}
