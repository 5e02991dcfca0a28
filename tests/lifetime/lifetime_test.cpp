// A whole life of the flash: from a fresh pair of partitions, one commit after
// another (each in a fresh process), while the primary's erase blocks wear out
// one by one (a small erase budget per block). The store must move its copy to
// the next good block and retire each worn one it leaves (and no good one),
// the command must call the store degraded once the primary has no block
// left that takes a copy, the backup must then keep the record (its only copy
// is never erased again, so later writes fail and change nothing), and no
// write that returned 0 may ever be lost:
// (a glitch in the middle of a life, a commit during which every program of
// both partitions fails while erases succeed, marks no block bad, and wear
// then goes on to the end as before)
// after every commit a fresh process must find the last value whose write
// returned 0, or one written since whose write failed. The test keeps that
// model itself, from the writes' results alone.
#include "store_scenario.h"

#include <vdtest/vdtest.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr unsigned kFieldPos = 1020;
constexpr unsigned kFieldLen = 11;
constexpr unsigned kWritesAfter = 5; // after the primary's last block is gone
constexpr int kDegraded = 5;          // the command's exit status for a store on one copy
constexpr int kHealthy = 0;

struct Life {
    uint32_t blocks; // erase blocks of each partition
    uint32_t budget; // erases each of the primary's blocks takes
    bool glitch = false; // once half the primary's blocks are retired, a commit under a device-wide fault
};

// What one life showed, a row of the README's wear table: | partition (16
// KiB blocks) | erase budget | commits survived | failed writes | blocks
// retired | degraded from commit | writes refused after |.
struct Lived {
    unsigned committed = 0;     // writes that returned 0 while the primary had a block left
    unsigned failed = 0;        // writes that did not
    unsigned retired = 0;       // primary blocks marked bad
    unsigned degraded_from = 0; // the commit after which the command first said degraded (0: never)
    unsigned refused = 0;       // writes made once the primary was gone (each must fail)
};

// A fresh process's start-up and write of `value`; its result.
int commit(int value)
{
    return vdtest::run_in_child([value] {
               if (qk_vendor_data_init() == nullptr)
                   return 2;
               const int rc = qk_vendor_data_write_int(value, kFieldPos, kFieldLen);
               qk_vendor_data_release();
               return rc == 0 ? 0 : 1;
           })
        .code;
}

// The value a fresh process's start-up finds, or nothing when it finds no store.
std::optional<int> value_found()
{
    const vdtest::ChildResult child = vdtest::run_in_child([] {
        if (qk_vendor_data_init() == nullptr)
            return 2;
        int value = 0;
        const int rc = qk_vendor_data_read_int(kFieldPos, kFieldLen, &value);
        qk_vendor_data_release();
        if (rc != 0)
            return 3;
        std::printf("%d\n", value);
        return 0;
    });
    if (!child.ok())
        return std::nullopt;
    return std::stoi(child.out);
}

int status_code()
{
    const vdtest::ChildResult child = vdtest::run_in_child([] {
        vdtest::exec_program(VD_TOOL_PATH, {VD_TOOL_PATH, "-q", "status"});
        return 127;
    });
    return child.exited ? child.code : -1;
}

// The acknowledged write and those in flight since (failed, yet perhaps on flash).
struct Acknowledged {
    int last = 0; // the factory image's field reads as 0
    std::set<int> in_flight;

    void wrote(int value, bool returned_zero)
    {
        if (returned_zero) {
            last = value;
            in_flight.clear();
        } else {
            in_flight.insert(value);
        }
    }
    bool allows(int value) const { return value == last || in_flight.count(value); }
};

// Whether every block of the device has worn out (its erases fail).
bool worn_out(const vdtest::Device &device, const Life &life)
{
    const std::map<uint32_t, uint32_t> erases = device.erase_counts();
    for (uint32_t block = 0; block < life.blocks; ++block)
        if (!erases.count(block) || erases.at(block) <= life.budget)
            return false;
    return true;
}

Lived live(const Life &life)
{
    constexpr uint32_t kErase = 16u << 10;
    const vdstore::Partitions parts = vdstore::add_nand_pair({uint64_t{life.blocks} * kErase, kErase, 2048});
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());
    parts.primary.set_erase_budget(life.budget);

    Lived lived;
    Acknowledged acked;
    // every block wears after `budget` commits, and each worn one costs a few failed attempts
    const unsigned limit = life.blocks * (life.budget + 4) + kWritesAfter;
    bool glitched = false;
    for (int value = 1; static_cast<unsigned>(value) <= limit; ++value) {
        const bool primary_gone = worn_out(parts.primary, life);
        const std::map<uint32_t, uint32_t> backup_erases = parts.backup.erase_counts();
        const std::vector<uint32_t> retired_before = parts.primary.bad_blocks();
        const bool glitch = life.glitch && !glitched && retired_before.size() == life.blocks / 2;
        for (const vdtest::Device *device : {&parts.primary, &parts.backup})
            if (glitch)
                device->fail_next(vdtest::Op::write, vdtest::kAlways, EIO);
        const int rc = commit(value);
        if (glitch) {
            parts.primary.clear_faults();
            parts.backup.clear_faults();
            glitched = true;
            EXPECT_NE(rc, 0) << "commit " << value << " returned 0 while no program succeeded";
            EXPECT_EQ(parts.primary.bad_blocks(), retired_before) << "the glitch in commit " << value;
            EXPECT_TRUE(parts.backup.bad_blocks().empty()) << "the glitch in commit " << value;
        }
        EXPECT_NE(rc, 2) << "commit " << value << ": the start-up found no store";
        acked.wrote(value, rc == 0);
        if (primary_gone) {
            ++lived.refused;
            // the backup holds the record's only copy: erasing it would lose
            // the last returned write to a cut
            EXPECT_NE(rc, 0) << "commit " << value << " returned 0 with the primary gone";
            EXPECT_EQ(parts.backup.erase_counts(), backup_erases) << "commit " << value << " erased the only copy";
        } else {
            (rc == 0 ? lived.committed : lived.failed) += 1;
        }

        const std::optional<int> found = value_found();
        EXPECT_TRUE(found && acked.allows(*found))
            << "after commit " << value << " a fresh start-up finds " << (found ? std::to_string(*found) : "no store")
            << ", the last write that returned 0 wrote " << acked.last;

        const int status = status_code();
        if (worn_out(parts.primary, life))
            EXPECT_EQ(status, kDegraded) << "after commit " << value << ": the primary has no block left";
        else
            EXPECT_TRUE(status == kHealthy || status == kDegraded) << "after commit " << value << ": status " << status;
        if (status == kDegraded && lived.degraded_from == 0)
            lived.degraded_from = static_cast<unsigned>(value);
        if (lived.refused == kWritesAfter || ::testing::Test::HasFailure())
            break;
    }

    // every block wore out, and each one the copy moved past is retired (the
    // last one has no block after it)
    const std::vector<uint32_t> bad = parts.primary.bad_blocks();
    lived.retired = static_cast<unsigned>(bad.size());
    EXPECT_TRUE(worn_out(parts.primary, life));
    std::vector<uint32_t> moved_past(life.blocks - 1);
    for (uint32_t block = 0; block + 1 < life.blocks; ++block)
        moved_past[block] = block;
    EXPECT_TRUE(bad == moved_past || (bad.size() == life.blocks && bad.back() == life.blocks - 1))
        << "retired: " << ::testing::PrintToString(bad);
    EXPECT_EQ(lived.refused, kWritesAfter) << "the writes after the primary was gone";
    EXPECT_TRUE(parts.backup.bad_blocks().empty());
    EXPECT_EQ(glitched, life.glitch);
    return lived;
}

class Lifetime : public ::testing::TestWithParam<Life> {};

// One row of the wear table per life, printed for the README.
TEST_P(Lifetime, EveryWornBlockIsRetiredAndNoReturnedWriteIsLost)
{
    const Life life = GetParam();
    const Lived lived = live(life);
    std::printf("| %u | %u | %u | %u | %u | %u | %u |\n", life.blocks, life.budget, lived.committed, lived.failed,
                lived.retired, lived.degraded_from, lived.refused);
}

std::string life_name(const ::testing::TestParamInfo<Life> &info)
{
    return std::to_string(info.param.blocks) + "_blocks_budget_" + std::to_string(info.param.budget) +
           (info.param.glitch ? "_glitch" : "");
}

INSTANTIATE_TEST_SUITE_P(Lives, Lifetime, ::testing::Values(Life{3, 2}, Life{4, 3}, Life{8, 3}, Life{8, 10}, Life{4, 3, true},
                                                         Life{8, 3, true}),
                         life_name);

} // namespace
