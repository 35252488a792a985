/* The floor of a listing: open, read and close every connection data file
 * of a folder, as little as a program can do for it; with "wg", then also
 * ask `wg show interfaces` once (what a listing's status check needs of the
 * WireGuard tools at the least).
 *   kestrel_read_files <folder> [wg]   (prints the number of files read) */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int wg_show_interfaces(void) {
    char* argv[] = {"wg", "show", "interfaces", NULL};
    pid_t pid;
    if (posix_spawnp(&pid, "wg", NULL, NULL, argv, environ) != 0) return 1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "wg") == 0)) return 2;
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
    fflush(stdout);
    return argc == 3 ? wg_show_interfaces() : 0;
}
