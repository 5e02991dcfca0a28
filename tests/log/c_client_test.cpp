// What a plain C client's start-up maps and where its lines go: the store
// brings no C++ runtime into it (Android's logging library would), and the
// line a start-up without reserved memory logs still reaches standard error
// with its tag and priority.
#include "../store/store_scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CClient, StartsWithoutTheCxxRuntimeAndLogsToStandardError)
{
    const vdstore::Image image = vdstore::with_field(vdstore::valid_image(), 200, "42");
    const vdstore::Partitions parts = vdstore::add_emmc_pair();
    vdstore::program(parts.primary, image);
    vdstore::program(parts.backup, image);

    const vdtest::ChildResult client = vdtest::run_in_child([] {
        vdtest::exec_program(VD_C_CLIENT, {VD_C_CLIENT});
        return 127;
    });
    ASSERT_TRUE(client.ok()) << client.describe();
    // the maps were read: the store itself is among them
    EXPECT_NE(client.out.find("libvendordata.so"), std::string::npos) << client.out;
    // a sanitizer's run-time library needs the C++ runtime itself
    if (!VD_SANITIZED) {
        EXPECT_EQ(client.out.find("libstdc++"), std::string::npos) << client.out;
    }
    // "VENDORDATA I <stamp> <pid> <tid> chunk.cpp [...] Error: can not parse offset from  /proc/cmdline",
    // at info priority: a command line that names no reserved memory is no failure
    const std::size_t line = client.err.find("VENDORDATA I ");
    ASSERT_NE(line, std::string::npos) << client.err;
    const std::string first = client.err.substr(line, client.err.find('\n', line) - line);
    EXPECT_NE(first.find("Error: can not parse offset from  /proc/cmdline"), std::string::npos) << client.err;
}

} // namespace
