// A batch of moves to another file system, swept in-process: what becomes of each file,
// settled with its batch, is told behind that file's own row, on the screen as in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/console/console_fixture.h"
#include "run/run.h"

namespace {

// The rename refused as between two file systems (renames within one folder, the copy's
// own into place, still work), so every move takes the copy and its batch.
int RefuseRename(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags)
{
    if (fromDirFd == toDirFd) return RealSysTable().renameat2(fromDirFd, from, toDirFd, to, flags);
    errno = EXDEV;
    return -1;
}
// The copy of B.RUL cannot take its name.
int RefuseNamingB(int fromDirFd, const char* from, int toDirFd, const char* to, int flags)
{
    if (std::strcmp(to, "B.RUL") == 0) {
        errno = EIO;
        return -1;
    }
    return RealSysTable().linkat(fromDirFd, from, toDirFd, to, flags);
}

struct MoveBatch : ConsoleTest {
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    std::unique_ptr<ScopedKeys> keys;
};

TEST_F(MoveBatch, AFailureIsToldBehindItsOwnRow)
{
    cwd = std::make_unique<ScopedCwd>(dir.path);
    mkdir("ARC", 0755);
    for (const char* name : {"A.RUL", "B.RUL", "C.RUL"}) {
        WriteFileBytes(name, "rule");
        SetLocalMtime(name, 2001, 2, 3);
    }
    keys = std::make_unique<ScopedKeys>("");
    Sys.renameat2 = RefuseRename;
    Sys.linkat = RefuseNamingB;
    StartConsole();
    RunRecord run;
    run.runSettings.moveFiles = true;
    run.runSettings.writeLog = true;
    run.runSettings.movePath = Text("ARC\\");
    run.runSettings.moveShown = Text("ARC");
    run.cutoffDate = Text("2026-01-01");
    run.cutoffDay = DateRecord {.Year = 2026, .Month = 1, .Day = 1};
    ASSERT_EQ(HoldFolder(TestHost(), "ARC\\").code, 0);
    OpenRunLog(run);
    SweepRuleFiles(run);
    CloseRunLog(run);
    ReleaseFolder(TestHost(), "ARC\\");
    StopConsole();

    // The message stands behind B's row, or on the row after it where B's has no room.
    const std::vector<std::string> lines = Lines(Out());
    const std::string message = "File access denied: ARC\\B.RUL";
    bool behindB = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool row = lines[i].rfind("  ", 0) == 0 && lines[i].find("2001-02-03") != std::string::npos;
        if (!row) continue;
        const bool followed = lines[i].ends_with(message) || (i + 1 < lines.size() && lines[i + 1] == message);
        if (lines[i].rfind("  B.RUL", 0) == 0) behindB = followed;
        else EXPECT_FALSE(followed) << "B's failure behind another row:\n" << Out();
    }
    EXPECT_TRUE(behindB) << Out();
    const std::string log = ReadFileBytes("RULES.LOG");
    EXPECT_NE(log.find("B.RUL                 4   2001-02-03  12:00:00 " + message + "\r\n"), std::string::npos) << log;
    for (const char* name : {"A.RUL", "C.RUL"})
        EXPECT_NE(log.find(std::string(name) + "                 4   2001-02-03  12:00:00\r\n"), std::string::npos)
            << name << "\n" << log;
    EXPECT_TRUE(FileExists("B.RUL"));
    EXPECT_FALSE(FileExists("ARC/B.RUL"));
    for (const char* name : {"A.RUL", "C.RUL"}) EXPECT_EQ(ReadFileBytes(std::string("ARC/") + name), "rule") << name;
    EXPECT_EQ(run.doneCount, 2u);
    EXPECT_EQ(run.undoneCount, 1u);
}

} // namespace
