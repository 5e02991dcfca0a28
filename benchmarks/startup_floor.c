/* The raw-I/O floor of a fresh client's first data call: a minimal program,
 * linked against liblog like the store, that makes the start-up's requests
 * directly. Exit status 0 when both copies carry the marker. */
#include "raw_start_up.h"

int main(void)
{
    return raw_start_up() == 0 ? 0 : 1;
}
