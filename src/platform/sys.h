// Every host call of the program goes through this one table of function pointers, so
// that a test can swap an entry to make an open, a write or an erase fail with a chosen
// errno, or give the program a fixed clock. Only platform/ and its tests include it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

struct SysTable {
    // Files and folders
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
    // openat2(2) with `resolve` as its RESOLVE_* bits; -1 with ENOSYS on hosts older than
    // Linux 5.6, where callers fall back to openat with O_NOFOLLOW.
    int (*openat2)(int dirFd, const char* path, int flags, unsigned long long resolve);
    ssize_t (*readlinkat)(int dirFd, const char* path, char* buffer, size_t size);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
    int (*unlinkat)(int dirFd, const char* path, int flags);
    int (*fsync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*futimens)(int fd, const struct timespec times[2]);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
    // getxattrat(2): an extended attribute of a name in a folder in one call, without
    // opening the file; -1 with ENOSYS on hosts older than Linux 6.13.
    ssize_t (*getxattrat)(int dirFd, const char* path, int flags, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    void (*rewinddir)(DIR* dir);
    int (*closedir)(DIR* dir);
    char* (*getcwd)(char* buffer, size_t size);
    int (*flock)(int fd, int operation);
    // fcntl F_SETLEASE and F_GETLEASE: the write lease that tells a file no other program
    // has open, held while it is erased or moved.
    int (*setLease)(int fd, int type);
    int (*getLease)(int fd);
    uid_t (*geteuid)();
    // The move: a rename or a link of the entry, and a copy that keeps holes, owner and
    // extended attributes.
    int (*renameat2)(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags);
    int (*linkat)(int fromDirFd, const char* from, int toDirFd, const char* to, int flags);
    int (*faccessat)(int dirFd, const char* path, int mode, int flags);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    ssize_t (*copy_file_range)(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    ssize_t (*flistxattr)(int fd, char* list, size_t size);
    // Whether a folder takes new files: its file system's mount flags.
    int (*fstatvfs)(int fd, struct statvfs* st);
    // How many descriptors the copies waiting for their flush may hold; whether one flush of
    // their file system puts them all on stable storage.
    int (*getrlimit)(int resource, struct rlimit* limit);
    int (*fstatfs)(int fd, struct statfs* st);
    int (*syncfs)(int fd);
    // The temporary copies' names, and whether the run that left one still runs.
    pid_t (*getpid)();
    int (*gethostname)(char* name, size_t size);
    int (*kill)(pid_t pid, int signal);
    // Clock
    int (*clock_gettime)(clockid_t clock, struct timespec* ts);
    // Terminal and keyboard
    int (*isatty)(int fd);
    int (*getStatusFlags)(int fd); // fcntl F_GETFL: the access mode the descriptor was opened with
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMillis);
    int (*tcgetattr)(int fd, struct termios* t);
    int (*tcsetattr)(int fd, int when, const struct termios* t);
    int (*tcflush)(int fd, int queue); // what was typed ahead of the run's heading goes
    int (*getWindowSize)(int fd, unsigned short* columns, unsigned short* rows);
    int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
    // Signals and the program's end
    int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* old);
    int (*raise)(int signal);
    int (*pipe2)(int fds[2], int flags);
    void (*exit)(int code); // must not return; a test's stand-in may leave by other means
    // Threads: the directory search's workers (platform/hostfs/statpool.cpp)
    int (*processorCount)(); // the cores this process may run on
    int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
    int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
};

// The table in force. Tests replace entries and put the real ones back with
// RestoreSysTable(). Each thread has its own: the search's workers take the main thread's
// table as it is when entries are queued for them, so a test's stand-in for a call the
// workers make (fstatat, getxattrat and the descriptor fallback of the attribute read)
// reaches them too, and must bear being called from several threads at once.
extern thread_local constinit SysTable Sys;
const SysTable& RealSysTable();
void RestoreSysTable();
