/* The floor of a listing without status check: open, read and close every
 * connection data file of a folder, as little as a program can do for it.
 *   kestrel_read_files <folder>   (prints the number of files read) */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DIR* dir = opendir(argv[1]);
    if (!dir) return 1;
    int dfd = dirfd(dir);
    char buf[65536];
    long files = 0, bytes = 0;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (strncmp(e->d_name, "connection.", 11) != 0) continue;
        int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) bytes += n;
        close(fd);
        ++files;
    }
    closedir(dir);
    printf("%ld files, %ld bytes\n", files, bytes);
    return 0;
}
