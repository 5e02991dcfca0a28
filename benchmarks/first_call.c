/* A fresh client process of the store: its first data call, then exit.
 *   vdbench_first_call read        reads the integer field (start-up included)
 *   vdbench_first_call write N     commits N into the integer field
 * Exit status 0 when the call succeeded. */
#include "vendordata.h"

#include <stdlib.h>
#include <string.h>

#define FIELD_POS 200
#define FIELD_LEN 11

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        int value = 0;
        return qk_vendor_data_read_int(FIELD_POS, FIELD_LEN, &value) == 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "write") == 0)
        return qk_vendor_data_write_int(atoi(argv[2]), FIELD_POS, FIELD_LEN) == 0 ? 0 : 1;
    return 2;
}
