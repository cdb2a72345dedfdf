// Whole move runs into an archive folder whose owner gave a second user a default ACL: a
// copy (the source has a second name, or the archive is another file system) carries the
// source's permissions alone, also where it replaces an old archive file, and a source
// with its own ACL keeps exactly that one. Run as root, with setfacl; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>

#include "run/child.h"
#include "support/support.h"

namespace {

// Runs `argv` as otherUser through setpriv; its exit status, -1 when it did not run.
int RunAsOther(std::vector<std::string> argv)
{
    const std::string id = std::to_string(otherUser);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        freopen("/dev/null", "w", stderr);
        freopen("/dev/null", "w", stdout);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool OtherCanRead(const std::string& path) { return RunAsOther({"cat", "--", path}) == 0; }

std::string AccessAcl(const std::string& path)
{
    char value[512];
    const ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// What getfacl shows of the file, without the comment lines.
std::string ShownAcl(const std::string& path)
{
    const std::string out = path + ".acl";
    if (system(("getfacl -c -- '" + path + "' >'" + out + "' 2>/dev/null").c_str()) != 0) return "(getfacl failed)";
    const std::string text = ReadFileBytes(out);
    unlink(out.c_str());
    return text;
}

struct Case {
    const char* name;
    bool acrossFileSystems; // the archive a tmpfs of its own; otherwise a second name forces the copy
    bool replaces;          // an old file of that name stands in the archive
    bool sourceAcl;         // the source carries an access ACL of its own
};
constexpr Case cases[] = {
    {"second name", false, false, false},
    {"second name, replacing", false, true, false},
    {"second name, source ACL", false, false, true},
    {"other file system", true, false, false},
    {"other file system, replacing", true, true, false},
    {"other file system, source ACL", true, false, true},
};

TEST(ArchiveAcl, ACopyHasTheSourcesPermissionsNotTheArchiveFoldersDefaultAcl)
{
    if (geteuid() != 0) GTEST_SKIP() << "a root-owned source and a second user need root";
    if (system("command -v setfacl >/dev/null && command -v getfacl >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs setfacl, getfacl and setpriv";
    for (const Case& c : cases) {
        const std::string what = c.name;
        TempDir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        if (!UserCanReach(otherUser, dir.path)) GTEST_SKIP() << "user " << otherUser << " cannot reach " << dir.path;
        const std::string archive = dir / "ARKIV";
        ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
        std::unique_ptr<SmallDisk> tmpfs;
        if (c.acrossFileSystems) {
            tmpfs = std::make_unique<SmallDisk>(archive, "16m");
            if (!tmpfs->mounted) {
                std::cout << "[ skipped  ] " << what << ": no tmpfs can be mounted here\n";
                continue;
            }
            ASSERT_EQ(chmod(archive.c_str(), 0755), 0);
        }
        if (system(("setfacl -d -m u:5555:rwx '" + archive + "'").c_str()) != 0) {
            std::cout << "[ skipped  ] " << what << ": no ACLs on this file system\n";
            continue;
        }
        // The fixture shows the fault: a file made there as a copy would be is open to the user.
        const std::string probe = archive + "/PROBE";
        WriteFileBytes(probe, "probe");
        ASSERT_EQ(chmod(probe.c_str(), 0640), 0);
        ASSERT_TRUE(OtherCanRead(probe)) << what << ": the default ACL gives the user nothing to read";
        unlink(probe.c_str());

        MakeOld(dir / "A.RUL", "root's secret");
        ASSERT_EQ(chmod((dir / "A.RUL").c_str(), 0640), 0);
        if (!c.acrossFileSystems) {
            ASSERT_EQ(link((dir / "A.RUL").c_str(), (dir / "SECOND").c_str()), 0);
        }
        if (c.replaces) WriteFileBytes(archive + "/A.RUL", "older version");
        if (c.sourceAcl) {
            ASSERT_EQ(system(("setfacl -m u:4444:r '" + dir / "A.RUL'").c_str()), 0);
        }
        const std::string sourceAcl = AccessAcl(dir / "A.RUL");
        struct stat before {};
        ASSERT_EQ(stat((dir / "A.RUL").c_str(), &before), 0);

        const RunResult run = RunZimbrel(dir.path, {"-d1", "-mARKIV"}, "x");
        EXPECT_EQ(run.exitCode, 0) << what << run.output << run.errors;
        EXPECT_FALSE(FileExists(dir / "A.RUL")) << what;
        const std::string copy = archive + "/A.RUL";
        EXPECT_EQ(ReadFileBytes(copy), "root's secret") << what;
        struct stat after {};
        ASSERT_EQ(stat(copy.c_str(), &after), 0) << what;
        EXPECT_NE(after.st_ino, before.st_ino) << what << ": the move was to take the copy";
        EXPECT_EQ(after.st_mode & 07777, 0640u) << what;
        EXPECT_EQ(after.st_uid, 0u) << what;
        EXPECT_FALSE(OtherCanRead(copy)) << what << ": user " << otherUser << " reads root's 0640 file";
        EXPECT_EQ(ShownAcl(copy).find("user:5555:"), std::string::npos) << what << ShownAcl(copy);
        EXPECT_EQ(AccessAcl(copy), sourceAcl) << what;
        if (c.sourceAcl) {
            EXPECT_NE(ShownAcl(copy).find("user:4444:r--"), std::string::npos) << what << ShownAcl(copy);
        }
    }
}

} // namespace
