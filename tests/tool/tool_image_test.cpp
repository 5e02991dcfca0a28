// Factory images made by `vendordata image` on a host without a device: the
// file, programmed raw into the emulated partitions the way a programmer
// does (bad blocks skipped), is what a start-up loads, with its trailer
// verified; and the tool reads the file back with no device at all.
#include "tool_world.h"

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace vdtool_test;

struct Board {
    const char *name;
    bool emmc;
    uint32_t page;
    uint32_t erase_block;
    bool bad_first_block;
};

void PrintTo(const Board &board, std::ostream *os) { *os << board.name; }

const std::vector<Board> kBoards{
    {"Nand2KPagesBadFirstBlock", false, 2048, 128u << 10, true},
    {"Nand4KPagesBadFirstBlock", false, 4096, 256u << 10, true},
    {"Nand2KPages", false, 2048, 128u << 10, false},
    {"Emmc", true, 512, 0, false},
};

constexpr uint64_t kPartitionSize = 1u << 20;

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "after N bad blocks" as status writes the copy's place
std::string valid_after_bad_block(uint32_t erase_block)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", erase_block);
    return "copy: valid at 0x" + std::string(hex) + ", after 1 bad block";
}

class FactoryImage : public testing::TestWithParam<Board> {
protected:
    void SetUp() override
    {
        const Board &board = GetParam();
        parts_ = board.emmc ? vdstore::add_emmc_pair()
                            : vdstore::add_nand_pair({kPartitionSize, board.erase_block, board.page});
        if (board.bad_first_block)
            parts_.primary.mark_bad(0);
    }

    // The tool's arguments for this board's partition, one bad block left to the programmer on NAND.
    std::vector<std::string> layout() const
    {
        const Board &board = GetParam();
        if (board.emmc)
            return {"--emmc", "--size", std::to_string(kPartitionSize)};
        return {"--page", std::to_string(board.page), "--erase-block", std::to_string(board.erase_block), "--size",
                std::to_string(kPartitionSize), "--bad-blocks", "1"};
    }

    ToolRun make(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-f", kMap, "image"});
        const std::vector<std::string> more = layout();
        args.insert(args.end(), more.begin(), more.end());
        return tool(args);
    }

    vdstore::Partitions parts_;
};

const Image kExpected = vdstore::with_field(vdstore::with_field(vdstore::valid_image(), kSerial, "SN-0001"), kRegion,
                                            "eu");

TEST_P(FactoryImage, ProgrammedRawItIsWhatAStartUpLoads)
{
    const Board &board = GetParam();
    const std::string fields = write_file("factory.set", "serial_number=SN-0001\nregion=eu\n");
    const ToolRun made = make({"--fields", fields, "-o", "/tmp/partition.img"});
    ASSERT_EQ(made.code, 0) << made;
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "");
    const std::string file = read_file("/tmp/partition.img");

    // the copy at 0, unwritten flash after it, room left for one bad block on NAND
    ASSERT_EQ(file.size(), board.emmc ? kPartitionSize : kPartitionSize - board.erase_block);
    EXPECT_EQ(Image(file.begin(), file.begin() + VD_IMAGE_SIZE), kExpected);
    EXPECT_EQ(file.substr(VD_IMAGE_SIZE, 4), "VDCK");
    const std::size_t copy_end = board.emmc ? 2560 : 4096;
    EXPECT_EQ(file.substr(copy_end - 8, 8), std::string(8, '\0'));
    EXPECT_EQ(file.substr(copy_end), std::string(file.size() - copy_end, board.emmc ? '\0' : '\xff'));
    // standard output carries the same bytes
    EXPECT_EQ(make({"--fields", fields}).out, file);

    ASSERT_TRUE(parts_.primary.program_image(file.data(), file.size()));
    ASSERT_TRUE(parts_.backup.program_image(file.data(), file.size()));
    vdtest::clear_ops();
    const ToolRun loaded = tool({"dump", "--raw"});
    ASSERT_EQ(loaded.code, 0) << loaded;
    EXPECT_EQ(Image(loaded.out.begin(), loaded.out.end()), kExpected);
    // a start-up that loads both copies as they are writes nothing
    EXPECT_EQ(flash_changes(), 0u);
    const ToolRun status = tool({"status"});
    EXPECT_EQ(status.code, 0) << status;
    const std::string verified = "checksum: verified, sequence 0\n";
    EXPECT_NE(status.out.find(verified), status.out.rfind(verified)) << status;
    if (board.bad_first_block) {
        EXPECT_NE(status.out.find(valid_after_bad_block(board.erase_block)), std::string::npos) << status;
    }
    EXPECT_EQ(mapped({"get", "-n", "serial_number"}).out, "SN-0001\n");
}

// The world's own programmer, vdworld --image, takes the made file whole as a
// factory's does: in a world of its own whose partitions it programmed (NAND
// past a bad first block), a start-up verifies both copies' trailers.
TEST_P(FactoryImage, ProgrammedByVdworldItLoads)
{
    const Board &board = GetParam();
    const std::string fields = write_file("factory.set", "serial_number=SN-0001\nregion=eu\n");
    ASSERT_EQ(make({"--fields", fields, "-o", "/tmp/partition.img"}).code, 0);
    std::vector<std::string> world{VDWORLD, "--quiet"};
    if (board.emmc)
        world.push_back("--emmc");
    for (const char *name : {"vendordata", "vd_restore"})
        if (!board.emmc)
            world.insert(world.end(), {"--nand", std::string(name) + ":size=" + std::to_string(kPartitionSize) +
                                                     ",erase=" + std::to_string(board.erase_block) +
                                                     ",page=" + std::to_string(board.page)});
    if (board.bad_first_block)
        world.insert(world.end(), {"--bad-block", "vendordata:0"});
    world.insert(world.end(), {"--image", "/tmp/partition.img", "--", "sh", "-c",
                               "\"$0\" -f \"$1\" status && \"$0\" -f \"$1\" get -n serial_number", VD_TOOL_PATH, kMap});
    const vdtest::ChildResult run = vdtest::run_in_child([&] {
        vdtest::exec_program(VDWORLD, world);
        return 127;
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    const std::string verified = "checksum: verified, sequence 0\n";
    EXPECT_NE(run.out.find(verified), run.out.rfind(verified)) << run.out;
    if (board.bad_first_block) {
        EXPECT_NE(run.out.find(valid_after_bad_block(board.erase_block)), std::string::npos) << run.out;
    }
    EXPECT_TRUE(run.out.ends_with("\nSN-0001\n")) << run.out;
}

TEST_P(FactoryImage, ReadBackWithoutADevice)
{
    const std::string fields = write_file("factory.set", "serial_number=SN-0001\nregion=eu\n");
    ASSERT_EQ(make({"--fields", fields, "-o", "/tmp/partition.img"}).code, 0);
    // no partitions at all: the tool reads the file alone
    const ToolRun status = mapped({"status", "--image", "/tmp/partition.img"});
    EXPECT_EQ(status.code, 0) << status;
    EXPECT_NE(status.out.find("copy: valid at 0x0\n  checksum: verified, sequence 0\n"), std::string::npos) << status;
    const ToolRun raw = mapped({"dump", "--raw", "--image", "/tmp/partition.img"});
    EXPECT_EQ(Image(raw.out.begin(), raw.out.end()), kExpected);
    const ToolRun exported = mapped({"export", "--image", "/tmp/partition.img"});
    EXPECT_EQ(exported.code, 0) << exported;
    EXPECT_NE(exported.out.find("serial_number=SN-0001\n"), std::string::npos) << exported;
    EXPECT_NE(exported.out.find("\nregion=eu\n"), std::string::npos) << exported;

    // a base image and set lines: the same image with the change, sealed again
    const ToolRun changed = make({"--base", "/tmp/partition.img", "region=us", "-o", "/tmp/changed.img"});
    ASSERT_EQ(changed.code, 0) << changed;
    const ToolRun again = mapped({"dump", "--raw", "--image", "/tmp/changed.img"});
    EXPECT_EQ(Image(again.out.begin(), again.out.end()), vdstore::with_field(kExpected, kRegion, "us"));
    EXPECT_EQ(mapped({"status", "--image", "/tmp/changed.img"}).code, 0);

    // one byte of the image changed after it was sealed: the trailer no longer matches
    std::string file = read_file("/tmp/partition.img");
    file[200] ^= 0x01;
    const ToolRun rotten = mapped({"status", "--image", write_file("rotten.img", file)});
    EXPECT_EQ(rotten.code, 3) << rotten;
    EXPECT_NE(rotten.out.find("checksum: does not match the image"), std::string::npos) << rotten;
    EXPECT_EQ(mapped({"export", "--image", "/tmp/rotten.img"}).code, 3);
    const ToolRun empty = mapped({"status", "--image", write_file("erased.img", std::string(1 << 17, '\xff'))});
    EXPECT_EQ(empty.code, 3) << empty;
    EXPECT_NE(empty.out.find("no record in it"), std::string::npos) << empty;
}

INSTANTIATE_TEST_SUITE_P(Boards, FactoryImage, testing::ValuesIn(kBoards),
                         [](const testing::TestParamInfo<Board> &info) { return std::string(info.param.name); });

TEST(FactoryImageRefusals, LayoutsThatCannotHoldACopy)
{
    const std::string fields = write_file("factory.set", "serial_number=SN-0001\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> table{
        {{"--page", "1000"}, "not a multiple of 512"},
        {{"--erase-block", "2048"}, "not a whole number of pages holding a copy"},
        {{"--size", "100000"}, "not a whole number of erase blocks"},
        {{"--bad-blocks", "1"}, "needs the partition's --size"},
        {{"--size", "262144", "--bad-blocks", "2"}, "no erase block is left"},
        {{"--emmc", "--size", "1024"}, "smaller than a copy"},
        {{"--emmc", "--bad-blocks", "1"}, "eMMC has no bad blocks"},
    };
    for (const auto &[layout, reason] : table) {
        std::vector<std::string> args{"-f", kMap, "image", "--fields", fields};
        args.insert(args.end(), layout.begin(), layout.end());
        const ToolRun run = tool(args);
        EXPECT_EQ(run.code, 1) << testing::PrintToString(layout) << run;
        EXPECT_NE(run.err.find(reason), std::string::npos) << run;
        EXPECT_EQ(run.out, "") << run;
    }
    const ToolRun both = tool({"-f", kMap, "image", "--fields", fields, "--base", fields});
    EXPECT_EQ(both.code, 1) << both;
    EXPECT_NE(both.err.find("image takes --fields, or --base"), std::string::npos) << both;
}

} // namespace
