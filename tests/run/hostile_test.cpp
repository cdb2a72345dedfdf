// Whole runs in a folder others can write to: links named like rule files, twins that
// differ only in case, names that are not 8.3 or not UTF-8, a link planted in the
// archive. Only the plain rule files are moved or deleted; nothing outside is touched.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "run/child.h"
#include "support/support.h"

namespace {

TEST(Hostile, OnlyPlainRuleFilesAreMovedOrDeleted)
{
    struct Case {
        std::vector<std::string> args;
        bool move;
    };
    const Case cases[] = {
        {{"-d1", "-mARKIV", "-r"}, true},
        {{"-i", "-mARKIV"}, true},
        {{"-d1", "-r"}, false},
        {{"-i", "-r"}, false},
    };
    // Names the program cannot hold as DOS names stay invisible, whatever they look like.
    const std::vector<std::string> invisible = {"longername.rul", "A.B.RUL", "SP ACE.RUL", "x+y.rul",
                                                "caf\xe9.rul", "\xff\xfe.RUL", "Twin.rul", "TWIN.RUL"};
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        TempDir dir, outside;
        MakeOld(outside / "TARGET.RUL", "somebody else's");
        MakeOld(outside / "VICTIM.RUL", "must not be emptied");
        mkdir((outside / "SUB").c_str(), 0755);
        MakeOld(outside / "SUB/INNER.RUL", "inner");
        const auto outsideBefore = Snapshot(outside.path);

        mkdir((dir / "ARKIV").c_str(), 0755);
        MakeOld(dir / "PLAIN.RUL", "plain");
        MakeOld(dir / "\xc3\xa5\xc3\xa4\xc3\xb6.rul", "national"); // åäö.rul: a DOS name in code page 437
        MakeOld(dir / "PLANT.RUL", "planted at");
        ASSERT_EQ(symlink((outside / "VICTIM.RUL").c_str(), (dir / "ARKIV/PLANT.RUL").c_str()), 0);
        ASSERT_EQ(symlink((outside / "TARGET.RUL").c_str(), (dir / "LINK.RUL").c_str()), 0);
        ASSERT_EQ(symlink((outside / "SUB").c_str(), (dir / "FOLDER.RUL").c_str()), 0);
        ASSERT_EQ(symlink((outside / "NOTHERE.RUL").c_str(), (dir / "DANGLE.RUL").c_str()), 0);
        for (const std::string& name : invisible) MakeOld(dir / name, "invisible " + name);
        WriteFileBytes(dir / "DIR.IDX", "NOSUCH\r\n"); // names no file here
        const auto linksAndInvisible = [&] {
            std::map<std::string, std::string> kept;
            for (const auto& [name, state] : Snapshot(dir.path))
                if (name.rfind("LINK", 0) == 0 || name.rfind("FOLDER", 0) == 0 || name.rfind("DANGLE", 0) == 0 ||
                    std::find(invisible.begin(), invisible.end(), name) != invisible.end())
                    kept[name] = state;
            return kept;
        };
        const auto keptBefore = linksAndInvisible();
        ASSERT_EQ(keptBefore.size(), invisible.size() + 3);

        const RunResult run = RunZimbrel(dir.path, c.args, "x");
        EXPECT_EQ(run.exitCode, 0) << what;
        EXPECT_EQ(Snapshot(outside.path), outsideBefore) << what << ": something outside changed";
        EXPECT_EQ(linksAndInvisible(), keptBefore) << what;
        EXPECT_FALSE(FileExists(dir / "PLAIN.RUL")) << what;
        EXPECT_FALSE(FileExists(dir / "\xc3\xa5\xc3\xa4\xc3\xb6.rul")) << what;
        const auto archive = Snapshot(dir / "ARKIV");
        if (c.move) {
            // The planted link refuses the copy: the source stays, the link is not followed.
            EXPECT_TRUE(run.output.find("File access denied: ARKIV\\PLANT.RUL") != std::string::npos) << what << run.output;
            EXPECT_EQ(ReadFileBytes(dir / "PLANT.RUL"), "planted at") << what;
            ASSERT_EQ(archive.size(), 3u) << what;
            EXPECT_EQ(archive.at("PLANT.RUL"), "link " + outside / "VICTIM.RUL") << what;
            EXPECT_EQ(archive.at("PLAIN.RUL").rfind("plain @", 0), 0u) << what;
            EXPECT_EQ(archive.at("\xc3\x85\xc3\x84\xc3\x96.RUL").rfind("national @", 0), 0u) << what; // ÅÄÖ.RUL
        } else {
            EXPECT_FALSE(FileExists(dir / "PLANT.RUL")) << what;
            EXPECT_EQ(archive.size(), 1u) << what; // only the planted link
        }
    }
}

// A run by an ordinary user in a folder of its own: another's rule file that the user may
// read but not write is refused as its open for writing is refused, not renamed past that
// rule; the user's own file moves, by rename within the file system and by copy into a
// tmpfs, and keeps its owner and mode.
// The run as the other user, of a copy of the program in `bin`, which it can reach
// wherever the build lies; why it cannot be, when it cannot.
std::string AsOtherUser(const TempDir& bin, const TempDir& dir, ChildSetup& setup)
{
    setup.runAs = otherUser;
    setup.program = ProgramCopyFor(otherUser, bin);
    if (!setup.program.empty() && UserCanReach(otherUser, dir.path)) return {};
    return "user " + std::to_string(otherUser) + " cannot reach the temporary folders " + bin.path + " and " +
           dir.path + ": TMPDIR lies in a folder closed to others";
}

TEST(Hostile, AUserMovesOnlyWhatItsOpenAllows)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (const bool across : {false, true}) {
        const std::string what = across ? "across file systems: " : "one file system: ";
        TempDir dir;
        mkdir((dir / "ARKIV").c_str(), 0755);
        std::unique_ptr<SmallDisk> tmpfs;
        if (across) {
            tmpfs = std::make_unique<SmallDisk>(dir / "ARKIV", "16m");
            if (!tmpfs->mounted) continue;
        }
        MakeOld(dir / "SECRET.RUL", "root's");
        MakeOld(dir / "PLAIN.RUL", "plain");
        chmod((dir / "SECRET.RUL").c_str(), 0644);
        chmod((dir / "PLAIN.RUL").c_str(), 0640);
        for (const std::string& path : {dir.path, dir / "ARKIV", dir / "PLAIN.RUL"})
            ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0) << path;
        TempDir bin;
        ChildSetup setup;
        if (const std::string why = AsOtherUser(bin, dir, setup); !why.empty()) GTEST_SKIP() << why;
        const RunResult run = RunLimited(dir.path, {"-d1", "-mARKIV"}, setup);
        EXPECT_EQ(run.exitCode, 0) << what << run.output;
        EXPECT_NE(run.output.find("File access denied: SECRET.RUL"), std::string::npos) << what << run.output;
        EXPECT_TRUE(FileExists(dir / "SECRET.RUL")) << what;
        EXPECT_FALSE(FileExists(dir / "ARKIV/SECRET.RUL")) << what;
        EXPECT_FALSE(FileExists(dir / "PLAIN.RUL")) << what;
        struct stat st {};
        ASSERT_EQ(stat((dir / "ARKIV/PLAIN.RUL").c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_uid, otherUser) << what;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << what;
        EXPECT_EQ(ReadFileBytes(dir / "ARKIV/PLAIN.RUL"), "plain") << what;
    }
}

// Another user's files cannot be leased by a runner without CAP_LEASE: they are deleted as
// before, and standard error says once that files in use cannot be told here.
TEST(Hostile, WithoutLeasesARunSaysSoOnceAndActsAllTheSame)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    for (const char* name : {"A.RUL", "B.RUL", "C.RUL"}) {
        MakeOld(dir / name, "root's");
        chmod((dir / name).c_str(), 0644);
    }
    ASSERT_EQ(chown(dir.path.c_str(), otherUser, otherUser), 0);
    TempDir bin;
    ChildSetup setup;
    if (const std::string why = AsOtherUser(bin, dir, setup); !why.empty()) GTEST_SKIP() << why;
    const RunResult run = RunLimited(dir.path, {"-d1", "-r", "-e"}, setup);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (const char* name : {"A.RUL", "B.RUL", "C.RUL"}) EXPECT_FALSE(FileExists(dir / name)) << name;
    const std::string note = "zimbrel: files in use by other programs cannot be told here";
    const size_t first = run.output.find(note);
    EXPECT_NE(first, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(note, first + 1), std::string::npos) << "said once:\n" << run.output;
}

} // namespace
