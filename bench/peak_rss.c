/* Runs a command with its standard output discarded and prints its peak resident set size in KiB.
 *
 * A child's maximum RSS as the kernel reports it includes the memory of the process that spawned
 * it, up to its exec; measured from a large parent (the benchmark's Python), that would hide the
 * command's own figure. This launcher is small, so the figure is the command's.
 *
 * usage: peak_rss COMMAND [ARGUMENT...]
 * Exit status: the command's (1 when it could not be run or was killed by a signal). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_rss COMMAND [ARGUMENT...]\n");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("peak_rss: fork");
        return 1;
    }
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(127);
        execv(argv[1], argv + 1);
        perror("peak_rss: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("peak_rss: wait4");
        return 1;
    }
    printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
