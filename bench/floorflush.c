/* The floor of a safe move: copy each regular file of SOURCE into TARGET, fsync the copy
 * and then TARGET itself, file by file; with -r, then remove the source, as a move must.
 * floorflush [-r] SOURCE TARGET */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int removeSource = argc == 4 && strcmp(argv[1], "-r") == 0;
    argv += removeSource;
    argc -= removeSource;
    if (argc != 3) {
        fprintf(stderr, "usage: floorflush [-r] SOURCE TARGET\n");
        return 2;
    }
    DIR *source = opendir(argv[1]);
    int target = open(argv[2], O_RDONLY | O_DIRECTORY);
    if (!source || target < 0) {
        perror("floorflush");
        return 1;
    }
    static char buffer[65536];
    struct dirent *entry;
    while ((entry = readdir(source)) != NULL) {
        struct stat st;
        if (fstatat(dirfd(source), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        int in = openat(dirfd(source), entry->d_name, O_RDONLY);
        int out = openat(target, entry->d_name, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
        if (in < 0 || out < 0) {
            perror(entry->d_name);
            return 1;
        }
        ssize_t got;
        while ((got = read(in, buffer, sizeof buffer)) > 0)
            if (write(out, buffer, (size_t)got) != got) {
                perror(entry->d_name);
                return 1;
            }
        if (got < 0 || fsync(out) != 0 || fsync(target) != 0) {
            perror(entry->d_name);
            return 1;
        }
        close(in);
        close(out);
        if (removeSource && unlinkat(dirfd(source), entry->d_name, 0) != 0) {
            perror(entry->d_name);
            return 1;
        }
    }
    closedir(source);
    close(target);
    return 0;
}
