/* The floor of a folder sweep: readdir plus fstatat of every entry, nothing else.
 * floorscan FOLDER prints the number of regular files and their total size. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floorscan FOLDER\n");
        return 2;
    }
    DIR *dir = opendir(argv[1]);
    if (!dir) {
        perror(argv[1]);
        return 1;
    }
    long files = 0;
    long long bytes = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ++files;
            bytes += st.st_size;
        }
    }
    closedir(dir);
    printf("%ld %lld\n", files, bytes);
    return 0;
}
