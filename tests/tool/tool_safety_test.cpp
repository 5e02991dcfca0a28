// What the vendordata command reads and tells: only regular files of a
// bounded size (or standard input), as the user who ran it; messages that
// name what failed; and, on success, nothing but its results.
#include "tool_world.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace {

using namespace vdtool_test;

class Safety : public testing::Test {
protected:
    void SetUp() override
    {
        parts_ = vdstore::add_nand_pair();
        parts_.primary.mark_bad(0);
        vdstore::program(parts_.primary, factory_image(), 1);
        vdstore::program(parts_.backup, factory_image());
        vdtest::clear_ops();
    }

    // Nothing reached flash: no erase or write, both copies as the factory left them.
    void expect_flash_untouched() const
    {
        EXPECT_EQ(flash_changes(), 0u);
        EXPECT_EQ(vdstore::copy_on(parts_.primary, 1), factory_image());
        EXPECT_EQ(vdstore::copy_on(parts_.backup), factory_image());
    }

    vdstore::Partitions parts_;
};

// Each kind of file the tool must not read, in each place it reads one: a
// clear line and exit 1, never an abort, a hang or an endless read.
TEST_F(Safety, OnlyRegularFilesOfBoundedSizeAreRead)
{
    ASSERT_EQ(mkdir("/tmp/a-directory", 0755), 0);
    ASSERT_EQ(mkfifo("/tmp/a-fifo", 0644), 0); // no writer ever opens it
    const std::string big = write_file("big.set", "");
    ASSERT_EQ(truncate(big.c_str(), (1 << 20) + 1), 0);
    const std::vector<std::pair<std::string, std::string>> files{
        {"/tmp/a-directory", "a directory, not a file"},
        {"/dev/zero", "a device, not a file"},
        {"/tmp/a-fifo", "a FIFO that no process wrote to"},
        {big, "larger than 1 MiB"},
    };
    for (const auto &[file, reason] : files) {
        for (const std::vector<std::string> &args : {
                 std::vector<std::string>{"-f", file, "get", "region"},
                 {"-f", kMap, "set", "-s", file},
                 {"-f", kMap, "provision", "--force", "--image", file},
                 {"-f", kMap, "provision", "--force", "--fields", file},
                 {"-f", kMap, "status", "--image", file},
                 {"-f", kMap, "image", "--fields", file},
             }) {
            SCOPED_TRACE(testing::PrintToString(args));
            const ToolRun run = tool(args);
            EXPECT_FALSE(run.killed) << run;
            EXPECT_EQ(run.code, 1) << run;
            EXPECT_NE(run.err.find(file + ": "), std::string::npos) << run;
            EXPECT_NE(run.err.find(reason), std::string::npos) << run;
            EXPECT_EQ(run.out, "") << run;
        }
    }
    // standard input is a pipe or a file as a rule; a device there meets the bound
    const ToolRun endless = mapped({"set", "-s", "-"}, "/dev/zero");
    EXPECT_EQ(endless.code, 1) << endless;
    EXPECT_NE(endless.err.find("larger than 1 MiB"), std::string::npos) << endless;
    // a file at the bound is still an input
    const std::string padded = write_file("padded.set", "region=us\n" + std::string((1 << 20) - 10, '\n'));
    EXPECT_EQ(mapped({"set", "-s", padded}).code, 0);
    EXPECT_EQ(mapped({"get", "-n", "region"}).out, "us\n");
}

// A process substitution hands the tool a pipe by its /dev/fd name: read
// for a run with the user's own rights, refused for a privileged one.
TEST_F(Safety, APipeByNameIsReadUnlessPrivileged)
{
    const auto substituted = [](const std::string &text) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]); // the writer is done, as a finished substitution's is
        return ends[0];
    };
    std::ifstream example(kMap);
    const std::string map((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
    const int map_pipe = substituted(map);
    const int script_pipe = substituted("region=us\n");
    const ToolRun set = tool({"-f", "/dev/fd/" + std::to_string(map_pipe), "set", "-s",
                              "/dev/fd/" + std::to_string(script_pipe)});
    EXPECT_EQ(set.code, 0) << set;
    EXPECT_EQ(mapped({"get", "-n", "region"}).out, "us\n");

    const int privileged_pipe = substituted(map);
    const std::string name = "/dev/fd/" + std::to_string(privileged_pipe);
    const ToolRun privileged = tool_as(kSetuid, {"-f", name, "get", "region"});
    EXPECT_EQ(privileged.code, 1) << privileged;
    EXPECT_NE(privileged.err.find(name + ": cannot read the field map: a FIFO, not a file"), std::string::npos)
        << privileged;
    for (const int fd : {map_pipe, script_pipe, privileged_pipe})
        close(fd);
}

TEST_F(Safety, UnreadableInputsAreRefusedAsTheRealUser)
{
    expect_flash_untouched();
    // a map only root may read, with a line that quotes its secret
    const std::string secret = write_file("secret.fields", "serial_number 0 32 string\nsecret 40 s3cr3t-value int\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string script = write_file("secret.set", "region=s3cr3t-value\n");
    ASSERT_EQ(chmod(script.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> reads{
        {"-f", secret, "get", "serial_number"},
        {"-f", kMap, "set", "-s", script},
        {"-f", kMap, "provision", "--force", "--fields", script},
    };
    for (const std::vector<std::string> &args : reads) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ToolRun run = tool_as(kSetuid, args);
        EXPECT_EQ(run.code, 1) << run;
        EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run;
        EXPECT_EQ(run.err.find("s3cr3t"), std::string::npos) << run;
        EXPECT_EQ(run.out, "") << run;
    }
    // root itself reads them, and is told what is wrong
    const ToolRun root = tool({"-f", secret, "get", "serial_number"});
    EXPECT_NE(root.err.find("bad length 's3cr3t-value'"), std::string::npos) << root;

    // a file the user may read is read, but a privileged run quotes none of its words
    const std::string open_map = write_file("open.fields", "hidden 40 s3cr3t-value int\n");
    const std::string open_script = write_file("open.set", "s3cr3t-name=1\nregion=s3cr3t-value\n");
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-f", open_map, "get", "hidden"},
                                                  {"-f", kMap, "set", "-s", open_script}}) {
        const ToolRun run = tool_as(kSetuid, args);
        EXPECT_EQ(run.code, 1) << run;
        EXPECT_NE(run.err.find(args[1] == kMap ? open_script + ":1: " : open_map + ":1: "), std::string::npos) << run;
        EXPECT_EQ(run.err.find("s3cr3t"), std::string::npos) << run;
    }

    // nor does it write where the user may not
    ASSERT_EQ(mkdir("/tmp/root-only", 0700), 0);
    const std::string fine = write_file("fine.set", "serial_number=SN-1\n");
    const ToolRun written = tool_as(kSetuid, {"-f", kMap, "image", "--fields", fine, "-o", "/tmp/root-only/x.img"});
    EXPECT_EQ(written.code, 1) << written;
    EXPECT_NE(written.err.find("/tmp/root-only/x.img: Permission denied"), std::string::npos) << written;
    EXPECT_NE(access("/tmp/root-only/x.img", F_OK), 0);

    // the caller's environment names no map for a setuid run
    setenv("VENDORDATA_FIELDS", secret.c_str(), 1);
    const ToolRun from_environment = tool_as(kSetuid, {"get", "serial_number"});
    unsetenv("VENDORDATA_FIELDS");
    EXPECT_EQ(from_environment.code, 1) << from_environment;
    EXPECT_NE(from_environment.err.find("/etc/vendordata.fields: cannot read the field map"), std::string::npos)
        << from_environment;
    // with no map there yet, the message points to the installed example
    EXPECT_NE(from_environment.err.find("/examples/vendordata.fields shows one"), std::string::npos)
        << from_environment;
    EXPECT_EQ(from_environment.err.find("s3cr3t"), std::string::npos) << from_environment;
    expect_flash_untouched();
}

// A set that cannot take the store lock changed nothing, and says so.
TEST_F(Safety, ASetWithoutTheLockSaysNothingChanged)
{
    ASSERT_TRUE(vdstore::block_store_lock());
    const ToolRun run = mapped({"set", "region=eu"});
    EXPECT_EQ(run.code, 3) << run;
    EXPECT_NE(run.err.find("the store lock could not be taken for writing: nothing was changed"), std::string::npos)
        << run;
    EXPECT_EQ(run.err.find("not durable"), std::string::npos) << run;
    expect_flash_untouched();
}

// A user who may not open the devices is told which device and why.
TEST_F(Safety, StatusAndProvisionNameTheDeviceAndTheCause)
{
    const ToolRun status = tool_as(kUser, {"status"});
    EXPECT_EQ(status.code, 3) << status;
    EXPECT_NE(status.out.find("copy: unreadable: cannot open /dev/mtd0: Permission denied"), std::string::npos)
        << status;
    EXPECT_NE(status.out.find("copy: unreadable: cannot open /dev/mtd1: Permission denied"), std::string::npos)
        << status;
    EXPECT_EQ(status.out.find("at 0x0"), std::string::npos) << status;

    const Image image = factory_image();
    const std::string file = write_file("factory.bin", std::string(image.begin(), image.end()));
    const ToolRun provision = tool_as(kUser, {"-f", kMap, "provision", "--force", "--image", file});
    EXPECT_EQ(provision.code, 4) << provision;
    EXPECT_NE(provision.err.find("cannot open /dev/mtd0 (vendordata) for writing: Permission denied"),
              std::string::npos)
        << provision;
    EXPECT_NE(provision.err.find("cannot open /dev/mtd1 (vd_restore) for writing: Permission denied"),
              std::string::npos)
        << provision;
    EXPECT_EQ(provision.err.find("no good erase block"), std::string::npos) << provision;
    expect_flash_untouched();
}

// When the first copy's write fails, what became of each copy is told: the
// backup, which holds the record, is left as it was.
TEST_F(Safety, ProvisionTellsEachCopysFailure)
{
    parts_.primary.fail_next(vdtest::Op::write, vdtest::kAlways, EIO);
    parts_.backup.fail_next(vdtest::Op::write, vdtest::kAlways, EIO);
    const Image image = vdstore::with_field(factory_image(), 40, "new");
    const ToolRun run =
        mapped({"provision", "--force", "--image", write_file("factory.bin", std::string(image.begin(), image.end()))});
    EXPECT_EQ(run.code, 4) << run;
    EXPECT_NE(run.err.find("writing vendordata failed; vd_restore left as it was: it may hold the record"),
              std::string::npos)
        << run;
    EXPECT_EQ(vdstore::copy_on(parts_.backup), factory_image());
}

// A repair that cannot mend the copy names the copy that is still bad and why.
TEST_F(Safety, RepairSaysWhatFailed)
{
    vdstore::program(parts_.backup, Image(VD_IMAGE_SIZE, 0x5A));
    parts_.backup.fail_next(vdtest::Op::write, vdtest::kAlways, EIO);
    parts_.backup.fail_next(vdtest::Op::erase, vdtest::kAlways, EIO);
    const ToolRun run = mapped({"repair"});
    EXPECT_EQ(run.code, 5) << run;
    EXPECT_NE(run.err.find("repair: the backup copy (vd_restore) is damaged"), std::string::npos) << run;
    EXPECT_EQ(run.err.find("the primary copy"), std::string::npos) << run;
}

// Success prints the results alone; -v adds the store's lines; a failure
// shows the store's errors after the tool's own line, and -q hides only those.
TEST_F(Safety, TheStoresLinesOnlyWhenAskedOrAfterAFailure)
{
    const ToolRun set = mapped({"set", "region=eu"});
    EXPECT_EQ(set.code, 0) << set;
    EXPECT_EQ(set.err, "");
    const ToolRun get = mapped({"get", "-n", "region"});
    EXPECT_EQ(get.out, "eu\n");
    EXPECT_EQ(get.err, "");

    const ToolRun verbose = mapped({"-v", "set", "region=us"});
    EXPECT_EQ(verbose.code, 0) << verbose;
    EXPECT_NE(verbose.err.find("notice: find bad block at /dev/mtd0 0x0"), std::string::npos) << verbose;
    EXPECT_NE(verbose.err.find("write vd_restore successfully"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.err.find("\n\n"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.out, "");

    // each failure on a healthy store: a commit whose writes all fail
    const auto failing_commit = [this](const std::vector<std::string> &args) {
        for (const vdtest::Device &device : {parts_.primary, parts_.backup}) {
            device.clear_faults();
            device.fail_next(vdtest::Op::write, vdtest::kAlways, EIO);
        }
        const ToolRun run = mapped(args);
        for (const vdtest::Device &device : {parts_.primary, parts_.backup})
            device.clear_faults();
        vdstore::program(parts_.primary, factory_image(), 1);
        vdstore::program(parts_.backup, factory_image());
        return run;
    };
    const ToolRun failed = failing_commit({"set", "region=eu"});
    EXPECT_EQ(failed.code, 4) << failed;
    const std::size_t own = failed.err.find("vendordata: the commit failed");
    ASSERT_NE(own, std::string::npos) << failed;
    EXPECT_NE(failed.err.find("VENDORDATA E ", own), std::string::npos) << failed;
    EXPECT_EQ(failed.err.find("VENDORDATA D "), std::string::npos) << failed;
    EXPECT_EQ(failed.err.find("VENDORDATA I "), std::string::npos) << failed;

    const ToolRun quiet = failing_commit({"-q", "set", "region=eu"});
    EXPECT_EQ(quiet.code, 4) << quiet;
    EXPECT_NE(quiet.err.find("vendordata: the commit failed"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.err.find("VENDORDATA"), std::string::npos) << quiet;
}

// A healthy eMMC start-up logs no error at all.
TEST(QuietStore, AHealthyEmmcStartUpLogsNoError)
{
    const vdstore::Partitions parts = vdstore::add_emmc_pair();
    vdstore::program(parts.primary, factory_image());
    vdstore::program(parts.backup, factory_image());
    const ToolRun run = mapped({"-v", "get", "-n", "serial_number"});
    EXPECT_EQ(run.code, 0) << run;
    EXPECT_EQ(run.out, "SN-0001\n");
    EXPECT_EQ(run.err.find("page_size or page_mask is 0"), std::string::npos) << run;
    EXPECT_EQ(run.err.find("chk = "), std::string::npos) << run;
}

} // namespace
