// The main of every test program: refuses to run outside the emulated device
// world, captures the log, and runs either the tests or one entry point.
#include "vdtest/log.h"
#include "vdtest/setup.h"
#include "vdtest/world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (!vdtest::in_world()) {
        std::fprintf(stderr,
                     "%s: refusing to run outside the emulated device world (%s is missing); "
                     "run it as: vdworld -- %s\n",
                     argv[0], vdtest::kWorldMarker, argv[0]);
        return 3;
    }
    vdtest::install_log_capture();
    constexpr const char kEntry[] = "--vdtest-entry=";
    if (argc >= 2 && std::strncmp(argv[1], kEntry, sizeof kEntry - 1) == 0)
        return vdtest::run_entry_here(argv[1] + sizeof kEntry - 1, std::vector<std::string>(argv + 2, argv + argc));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
