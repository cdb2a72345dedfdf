/* Makes a benchmark folder of rule files: mkrules FOLDER COUNT SIZE AGE [lower]
 * SIZE is the bytes of every file, 0 for sizes that vary from file to file (0 to 1999), or
 * -1 for empty files (a million of them take no data blocks).
 * AGE "half" dates every other file 400 days back and the rest one day back;
 * AGE "old" dates them all 400 days back. "lower" spells the names in lower case. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: mkrules FOLDER COUNT SIZE half|old [lower]\n");
        return 2;
    }
    const char *folder = argv[1];
    const long count = atol(argv[2]);
    const long size = atol(argv[3]);
    const int allOld = strcmp(argv[4], "old") == 0;
    const int lower = argc > 5 && strcmp(argv[5], "lower") == 0;
    if (mkdir(folder, 0755) != 0) {
        perror(folder);
        return 1;
    }
    int dir = open(folder, O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        perror(folder);
        return 1;
    }
    static char data[65536];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = (char)('A' + i % 26);
    const time_t now = time(NULL);
    for (long i = 0; i < count; ++i) {
        char name[16];
        snprintf(name, sizeof name, lower ? "r%07ld.rul" : "R%07ld.RUL", i);
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            perror(name);
            return 1;
        }
        const long bytes = size > 0 ? size : size < 0 ? 0 : (i * 37) % 2000;
        if (write(fd, data, (size_t)bytes) != bytes) {
            perror(name);
            return 1;
        }
        const int old = allOld || i % 2 == 0;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = now - (old ? 400L : 1L) * 86400L;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(fd, times);
        close(fd);
    }
    close(dir);
    return 0;
}
