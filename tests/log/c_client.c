/* A plain C client of the store: one start-up (the first read of an integer
 * field), then the paths of the shared objects mapped into it, one a line on
 * standard output. Exit status 0 when the read succeeded. */
#include "vendordata.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    int value = 0;
    const int read = qk_vendor_data_read_int(200, 11, &value);
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return 2;
    char line[4096];
    while (fgets(line, sizeof line, maps) != NULL) {
        const char *path = strchr(line, '/');
        if (path != NULL && strstr(path, ".so") != NULL)
            fputs(path, stdout);
    }
    fclose(maps);
    return read == 0 && value == 42 ? 0 : 1;
}
