// The usage screen, shown when no run was asked for, and the lines --help adds to it for a
// Unix shell: rows of the 80 x 25 screen, each a lead of blanks and a text.
#include "run/run.h"

namespace {

struct UsageLine {
    int lead;
    MessageId text;
};

// A row left empty.
constexpr MessageId noText {""};

constexpr std::string_view noAgeNote = "no age or -i given; see --help";

// A row left empty.
// Rows 4 to 25; row 3 stays empty. Option names stand right-aligned in 15 columns so that
// every description begins in column 21.
constexpr UsageLine usageLines[] = {
    // Layout: at most 79 columns.
    {0, Msg("ZIMBREL <antal månader> [-d<dagar>] [-i{path}] [-s] [-l] [-r] [-m<path>]")},
    {0, noText},
    // Layout: at most 79 columns.
    {0, Msg("<Antal månader>  -  Talar om hur gammal regelfilen får vara.")},
    // Layout: at most 59 columns.
    {20, Msg("Äldre regelfiler raderas eller flyttas.")},
    {0, noText},
    // Layout: at most 73 columns.
    {6, Msg("-d<dagar>  -  Talar om hur många dagar regelfilen får vara.")},
    // Layout: at most 59 columns.
    {20, Msg("Kan användas istället för <Antal månader>.")},
    // Layout: at most 59 columns.
    {20, Msg("Exempel: -d10")},
    {0, noText},
    // Layout: at most 72 columns.
    {7, Msg("-i{path}  -  Raderar/flyttar/visar filer i bibliotek som inte finns")},
    // Layout: at most 59 columns.
    {20, Msg("i DIR.IDX. Om inte DIR.IDX ligger i det bibliotek där")},
    // Layout: at most 59 columns.
    {20, Msg("regelfiler finns så skriv in path där den finns.")},
    // Layout: at most 59 columns.
    {20, Msg("Exempel: -iC:\\INDEXFILER eller bara -i kort och gott.")},
    {0, noText},
    // Layout: at most 66 columns.
    {13, Msg("-s  -  Om -i är aktiverad så loggas vilka regler som saknas.")},
    // Layout: at most 66 columns.
    {13, Msg("-l  -  Skriver ut raderade/flyttade/visade filer till RULES.LOG.")},
    // Layout: at most 66 columns.
    {13, Msg("-r  -  Bekräftar att reglerna skall raderas.")},
    // Layout: at most 59 columns.
    {20, Msg("Om inte -r är aktiverad raderas inga filer.")},
    // Layout: at most 72 columns.
    {7, Msg("-m<path>  -  Samma som parameter -r fast regelfilerna flyttas till")},
    // Layout: at most 59 columns.
    {20, Msg("angivet bibliotek istället för att raderas helt och hållet.")},
    {0, noText},
    // Layout: at most 79 columns.
    {0, Msg("ZIMBREL 5 -r -l  eller  ZIMBREL 5 -mU:\\ARC\\RULES\\OLDRULES -l")},
};

// --help writes the usage lines, then these: what the options of this system add, what the
// exit codes tell, and examples a Unix shell passes on unchanged. Leads as above.
constexpr UsageLine helpLines[] = {
    {0, noText},
    // Layout: at most 66 columns.
    {13, Msg("-e  -  Slutkoden talar om hur körningen gick (utan -e alltid 0):")},
    // Layout: at most 59 columns.
    {20, Msg("0 klar utan fel, 1 något som rapporterades efter att")},
    // Layout: at most 59 columns.
    {20, Msg("genomgången börjat misslyckades, 2 avslutad före")},
    // Layout: at most 59 columns.
    {20, Msg("genomgången utan att något rörts, 3 avbruten med ESC.")},
    // Layout: at most 70 columns.
    {9, Msg("--help  -  Visar denna text.")},
    // Layout: at most 73 columns.
    {6, Msg("--version  -  Visar versionen.")},
    {0, noText},
    // Layout: at most 79 columns.
    {0, Msg("Vid -r och -m<path> vägras varje parameter som inte är ett tal eller en")},
    // Layout: at most 79 columns.
    {0, Msg("känd parameter.")},
    {0, noText},
    // Layout: at most 79 columns.
    {0, Msg("Exempel:")},
    // Layout: at most 77 columns.
    {2, Msg("zimbrel 5 -r -l")},
    // Layout: at most 77 columns.
    {2, Msg("zimbrel -d10 -m/srv/arkiv -l -e")},
    // Layout: at most 77 columns.
    {2, Msg("zimbrel -i/srv/index -s -l")},
};

void WriteUsageLine(const UsageLine& line)
{
    for (int blank = 0; blank < line.lead; ++blank) WriteScreenChar(' ');
    WriteScreen(ShownText(line.text));
}

} // namespace

void WriteUsageLines()
{
    WriteScreenLineEnd();
    const std::size_t last = std::size(usageLines) - 1;
    for (std::size_t i = 0; i <= last; ++i) {
        WriteUsageLine(usageLines[i]);
        if (i != last) WriteScreenLineEnd();
    }
}

void WriteHelpLines()
{
    for (const UsageLine& line : helpLines) {
        WriteScreenLineEnd();
        WriteUsageLine(line);
    }
}

void ShowUsage(const RunRecord& run)
{
    // Shown because no run was asked for: where the screen is not read (cron, a script's
    // log) standard error says so.
    WriteHostNote(noAgeNote);
    WriteUsageLines();
    FlushScreen();
    SetCursorVisible(false);
    uint8_t key = 0;
    ReadKeyCode(key);
    SetCursorVisible(true);
    EndBeforeSweep(run, noAgeNote);
}
