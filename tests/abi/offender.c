/* A library that starts processes in every common way: the import check must catch each. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern char **environ;

int offender_run(char *const argv[])
{
    FILE *pipe = popen(argv[0], "r");
    if (pipe)
        pclose(pipe);
    pid_t child;
    if (posix_spawn(&child, argv[0], NULL, NULL, argv, environ) != 0 && fork() == 0)
        execvp(argv[0], argv);
    return system(argv[0]);
}
