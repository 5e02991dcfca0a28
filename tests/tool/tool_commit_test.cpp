// The commit behind `set`: several fields under a power cut at each erase and
// write of it, and the tool writing while a library client writes too.
#include "tool_world.h"

#include <string>

namespace {

using namespace vdtool_test;
using vdstore::Image;

constexpr const char kOldFields[] = "region=eu\nboot_count=1\nhostname=old-name\n";
constexpr const char kNewFields[] = "region=us\nboot_count=2\nhostname=new-name\n";

using SetUnderPowerCut = ToolWorld;

// A fresh process after each cut finds every field old or every field new.
TEST_P(SetUnderPowerCut, LeavesAllOldOrAllNew)
{
    const std::string script = write_file("new.set", kNewFields);
    unsigned cuts = 0;
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE("cut at erase or write " + std::to_string(n));
        // the device as the factory left it, then the old fields committed
        parts_.primary.erase_all();
        parts_.backup.erase_all();
        factory(factory_image());
        if (GetParam().chunk)
            vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
        ASSERT_EQ(mapped({"set", "-s", write_file("old.set", kOldFields)}).code, 0);

        vdtest::cut_power_at(n);
        const ToolRun set = mapped({"set", "-s", script});
        if (!set.killed) {
            vdtest::cancel_power_cut();
            EXPECT_EQ(set.code, 0) << set;
            const ToolRun found = mapped({"get", "region", "boot_count", "hostname"});
            EXPECT_EQ(found.out, kNewFields) << found;
            break;
        }
        ++cuts;
        vdtest::power_on();
        // the reserved memory does not survive the power either
        if (GetParam().chunk)
            vdtest::mem_scramble(vdstore::kChunkAddress, VD_IMAGE_SIZE);
        const ToolRun found = mapped({"get", "region", "boot_count", "hostname"});
        EXPECT_EQ(found.code, 0) << found;
        EXPECT_TRUE(found.out == kOldFields || found.out == kNewFields) << found;
    }
    EXPECT_GE(cuts, GetParam().emmc ? 6u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Devices, SetUnderPowerCut, testing::ValuesIn(kSetups), setup_name);

constexpr int kRounds = 12;

// args: rounds. Writes boot_count 1..rounds through the typed writer.
VDTEST_ENTRY(count_boots)
{
    const int rounds = std::stoi(args[0]);
    for (int i = 1; i <= rounds; ++i)
        if (qk_vendor_data_write_int(i, kBootCount, 10) != 0)
            return 1;
    return 0;
}

using WritingAtOnce = ToolWorld;

// Neither writer's fields are lost to the other's commits: with the chunk
// every process works on its one image; without it each commit takes in
// what the other process committed, under the store lock.
TEST_P(WritingAtOnce, ToolAndClientLoseNothing)
{
    factory(factory_image());
    ASSERT_EQ(mapped({"get", "serial_number"}).code, 0); // a chunk takes the image
    const int client = vdtest::start_entry("count_boots", {std::to_string(kRounds)});
    for (int i = 1; i <= kRounds; ++i) {
        const ToolRun set = mapped({"set", "region=r" + std::to_string(i), "hostname=host-" + std::to_string(i)});
        ASSERT_EQ(set.code, 0) << set;
    }
    const vdtest::ChildResult counted = vdtest::wait_child(client);
    ASSERT_TRUE(counted.ok()) << counted.describe();

    const std::string expected = "region=r" + std::to_string(kRounds) + "\nboot_count=" + std::to_string(kRounds) +
                                 "\nhostname=host-" + std::to_string(kRounds) + "\n";
    EXPECT_EQ(primary_copy(), backup_copy());
    // a fresh start from flash alone
    vdtest::mem_scramble(vdstore::kChunkAddress, VD_IMAGE_SIZE);
    EXPECT_EQ(mapped({"get", "region", "boot_count", "hostname"}).out, expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, WritingAtOnce,
                         testing::Values(Setup{false, false}, Setup{true, false}, Setup{false, true},
                                         Setup{true, true}),
                         setup_name);

} // namespace
