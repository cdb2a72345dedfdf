// Temporary folders, file helpers and the runner of the real binary for the tests.
#include "support/support.h"

#include "platform/cp437.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Gives tests real files and real child processes to work on: folders made and removed by scope,
// files written, read back and dated, and the binary run with its standard streams on pipes.
// Snapshot and Entries turn a folder into values that can be compared before and after a run,
// while Lines, Columns and ColumnText cut up captured output. Many setup failures go to
// ADD_FAILURE, which marks the test failed but lets it continue, so later steps may meet missing
// files. The helpers that fork keep the parent in step with the child through pipes or waitpid.
// One host record is shared by the whole test process.
TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zimbrel-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy
    // rather than the string itself.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path = buffer.data();
}

static int RemoveEntry(const char* path, const struct stat* st, int type, struct FTW*)
{
    if (type == FTW_DP || type == FTW_D) chmod(path, 0700);
    (void)st;
    return remove(path) == 0 ? 0 : 0;
}

static int OpenUp(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
    return 0;
}

TempDir::~TempDir()
{
    if (path.empty()) return;
    // Two walks are needed. Removing an entry requires write permission on its parent folder, and
    // the depth-first walk below reports a folder only after its contents, too late to unlock it.
    // This walk goes from the top down and opens the folders first. FTW_PHYS keeps both walks from
    // following links out of the temporary folder.
    nftw(path.c_str(), OpenUp, 32, FTW_PHYS);
    nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened gives the same empty string as an empty file; FileExists tells the
// two apart.
std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void MakeOld(const std::string& path, const std::string& bytes)
{
    WriteFileBytes(path, bytes);
    SetLocalMtime(path, 2001, 2, 3);
}

// Each entry becomes one string, so comparing two maps shows added, removed, changed and re-dated
// entries at once. A folder that cannot be opened yields an empty map, just like an empty folder.
std::map<std::string, std::string> Snapshot(const std::string& folder, const std::string& prefix)
{
    std::map<std::string, std::string> all;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return all;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        lstat(path.c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            // readlink does not terminate the buffer, so the length must come from its result; a
            // failure (-1) is recorded as a link with no target.
            all[prefix + name] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            all[prefix + name] = "folder";
            // The longer prefix makes the inner keys relative to the outermost folder: file B in
            // folder A is stored under "A/B".
            for (const auto& [inner, what] : Snapshot(path, prefix + name + "/")) all[inner] = what;
        } else {
            // The time is part of the value, so a file rewritten with the same bytes still differs
            // if its modification time moved. The nanoseconds are not padded: a whole second ends
            // in ".0".
            all[prefix + name] = ReadFileBytes(path) + " @" + std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec);
        }
    }
    closedir(dir);
    return all;
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value makes mktime work out whether summer time applies on that date; 0 would
    // force standard time and shift summer dates by an hour where clocks change.
    t.tm_isdst = -1;
    return mktime(&t);
}

void SetLocalMtime(const std::string& path, int year, int month, int day, int hour, int minute,
                   int second)
{
    struct timespec times[2];
    // The access time is set along with the modification time. With AT_SYMLINK_NOFOLLOW a link is
    // dated itself, not its target.
    times[0].tv_sec = times[1].tv_sec = LocalTime(year, month, day, hour, minute, second);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
}

// Declare it after the TempDir it enters: destruction runs in reverse, so the old working
// directory is restored before the folder is removed.
ScopedCwd::ScopedCwd(const std::string& path)
{
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer)) previous = buffer;
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir " << path;
}

ScopedCwd::~ScopedCwd()
{
    if (!previous.empty() && chdir(previous.c_str()) != 0) ADD_FAILURE() << "chdir back";
}

// Drains both output pipes while feeding the keys, so that neither side can block.
RunResult RunZimbrel(const std::string& cwd, const std::vector<std::string>& args,
                     const std::string& keys, const std::vector<std::string>& env, const std::string& program)
{
    const char* binary = program.empty() ? ZIMBREL_BINARY : program.c_str();
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1] as well, or its standard input would never reach
        // end of file once the parent closes its own end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // putenv keeps the pointer instead of copying the text; that holds here because the
        // strings live in the child's memory until execv replaces it.
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream flushing inherited
        // from the test process. 127 marks a failed start, 126 above a failed chdir.
        _exit(127);
    }
    close(in[0]);
    // While the parent holds a write end of an output pipe, reading it can never report end of
    // file, and the loop below would not finish.
    close(out[1]);
    close(err[1]);
    // A program that exits without reading all its keys would otherwise kill the test process with
    // SIGPIPE; ignored, the write fails with EPIPE and the loop closes the input.
    signal(SIGPIPE, SIG_IGN);
    size_t fed = 0;
    int inFd = in[1];
    if (keys.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        struct pollfd fds[3];
        int n = 0;
        // The array is packed afresh each round with only the open descriptors, so these remember
        // which slot each one got; -1 means it is not polled.
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIndex = n++; }
        if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIndex = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIndex = n++; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            ssize_t w = write(inFd, keys.data() + fed, keys.size() - fed);
            if (w > 0) fed += static_cast<size_t>(w);
            if (w < 0 || fed == keys.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        // Tests for any event, not just POLLIN: a closed writer may raise POLLHUP alone, and the
        // read must then return 0 to mark the stream finished.
        if (outIndex >= 0 && fds[outIndex].revents) {
            ssize_t r = read(out[0], buffer, sizeof buffer);
            if (r > 0) result.output.append(buffer, static_cast<size_t>(r));
            else outOpen = false;
        }
        if (errIndex >= 0 && fds[errIndex].revents) {
            ssize_t r = read(err[0], buffer, sizeof buffer);
            if (r > 0) result.errors.append(buffer, static_cast<size_t>(r));
            else errOpen = false;
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Runs after both outputs have ended, so the child is not left blocked on a full pipe while
    // the parent waits for it.
    waitpid(pid, &status, 0);
    // A child ended by signal 11 gives 139, which keeps it apart from ordinary small exit codes.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", with no empty line after the last LF;
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::u32string Columns(const std::string& utf8)
{
    std::u32string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells the length of the sequence, and the masks below strip its length
        // bits. For C3 A9, C3 & 1F is 3, and (3 << 6) | 29 hex gives E9, one column for two bytes.
        const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t u = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
            u = (u << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(u);
        i += length;
    }
    return out;
}

std::string ColumnText(const std::string& utf8, size_t column, size_t count)
{
    const std::u32string all = Columns(utf8);
    std::string out;
    // Column 0 would wrap around in the subtraction below, and a start past the end would make
    // substr throw; both give empty text instead.
    if (column < 1 || column > all.size()) return out;
    const std::u32string part = all.substr(column - 1, count == 0 ? std::u32string::npos : count);
    for (char32_t u : part) AppendUtf8(out, u);
    return out;
}

std::string LocalDate(int daysBack)
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    t.tm_mday -= daysBack;
    // Noon keeps an hour's clock change from tipping the result into a neighbouring day. mktime
    // then normalises the day: 1 March less one day is day 0, which becomes the last of February.
    t.tm_hour = 12;
    t.tm_isdst = -1;
    mktime(&t);
    char buffer[16];
    strftime(buffer, sizeof buffer, "%Y-%m-%d", &t);
    return buffer;
}

// With "F", 7, ".RUL" and width 2 the result is "F07.RUL". The width is a minimum, so 123 keeps
// its three digits.
std::string NumberedText(const std::string& prefix, long number, const std::string& suffix, int width)
{
    const std::string digits = std::to_string(number);
    std::string text = prefix;
    if (static_cast<int>(digits.size()) < width) text.append(static_cast<size_t>(width) - digits.size(), '0');
    text += digits;
    text += suffix;
    return text;
}

bool PlantLinkAsOther(const std::string& target, const std::string& path)
{
    if (geteuid() != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string id = std::to_string(otherUser);
        const std::string reuid = "--reuid=" + id, regid = "--regid=" + id;
        // The "--" lets a target that begins with a dash pass as a name. If setpriv cannot be
        // started, the exit code 127 becomes false in the parent.
        execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "ln", "-s", "--",
               target.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    struct stat st {};
    // Success of ln is not enough: if path were already a folder, ln would put the link inside it.
    // Only a link at path itself, owned by otherUser, counts.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == otherUser;
}

std::string LeaseMissing(const std::string& folder)
{
    const std::string probe = folder + "/LEASE.TST";
    // The stream is closed again when WriteFileBytes returns, which matters because a write lease
    // is refused while the file is open elsewhere.
    WriteFileBytes(probe, "probe");
    const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    std::string reason;
    if (fd < 0) reason = std::string("the probe cannot be opened: ") + std::strerror(errno);
    else if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        reason = std::string("no write lease on a file of the temporary folder: ") + std::strerror(errno);
    else fcntl(fd, F_SETLEASE, F_UNLCK);
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    return reason;
}

OpenElsewhere::OpenElsewhere(const std::string& path)
{
    int ready[2], done[2];
    // On an early return pid and letGo keep their -1 and open stays false, so Close has nothing to
    // do.
    if (pipe(ready) != 0) return;
    if (pipe(done) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid = fork();
    if (pid == 0) {
        // Its own copy of the other end would keep its read from ever ending.
        close(done[1]);
        const int fd = ::open(path.c_str(), O_RDWR);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    // Waits for the child's answer, so the file is already held when the constructor returns with
    // open true. If fork failed, pid > 0 is false and the read is skipped.
    open = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    close(ready[1]);
    close(done[0]);
    letGo = done[1];
}

// Closing letGo must come before waitpid, since the child exits only once its read ends. Resetting
// both fields makes a second call harmless, as when the destructor follows an explicit Close.
void OpenElsewhere::Close()
{
    if (letGo >= 0) close(letGo); // the holder's read ends, and it with it
    letGo = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    open = false;
}

namespace {
HostHandle& TestHostHandle()
{
    // Opened on first use, not at program start, and kept until the process ends.
    static HostHandle host = OpenHost();
    return host;
}
} // namespace

HostRecord& TestHost() { return *TestHostHandle(); }

// The right side is evaluated first, so the new host is open before the old handle is replaced.
void FreshTestHost() { TestHostHandle() = OpenHost(); }
