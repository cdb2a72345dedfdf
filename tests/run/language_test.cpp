// The program in the administrator's language: the template made from the code, the
// English catalog's layout, every shown text found in the catalogs, the Swedish texts
// byte for byte wherever no catalog is asked for, and English runs on a real terminal
// whose screens keep their layout while RULES.LOG stays Swedish. The binary runs from a
// prefix of its own, bin/zimbrel beside share/locale, as an install lays it out; the
// locales are generated into a folder of the test's own (LOCPATH), so no root is needed,
// and the tests that need one skip where it cannot be made.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/cp437.h"
#include "run/child.h"
#include "support/support.h"

namespace {

// ---------------------------------------------------------------------------------------
// Catalogs as text
// ---------------------------------------------------------------------------------------

struct PoEntry {
    // An empty text marks an entry nobody has translated yet; Translations leaves such entries
    // out.
    std::string id, text; // UTF-8, escapes undone
    std::string layout;   // the "Layout:" note, without the tag
};

// Takes what lies between the first and the last quote, so it serves a msgid line, a msgstr line
// and a bare continuation line alike. The line must hold a pair of quotes.
std::string Unquote(const std::string& line)
{
    std::string out;
    const size_t first = line.find('"'), last = line.rfind('"');
    for (size_t i = first + 1; i < last; ++i) {
        // A backslash takes the next character with it: \n and \t become their control characters,
        // and other escapes, such as \" and \\, become the escaped character itself.
        if (line[i] == '\\' && i + 1 < last) {
            const char c = line[++i];
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        } else {
            out.push_back(line[i]);
        }
    }
    return out;
}

// The entries of a .po or .pot file, the header left out.
std::vector<PoEntry> ParsePo(const std::string& bytes)
{
    std::vector<PoEntry> entries;
    PoEntry entry;
    // Points at the field that continuation lines belong to, id or text, and is null between
    // entries so that a stray quoted line is dropped.
    std::string* open = nullptr;
    auto finish = [&] {
        // The header has an empty msgid, so this test is also what leaves it out; so are runs of
        // blank lines between entries.
        if (!entry.id.empty()) entries.push_back(entry);
        entry = {};
        open = nullptr;
    };
    // A blank line ends an entry. The note comes before its msgid in the file, which is why it
    // goes straight into the entry being built; 11 is the length of the "#. Layout: " tag.
    for (const std::string& line : Lines(bytes)) {
        if (line.empty()) finish();
        else if (line.starts_with("#. Layout: ")) entry.layout = line.substr(11);
        else if (line.starts_with("msgid ")) open = &(entry.id = Unquote(line));
        else if (line.starts_with("msgstr ")) open = &(entry.text = Unquote(line));
        else if (line.starts_with("\"") && open) open->append(Unquote(line));
    }
    // The last entry may have no blank line after it and would be lost without this call.
    finish();
    return entries;
}

// Maps each Swedish id to its translation. Untranslated ids are absent rather than empty, so a
// lookup can tell them apart and fall back to the Swedish text.
std::map<std::string, std::string> Translations(const std::vector<PoEntry>& entries)
{
    std::map<std::string, std::string> map;
    for (const PoEntry& entry : entries)
        if (!entry.text.empty()) map[entry.id] = entry.text;
    return map;
}

// Counts characters, not bytes, taking one screen column for each: "för" is 4 bytes but 3 columns.
size_t Width(const std::string& utf8) { return Columns(utf8).size(); }

// Collects the digits of the %1 to %9 marks in sorted order, so a translation may put them in
// another order but may not drop, add or repeat one. "Visar %4 (%1 dagar)" gives "14".
std::string Marks(const std::string& text)
{
    std::string marks;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') marks.push_back(text[++i]);
    std::sort(marks.begin(), marks.end());
    return marks;
}

// Counting bytes is enough here, since a blank is one byte in UTF-8. A text of nothing but blanks
// counts in full, both here and in TrailingBlanks.
size_t LeadingBlanks(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '); }
size_t TrailingBlanks(const std::string& text)
{
    // For "Idag " the last non-blank is at 3 and the size is 5, so 5 - 1 - 3 gives one trailing
    // blank.
    const size_t last = text.find_last_not_of(' ');
    return last == std::string::npos ? text.size() : text.size() - 1 - last;
}

// What is wrong with a translation for the screen it is shown on; empty when nothing.
// `layout` is the template's note: "at most N columns", or "no wider than" the text as
// written, which is also the rule where there is no note.
std::string LayoutFault(const std::string& id, const std::string& text, const std::string& layout)
{
    // The checks run in a fixed order and the first fault found is returned. The line break comes
    // first because the character check further down would otherwise report it as a character the
    // code page cannot hold.
    if (text.find('\n') != std::string::npos) return "a line break";
    if (Marks(text) != Marks(id)) return "marks " + Marks(text) + " for " + Marks(id);
    // Printable ASCII passes at once. Anything else must equal one of the 128 glyphs in the upper
    // half of the code page, found by converting each byte from 0x80 to 0xFF and comparing; the
    // search stops at the first match.
    for (const char32_t u : Columns(text)) {
        bool held = u >= 0x20 && u < 0x7F;
        for (int c = 0x80; c < 0x100 && !held; ++c) {
            std::string glyph;
            Cp437ToUtf8(std::string(1, static_cast<char>(c)), glyph);
            held = Columns(glyph)[0] == u;
        }
        if (!held) return "a character code page 437 cannot hold";
    }
    // The Swedish text's own width is the limit unless the note names a number. For "at most 66
    // columns." the number starts 8 characters after the phrase begins, and stoul stops at the
    // blank behind it.
    size_t most = Width(id);
    if (const size_t at = layout.find("at most "); at != std::string::npos) most = std::stoul(layout.substr(at + 8));
    if (Width(text) > most) return std::to_string(Width(text)) + " columns for " + std::to_string(most);
    // A usage line's description begins where the others' do.
    const size_t dash = id.find("  -  ");
    // Lines with a description are held to the column of the dash instead of to their leading
    // blanks. The position is compared in columns, as the option names may hold letters of two
    // bytes; a translation without the dash gives npos and fails as well.
    if (dash != std::string::npos) {
        if (Columns(text).find(U"  -  ") != Columns(id).find(U"  -  ")) return "\"  -  \" moved";
    } else if (LeadingBlanks(text) != LeadingBlanks(id)) {
        return "leading blanks changed";
    }
    // Trailing blanks matter because many texts are followed directly by a value: losing the one
    // in "Idag " would join the word to the date.
    if (TrailingBlanks(text) != TrailingBlanks(id)) return "trailing blanks changed";
    return "";
}

// ---------------------------------------------------------------------------------------
// The installed program and its locales
// ---------------------------------------------------------------------------------------

// The letters upper-cased for the catalog that marks every text it translates.
std::string Shout(const std::string& utf8)
{
    std::string out;
    // The letter is a copy, so changing it leaves the decoded text alone. Digits and % are
    // untouched, which keeps the %1 to %9 marks working in the upper-case catalog.
    for (char32_t u : Columns(utf8)) {
        if (u >= 'a' && u <= 'z') u -= 32;
        else if (u == U'å') u = U'Å';
        else if (u == U'ä') u = U'Ä';
        else if (u == U'ö') u = U'Ö';
        else if (u == U'é') u = U'É';
        else if (u == U'ü') u = U'Ü';
        AppendUtf8(out, u);
    }
    return out;
}

// Looks for exactly the letters that Shout raises, and the two lists must stay the same: a letter
// known only here would report translated texts as untranslated, and one known only to Shout would
// let an untranslated text slip by.
bool HasLowerCase(const std::string& utf8)
{
    for (const char32_t u : Columns(utf8))
        if ((u >= 'a' && u <= 'z') || u == U'å' || u == U'ä' || u == U'ö' || u == U'é' || u == U'ü') return true;
    return false;
}

// Escapes quotes and backslashes, which Unquote undoes. A line break is not escaped, so the text
// must not hold one.
std::string PoQuote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// bin/zimbrel with share/locale beside it: the English catalog as built, and a catalog
// of the language "eo" that upper-cases every text it has. The locales in `locales`.
struct Installed {
    TempDir prefix;
    // Holds the generated locales and also eo.po, the source of the upper-case catalog.
    TempDir locales;
    std::string program;
    std::set<std::string> made; // the locales that could be generated
    // With several failures the last one is kept.
    std::string why;            // why none could be, for the skip
};

// Builds the installed tree on the first call and returns the same one afterwards, so the copying,
// msgfmt and localedef are done once for the whole binary.
Installed& Install()
{
    static Installed* installed = [] {
        // Kept on the heap for the life of the process, so the paths handed out stay valid in
        // every test that runs later.
        auto* at = new Installed;
        at->program = at->prefix / "bin/zimbrel";
        mkdir((at->prefix / "bin").c_str(), 0755);
        WriteFileBytes(at->program, ReadFileBytes(ZIMBREL_BINARY));
        // The copy is written as plain bytes, so its right to be executed has to be set here.
        chmod(at->program.c_str(), 0755);
        std::string folder = at->prefix.path;
        // The path grows by one part at each turn, because mkdir makes one level at a time and
        // needs the parent to exist.
        for (const char* part : {"/share", "/locale", "/en", "/LC_MESSAGES"}) mkdir((folder += part).c_str(), 0755);
        WriteFileBytes(folder + "/zimbrel.mo", ReadFileBytes(ZIMBREL_CATALOG_DIR "/en/LC_MESSAGES/zimbrel.mo"));
        folder = at->prefix / "share/locale";
        for (const char* part : {"/eo", "/LC_MESSAGES"}) mkdir((folder += part).c_str(), 0755);
        // The header's charset tells msgfmt and gettext that the entries are UTF-8, which the
        // Swedish letters in the ids depend on.
        std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
        // The template is the source, not en.po, so this catalog covers each text the code marks
        // for translation even where the English catalog has a gap.
        for (const PoEntry& entry : ParsePo(ReadFileBytes(ZIMBREL_POT_BUILT)))
            po += "msgid " + PoQuote(entry.id) + "\nmsgstr " + PoQuote(Shout(entry.id)) + "\n\n";
        WriteFileBytes(at->locales / "eo.po", po);
        const std::string compile = std::string(ZIMBREL_MSGFMT) + " -o " + folder + "/zimbrel.mo " + (at->locales / "eo.po");
        // Recorded as a failure of the test that happens to call first, but the tree is still
        // returned so that the others can run.
        if (std::system(compile.c_str()) != 0) ADD_FAILURE() << "msgfmt failed on the upper-case catalog";
        for (const char* name : {"en_GB", "sv_SE", "de_DE"}) {
            // A path with a slash makes localedef write a folder of that name instead of adding to
            // the system's locale archive, which is why no root is needed. Its messages are
            // discarded; the exit code decides.
            const std::string command = std::string("localedef -i ") + name + " -f UTF-8 " + (at->locales / name) +
                                        ".UTF-8 >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0) at->made.insert(std::string(name) + ".UTF-8");
            else at->why = "localedef could not make " + std::string(name) + ".UTF-8 (is the locales package installed?)";
        }
        return at;
    }();
    return *installed;
}

// Must stand directly in a test's body, since GTEST_SKIP returns from the function it is used in.
// The name has to carry ".UTF-8", as the entries of `made` do.
#define NEED_LOCALE(name)                                                                           \
    if (Install().made.count(name) == 0) GTEST_SKIP() << Install().why;

// The environment of a run: every locale variable empty (as good as unset), then `set`.
std::vector<std::string> LocaleEnv(const std::vector<std::string>& set)
{
    // The empty entries shield a run from the locale of whoever starts the tests. The caller's
    // settings come last, so that they replace the empty ones when the entries are applied in
    // order. LOCPATH sends the C library to the generated locales.
    std::vector<std::string> env {"LC_ALL=", "LC_MESSAGES=", "LC_CTYPE=", "LANG=", "LANGUAGE=",
                                  "LOCPATH=" + Install().locales.path};
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// ---------------------------------------------------------------------------------------
// Folders to run in
// ---------------------------------------------------------------------------------------

// Each case's folder, made fresh for every run.
struct Fixture {
    std::string name;
    // Fills the empty folder before the program starts in it.
    std::function<void(const TempDir&)> make;
    std::vector<std::string> args;
    // What is typed at the program; one key unless the case says otherwise.
    std::string keys = "x";
};

// Makes F01.RUL, F02.RUL and so on, old ones of 100, 200, 300 bytes, and a young NEW.RUL of 5
// bytes. The totals expected on the terminal rest on these sizes: three old files make 600 bytes.
void OldFiles(const TempDir& dir, int count)
{
    for (int i = 1; i <= count; ++i) MakeOld(dir / NumberedText("F", i, ".RUL", 2), std::string(100 * i, 'r'));
    WriteFileBytes(dir / "NEW.RUL", "young");
    // Young, at the start of today: the same row in every run of a case, however far apart
    // the runs' seconds lie.
    const time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    SetLocalMtime(dir / "NEW.RUL", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, 0, 0, 0);
}

// F02.RUL has no write permission, and the runs expect it to be refused while the files around it
// go: two files deleted, 100 + 300 = 400 bytes, and one that could not be.
void ReadOnlyAmongOld(const TempDir& dir)
{
    OldFiles(dir, 3);
    chmod((dir / "F02.RUL").c_str(), 0444);
}

// The folder that -mARK moves into has to exist beforehand; the "pathNotFound" case covers the one
// that does not.
void WithArchive(const TempDir& dir)
{
    OldFiles(dir, 3);
    mkdir((dir / "ARK").c_str(), 0755);
}

void WithIndex(const TempDir& dir)
{
    OldFiles(dir, 3);
    WriteFileBytes(dir / "DIR.IDX", "F01\r\nGONE.RUL\r\nLOST\r\n");
}

// The cases shared by the tests that compare whole runs. Their names appear in failure messages,
// and "badNumber" is also looked up by name, so renaming it breaks that lookup.
const std::vector<Fixture>& Cases()
{
    static const std::vector<Fixture> cases = {
        {"usage", [](const TempDir&) {}, {}},
        {"help", [](const TempDir&) {}, {"--help"}},
        {"view", [](const TempDir& d) { OldFiles(d, 3); }, {"5"}},
        {"days", [](const TempDir& d) { OldFiles(d, 3); }, {"-d10", "-l"}},
        {"deleteFailure", ReadOnlyAmongOld, {"5", "-r", "-l"}},
        {"move", WithArchive, {"-d10", "-mARK", "-l"}},
        {"moveOntoItself", [](const TempDir& d) { OldFiles(d, 2); }, {"5", "-m.", "-l"}},
        // A key for each countdown, and one for each file the sweep passes before the second.
        {"indexMissing", WithIndex, {"-i", "-s", "-l"}, std::string(20, 'x')},
        {"indexAllMatch", [](const TempDir& d) { WriteFileBytes(d / "DIR.IDX", "A\r\n"); MakeOld(d / "A.RUL", "a"); }, {"-i"}},
        {"escape", [](const TempDir& d) { OldFiles(d, 3); }, {"5", "-r"}, "\x1b"},
        {"badNumber", [](const TempDir& d) { OldFiles(d, 1); }, {"5", "-r", "1y"}},
        {"unknownOption", [](const TempDir& d) { OldFiles(d, 1); }, {"5", "-r", "-x"}},
        {"months", [](const TempDir&) {}, {"13"}},
        {"days32", [](const TempDir&) {}, {"-d32"}},
        {"noMovePath", [](const TempDir&) {}, {"5", "-m"}},
        {"blankInPath", [](const TempDir&) {}, {"5", "-mA B"}},
        {"longPath", [](const TempDir&) {}, {"5", "-m" + std::string(250, 'A')}},
        {"pathNotFound", [](const TempDir&) {}, {"5", "-mNONE"}},
        {"emptyIndex", [](const TempDir& d) { WriteFileBytes(d / "DIR.IDX", ""); MakeOld(d / "A.RUL", "a"); }, {"-i", "-r"}},
        {"controlInIndex", [](const TempDir& d) { WriteFileBytes(d / "DIR.IDX", "A\tB\r\n"); }, {"-i", "-r"}},
        {"noIndex", [](const TempDir&) {}, {"-i"}},
    };
    return cases;
}

struct Outcome {
    RunResult run;
    std::string log; // RULES.LOG's bytes, empty when none
};

Outcome RunCase(const Fixture& fixture, const std::vector<std::string>& env, const std::string& program)
{
    // A new folder for every run, since a run may delete or move its files and the next one must
    // start from the same state.
    TempDir dir;
    fixture.make(dir);
    Outcome outcome;
    outcome.run = RunZimbrel(dir.path, fixture.args, fixture.keys, env, program);
    if (FileExists(dir / "RULES.LOG")) outcome.log = ReadFileBytes(dir / "RULES.LOG");
    // Standard error names the host's paths, which lie in each case's own folder.
    for (size_t at; (at = outcome.run.errors.find(dir.path)) != std::string::npos;)
        outcome.run.errors.replace(at, dir.path.size(), "FOLDER");
    return outcome;
}

// ---------------------------------------------------------------------------------------
// The template and the English catalog
// ---------------------------------------------------------------------------------------

TEST(Catalogs, TemplateInTheRepositoryIsTheOneTheCodeMakes)
{
    EXPECT_EQ(ReadFileBytes(ZIMBREL_SOURCE_DIR "/po/zimbrel.pot"), ReadFileBytes(ZIMBREL_POT_BUILT))
        << "po/zimbrel.pot differs from what xgettext makes of the code: cmake --build <build> --target zimbrel_pot";
}

TEST(Catalogs, EveryEnglishEntryKeepsTheLayout)
{
    // The notes are taken from the template, so a stale note in en.po cannot loosen the check.
    std::map<std::string, std::string> layouts;
    for (const PoEntry& entry : ParsePo(ReadFileBytes(ZIMBREL_POT_BUILT))) layouts[entry.id] = entry.layout;
    const std::vector<PoEntry> english = ParsePo(ReadFileBytes(ZIMBREL_SOURCE_DIR "/po/en.po"));
    // Guards against a catalog that parses to little or nothing, which would otherwise pass the
    // loop without testing anything.
    ASSERT_GT(Translations(english).size(), 50u);
    for (const PoEntry& entry : english) {
        if (entry.text.empty()) continue;
        // An id the template lacks is left over from a text since changed in the code. Stopping
        // here also keeps the lookup on the next line from adding an empty note for it.
        ASSERT_TRUE(layouts.count(entry.id)) << "no text of the code: " << entry.id;
        EXPECT_EQ(LayoutFault(entry.id, entry.text, layouts[entry.id]), "") << entry.id << "\n -> " << entry.text;
    }
}

// The check itself, on entries that break the layout each in one way.
TEST(Catalogs, LayoutCheckFindsEachFault)
{
    // The first row is 44 columns against 21 with the marks intact, so its width is the fault; the
    // second loses %5; the third has its dash at column 3 instead of 2, counted from 0; the fourth
    // is 63 columns against 59.
    const struct {
        const char* id;
        const char* text;
        const char* layout;
    } faults[] = {
        {"Visar %4 (%1 dagar)  ", "Listing rule files older than %4 (%1 days)  ", "no wider than the Swedish text."},
        {"%5 regelfiler kunde inte raderas.", "Rule files that could not be deleted.", ""},
        {"-r  -  Bekräftar.", "-r   -  Confirms.", "at most 66 columns."},
        {"Äldre regelfiler.", "Older rule files that are deleted or moved, whatever they hold.", "at most 59 columns."},
        {" Kan inte flyttas: ", "Cannot be moved: ", ""},
        {"Avbryter  ", "Aborting", ""},
        {"Idag ", "Heute ", "at most 18 columns."}, // fits: no fault
        {"Okänd: ", "Неизвестно: ", ""},
        {"Avbryter...", "Abort\nnow", ""},
    };
    int found = 0;
    for (const auto& fault : faults) found += LayoutFault(fault.id, fault.text, fault.layout).empty() ? 0 : 1;
    // Eight of the nine rows must be faulted. Together with the next check, which shows that the
    // "Heute " row is the clean one, this proves that each of the others is caught.
    EXPECT_EQ(found, static_cast<int>(std::size(faults)) - 1);
    EXPECT_EQ(LayoutFault("Idag ", "Heute ", "at most 18 columns."), "");
}

// Under a catalog that upper-cases every text it has, a lower-case letter on the screen is
// a text the catalogs do not know.
TEST(Catalogs, EveryTextOnTheScreenHasAnEntry)
{
    NEED_LOCALE("en_GB.UTF-8");
    for (const Fixture& fixture : Cases()) {
        // LANGUAGE picks the catalog, but gettext ignores it in the C locale, so a real locale has
        // to be set beside it. The file names and folders in the cases are upper-case, so they do
        // not trip the check.
        const Outcome outcome = RunCase(fixture, LocaleEnv({"LANG=en_GB.UTF-8", "LANGUAGE=eo"}), Install().program);
        for (const std::string& line : Lines(outcome.run.output))
            EXPECT_FALSE(HasLowerCase(line)) << fixture.name << ": " << line;
    }
}

// ---------------------------------------------------------------------------------------
// Swedish wherever no catalog is asked for
// ---------------------------------------------------------------------------------------

TEST(Languages, SwedishByteForByteWithoutACatalog)
{
    NEED_LOCALE("sv_SE.UTF-8");
    // Each row reaches Swedish in its own way: no locale, the C locale even with LANGUAGE set,
    // LC_ALL and LC_MESSAGES outranking an English LANG, a language without a catalog, and a
    // locale that does not exist. With no catalog, gettext returns the id, and the ids are
    // Swedish.
    const std::vector<std::vector<std::string>> locales = {
        {},
        {"LANG=C"},
        {"LANG=POSIX"},
        {"LANG=C.UTF-8"},
        {"LANG=C.UTF-8", "LANGUAGE=en"},
        {"LC_ALL=C", "LANG=en_GB.UTF-8"},
        {"LANG=sv_SE.UTF-8"},
        {"LANG=de_DE.UTF-8"},
        {"LANG=en_GB.UTF-8", "LC_MESSAGES=sv_SE.UTF-8"},
        {"LANG=nl_NL.UTF-8"}, // not generated: no such locale
    };
    for (const Fixture& fixture : Cases()) {
        // The reference is the program as built, run without a locale; the runs compared with it
        // use the installed copy, which has the catalogs within reach.
        const Outcome swedish = RunCase(fixture, LocaleEnv({}), ZIMBREL_BINARY);
        for (const std::vector<std::string>& locale : locales) {
            const std::string label = fixture.name + " with " + (locale.empty() ? "no locale" : locale[0]);
            // Without the generated locale this would merely repeat the nl_NL row, a locale that
            // does not exist, while seeming to test German.
            if (locale.size() == 1 && locale[0] == "LANG=de_DE.UTF-8" && !Install().made.count("de_DE.UTF-8")) continue;
            const Outcome run = RunCase(fixture, LocaleEnv(locale), Install().program);
            EXPECT_EQ(run.run.output, swedish.run.output) << label;
            EXPECT_EQ(run.run.errors, swedish.run.errors) << label;
            EXPECT_EQ(run.run.exitCode, swedish.run.exitCode) << label;
            EXPECT_EQ(run.log, swedish.log) << label;
        }
    }
}

// RULES.LOG is read by other programs: an English run writes the Swedish run's bytes,
// its failures' texts too, and its refusals reach standard error in English.
TEST(Languages, EnglishRunsLogInSwedish)
{
    NEED_LOCALE("en_GB.UTF-8");
    const auto english = Translations(ParsePo(ReadFileBytes(ZIMBREL_SOURCE_DIR "/po/en.po")));
    for (const Fixture& fixture : Cases()) {
        const Outcome swedish = RunCase(fixture, LocaleEnv({}), ZIMBREL_BINARY);
        const Outcome run = RunCase(fixture, LocaleEnv({"LANG=en_GB.UTF-8"}), Install().program);
        EXPECT_EQ(run.log, swedish.log) << fixture.name;
        EXPECT_EQ(run.run.exitCode, swedish.run.exitCode) << fixture.name;
        // Every case shows at least one translated text, so equal output would mean that the
        // catalog was not found and that the log comparison above proved nothing.
        EXPECT_NE(run.run.output, swedish.run.output) << fixture.name << " shows no English";
        // Within 79 columns wherever the Swedish line is (a parameter of 250 characters is not).
        const std::vector<std::string> lines = Lines(run.run.output), swedishLines = Lines(swedish.run.output);
        // Stops the test when the counts differ, since the loop uses one index for both runs.
        ASSERT_EQ(lines.size(), swedishLines.size()) << fixture.name;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The limit applies where the Swedish line keeps it too; lines made long by their
            // data, such as the 250 letters of "longPath", are let through.
            if (Width(swedishLines[i]) <= 79) {
                EXPECT_LE(Width(lines[i]), 79u) << fixture.name << ": " << lines[i];
            }
        }
    }
    const Fixture& refusal = *std::find_if(Cases().begin(), Cases().end(), [](const Fixture& f) { return f.name == "badNumber"; });
    // LANGUAGE outranks the locale's own language, so a Swedish locale still gives English here.
    // That holds only if the locale exists, hence the condition on the next line. The argument 1y
    // is shown back as 1Y.
    const Outcome run = RunCase(refusal, LocaleEnv({"LANGUAGE=en", "LANG=sv_SE.UTF-8"}), Install().program);
    if (Install().made.count("sv_SE.UTF-8")) {
        EXPECT_EQ(run.run.errors, "zimbrel: " + english.at("Ogiltigt antal: ") + "1Y\n");
    }
}

// ---------------------------------------------------------------------------------------
// English on a real terminal
// ---------------------------------------------------------------------------------------

// The terminal's 80 x 25 cells as a VT terminal shows what the program writes, with a
// note of any character written past column 80.
struct TerminalScreen {
    // Rows and columns count from 1 as in the terminal's own sequences, so row 0 and column 0 are
    // unused: 26 rows of 81 cells for a screen of 25 by 80.
    std::u32string rows[26];
    // The cursor, and the first and last row of the region that scrolls.
    int row = 1, column = 1, top = 1, bottom = 25;
    bool pastEdge = false;
    TerminalScreen()
    {
        for (auto& r : rows) r.assign(81, U' ');
    }
    void LineFeed()
    {
        // On the region's last row the rows inside it move up by one and a blank one comes in;
        // rows outside stay put. Elsewhere the cursor just goes down, stopping at row 25.
        if (row == bottom) {
            for (int r = top; r < bottom; ++r) rows[r] = rows[r + 1];
            rows[bottom].assign(81, U' ');
        } else if (row < 25) {
            ++row;
        }
    }
    void Feed(const std::string& bytes)
    {
        // The bytes are decoded in one go, so a call should be given whole characters and whole
        // sequences; a sequence cut off at the end is dropped.
        const std::u32string text = Columns(bytes);
        for (size_t i = 0; i < text.size(); ++i) {
            const char32_t c = text[i];
            if (c == U'\r') column = 1;
            else if (c == U'\n') LineFeed();
            else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == U'[') {
                // Reads the numbers of a control sequence: "3;70H" gives 3 and 70 with H as the
                // final letter. A question mark is passed over, and an absent number stays 0,
                // which Control replaces with its default.
                std::vector<int> numbers {0};
                size_t j = i + 2;
                for (; j < text.size() && ((text[j] >= U'0' && text[j] <= U'9') || text[j] == U';' || text[j] == U'?'); ++j) {
                    if (text[j] == U';') numbers.push_back(0);
                    else if (text[j] != U'?') numbers.back() = numbers.back() * 10 + static_cast<int>(text[j] - U'0');
                }
                if (j < text.size()) Control(text[j], numbers);
                // Leaves the index on the final letter, which the loop then steps past.
                i = j;
            } else if (c == 0x1B) {
                // Other escapes are taken as two characters and have no effect.
                ++i;
            } else if (c >= 0x20) {
                // The wrap waits for the next printable character, as on a VT terminal: writing
                // column 80 leaves the cursor at 81 and is allowed, and only a character after it
                // counts as past the edge.
                if (column > 80) {
                    pastEdge = true;
                    column = 1;
                    LineFeed();
                }
                rows[row][column++] = c;
            }
        }
    }
    void Control(char32_t final, const std::vector<int>& n)
    {
        // An absent number and a zero both mean the default, so a bare H goes to row 1, column 1.
        auto at = [&](size_t i, int otherwise) { return i < n.size() && n[i] != 0 ? n[i] : otherwise; };
        switch (final) {
        case U'H': row = at(0, 1), column = at(1, 1); break;
        case U'G': column = at(0, 1); break;
        // Erases from the cursor to the end of the row whatever number is given; with the cursor
        // waiting at 81 nothing is erased.
        case U'K': for (int c = column; c <= 80; ++c) rows[row][c] = U' '; break;
        case U'X': for (int c = column; c < column + at(0, 1) && c <= 80; ++c) rows[row][c] = U' '; break;
        case U'J':
            for (int c = column; c <= 80; ++c) rows[row][c] = U' ';
            for (int r = row + 1; r <= 25; ++r) rows[r].assign(81, U' ');
            break;
        // Setting the region also sends the cursor home, and without numbers it restores the full
        // 25 rows.
        case U'r': top = at(0, 1), bottom = at(1, 25), row = 1, column = 1; break;
        default: break;
        }
    }
    // A row as text, trailing blanks removed.
    std::string Row(int r) const
    {
        std::string out;
        for (int c = 1; c <= 80; ++c) AppendUtf8(out, rows[r][c]);
        // On a blank row nothing is found, and npos + 1 wraps to 0, which gives the empty string.
        return out.substr(0, out.find_last_not_of(' ') + 1);
    }
};

// The screen as the program left it, before the way back to the shell (the scroll region
// reset, then the cursor below the last row used, which scrolls a full screen by one).
std::string AsLeft(const std::string& bytes) { return bytes.substr(0, bytes.rfind("\x1b[r")); }

struct TerminalRun {
    // Stays at -1 when no terminal could be opened.
    int exitCode = -1;
    std::string bytes;
};

// The program on a pseudo-terminal of 80 x 25; `key` typed once the countdown shows (each
// countdown), when not empty.
TerminalRun RunOnTerminal(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& key)
{
    TerminalRun result;
    Pty pty;
    if (!OpenPty(pty)) {
        ADD_FAILURE() << "no pseudo-terminal";
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: a process must lead a session without a terminal before it can take
        // one as its controlling terminal.
        setsid();
        ioctl(pty.slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) dup2(pty.slave, fd);
        // Closes everything above standard error, so the program inherits neither the terminal's
        // other end nor the folder lock held by the "locked" case.
        close_range(3, ~0U, 0);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        // putenv keeps the pointer rather than a copy, and the strings live on until execv. A
        // later entry replaces an earlier one of the same name, so the caller's settings beat the
        // empty ones from LocaleEnv.
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv {const_cast<char*>(Install().program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(Install().program.c_str(), argv.data());
        // Reached only when execv fails. Leaving by _exit skips the exit handlers of the test
        // program, of which this child is still a copy.
        _exit(127);
    }
    // How many "/4" had been seen when the key was last typed.
    size_t countdowns = 0;
    for (;;) {
        ReadUntil(pty.master, result.bytes, "", pid, 200);
        if (Ended(pid)) break;
        size_t shown = 0;
        // A countdown shows its count as a digit and "/4", so more of these than last time means
        // that one has been drawn since, and the key is typed again.
        for (size_t at = result.bytes.find("/4"); at != std::string::npos; at = result.bytes.find("/4", at + 1)) ++shown;
        if (!key.empty() && shown > countdowns) {
            countdowns = shown;
            // A failed write means that nobody is left to read it; the exit status is then
            // collected below.
            if (write(pty.master, key.data(), key.size()) < 0) break;
        } else if (key.empty() || result.bytes.find("ZIMBREL 5") != std::string::npos) {
            // The usage screen waits for a key too.
            if (write(pty.master, "x", 1) < 0) break;
        }
    }
    // Takes in what the program wrote just before it ended, which the loop may have left unread.
    ReadUntil(pty.master, result.bytes, "", pid, 500);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is given as 128 plus its number, as a shell does.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

struct TerminalCase {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::vector<std::string> args;
    // Empty for the cases that show no countdown; RunOnTerminal then types x at each round until
    // the program ends.
    std::string key;
    // Rows from 3 on, each the English text with its marks filled: %1 the count, %2
    // the move folder, %3 the bytes, %4 the cut-off, %5 the files not done; "*" matches
    // any row (a file's), "" an empty one.
    std::vector<std::pair<std::string, std::map<char, std::string>>> rows;
    // Whether row 3 also holds the count at column 70, which has to be cut away before the texts
    // are compared.
    bool countdown = true;
};

// Replaces a mark only if a value is given for it, and leaves other % signs as they are. The
// inserted value is not searched again. With 5 set to "1", "%5 regelfiler" becomes "1 regelfiler".
std::string Fill(const std::string& text, const std::map<char, std::string>& marks)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && marks.count(text[i + 1])) out += marks.at(text[++i]);
        else out.push_back(text[i]);
    }
    return out;
}

// The parameter says whether busy loops run beside the program, so that the screens are also
// checked while it competes for the processor.
class EnglishTerminalRuns : public ::testing::TestWithParam<bool> {};

TEST_P(EnglishTerminalRuns, ScreensKeepTheirLayout)
{
    NEED_LOCALE("en_GB.UTF-8");
    std::unique_ptr<BusyLoops> busy;
    // Held until the end of the test, so the load lasts through every case.
    if (GetParam()) busy = std::make_unique<BusyLoops>();
    const auto en = Translations(ParsePo(ReadFileBytes(ZIMBREL_SOURCE_DIR "/po/en.po")));
    // Falls back to the Swedish id as gettext does, so an untranslated text is expected in Swedish
    // instead of failing the test.
    auto T = [&](const std::string& id) { return en.count(id) ? en.at(id) : id; };
    const std::string cutoff = LocalDate(10);
    const std::map<char, std::string> none;
    const std::vector<TerminalCase> cases = {
        {"view", [](const TempDir& d) { OldFiles(d, 3); }, {"-d10"}, "x",
         {{T("Visar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  "), {{'4', cutoff}, {'1', "10"}}},
          {std::string(77 * 3, '\0'), none}, {"*", none}, {"*", none}, {"*", none},
          {T("%1 filer är äldre än %4 med en sammanlagd storlek av %3 bytes."), {{'1', "3"}, {'4', cutoff}, {'3', "600"}}}}},
        {"deleteFailure", ReadOnlyAmongOld, {"-d10", "-r", "-l"}, "x",
         {{T("Raderar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  "), {{'4', cutoff}, {'1', "10"}}},
          {std::string(77 * 3, '\0'), none}, {"*F02.RUL", none}, {T("File access denied: ") + "F02.RUL", none}, {"", none},
          {"*", none}, {"*", none},
          {T("%1 regelfiler raderade med en sammanlagd storlek av %3 bytes."), {{'1', "2"}, {'3', "400"}}},
          {T("%5 regelfiler kunde inte raderas."), {{'5', "1"}}}}},
        {"move", WithArchive, {"-d10", "-mARK", "-l"}, "x",
         {{T("Flyttar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  "), {{'4', cutoff}, {'1', "10"}}},
          {std::string(77 * 3, '\0'), none}, {"*", none}, {"*", none}, {"*", none},
          {T("%1 regelfiler flyttade till %2 med en sammanlagd storlek av %3 bytes."), {{'1', "3"}, {'2', "ARK"}, {'3', "600"}}}}},
        {"indexMissing", WithIndex, {"-i", "-s", "-l"}, "x",
         {{T("Visar regelfiler som saknas i DIR men finns i DIR.IDX  ESC avbryter!  "), none},
          {std::string(77 * 3, '\0'), none}, {"*", none}, {"*", none}, {"*", none},
          {T("%1 filer fanns inte i DIR.IDX med en sammanlagd storlek av %3 bytes."), {{'1', "3"}, {'3', "505"}}}, {"", none},
          {"GONE.RUL", none}, {"LOST.RUL", none}, {"2" + T(" regler saknas i DIR som finns i DIR.IDX"), none},
          {T("Dessa finns i RULES.LOG"), none}}},
        {"escape", [](const TempDir& d) { OldFiles(d, 3); }, {"-d10", "-r"}, "\x1b",
         {{T("Raderar regelfiler äldre än %4 (%1 dagar)    ESC avbryter!  "), {{'4', cutoff}, {'1', "10"}}}, {"", none},
          {T("Avbryter..."), none}}},
        {"badNumber", [](const TempDir&) {}, {"5", "-r", "1y"}, "", {{T("Ogiltigt antal: ") + "1Y", none}}, false},
        {"unknownOption", [](const TempDir& d) { mkdir((d / "ARK").c_str(), 0755); }, {"5", "-mARK", "--dry-run"}, "", {{T("Okänd parameter: ") + "--DRY-RUN", none}}, false},
        {"months", [](const TempDir&) {}, {"13"}, "",
         {{T("Max 12 månader kan skrivas in!"), none}, {T("DIR.IDX funktionen -i finns som alternativ."), none}}, false},
        {"days32", [](const TempDir&) {}, {"-d32"}, "", {{T("Max 31 dagar kan skrivas in med parameter -d<dagar>!"), none}}, false},
        {"noMovePath", [](const TempDir&) {}, {"5", "-m"}, "", {{T("Sökväg saknas efter -m (till exempel -mC:\\ARKIV)."), none}}, false},
        {"blankInPath", [](const TempDir&) {}, {"5", "-mA B"}, "", {{T("Sökvägen får inte innehålla blanksteg: ") + "-MA B", none}}, false},
        {"emptyIndex", [](const TempDir& d) { WriteFileBytes(d / "DIR.IDX", ""); }, {"-i", "-r"}, "",
         {{T("Raderar regelfiler som inte finns i DIR.IDX    ESC avbryter!  "), none},
          {T("DIR.IDX namnger inga regelfiler; inga filer har rörts."), none}}, false},
        {"locked", [](const TempDir&) {}, {"5", "-r"}, "",
         {{T("En annan körning av Zimbrel pågår i detta bibliotek; inga filer har rörts."), none}}, false},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        int lock = -1;
        if (std::string(c.name) == "locked") {
            // The lock belongs to this opening of the folder, so the program's own opening of it
            // conflicts even though it is a child of this process.
            lock = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
            flock(lock, LOCK_EX);
        }
        const TerminalRun run = RunOnTerminal(dir, c.args, LocaleEnv({"LANG=en_GB.UTF-8"}), c.key);
        // Releases the lock, which has to be held until the program has ended.
        if (lock >= 0) close(lock);
        TerminalScreen screen;
        screen.Feed(AsLeft(run.bytes));
        EXPECT_FALSE(screen.pastEdge) << "a character past column 80";
        EXPECT_EQ(screen.Row(1), T("Zimbrel 1.02 ∙ Copyright 2026 Zimbrel-teamet"));
        EXPECT_EQ(ColumnText(screen.Row(2), 52), T("Idag ") + LocalDate());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const int r = static_cast<int>(i) + 3;
            std::string want = Fill(c.rows[i].first, c.rows[i].second);
            // Row cuts trailing blanks, so the wanted text has to lose its own before the two can
            // be equal.
            want = want.substr(0, want.find_last_not_of(' ') + 1);
            std::string got = screen.Row(r);
            // The count depends on when the key arrived, so it is checked by itself: one digit
            // from 0 to 4 at column 70, then "/4". The texts are compared over columns 1 to 69,
            // trimmed again after the cut.
            if (i == 0 && c.countdown) {
                EXPECT_EQ(ColumnText(got, 70, 1).find_first_of("01234"), 0u) << "the count at column 70: " << got;
                EXPECT_EQ(ColumnText(got, 71, 2), "/4") << got;
                got = ColumnText(got, 1, 69);
                want = ColumnText(want, 1, 69);
                got = got.substr(0, got.find_last_not_of(' ') + 1);
                want = want.substr(0, want.find_last_not_of(' ') + 1);
            }
            if (want == std::string(77 * 3, '\0')) EXPECT_EQ(Columns(got), std::u32string(77, U'─')) << "row " << r;
            else if (want.starts_with("*")) EXPECT_NE(got.find(want.substr(1)), std::string::npos) << "row " << r << ": " << got;
            else EXPECT_EQ(got, want) << "row " << r;
        }
        // Everything below the listed rows must be blank: with six rows listed, 3 to 8, the check
        // starts at row 9.
        for (int r = static_cast<int>(c.rows.size()) + 3; r <= 25; ++r) EXPECT_EQ(screen.Row(r), "") << "row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(IdleAndBusy, EnglishTerminalRuns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Busy" : "Idle"; });

// The usage screen fills rows 3 to 25 exactly, every row of it there, each description
// in column 21; --help adds its lines, all within 79 columns.
TEST(EnglishTerminal, UsageScreenAndHelp)
{
    NEED_LOCALE("en_GB.UTF-8");
    const auto en = Translations(ParsePo(ReadFileBytes(ZIMBREL_SOURCE_DIR "/po/en.po")));
    auto T = [&](const std::string& id) { return en.count(id) ? en.at(id) : id; };
    // Each row is its indent and its text, the indent standing outside the catalog's ids. Indent
    // and option name add up to 15, as in 6 + 9 for "-d<dagar>" and 13 + 2 for "-s", and the five
    // characters of the dash bring the description to the 20 blanks that the continuation lines
    // have.
    const std::vector<std::pair<int, std::string>> usage = {
        {0, "ZIMBREL <antal månader> [-d<dagar>] [-i{path}] [-s] [-l] [-r] [-m<path>]"}, {0, ""},
        {0, "<Antal månader>  -  Talar om hur gammal regelfilen får vara."}, {20, "Äldre regelfiler raderas eller flyttas."}, {0, ""},
        {6, "-d<dagar>  -  Talar om hur många dagar regelfilen får vara."}, {20, "Kan användas istället för <Antal månader>."},
        {20, "Exempel: -d10"}, {0, ""},
        {7, "-i{path}  -  Raderar/flyttar/visar filer i bibliotek som inte finns"},
        {20, "i DIR.IDX. Om inte DIR.IDX ligger i det bibliotek där"}, {20, "regelfiler finns så skriv in path där den finns."},
        {20, "Exempel: -iC:\\INDEXFILER eller bara -i kort och gott."}, {0, ""},
        {13, "-s  -  Om -i är aktiverad så loggas vilka regler som saknas."},
        {13, "-l  -  Skriver ut raderade/flyttade/visade filer till RULES.LOG."}, {13, "-r  -  Bekräftar att reglerna skall raderas."},
        {20, "Om inte -r är aktiverad raderas inga filer."},
        {7, "-m<path>  -  Samma som parameter -r fast regelfilerna flyttas till"},
        {20, "angivet bibliotek istället för att raderas helt och hållet."}, {0, ""},
        {0, "ZIMBREL 5 -r -l  eller  ZIMBREL 5 -mU:\\ARC\\RULES\\OLDRULES -l"},
    };
    TempDir dir;
    const TerminalRun run = RunOnTerminal(dir, {}, LocaleEnv({"LANG=en_GB.UTF-8"}), "");
    TerminalScreen screen;
    screen.Feed(AsLeft(run.bytes));
    EXPECT_FALSE(screen.pastEdge);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(screen.Row(3), "");
    // The 22 entries land on rows 4 to 25, so a line more or less in the program shows up as a
    // shifted row.
    for (size_t i = 0; i < usage.size(); ++i) {
        const std::string text = usage[i].second.empty() ? "" : std::string(usage[i].first, ' ') + T(usage[i].second);
        EXPECT_EQ(screen.Row(static_cast<int>(i) + 4), text) << "row " << i + 4;
        if (text.find("  -  ") != std::string::npos) {
            EXPECT_EQ(Columns(text).find(U"  -  "), 15u) << text;
        }
    }

    const TerminalRun help = RunOnTerminal(dir, {"--help"}, LocaleEnv({"LANG=en_GB.UTF-8"}), "");
    EXPECT_EQ(help.exitCode, 0);
    std::string plain;
    // The terminal turns each line feed into a carriage return and a line feed. Help is read as
    // plain lines, not through TerminalScreen, because it is longer than the screen.
    for (char c : help.bytes) if (c != '\r') plain.push_back(c);
    const std::vector<std::string> lines = Lines(plain);
    // Two heading lines, a blank one, the 22 of the usage screen and 15 more: 40 in all.
    ASSERT_EQ(lines.size(), 2 + 1 + usage.size() + 15);
    for (size_t i = 0; i < usage.size(); ++i) {
        const std::string text = usage[i].second.empty() ? "" : std::string(usage[i].first, ' ') + T(usage[i].second);
        EXPECT_EQ(lines[i + 3], text);
    }
    for (const std::string& line : lines) {
        EXPECT_LE(Width(line), 79u) << line;
        // Column 15 counted from 0, the same place as on the usage screen, holds for the added
        // lines too.
        EXPECT_FALSE(line.find("  -  ") != std::string::npos && Columns(line).find(U"  -  ") != 15u) << line;
    }
    // The usage lines end at index 24, so index 26 is the second of the added lines.
    EXPECT_EQ(lines[usage.size() + 4], std::string(13, ' ') + T("-e  -  Slutkoden talar om hur körningen gick (utan -e alltid 0):"));
}

} // namespace
