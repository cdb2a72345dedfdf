// Whole move runs into an archive holding temporary copies that earlier runs left: only
// the plain files named for this machine and a process that is not running are removed;
// another machine's, a running process's, links, folders and near names stay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace {

// This machine's name as the temporary names carry it.
std::string MachineTag()
{
    char name[256] = {};
    std::string tag;
    if (gethostname(name, sizeof name - 1) == 0) tag = name;
    if (tag.size() > 64) tag.resize(64);
    for (char& c : tag)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    return tag.empty() ? "unknown" : tag;
}

// The number of a process that has ended.
pid_t DeadProcess()
{
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(LeftCopies, AMoveRunRemovesOnlyThisMachinesCopiesOfEndedRuns)
{
    const std::string host = MachineTag();
    const std::string dead = std::to_string(DeadProcess()), live = std::to_string(getpid());
    const std::string mine = ".zimbrel-" + host + "-";
    const std::string removed = mine + dead + "-1.tmp";
    const std::vector<std::string> keptFiles = {
        mine + live + "-1.tmp",                        // a run still at work
        ".zimbrel-elsewhere.example-" + dead + "-1.tmp", // another machine's
        ".zimbrel-" + host + "x-" + dead + "-1.tmp",   // a machine whose name begins with this one's
        ".zimbrel-" + host + "-7-" + dead + "-1.tmp",  // nor one named this one's and "-7"
        ".zimbrel-" + dead + "-1.tmp",                 // no machine's name
        mine + dead + "-1.tmpx",
        mine + dead + ".tmp",
        mine + "x" + dead + "-1.tmp",
    };
    for (const bool copied : {false, true}) {
        const std::string what = copied ? "copy: " : "rename: ";
        TempDir dir, outside;
        const std::string archive = dir / "ARKIV";
        mkdir(archive.c_str(), 0755);
        MakeOld(dir / "A.RUL", "moved");
        if (copied) link((dir / "A.RUL").c_str(), (dir / "SECOND").c_str()); // the move takes the copy
        WriteFileBytes(archive + "/" + removed, "a whole copy left by a killed run");
        for (const std::string& name : keptFiles) WriteFileBytes(archive + "/" + name, "kept");
        WriteFileBytes(outside / "TARGET", "outside");
        const std::string link = mine + dead + "-2.tmp", folder = mine + dead + "-3.tmp";
        ASSERT_EQ(symlink((outside / "TARGET").c_str(), (archive + "/" + link).c_str()), 0);
        ASSERT_EQ(mkdir((archive + "/" + folder).c_str(), 0755), 0);

        const RunResult run = RunZimbrel(dir.path, {"-d1", "-mARKIV"}, "x");
        EXPECT_EQ(run.exitCode, 0) << what << run.output << run.errors;
        EXPECT_EQ(ReadFileBytes(archive + "/A.RUL"), "moved") << what;
        EXPECT_FALSE(FileExists(archive + "/" + removed)) << what;
        for (const std::string& name : keptFiles) EXPECT_EQ(ReadFileBytes(archive + "/" + name), "kept") << what << name;
        EXPECT_TRUE(FileExists(archive + "/" + link)) << what;
        EXPECT_TRUE(FileExists(archive + "/" + folder)) << what;
        EXPECT_EQ(ReadFileBytes(outside / "TARGET"), "outside") << what;
    }
}

} // namespace
