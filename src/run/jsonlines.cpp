// The listing a script or a monitoring system reads (--json): JSON Lines on standard
// output in place of the screen, one UTF-8 object a line, written by nlohmann's JSON
// library. The objects and their fields are the ones dist/zimbrel.schema.json describes.
#include "errors/errors.h"
#include "run/run.h"

#include <csignal>

// A refusal of the library's ends the program rather than throwing: nothing here may
// throw, and every value given to it is made to be valid first.
#define JSON_NOEXCEPTION
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view versionText = "1.02";
constexpr std::string_view jsonArgument = "--JSON";

struct ActionName {
    RunAction action;
    const char* name;
};
constexpr ActionName actionNames[] = {
    {RunAction::view, "view"},
    {RunAction::remove, "delete"},
    {RunAction::move, "move"},
};

struct ResultName {
    FileResult result;
    const char* name;
};
constexpr ResultName resultNames[] = {
    {FileResult::listed, "listed"},
    {FileResult::deleted, "deleted"},
    {FileResult::moved, "moved"},
    {FileResult::failed, "failed"},
};

struct EndName {
    WayOut way;
    const char* name;
};
constexpr EndName endNames[] = {
    {WayOut::finished, "completed"},
    {WayOut::failed, "failed"},
    {WayOut::beforeSweep, "refused"},
    {WayOut::aborted, "esc"},
};

bool IsUtf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        char32_t u = 0;
        const int used = DecodeUtf8(bytes, u);
        if (used <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(used));
    }
    return true;
}

// A host name as the host spells it: a string where it is UTF-8, else, losslessly, the
// array of its byte values (as systemd's journal gives such fields).
Json HostText(std::string_view bytes)
{
    if (IsUtf8(bytes)) return Json(std::string(bytes));
    Json values = Json::array();
    for (const char c : bytes) values.push_back(static_cast<unsigned char>(c));
    return values;
}

Json HostPathOrNull(std::string_view path) { return path.empty() ? Json(nullptr) : HostText(path); }

// A text of the program's own (code page 437) as the screen shows it, blanks at either
// end left out.
void ShownText(std::string_view cp437, std::string& utf8)
{
    utf8.clear();
    const std::size_t first = cp437.find_first_not_of(' ');
    if (first == std::string_view::npos) return;
    Cp437ToUtf8(cp437.substr(first, cp437.find_last_not_of(' ') + 1 - first), utf8);
}

std::string ShownText(std::string_view cp437)
{
    std::string utf8;
    ShownText(cp437, utf8);
    return utf8;
}

void WriteObject(const Json& object)
{
    WriteOutputLine(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json Counted(uint32_t count, int64_t bytes) { return Json {{"count", count}, {"bytes", bytes}}; }

Json SelectionOf(const RunRecord& run)
{
    const RunSettingsRecord& settings = run.runSettings;
    if (settings.indexMode) {
        PathText index = settings.indexPath;
        index.Append("DIR.IDX");
        return Json {{"by", "index"}, {"index", HostPathOrNull(HostPathOf(*run.host, index.View()))}};
    }
    if (settings.ageCount == 0 || run.cutoffDate.Empty()) return nullptr;
    return Json {{"by", "age"},
                 {"unit", settings.daysMode ? "days" : "months"},
                 {"count", settings.ageCount},
                 {"cutoff", ShownText(run.cutoffDate.View())}};
}

void WriteRunObject(const RunRecord& run)
{
    const RunAction action = CurrentRunAction(run.runSettings);
    const char* actionName = actionNames[0].name;
    for (const ActionName& entry : actionNames)
        if (entry.action == action) actionName = entry.name;
    Json object {{"type", "run"},
                 {"version", versionText},
                 {"start", LocalTimeText(run.startTime)},
                 {"folder", HostPathOrNull(run.hostFolder)},
                 {"action", actionName},
                 {"selection", SelectionOf(run)},
                 {"archive", nullptr}};
    if (action == RunAction::move) object["archive"] = HostPathOrNull(HostPathOf(*run.host, run.runSettings.movePath.View()));
    WriteObject(object);
}

// The DOS stamp as the screen shows it (YYYY-MM-DD  HH:MM:SS), in ISO 8601's form of a
// local time without an offset.
void StampOf(const Text& stamp, std::string& out)
{
    const std::string_view text = stamp.View();
    if (text.size() < 20) out.assign(text);
    else out.assign(text.substr(0, 10)).append("T").append(text.substr(12, 8));
}

std::string StampOf(const Text& stamp)
{
    std::string out;
    StampOf(stamp, out);
    return out;
}

} // namespace

bool AsksForJson()
{
    for (int n = 1; n <= ArgumentCount(); ++n)
        if (UpperText(Text(ArgumentStr(n))) == jsonArgument) return true;
    return false;
}

// Its values are reached by their places, which its fixed keys keep.
struct JsonFileObject {
    Json object {{"type", "file"}, {"name", ""},     {"path", ""},  {"size", 0},
                 {"modified", ""}, {"stamp", ""},     {"result", ""}};
    std::string& name = object["name"].get_ref<std::string&>();
    std::string& path = object["path"].get_ref<std::string&>();
    Json& size = object["size"];
    std::string& modified = object["modified"].get_ref<std::string&>();
    std::string& stamp = object["stamp"].get_ref<std::string&>();
    std::string& result = object["result"].get_ref<std::string&>();
};

void JsonFileObjectEnd::operator()(JsonFileObject* object) const { delete object; }

void WriteJsonRun(RunRecord& run)
{
    if (!run.json.on || run.json.runWritten) return;
    WriteRunObject(run);
    run.json.runWritten = true;
    run.json.fileObject.reset(new JsonFileObject);
}

void WriteJsonFile(const RunRecord& run, const ListedRow& row, const FileOutcome& outcome)
{
    if (!run.json.on) return;
    const char* resultName = resultNames[0].name;
    for (const ResultName& entry : resultNames)
        if (entry.result == outcome.result) resultName = entry.name;
    if (JsonFileObject* plain = run.json.fileObject.get()) {
        HostPathOfListed(run, row, plain->path);
        const std::string& path = plain->path;
        if ((outcome.result == FileResult::listed || outcome.result == FileResult::deleted) &&
            (PrintableAsciiRun(path) == path.size() || IsUtf8(path))) {
            ShownText(row.name.View(), plain->name);
            plain->size = row.size;
            LocalTimeText(row.modified, plain->modified);
            StampOf(row.stamp, plain->stamp);
            plain->result.assign(resultName);
            WriteObject(plain->object);
            return;
        }
    }
    Json object {{"type", "file"},
                 {"name", ShownText(row.name.View())},
                 {"path", HostText(HostPathOfListed(run, row))},
                 {"size", row.size},
                 {"modified", LocalTimeText(row.modified)},
                 {"stamp", StampOf(row.stamp)},
                 {"result", resultName}};
    if (outcome.result == FileResult::moved) object["archivePath"] = HostPathOrNull(outcome.archivePath);
    if (outcome.result == FileResult::failed) {
        object["code"] = outcome.code;
        object["message"] = ShownText(outcome.message);
        const std::string errnoName = ErrnoName(outcome.err);
        object["errno"] = errnoName.empty() ? Json(nullptr) : Json(errnoName);
    }
    WriteObject(object);
}

void WriteJsonMissing(const RunRecord& run, Text name)
{
    if (!run.json.on) return;
    WriteObject(Json {{"type", "missing"}, {"name", ShownText(name.View())}});
}

void WriteJsonEnd(const RunRecord& run, WayOut way, std::string_view message)
{
    if (!run.json.on) return;
    if (!run.json.runWritten) WriteRunObject(run);
    const char* ended = endNames[0].name;
    for (const EndName& entry : endNames)
        if (entry.way == way) ended = entry.name;
    // A view lists, and does nothing to any file.
    const bool acts = CurrentRunAction(run.runSettings) != RunAction::view;
    Json object {{"type", "end"},
                 {"listed", Counted(run.listedCount, run.listedBytes)},
                 {"done", acts ? Counted(run.doneCount, run.doneBytes) : Counted(0, 0)},
                 {"notDone", Counted(run.undoneCount, run.undoneBytes)},
                 {"missing", run.missingCount},
                 {"ended", ended},
                 {"exitCode", ExitCodeOf(run.exitStatus, way)}};
    // A stop noted ends the program by its signal, whichever way the run took after it;
    // only Ctrl-C, which stands for Ctrl-Break, ends it with an exit code.
    if (const int signal = StopRequested(); signal != 0) {
        object["ended"] = SignalName(signal);
        object["exitCode"] = signal == SIGINT ? Json(255) : Json(nullptr);
    } else if (!message.empty()) {
        object["message"] = ShownText(message);
    }
    object["end"] = LocalTimeText(ClockNow());
    WriteObject(object);
}
