// The program's texts in the administrator's language: the gettext catalogs, looked up by
// the text as the source writes it, and their UTF-8 turned into code page 437 for the
// screen. Only the messages category of the locale is taken, so that nothing else the
// program does (upper-casing, numbers, dates, the code page) changes with it.
#include "platform/platform.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <libintl.h>
#include <locale.h>

#include <string>
#include <string_view>

namespace {

constexpr const char* textDomain = "zimbrel";
// The catalogs lie where an install puts them for the binary: <prefix>/bin/zimbrel finds
// <prefix>/share/locale, so the package's /usr/bin/zimbrel reads /usr/share/locale.
constexpr std::string_view catalogFolder = "/share/locale";

bool translating = false;

// The C and POSIX locales, C.UTF-8 among them, ask for the texts as they are written;
// gettext would still read LANGUAGE behind some of them.
bool AsksForSourceTexts(const char* locale)
{
    if (locale == nullptr) return true;
    const std::string_view name(locale);
    return name == "C" || name == "POSIX" || name.starts_with("C.");
}

// The prefix the running binary was installed under: the folder above its own.
std::string InstallPrefix()
{
    char path[4096];
    const ssize_t length = Sys.readlinkat(AT_FDCWD, "/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    std::string_view binary(path, static_cast<std::size_t>(length));
    for (int part = 0; part < 2; ++part) {
        const std::size_t slash = binary.find_last_of('/');
        if (slash == std::string_view::npos) return {};
        binary = binary.substr(0, slash);
    }
    return std::string(binary);
}

} // namespace

void StartMessages()
{
    translating = !AsksForSourceTexts(setlocale(LC_MESSAGES, ""));
    if (!translating) return;
    // Without the binary's own place the C library's default folder serves, which is the
    // package's.
    const std::string prefix = InstallPrefix();
    if (!prefix.empty()) bindtextdomain(textDomain, (prefix + std::string(catalogFolder)).c_str());
    // The catalogs' UTF-8 as it stands, whatever the locale's character set: the screen
    // takes UTF-8 in and keeps code page 437.
    bind_textdomain_codeset(textDomain, "UTF-8");
}

std::string ShownText(MessageId id)
{
    // An empty id would find the catalog's header.
    const char* text = translating && id.utf8[0] != '\0' ? dgettext(textDomain, id.utf8) : id.utf8;
    std::string shown;
    Utf8ToCp437Shown(text, shown);
    return shown;
}

std::string SourceText(MessageId id)
{
    std::string text;
    Utf8ToCp437Shown(id.utf8, text);
    return text;
}
