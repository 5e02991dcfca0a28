// The store's state as a client asks for it: each copy as a start-up would
// judge it, whether the store is degraded and why, the sequence and the
// blocks retired, read without changing anything.
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

using vdstore::Image;
using vdstore::logged;
using vdtest::Op;

constexpr unsigned kPos = 40;

int write_field(const char *text)
{
    int result = -2;
    vdtest::capture_stdout([&] { result = qk_vendor_data_write_string(text, kPos, 4); });
    return result;
}

// The state, or a record whose size says the call failed.
vd_store_state_s state_now()
{
    vd_store_state_s state;
    std::memset(&state, 0xA5, sizeof state);
    state.size = sizeof state;
    if (qk_vendor_data_get_state(&state) != 0)
        state.size = 0;
    return state;
}

bool changes_flash(const vdtest::OpRecord &record) { return record.op == Op::erase || record.op == Op::write; }

// Both copies committed once by this process, so that each carries a checksum.
vdstore::Partitions committed_pair()
{
    const vdstore::Partitions parts = vdstore::nand_pair_holding(vdstore::valid_image());
    EXPECT_NE(qk_vendor_data_init(), nullptr) << logged();
    EXPECT_EQ(write_field("AAAA"), 0) << logged();
    return parts;
}

struct StateCase {
    const char *name;
    std::function<void(const vdstore::Partitions &)> damage;
    vd_copy_state primary, backup;
    int32_t primary_checksum, backup_checksum;
    uint32_t degraded;
    int32_t backup_error;
};

void PrintTo(const StateCase &c, std::ostream *out) { *out << c.name; }

const StateCase kCases[] = {
    {"healthy", [](const vdstore::Partitions &) {}, VD_COPY_CURRENT, VD_COPY_CURRENT, VD_CHECKSUM_VERIFIED,
     VD_CHECKSUM_VERIFIED, 0, 0},
    {"primary_rotted", [](const vdstore::Partitions &p) { p.primary.rot(kPos + 1, 0x04); }, VD_COPY_DAMAGED,
     VD_COPY_CURRENT, VD_CHECKSUM_MISMATCHED, VD_CHECKSUM_VERIFIED, VD_DEGRADED_PRIMARY, 0},
    {"primary_unreadable", [](const vdstore::Partitions &p) { p.primary.fail_next(Op::read, vdtest::kAlways, EIO); },
     VD_COPY_UNREADABLE, VD_COPY_CURRENT, VD_CHECKSUM_NONE, VD_CHECKSUM_VERIFIED, VD_DEGRADED_PRIMARY, 0},
    {"backup_erased", [](const vdstore::Partitions &p) { p.backup.erase_all(); }, VD_COPY_CURRENT, VD_COPY_BLANK,
     VD_CHECKSUM_VERIFIED, VD_CHECKSUM_NONE, VD_DEGRADED_BACKUP, 0},
    {"backup_overwritten", [](const vdstore::Partitions &p) { vdstore::program(p.backup, Image(VD_IMAGE_SIZE, 0x5A)); },
     VD_COPY_CURRENT, VD_COPY_DAMAGED, VD_CHECKSUM_VERIFIED, VD_CHECKSUM_NONE, VD_DEGRADED_BACKUP, 0},
    {"backup_holds_another_image",
     [](const vdstore::Partitions &p) {
         p.backup.erase_all();
         vdstore::program(p.backup, vdstore::with_field(vdstore::valid_image(), kPos, "ZZZZ"));
     },
     VD_COPY_CURRENT, VD_COPY_STALE, VD_CHECKSUM_VERIFIED, VD_CHECKSUM_NONE, VD_DEGRADED_BACKUP, 0},
    {"backup_checksum_lost", [](const vdstore::Partitions &p) { p.backup.write_raw(VD_IMAGE_SIZE, Image(24, 0xFF)); },
     VD_COPY_CURRENT, VD_COPY_CURRENT, VD_CHECKSUM_VERIFIED, VD_CHECKSUM_NONE, VD_DEGRADED_SEQUENCE, 0},
    {"backup_device_gone", [](const vdstore::Partitions &p) { p.backup.remove_node(); }, VD_COPY_CURRENT,
     VD_COPY_ABSENT, VD_CHECKSUM_VERIFIED, VD_CHECKSUM_NONE, VD_DEGRADED_BACKUP, ENOENT},
};

class State : public testing::TestWithParam<StateCase> {};

// Flash changed behind the started store: the call reads it afresh, and
// writes nothing.
TEST_P(State, JudgesEachCopyAsAStartUpWould)
{
    const StateCase &c = GetParam();
    const vdstore::Partitions parts = committed_pair();
    c.damage(parts);
    vdtest::clear_ops();

    const vd_store_state_s state = state_now();
    ASSERT_EQ(state.size, sizeof state) << logged();
    const vd_copy_state_s &primary = state.copies[E_VD_VENDORADATA], &backup = state.copies[E_VD_VDRESTORE];
    EXPECT_EQ(primary.state, c.primary);
    EXPECT_EQ(backup.state, c.backup);
    EXPECT_EQ(primary.checksum, c.primary_checksum);
    EXPECT_EQ(backup.checksum, c.backup_checksum);
    EXPECT_EQ(state.degraded, c.degraded);
    EXPECT_EQ(backup.error, c.backup_error);
    EXPECT_EQ(primary.error, 0);
    EXPECT_EQ(state.flags, 0u);
    EXPECT_EQ(state.chunk_address, 0u);
    EXPECT_EQ(primary.partition_size, parts.primary.size);
    EXPECT_EQ(backup.offset, c.backup == VD_COPY_ABSENT ? 0xFFFFFFFFu : 0u);
    // the record is the primary's, written by the one commit
    EXPECT_EQ(state.sequence, primary.checksum == VD_CHECKSUM_VERIFIED ? primary.sequence : backup.sequence);
    EXPECT_GT(state.sequence, 0u);
    for (const vdtest::OpRecord &record : vdtest::ops())
        EXPECT_FALSE(changes_flash(record)) << record.device << " " << vdtest::op_name(record.op);
}

INSTANTIATE_TEST_SUITE_P(Capi, State, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

// Every commit raises the sequence; both copies carry the record's.
TEST(StateOfTheStore, SequenceFollowsTheCommits)
{
    committed_pair();
    const vd_store_state_s first = state_now();
    ASSERT_EQ(write_field("BBBB"), 0) << logged();
    const vd_store_state_s second = state_now();
    ASSERT_NE(first.size, 0u) << logged();
    ASSERT_NE(second.size, 0u) << logged();
    EXPECT_EQ(second.sequence, first.sequence + 1);
    EXPECT_EQ(second.copies[E_VD_VENDORADATA].sequence, second.sequence);
    EXPECT_EQ(second.copies[E_VD_VDRESTORE].sequence, second.sequence);
}

// A block whose erase always fails (worn out) is retired (marked bad) as the
// commit moves the copy past it: the state finds the copy one block in, one
// block retired, and the store healthy.
TEST(StateOfTheStore, CountsRetiredBlocks)
{
    const vdstore::Partitions parts = committed_pair();
    parts.primary.wear_out(0, Op::erase);
    ASSERT_EQ(write_field("BBBB"), 0) << logged();
    ASSERT_EQ(parts.primary.bad_blocks(), std::vector<uint32_t>{0});

    const vd_store_state_s state = state_now();
    ASSERT_NE(state.size, 0u) << logged();
    EXPECT_EQ(state.copies[E_VD_VENDORADATA].retired_blocks, 1u);
    EXPECT_EQ(state.copies[E_VD_VENDORADATA].offset, parts.primary.erase_size);
    EXPECT_EQ(state.copies[E_VD_VDRESTORE].retired_blocks, 0u);
    EXPECT_EQ(state.degraded, 0u);
}

// Both copies gone from under a store that runs on the chunk: it has no
// record on flash, and says so.
TEST(StateOfTheStore, ChunkAloneHasNoRecord)
{
    vdstore::configure_chunk(vdstore::valid_image());
    const vdstore::Partitions parts = committed_pair();
    parts.primary.erase_all();
    parts.backup.erase_all();

    const vd_store_state_s state = state_now();
    ASSERT_NE(state.size, 0u) << logged();
    EXPECT_EQ(state.flags, VD_STATE_CHUNK);
    EXPECT_EQ(state.chunk_address, vdstore::kChunkAddress);
    EXPECT_EQ(state.degraded, VD_DEGRADED_PRIMARY | VD_DEGRADED_BACKUP | VD_DEGRADED_NO_RECORD);
    EXPECT_EQ(state.copies[E_VD_VENDORADATA].state, VD_COPY_BLANK);
    EXPECT_EQ(state.copies[E_VD_VDRESTORE].state, VD_COPY_BLANK);
    EXPECT_EQ(state.sequence, 0u);
}

TEST(StateOfTheStore, EmmcCopiesAtTheStart)
{
    const vdstore::Partitions parts = vdstore::add_emmc_pair();
    vdstore::program(parts.primary, vdstore::valid_image());
    vdstore::program(parts.backup, vdstore::valid_image());
    ASSERT_NE(qk_vendor_data_init(), nullptr) << logged();
    ASSERT_EQ(write_field("AAAA"), 0) << logged();

    const vd_store_state_s state = state_now();
    ASSERT_NE(state.size, 0u) << logged();
    EXPECT_EQ(state.flags, VD_STATE_EMMC);
    EXPECT_EQ(state.degraded, 0u);
    for (const vd_copy_state_s &copy : state.copies) {
        EXPECT_EQ(copy.state, VD_COPY_CURRENT);
        EXPECT_EQ(copy.offset, 0u);
        EXPECT_EQ(copy.retired_blocks, 0u);
    }
}

// A caller whose header knows a larger record (a later version's) gets the
// part this library fills, and size says how much; a smaller one than the
// first version's, or none, is refused untouched.
TEST(StateOfTheStore, RecordSizeIsTheCallersAndOurs)
{
    committed_pair();
    struct Larger {
        vd_store_state_s known;
        unsigned char later[16];
    } larger;
    std::memset(&larger, 0xA5, sizeof larger);
    larger.known.size = sizeof larger;
    ASSERT_EQ(qk_vendor_data_get_state(&larger.known), 0) << logged();
    EXPECT_EQ(larger.known.size, sizeof(vd_store_state_s));
    EXPECT_EQ(larger.known.degraded, 0u);
    for (unsigned char b : larger.later)
        EXPECT_EQ(b, 0xA5);

    EXPECT_EQ(qk_vendor_data_get_state(nullptr), -1);
    for (uint32_t size : {0u, static_cast<uint32_t>(sizeof(vd_store_state_s) - 1)}) {
        vd_store_state_s smaller;
        std::memset(&smaller, 0xA5, sizeof smaller);
        smaller.size = size;
        EXPECT_EQ(qk_vendor_data_get_state(&smaller), -1) << size;
        EXPECT_EQ(smaller.size, size);
        EXPECT_EQ(smaller.degraded, 0xA5A5A5A5u);
    }
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "wrong param, state = "), 3u) << logged();
}

TEST(StateOfTheStore, UnstartedStoreRefuses)
{
    EXPECT_EQ(state_now().size, 0u);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "Error: init failed"), 1u) << logged();
}

// The version the library was built as: the header's numbers, in the text too.
TEST(Version, NumbersAndTextAgree)
{
    unsigned major = 0, minor = 0, patch = 0;
    const std::string text = qk_vendor_data_version(&major, &minor, &patch);
    EXPECT_EQ(major, unsigned{VD_VERSION_MAJOR});
    EXPECT_EQ(minor, unsigned{VD_VERSION_MINOR});
    EXPECT_EQ(patch, unsigned{VD_VERSION_PATCH});
    EXPECT_EQ(text, std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
    EXPECT_EQ(qk_vendor_data_version(nullptr, nullptr, nullptr), text);
}

} // namespace
