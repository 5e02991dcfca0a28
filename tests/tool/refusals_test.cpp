// What the vendordata command refuses, and how: the exit status, the line on
// standard error, and nothing written to flash.
#include "tool_world.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using namespace vdtool_test;

// Runs the vendordata tool as a user would and judges each run by its exit status, standard output
// and standard error, kept together in a ToolRun. The fixture starts each of its tests from two
// NAND partitions holding the same factory image, so a command has a loadable record to refuse to
// change. Tests outside the fixture build their own devices, or none, to reach states the fixture
// cannot give: a missing backup, an empty pair, no store at all.
class Refusals : public testing::Test {
protected:
    void SetUp() override
    {
        parts_ = vdstore::add_nand_pair();
        vdstore::program(parts_.primary, factory_image());
        vdstore::program(parts_.backup, factory_image());
        // Must come after the programming above: flash_changes() then counts only what the
        // commands under test do.
        vdtest::clear_ops();
    }

    vdstore::Partitions parts_;
};

struct Refusal {
    std::vector<std::string> args;
    int code;
    // Looked for anywhere in standard error, so a fragment is enough. An empty string is found in
    // any text, which leaves the unknown command's row checking only its status and its empty
    // output.
    std::string message;
};

TEST_F(Refusals, EachIsRefusedWithItsCodeAndReasonAndWritesNothing)
{
    const std::vector<Refusal> table{
        {{"get", "nosuch"}, 1, "nosuch: no such field"},
        {{"get", "-n", "region", "hostname"}, 1, "-n takes exactly one field name"},
        {{"get"}, 1, "no field named"},
        {{"set", "serial_number=SN-9"}, 1, "serial_number: read-only field (--force to change it)"},
        {{"set", "region=much-too-long"}, 1, "region: longer than 8 bytes"},
        {{"set", "region=a\tb"}, 1, "region: a control character"},
        {{"set", "boot_count=12345678901"}, 1, "is not a 32-bit integer"},
        {{"set", "boot_count=0x1g"}, 1, "is not a 32-bit integer"},
        {{"set", "developer_mode=maybe"}, 1, "'maybe' is not a boolean"},
        {{"set", "--force", "wifi_mac=00:11:22:33:44"}, 1, "is not a MAC address"},
        {{"set", "--force", "wifi_mac=01:00:5e:00:00:fb"}, 1, "is a multicast or broadcast address"},
        {{"set", "--force", "wifi_mac=ff:ff:ff:ff:ff:ff"}, 1, "is a multicast or broadcast address"},
        {{"set", "hostname=a\xc2\x9b[2Jb"}, 1, "hostname: a control character"},
        {{"set", "hostname=a\x9b[2Jb"}, 1, "hostname: a control character"},
        {{"set", "--force", "board_id=00ff"}, 1, "expected 32 hex digits"},
        {{"set", "region"}, 1, "'region': expected NAME=VALUE"},
        {{"set", "region=eu", "region=us"}, 1, "region: given twice"},
        {{"set"}, 1, "nothing to set"},
        {{"set", "--at", "120", "--len", "8", "x"}, 1, "covers the marker at bytes 124..127"},
        {{"get", "--at", "2040", "--len", "9"}, 1, "outside the 2048 bytes"},
        {{"get", "--at", "0"}, 1, "--at needs --len"},
        {{"provision", "--image", "/tmp/none.bin"}, 1, "/tmp/none.bin"},
        {{"provision"}, 1, "provision takes one of --image and --fields"},
        {{"provision", "--fields", write_file("empty.set", "")}, 1, "a copy of the record already loads"},
        {{"frobnicate"}, 1, ""},
    };
    for (const Refusal &refusal : table) {
        SCOPED_TRACE(testing::PrintToString(refusal.args));
        const ToolRun run = mapped(refusal.args);
        EXPECT_EQ(run.code, refusal.code) << run;
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run;
        EXPECT_EQ(run.out, "") << run;
    }
    EXPECT_EQ(flash_changes(), 0u);
    EXPECT_EQ(vdstore::copy_on(parts_.primary), factory_image());
}

TEST_F(Refusals, AnUnusableMapNamesItsFileAndLine)
{
    const std::string map = write_file("bad.fields", "# fine so far\nserial 0 32 string ro\n\nflag 30 4 int\n");
    const ToolRun run = tool({"-f", map, "get", "serial"});
    EXPECT_EQ(run.code, 1) << run;
    EXPECT_NE(run.err.find(map + ":4: 'flag' overlaps 'serial'"), std::string::npos) << run;
    const ToolRun missing = tool({"-f", "/tmp/no.fields", "get", "serial"});
    EXPECT_EQ(missing.code, 1) << missing;
    EXPECT_NE(missing.err.find("/tmp/no.fields: cannot read the field map"), std::string::npos) << missing;
}

TEST_F(Refusals, TheMapComesFromTheEnvironmentUnlessGiven)
{
    // Stays set for the rest of the test, so the last run has both sources and shows -f winning.
    setenv("VENDORDATA_FIELDS", kMap.c_str(), 1);
    const ToolRun run = tool({"get", "-n", "serial_number"});
    EXPECT_EQ(run.code, 0) << run;
    EXPECT_EQ(run.out, "SN-0001\n");
    // The same name over only 4 bytes: "SN-0001" reads as "SN-0", which proves which map was used.
    const std::string other = write_file("other.fields", "serial_number 0 4 string\n");
    EXPECT_EQ(tool({"-f", other, "get", "-n", "serial_number"}).out, "SN-0\n");
}

// A read-only field may be given the value it holds (a restored backup), or
// another one with --force.
TEST_F(Refusals, ReadOnlyFieldsChangeOnlyWithForce)
{
    // The unchanged serial number does not hold back the writable field set in the same command.
    EXPECT_EQ(mapped({"set", "serial_number=SN-0001", "region=eu"}).code, 0);
    EXPECT_EQ(mapped({"set", "--force", "serial_number=SN-0002"}).code, 0);
    EXPECT_EQ(mapped({"get", "-n", "serial_number"}).out, "SN-0002\n");
}

// -q: no notice, none of the store's lines, but the tool's own errors.
TEST_F(Refusals, QuietSilencesEverythingButTheValuesAndErrors)
{
    const ToolRun set = mapped({"-q", "set", "region=eu"});
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");
    const ToolRun refused = mapped({"-q", "set", "region=much-too-long"});
    EXPECT_EQ(refused.code, 1);
    // Compared whole rather than searched, so one extra line from the store would fail it.
    EXPECT_EQ(refused.err, "vendordata: region: longer than 8 bytes\n");
    const ToolRun nothing_to_do = mapped({"-q", "repair"});
    EXPECT_EQ(nothing_to_do.code, 0);
    EXPECT_EQ(nothing_to_do.err, "");
    // Also shows that the refused set left the earlier value in place.
    const ToolRun value = mapped({"-q", "get", "-n", "region"});
    EXPECT_EQ(value.out, "eu\n");
    EXPECT_EQ(value.err, "");
}

TEST_F(Refusals, DirectSpanWithoutAMap)
{
    const ToolRun set = tool({"set", "--at", "300", "--len", "4", "--as", "int", "77"});
    EXPECT_EQ(set.code, 0) << set;
    EXPECT_EQ(tool({"get", "--at", "300", "--len", "4", "--as", "int"}).out, "77\n");
    // An int is stored as decimal text: 77 is the bytes 37 37 followed by zero, shown as hex when
    // no --as is given.
    EXPECT_EQ(tool({"get", "--at", "300", "--len", "3"}).out, "373700\n");
}

TEST_F(Refusals, ACommitThatReachesNoCopyIsNotDurable)
{
    // A count well above one, so that further attempts within the commit fail as well. With both
    // devices failing, no copy can take the new record.
    parts_.primary.fail_next(vdtest::Op::write, 100, EIO);
    parts_.backup.fail_next(vdtest::Op::write, 100, EIO);
    const ToolRun run = mapped({"set", "region=eu"});
    // Status 4 keeps a commit that was tried and failed apart from a request refused with 1.
    EXPECT_EQ(run.code, 4) << run;
    EXPECT_NE(run.err.find("not durable"), std::string::npos) << run;
    EXPECT_EQ(run.out, "");
}

// A field whose bytes are no value of its type: get says so, export writes
// every other field and a comment for it.
TEST_F(Refusals, AFieldHoldingNoValueOfItsType)
{
    // Both copies get the same byte, 0x78 in ASCII, so the result does not depend on which one is
    // loaded.
    vdstore::program(parts_.primary, vdstore::with_field(factory_image(), kDeveloperMode, "x"));
    vdstore::program(parts_.backup, vdstore::with_field(factory_image(), kDeveloperMode, "x"));
    const ToolRun get = mapped({"get", "developer_mode"});
    EXPECT_EQ(get.code, 1) << get;
    EXPECT_NE(get.err.find("developer_mode: holds the byte 0x78, not y or n"), std::string::npos) << get;
    const ToolRun backup = mapped({"export"});
    // Export fails even though its output is usable, so a caller must check the status to learn
    // that a field was left out.
    EXPECT_EQ(backup.code, 1) << backup;
    EXPECT_NE(backup.out.find("serial_number=SN-0001\n"), std::string::npos) << backup;
    EXPECT_NE(backup.out.find("# developer_mode not exported: holds the byte 0x78"), std::string::npos) << backup;
}

// A string whose bytes would act on a terminal (C1 controls, raw or in
// UTF-8) is never printed as it is: get and export show it escaped.
TEST_F(Refusals, AControlInAStringIsShownEscaped)
{
    const Image image = vdstore::with_field(factory_image(), kHostname, "a\xc2\x9b" "2Jb\x9b" "0m");
    vdstore::program(parts_.primary, image);
    vdstore::program(parts_.backup, image);
    const std::string shown = "\"a\\xc2\\x9b2Jb\\x9b0m\"";
    const ToolRun get = mapped({"get", "hostname"});
    const ToolRun exported = mapped({"export"});
    const std::string file = write_file("c1.img", std::string(image.begin(), image.end()));
    const ToolRun from_file = mapped({"export", "--image", file});
    for (const ToolRun &run : {get, exported, from_file}) {
        EXPECT_EQ(run.code, 1) << run;
        EXPECT_NE(run.err.find("hostname: holds bytes that are not text: " + shown), std::string::npos) << run;
        EXPECT_EQ((run.out + run.err).find('\x9b'), std::string::npos) << run;
    }
    EXPECT_NE(from_file.out.find("# hostname not exported: holds bytes that are not text: " + shown), std::string::npos)
        << from_file;
    EXPECT_NE(from_file.out.find("serial_number=SN-0001\n"), std::string::npos) << from_file;
}

// A board set up without the backup partition shows in status; repair cannot mend it.
TEST(Status, MissingBackupIsDegraded)
{
    const vdtest::Device primary = vdtest::add_nand("vendordata");
    vdstore::program(primary, factory_image());
    const ToolRun run = mapped({"status"});
    EXPECT_EQ(run.code, 5) << run;
    EXPECT_NE(run.out.find("backup: vd_restore, no partition"), std::string::npos) << run;
    EXPECT_NE(run.out.find("state: degraded"), std::string::npos) << run;
    // Still 5: with no partition to write to, the state after the repair is the same.
    EXPECT_EQ(mapped({"repair"}).code, 5);
}

// One copy written is not a provisioned device: the failure is reported.
TEST(Provision, ACopyThatCannotBeWrittenFailsIt)
{
    // The pair is left unprogrammed, so provision needs no --force: no existing record stands in
    // its way.
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    parts.backup.fail_next(vdtest::Op::write, 100, EIO);
    const Image image = factory_image();
    const ToolRun run = mapped({"provision", "--image", write_file("factory.bin", std::string(image.begin(), image.end()))});
    EXPECT_EQ(run.code, 4) << run;
    EXPECT_NE(run.err.find("provisioning failed: writing vd_restore failed"), std::string::npos) << run;
    // The good copy is kept, not rolled back, which is why status then reports 5 and not 3.
    EXPECT_EQ(vdstore::copy_on(parts.primary), image);
    EXPECT_EQ(mapped({"status"}).code, 5);
}

// A copy that cannot be read may hold the record, as a start-up takes it:
// provision without --force leaves the device alone, whichever copy it is.
class ProvisionBesideAnUnreadableCopy : public testing::TestWithParam<bool> {};

TEST_P(ProvisionBesideAnUnreadableCopy, WithoutForceKeepsTheRecord)
{
    const bool primary_unreadable = GetParam();
    const vdstore::Partitions parts = vdstore::add_nand_pair();
    const vdtest::Device &holder = primary_unreadable ? parts.primary : parts.backup;
    vdstore::program(holder, factory_image());
    holder.fail_next(vdtest::Op::read, vdtest::kAlways, EIO);
    vdtest::clear_ops();
    const ToolRun run = mapped({"provision", "--fields", write_file("other.set", "serial_number=SN-9999\n")});
    EXPECT_EQ(run.code, 1) << run;
    const std::string reason = std::string(primary_unreadable ? "the primary" : "the backup") + " copy cannot be read";
    EXPECT_NE(run.err.find(reason), std::string::npos) << run;
    EXPECT_EQ(flash_changes(), 0u);
    holder.clear_faults();
    EXPECT_EQ(mapped({"get", "-n", "serial_number"}).out, "SN-0001\n");
}

INSTANTIATE_TEST_SUITE_P(Copies, ProvisionBesideAnUnreadableCopy, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Primary" : "Backup");
                         });

TEST(Status, NoPartitionsMeansNoStore)
{
    // Adds no device and relies on none being left from an earlier test.
    const ToolRun run = mapped({"status"});
    EXPECT_EQ(run.code, 3) << run;
    EXPECT_NE(run.err.find("partitions are not found"), std::string::npos) << run;
    EXPECT_EQ(mapped({"get", "region"}).code, 3);
}

TEST(Help, ListsTheExitStatusesAndTheVersion)
{
    // The first element spells out its type so that the list's type can be deduced; the second may
    // then be bare braces.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"set", "--help"}}) {
        const ToolRun help = tool(args);
        EXPECT_EQ(help.code, 0) << help;
        EXPECT_NE(help.out.find("5  degraded"), std::string::npos) << help;
    }
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_NE(version.out.find(VD_TOOL_VERSION), std::string::npos) << version;
}

} // namespace
