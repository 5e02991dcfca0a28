// The vendordata command run as a device's integrator runs it: a separate
// process in the emulated world, with its exit status, standard output and
// standard error; the store's two partitions on NAND (behind a bad first
// erase block) or eMMC, with or without the reserved-memory chunk.
#pragma once

#include "store_scenario.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace vdtool_test {

using vdstore::Image;

struct Setup {
    bool emmc;
    bool chunk;
};

inline void PrintTo(const Setup &setup, std::ostream *os)
{
    *os << (setup.emmc ? "eMMC" : "NAND, bad first block") << (setup.chunk ? ", chunk" : "");
}

inline std::string setup_name(const testing::TestParamInfo<Setup> &info)
{
    return std::string(info.param.emmc ? "Emmc" : "NandBadFirstBlock") + (info.param.chunk ? "Chunk" : "");
}

inline const std::vector<Setup> kSetups{{false, false}, {false, true}, {true, false}, {true, true}};

struct ToolRun {
    int code = -1;
    bool killed = false;
    std::string out;
    std::string err;
};

inline std::ostream &operator<<(std::ostream &os, const ToolRun &run)
{
    return os << "exit " << run.code << (run.killed ? " (killed)" : "") << "\n--- stdout\n"
              << run.out << "--- stderr\n"
              << run.err;
}

// Who runs the tool: the real and the effective user and group.
struct Ids {
    uid_t real;
    uid_t effective;
};
inline constexpr uid_t kNobody = 65534;
inline constexpr Ids kRoot{0, 0};
inline constexpr Ids kUser{kNobody, kNobody};   // a user without rights to the devices
inline constexpr Ids kSetuid{kNobody, 0};       // that user running a setuid-root tool

// Runs the tool with `args` as `ids`; standard input from `input` when it is not empty.
inline ToolRun tool_as(Ids ids, const std::vector<std::string> &args, const std::string &input = "")
{
    const vdtest::ChildResult child = vdtest::run_in_child([&] {
        if (!input.empty()) {
            const int fd = open(input.c_str(), O_RDONLY);
            dup2(fd, STDIN_FILENO);
        }
        if (setgroups(0, nullptr) != 0 || setresgid(ids.real, ids.effective, ids.effective) != 0 ||
            setresuid(ids.real, ids.effective, ids.effective) != 0)
            return 126;
        std::vector<std::string> argv{VD_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        vdtest::exec_program(VD_TOOL_PATH, argv);
        return 127;
    });
    return {child.code, !child.exited, child.out, child.err};
}

inline ToolRun tool(const std::vector<std::string> &args, const std::string &input = "")
{
    return tool_as(kRoot, args, input);
}

// Erases and writes since the operation log was last cleared.
inline std::size_t flash_changes()
{
    std::size_t changes = 0;
    for (const vdtest::OpRecord &record : vdtest::ops())
        changes += record.op == vdtest::Op::erase || record.op == vdtest::Op::write;
    return changes;
}

// The example map of the repository, which these fields come from.
inline const std::string kMap = VD_EXAMPLE_MAP;

// The tool with the example map.
inline ToolRun mapped(std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), {"-f", kMap});
    return tool(args, input);
}

inline std::string write_file(const std::string &name, const std::string &text)
{
    const std::string path = "/tmp/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Both partitions, the primary behind a bad first block on NAND.
class ToolWorld : public testing::TestWithParam<Setup> {
protected:
    void SetUp() override
    {
        parts_ = GetParam().emmc ? vdstore::add_emmc_pair() : vdstore::add_nand_pair();
        if (!GetParam().emmc)
            parts_.primary.mark_bad(0);
        if (GetParam().chunk)
            vdstore::configure_chunk(Image(VD_IMAGE_SIZE, 0));
    }

    uint32_t primary_block() const { return GetParam().emmc ? 0 : 1; }

    void factory(const Image &image) const
    {
        vdstore::program(parts_.primary, image, primary_block());
        vdstore::program(parts_.backup, image);
    }

    Image primary_copy() const { return vdstore::copy_on(parts_.primary, primary_block()); }
    Image backup_copy() const { return vdstore::copy_on(parts_.backup); }

    vdstore::Partitions parts_;
};

// Field positions of the example map.
inline constexpr unsigned kSerial = 0;
inline constexpr unsigned kRegion = 128;
inline constexpr unsigned kBootCount = 136;
inline constexpr unsigned kDeveloperMode = 146;
inline constexpr unsigned kHostname = 147;

// A factory image with a serial number.
inline Image factory_image() { return vdstore::with_field(vdstore::valid_image(), kSerial, "SN-0001"); }

} // namespace vdtool_test
