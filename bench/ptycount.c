/* Runs a command on an 80 x 25 pseudo-terminal, presses "x" once the command has
 * written something (unless -n), and prints the number of bytes it wrote to the
 * terminal. The bytes themselves go to OUTPUT. ptycount [-n] OUTPUT COMMAND [ARGS...] */
#define _GNU_SOURCE
#include <errno.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const int press = !(argc > 1 && strcmp(argv[1], "-n") == 0);
    if (!press) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: ptycount [-n] OUTPUT COMMAND [ARGS...]\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "wb");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    struct winsize size = {.ws_row = 25, .ws_col = 80};
    int master = -1;
    pid_t child = forkpty(&master, NULL, NULL, &size);
    if (child < 0) {
        perror("forkpty");
        return 1;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    long long total = 0;
    int pressed = !press;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break; /* EIO once the child has closed the terminal */
        total += got;
        fwrite(buffer, 1, (size_t)got, out);
        if (!pressed) {
            /* Give the program a moment to put the terminal in raw mode first. */
            usleep(100000);
            if (write(master, "x", 1) == 1) pressed = 1;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    fclose(out);
    printf("%lld\n", total);
    return 0;
}
