/* The peak resident set of one run of a program:
 *   vdbench_peak_exec OUT PROGRAM [ARG...]
 * runs PROGRAM (searched in PATH) in a child and writes the child's peak in
 * KiB to the file OUT; its exit status is the child's. A process starts
 * with the peak of the one it was forked or spawned from (the driver's,
 * several MiB): forked from this small program, the peak wait4 reports is
 * the larger of this program's and the subject's, and this program's is
 * below any client's. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 2;
    FILE *out = fopen(argv[1], "w");
    if (out == NULL || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
