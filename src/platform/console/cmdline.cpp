// The command line as DOS hands it over: parameters split at blanks and control
// characters, in code page 437.
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> parameters;

constexpr char unmappable = 0x7F;

bool IsSeparator(unsigned char c) { return c <= 0x20; }

} // namespace

void SetCommandLine(int argc, const char* const* argv)
{
    parameters.clear();
    for (int i = 1; i < argc; ++i) {
        std::string_view rest = argv[i];
        std::string current;
        while (!rest.empty()) {
            char32_t u = 0;
            const int used = DecodeUtf8(rest, u);
            if (used <= 0) {
                // Bytes that are not UTF-8 keep their place, so a path made of them
                // cannot turn into the name of some other folder.
                current.push_back(unmappable);
                rest.remove_prefix(1);
                continue;
            }
            rest.remove_prefix(static_cast<std::size_t>(used));
            unsigned char c = 0;
            if (u < 0x80 && IsSeparator(static_cast<unsigned char>(u))) {
                if (!current.empty()) parameters.push_back(std::move(current));
                current.clear();
            } else if (UnicodeToCp437(u, c)) {
                current.push_back(static_cast<char>(c));
            } else {
                current.push_back(unmappable);
            }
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
