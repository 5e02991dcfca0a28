// Faults besides power: one commit with one injected fault on one or both
// copies. The write reports success only when a copy was written and reads
// back equal, the image in memory holds the new bytes, and the next start-up
// finds the new image after a success, or else old or new whenever one copy
// survived.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace {

using vdstore::Image;
using vdtest::Op;

constexpr unsigned kPos = 1020;
const Image kOld = vdstore::with_field(vdstore::valid_image(0x5A), kPos, "AAAAAAAAAAA");
const Image kNew = vdstore::with_field(vdstore::valid_image(0x5A), kPos, "BBBBBBBBBBB");

enum class Flow { nand, nand_bad0, emmc };
enum class Target { primary, backup, both };

enum class Fault {
    erase_fails_once,
    erase_fails_always,
    write_fails_once,
    write_fails_always,
    read_fails_once,
    read_fails_always,
    short_write,
    short_read,
    flipped_bit,
    goes_bad_at_erase, // the copy's block goes bad under the commit's erase
    goes_bad_at_write, // or under its write
    sync_fails,
};

constexpr unsigned kAlways = 100; // more than the attempts of a commit

struct Row {
    Flow flow;
    Target target;
    Fault fault;
    int result; // what the write returns
};

const char *flow_name(Flow f) { return f == Flow::nand ? "nand" : f == Flow::nand_bad0 ? "nand_bad0" : "emmc"; }
const char *target_name(Target t)
{
    return t == Target::primary ? "primary" : t == Target::backup ? "backup" : "both";
}
const char *fault_name(Fault f)
{
    constexpr const char *names[] = {"erase_fails_once", "erase_fails_always", "write_fails_once",
                                     "write_fails_always", "read_fails_once", "read_fails_always",
                                     "short_write", "short_read", "flipped_bit",
                                     "goes_bad_at_erase", "goes_bad_at_write", "sync_fails"};
    return names[static_cast<int>(f)];
}

std::string row_name(const Row &row)
{
    return std::string(flow_name(row.flow)) + "_" + target_name(row.target) + "_" + fault_name(row.fault);
}

void PrintTo(const Row &row, std::ostream *os) { *os << row_name(row); }

uint32_t first_good_block(const vdtest::Device &device)
{
    const std::vector<uint32_t> bad = device.bad_blocks();
    uint32_t block = 0;
    while (std::find(bad.begin(), bad.end(), block) != bad.end())
        ++block;
    return block;
}

// The copy as the device serves it where a reader finds it.
std::optional<Image> served_copy(const vdtest::Device &device)
{
    const int fd = open(device.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Image copy(VD_IMAGE_SIZE);
    const off_t at = static_cast<off_t>(uint64_t{first_good_block(device)} * device.erase_size);
    const bool read = pread(fd, copy.data(), copy.size(), at) == static_cast<ssize_t>(copy.size());
    close(fd);
    return read ? std::optional<Image>(copy) : std::nullopt;
}

const char *classify(const unsigned char *image)
{
    if (image == nullptr)
        return "none";
    const Image got = vdstore::image_at(image);
    return got == kOld ? "old" : got == kNew ? "new" : "other";
}

void inject(const vdtest::Device &device, Fault fault)
{
    switch (fault) {
    case Fault::erase_fails_once:
        return device.fail_next(Op::erase, 1, EIO);
    case Fault::erase_fails_always:
        return device.fail_next(Op::erase, kAlways, EIO);
    case Fault::write_fails_once:
        return device.fail_next(Op::write, 1, EIO);
    case Fault::write_fails_always:
        return device.fail_next(Op::write, kAlways, EIO);
    case Fault::read_fails_once:
        return device.fail_next(Op::read, 1, EIO);
    case Fault::read_fails_always:
        return device.fail_next(Op::read, kAlways, EIO);
    case Fault::short_write:
        return device.short_next(Op::write, 256); // shorter than any single write of a copy
    case Fault::short_read:
        return device.short_next(Op::read, VD_IMAGE_SIZE / 2);
    case Fault::flipped_bit:
        return device.flip_next_read(kPos, 0x10);
    case Fault::goes_bad_at_erase:
        return device.bad_at(1);
    case Fault::goes_bad_at_write:
        return device.bad_at(2);
    case Fault::sync_fails:
        return device.fail_next(Op::sync, 1, EIO);
    }
}

// The next start-up, in a process of its own.
VDTEST_ENTRY(fault_startup)
{
    std::printf("RESULT %s\n", classify(qk_vendor_data_init()));
    return 0;
}

class FaultTable : public testing::TestWithParam<Row> {};

TEST_P(FaultTable, CommitUnderFault)
{
    const Row row = GetParam();
    const vdstore::Partitions parts = row.flow == Flow::emmc ? vdstore::add_emmc_pair() : vdstore::add_nand_pair();
    const std::vector<vdtest::Device> both{parts.primary, parts.backup};
    for (const vdtest::Device &device : both) {
        if (row.flow == Flow::nand_bad0)
            device.mark_bad(0);
        vdstore::program(device, kOld, first_good_block(device));
    }
    ASSERT_NE(qk_vendor_data_init(), nullptr) << vdtest::format_log(vdtest::log_lines());

    if (row.target != Target::backup)
        inject(parts.primary, row.fault);
    if (row.target != Target::primary)
        inject(parts.backup, row.fault);
    unsigned char field[11];
    std::copy(kNew.begin() + kPos, kNew.begin() + kPos + sizeof field, field);
    int result = -2;
    const std::string out =
        vdtest::capture_stdout([&] { result = qk_vendor_data_write(field, kPos, sizeof field); });
    for (const vdtest::Device &device : both)
        device.clear_faults();
    const std::string trace = out + vdtest::format_log(vdtest::log_lines());

    EXPECT_EQ(result, row.result) << trace;
    EXPECT_EQ(vdstore::image_at(gVDPart), kNew) << "the image in memory lost the new bytes";
    bool new_copy = false, surviving_copy = false;
    for (const vdtest::Device &device : both) {
        const std::optional<Image> copy = served_copy(device);
        new_copy |= copy == kNew;
        surviving_copy |= copy == kNew || copy == kOld;
    }
    if (result == 0) {
        EXPECT_TRUE(new_copy) << "success reported, but no copy holds the new image\n" << trace;
    }

    const vdtest::ChildResult next = vdtest::run_entry("fault_startup");
    ASSERT_TRUE(next.ok()) << next.describe();
    const std::size_t at = next.out.find("RESULT ");
    const std::string found = at == std::string::npos ? "?" : next.out.substr(at + 7, next.out.find('\n', at) - at - 7);
    std::printf("| %-40s | write %2d | copies %-7s | next start-up: %-5s |\n", row_name(row).c_str(), result,
                new_copy ? "new" : surviving_copy ? "old" : "neither", found.c_str());
    EXPECT_EQ(next.out.find("RESULT other"), std::string::npos) << "the next start-up took a mix of old and new\n"
                                                                << next.describe();
    const bool found_new = next.out.find("RESULT new") != std::string::npos;
    const bool found_old = next.out.find("RESULT old") != std::string::npos;
    if (result == 0) {
        EXPECT_TRUE(found_new) << "a reported write is lost\n" << next.describe();
    } else if (surviving_copy) {
        EXPECT_TRUE(found_new || found_old) << "a copy survived, but the start-up did not recover it\n"
                                            << next.describe();
    }
}

// With one copy faulted the other one commits, unless the faulted one is a
// primary that keeps loading: an eMMC primary whose every write fails keeps
// its old copy, which the next start-up would take. With both, the outcome
// depends on whether a second attempt, or the second look at a copy that was
// written but not verified, reaches a good copy: on NAND a read-back that
// differs ends the partition when its copy lives at offset 0, a failed write
// is retried at the same block, and eMMC has one attempt only.
std::vector<Row> rows()
{
    struct Both {
        Fault fault;
        int nand, nand_bad0, emmc; // the result with both copies faulted; 1: not on this flash
    };
    constexpr int kNotHere = 1;
    const Both table[] = {
        {Fault::erase_fails_once, -1, 0, kNotHere},
        {Fault::erase_fails_always, -1, -1, kNotHere},
        {Fault::write_fails_once, 0, 0, -1},
        {Fault::write_fails_always, -1, -1, -1},
        {Fault::read_fails_once, 0, 0, 0},
        {Fault::read_fails_always, -1, -1, -1},
        {Fault::short_write, 0, 0, -1},
        {Fault::short_read, 0, 0, 0},
        {Fault::flipped_bit, 0, 0, 0},
        {Fault::goes_bad_at_erase, -1, -1, kNotHere},
        {Fault::goes_bad_at_write, -1, -1, kNotHere},
        {Fault::sync_fails, kNotHere, kNotHere, -1},
    };
    std::vector<Row> all;
    for (const Both &entry : table) {
        for (Flow flow : {Flow::nand, Flow::nand_bad0, Flow::emmc}) {
            const int with_both = flow == Flow::nand ? entry.nand : flow == Flow::nand_bad0 ? entry.nand_bad0 : entry.emmc;
            if (with_both == kNotHere)
                continue;
            const bool stale_primary = flow == Flow::emmc && entry.fault == Fault::write_fails_always;
            all.push_back({flow, Target::primary, entry.fault, stale_primary ? -1 : 0});
            all.push_back({flow, Target::backup, entry.fault, 0});
            all.push_back({flow, Target::both, entry.fault, with_both});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return row_name(info.param); });

} // namespace
