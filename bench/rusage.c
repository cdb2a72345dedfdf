/* Runs a command and appends what it cost to LOG: wall seconds, user seconds, system
 * seconds and peak resident kilobytes of the command and everything it waited for.
 * rusage LOG COMMAND [ARGS...]; exits as the command did. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: rusage LOG COMMAND [ARGS...]\n");
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        perror("rusage");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    FILE *log = fopen(argv[1], "a");
    if (!log) {
        perror(argv[1]);
        return 1;
    }
    fprintf(log, "%.6f %.6f %.6f %ld\n",
            (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9,
            Seconds(usage.ru_utime), Seconds(usage.ru_stime), usage.ru_maxrss);
    fclose(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
