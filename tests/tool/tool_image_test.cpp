// Factory images made by `vendordata image` on a host without a device: the
// file, programmed raw into the emulated partitions the way a programmer
// does (bad blocks skipped), is what a start-up loads, with its trailer
// verified; and the tool reads the file back with no device at all.
#include "tool_world.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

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
    // the world is the native build's; the tool is this build's, run through
    // the processor emulator a cross build's tests name (none natively)
    world.insert(world.end(), {"--image", "/tmp/partition.img", "--", "sh", "-c",
                               "$VDTEST_EMULATOR \"$0\" -f \"$1\" status && "
                               "$VDTEST_EMULATOR \"$0\" -f \"$1\" get -n serial_number",
                               VD_TOOL_PATH, kMap});
    const vdtest::ChildResult run = vdtest::run_in_child([&] {
        std::vector<char *> argv;
        for (std::string &word : world)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(VDWORLD, argv.data());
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

// A big-endian number of `length` bytes of the file at `at`.
uint64_t big_endian(const std::string &file, std::size_t at, std::size_t length)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i)
        value = value << 8 | static_cast<unsigned char>(file[at + i]);
    return value;
}

std::string mac_text(uint64_t value)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(value >> 40 & 0xFF),
                  unsigned(value >> 32 & 0xFF), unsigned(value >> 24 & 0xFF), unsigned(value >> 16 & 0xFF),
                  unsigned(value >> 8 & 0xFF), unsigned(value & 0xFF));
    return text;
}

// A factory's batch: serials and host names from the CSV's columns, MACs
// from counters. Each board's file holds what its manifest entry says, and
// one of them, programmed raw, is what a start-up loads.
TEST(FactoryBatch, EveryImageHoldsWhatItsManifestSays)
{
    constexpr unsigned kBoards = 300;
    constexpr uint64_t kFirstMac = 0x02a0b0c0d0f0; // the counter carries over a byte within the batch
    std::string csv = "serial_number,hostname\r\n";
    for (unsigned board = 0; board < kBoards; ++board)
        csv += "SN-" + std::to_string(5000 + board) + ",\"host," + std::to_string(board) + "\"\r\n";
    const std::string base = write_file("base.set", "model=X1\nregion=eu\nserial_number=unset\n");
    ASSERT_EQ(mkdir("/tmp/boards", 0755), 0);
    const ToolRun made = tool({"-f", kMap, "image", "--fields", base, "--batch", write_file("boards.csv", csv),
                               "--counter", "wifi_mac=" + mac_text(kFirstMac), "-o", "/tmp/boards/b{n}.img",
                               "--json"});
    ASSERT_EQ(made.code, 0) << made;
    const nlohmann::json manifest = nlohmann::json::parse(made.out, nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << made;
    ASSERT_EQ(manifest["images"].size(), kBoards);
    std::set<std::string> checksums;
    for (unsigned board = 0; board < kBoards; ++board) {
        SCOPED_TRACE(board);
        const nlohmann::json &entry = manifest["images"][board];
        char name[32];
        std::snprintf(name, sizeof name, "/tmp/boards/b%04u.img", board + 1);
        EXPECT_EQ(entry["board"], board + 1);
        EXPECT_EQ(entry["line"], board + 2);
        ASSERT_EQ(entry["file"], name);
        const std::string file = read_file(name);
        ASSERT_EQ(file.size(), 128u << 10);
        // the file's record and trailer, read here from its bytes
        const std::string serial = "SN-" + std::to_string(5000 + board);
        EXPECT_EQ(file.substr(0, 32), serial + std::string(32 - serial.size(), '\0'));
        EXPECT_EQ(file.substr(147, 64).c_str(), "host," + std::to_string(board));
        EXPECT_EQ(mac_text(big_endian(file, 38, 6)), mac_text(kFirstMac + board));
        EXPECT_EQ(file.substr(64, 3), std::string("X1\0", 3));
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08llx", static_cast<unsigned long long>(big_endian(file, 2056, 4)));
        EXPECT_EQ(entry["crc32"], crc);
        EXPECT_EQ(entry["sequence"], big_endian(file, 2060, 8));
        EXPECT_EQ(entry["fields"]["serial_number"], serial);
        EXPECT_EQ(entry["fields"]["wifi_mac"], mac_text(kFirstMac + board));
        EXPECT_EQ(entry["fields"]["hostname"], "host," + std::to_string(board));
        checksums.insert(entry["crc32"].get<std::string>());
    }
    EXPECT_EQ(checksums.size(), kBoards);

    // without --json the manifest is a CSV of the fields the batch gave
    const ToolRun text = tool({"-f", kMap, "image", "--fields", base, "--batch", "/tmp/boards.csv", "--counter",
                               "wifi_mac=" + mac_text(kFirstMac), "-o", "/tmp/boards/t{n}.img"});
    ASSERT_EQ(text.code, 0) << text;
    EXPECT_EQ(text.out.substr(0, text.out.find('\n', text.out.find('\n') + 1) + 1),
              "board,file,crc32,sequence,serial_number,hostname,wifi_mac\n1,/tmp/boards/t0001.img," +
                  manifest["images"][0]["crc32"].get<std::string>() + ",0,SN-5000,\"host,0\"," + mac_text(kFirstMac) +
                  "\n")
        << text;
    EXPECT_EQ(read_file("/tmp/boards/t0300.img"), read_file("/tmp/boards/b0300.img"));

    const vdstore::Partitions parts = vdstore::add_nand_pair();
    const std::string last = read_file(manifest["images"][kBoards - 1]["file"]);
    parts.primary.write_raw(0, last.data(), last.size());
    parts.backup.write_raw(0, last.data(), last.size());
    const ToolRun loaded = mapped({"get", "serial_number", "wifi_mac"});
    EXPECT_EQ(loaded.code, 0) << loaded;
    EXPECT_EQ(loaded.out, "serial_number=SN-" + std::to_string(5000 + kBoards - 1) + "\nwifi_mac=" +
                              mac_text(kFirstMac + kBoards - 1) + "\n");
}

// A batch with one board that cannot be made writes no board's file.
TEST(FactoryBatch, OneRefusedBoardWritesNone)
{
    const std::string base = write_file("base.set", "region=eu\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> table{
        {{"--batch", write_file("a.csv", "serial_number\nSN-1\nSN-2\n"), "--counter",
          "wifi_mac=00:ff:ff:ff:ff:ff"},
         "a.csv:3: wifi_mac: '01:00:00:00:00:00' is a multicast or broadcast address"},
        {{"--batch", write_file("b.csv", "serial_number,region\nSN-1,eu\nSN-2\n")},
         "b.csv: line 3: 1 cells, the first line names 2"},
        {{"--batch", write_file("c.csv", "serial_number\nSN-1\n"), "--counter", "region=eu"},
         "c.csv:2: --counter region: 'eu' does not end in 1 to 18 decimal digits"},
        {{"--batch", write_file("d.csv", "serial_number\nSN-1\n"), "--counter", "serial_number=SN-7"},
         "d.csv:2: serial_number: given twice"},
        {{"--batch", write_file("e.csv", "no_such\nx\n")}, "e.csv:2: no_such: no such field"},
    };
    ASSERT_EQ(mkdir("/tmp/refused", 0755), 0);
    for (const auto &[batch, reason] : table) {
        std::vector<std::string> args{"-f", kMap, "image", "--fields", base, "-o", "/tmp/refused/{n}.img"};
        args.insert(args.end(), batch.begin(), batch.end());
        const ToolRun run = tool(args);
        EXPECT_EQ(run.code, 1) << testing::PrintToString(batch) << run;
        EXPECT_NE(run.err.find(reason), std::string::npos) << run;
        EXPECT_EQ(run.out, "") << run;
        EXPECT_NE(access("/tmp/refused/0001.img", F_OK), 0);
    }
    const ToolRun one_file = tool({"-f", kMap, "image", "--fields", base, "--batch", "/tmp/a.csv", "-o", "/tmp/x.img"});
    EXPECT_EQ(one_file.code, 1) << one_file;
    EXPECT_NE(one_file.err.find("needs -o with {n}"), std::string::npos) << one_file;
}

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
        // no number wraps around into a huge one
        {{"--size", "-131072"}, "'-131072' is not a number of 0 or more"},
        {{"--size", "18446744073709551616"}, "is not a number of 0 or more"},
        {{"--page", "-2048"}, "is not a number of 0 or more"},
        {{"--bad-blocks", "4294967297", "--size", "262144"}, "4294967297"},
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
