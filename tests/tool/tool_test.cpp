// The vendordata command on the emulated devices: each command's main path,
// its refusals, and what flash and a library client find afterwards.
#include "tool_world.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using namespace vdtool_test;
using vdstore::Image;

// The buffer starts as len NUL bytes and the result is cut at its first NUL, so an 8-byte region
// holding "eu" gives "eu". A failed read gives the same empty text as an empty field, so callers
// of this helper cannot tell the two apart.
std::string text_field(unsigned pos, unsigned len)
{
    std::string value(len, '\0');
    if (qk_vendor_data_read_string(pos, len, value.data()) != 0)
        return "";
    return value.c_str();
}

// A library client's view of some fields of the example map, one per line.
VDTEST_ENTRY(client_reads)
{
    // A failed typed read prints nothing after the '=' instead of 0 or n. That keeps a field that
    // was never set apart from a stored zero or a stored "no", which the provisioning test depends
    // on.
    int boot_count = 0;
    bool developer_mode = false;
    const bool has_count = qk_vendor_data_read_int(kBootCount, 10, &boot_count) == 0;
    const bool has_mode = qk_vendor_data_read_bool(kDeveloperMode, &developer_mode) == 0;
    std::printf("serial_number=%s\nregion=%s\nboot_count=%s\ndeveloper_mode=%s\nhostname=%s\n",
                text_field(kSerial, 32).c_str(), text_field(kRegion, 8).c_str(),
                has_count ? std::to_string(boot_count).c_str() : "",
                has_mode ? (developer_mode ? "y" : "n") : "", text_field(kHostname, 64).c_str());
    return 0;
}

// Reads through a fresh process, so the client starts without state from the test or the tool.
// Anything printed before the first field is dropped; if the first field never appears, the whole
// output comes back so that the failed comparison shows it. EXPECT is used because ASSERT cannot
// leave a function that returns a value.
std::string client_view()
{
    const vdtest::ChildResult child = vdtest::run_entry("client_reads");
    EXPECT_TRUE(child.ok()) << child.describe();
    const std::size_t start = child.out.find("serial_number=");
    return start == std::string::npos ? child.out : child.out.substr(start);
}

using Tool = ToolWorld;

// Values alone on standard output, the store's per-copy lines kept off it,
// and a library client reading what the tool wrote in the typed encodings.
TEST_P(Tool, SetOneCommitThenGetAndAClientReadsIt)
{
    factory(factory_image());
    vdtest::clear_ops();
    const ToolRun set = mapped({"-v", "set", "region=eu", "boot_count=-42", "developer_mode=y", "hostname=dev-7"});
    ASSERT_EQ(set.code, 0) << set;
    // Standard output has to stay empty even under -v: the store's own message, checked next,
    // belongs on standard error.
    EXPECT_EQ(set.out, "");
    EXPECT_NE(set.err.find("write vendordata successfully"), std::string::npos) << set;
    // one commit: per copy one erase and one write on NAND, three synced writes on eMMC
    EXPECT_EQ(flash_changes(), GetParam().emmc ? 6u : 4u);

    const ToolRun value = mapped({"get", "-n", "boot_count"});
    EXPECT_EQ(value.code, 0) << value;
    EXPECT_EQ(value.out, "-42\n");
    const ToolRun lines = mapped({"get", "serial_number", "region", "developer_mode"});
    EXPECT_EQ(lines.code, 0) << lines;
    EXPECT_EQ(lines.out, "serial_number=SN-0001\nregion=eu\ndeveloper_mode=y\n");

    EXPECT_EQ(client_view(), "serial_number=SN-0001\nregion=eu\nboot_count=-42\ndeveloper_mode=y\nhostname=dev-7\n");
    EXPECT_EQ(primary_copy(), backup_copy());
    // The expected image is the factory image with just the four assigned fields replaced, so
    // comparing whole images also proves that no byte outside those fields moved.
    const Image expected = vdstore::with_field(
        vdstore::with_field(vdstore::with_field(vdstore::with_field(factory_image(), kRegion, "eu"), kBootCount, "-42"),
                            kDeveloperMode, "y"),
        kHostname, "dev-7");
    EXPECT_EQ(primary_copy(), expected);
}

// A single empty field gives exit status 2 and no line at all, not even a bare newline, so a
// script can tell "not set" from a value and from an error.
TEST_P(Tool, EmptyFieldPrintsNothingWithItsOwnCode)
{
    factory(factory_image());
    const ToolRun empty = mapped({"get", "-n", "hostname"});
    EXPECT_EQ(empty.code, 2) << empty;
    EXPECT_EQ(empty.out, "");
    // the other fields asked for are still printed
    const ToolRun some = mapped({"get", "serial_number", "hostname"});
    EXPECT_EQ(some.code, 2) << some;
    EXPECT_EQ(some.out, "serial_number=SN-0001\n");
}

// One refused line refuses the whole script: nothing reaches flash or the chunk.
TEST_P(Tool, SetScriptWithOneBadLineWritesNothing)
{
    factory(factory_image());
    const Image chunk_before = vdstore::chunk_content();
    const std::string script =
        write_file("bad.set", "# new values\nregion=us\n\nboot_count=12\ndeveloper_mode=maybe\nhostname=h\n");
    vdtest::clear_ops();
    const ToolRun run = mapped({"set", "-s", script});
    EXPECT_EQ(run.code, 1) << run;
    EXPECT_NE(run.err.find(script + ":5: developer_mode: 'maybe' is not a boolean"), std::string::npos) << run;
    EXPECT_EQ(flash_changes(), 0u);
    EXPECT_EQ(primary_copy(), factory_image());
    EXPECT_EQ(backup_copy(), factory_image());
    EXPECT_EQ(vdstore::chunk_content(), chunk_before);
}

// export writes what set -s restores, empty fields and unchanged read-only
// fields included, from standard input.
TEST_P(Tool, ExportIsRestoredBySetScript)
{
    factory(factory_image());
    // The command needs --force because ethernet_mac is read-only and is given a value it does not
    // hold yet.
    ASSERT_EQ(mapped({"set", "region=eu", "boot_count=3", "--force", "ethernet_mac=00:1a:2b:3c:4d:5e"}).code, 0);
    const ToolRun backup = mapped({"export"});
    ASSERT_EQ(backup.code, 0) << backup;
    EXPECT_NE(backup.out.find("ethernet_mac=00:1a:2b:3c:4d:5e\n"), std::string::npos) << backup;
    EXPECT_NE(backup.out.find("hostname=\n"), std::string::npos) << backup;
    const Image saved = primary_copy();

    // The hostname was empty in the backup, so the restore has to clear it again, not skip it. The
    // read-only ethernet_mac is left alone here, which is why the restore passes without --force.
    ASSERT_EQ(mapped({"set", "region=us", "boot_count=4", "hostname=other"}).code, 0);
    // The "-" makes the script come from standard input, and the second argument is the file that
    // the child process gets as that input.
    const ToolRun restore = mapped({"set", "-s", "-"}, write_file("backup.set", backup.out));
    ASSERT_EQ(restore.code, 0) << restore;
    EXPECT_EQ(primary_copy(), saved);
    EXPECT_EQ(backup_copy(), saved);
    EXPECT_EQ(mapped({"export"}).out, backup.out);
}

// The raw form must be the image byte for byte, with no newline added. In the hex form, row 0070
// covers bytes 112 to 127, so the marker fills its last four places: 56 44 20 show as "VD " and
// 7f, which is not printable, as a dot.
TEST_P(Tool, DumpShowsTheImage)
{
    factory(factory_image());
    const ToolRun raw = mapped({"dump", "--raw"});
    EXPECT_EQ(raw.code, 0);
    EXPECT_EQ(Image(raw.out.begin(), raw.out.end()), factory_image());
    const ToolRun hex = mapped({"dump"});
    EXPECT_EQ(hex.out.substr(0, hex.out.find('\n')),
              "0000  53 4e 2d 30 30 30 31 00 00 00 00 00 00 00 00 00  |SN-0001.........|");
    EXPECT_NE(hex.out.find("0070  00 00 00 00 00 00 00 00 00 00 00 00 56 44 20 7f  |............VD .|"),
              std::string::npos);
}

TEST_P(Tool, StatusTellsHealthyDegradedAndBlank)
{
    const ToolRun blank = mapped({"status"});
    EXPECT_EQ(blank.code, 3) << blank;
    EXPECT_NE(blank.out.find("state: no store"), std::string::npos) << blank;
    EXPECT_NE(blank.out.find("copy: blank"), std::string::npos) << blank;
    // nothing to read, write or repair from: the store is unavailable, and flash stays blank
    vdtest::clear_ops();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"get", "region"}, {"set", "region=eu"}, {"export"}, {"dump"}, {"repair"}}) {
        const ToolRun run = mapped(args);
        EXPECT_EQ(run.code, 3) << testing::PrintToString(args) << run;
        EXPECT_EQ(run.out, "") << run;
    }
    EXPECT_EQ(flash_changes(), 0u);

    factory(factory_image());
    const ToolRun healthy = mapped({"status"});
    EXPECT_EQ(healthy.code, 0) << healthy;
    EXPECT_NE(healthy.out.find(GetParam().emmc ? "flow: emmc" : "flow: nand"), std::string::npos) << healthy;
    EXPECT_NE(healthy.out.find(GetParam().emmc ? "  found: by its key vd_restore_mmcpart= in /dev/mmcblk0p3\n"
                                               : "  found: named in /proc/mtd\n"),
              std::string::npos)
        << healthy;
    EXPECT_NE(healthy.out.find("copies: equal"), std::string::npos) << healthy;
    EXPECT_NE(healthy.out.find("checksum: none (written by the factory or an older version)"), std::string::npos)
        << healthy;
    if (!GetParam().emmc) {
        EXPECT_NE(healthy.out.find("copy: valid at 0x20000, after 1 bad block\n"), std::string::npos) << healthy;
    }
    EXPECT_NE(healthy.out.find(GetParam().chunk ? "chunk: 0x9600000, not in use" : "chunk: not configured"),
              std::string::npos)
        << healthy;

    vdstore::program(parts_.backup, vdstore::with_field(factory_image(), kRegion, "xx"));
    const ToolRun different = mapped({"status"});
    EXPECT_EQ(different.code, 5) << different;
    EXPECT_NE(different.out.find("copies: different"), std::string::npos) << different;

    vdstore::program(parts_.primary, Image(VD_IMAGE_SIZE, 0x5A), primary_block());
    const ToolRun damaged = mapped({"status"});
    EXPECT_EQ(damaged.code, 5) << damaged;
    EXPECT_NE(damaged.out.find("copy: damaged"), std::string::npos) << damaged;
    EXPECT_NE(damaged.out.find("state: degraded"), std::string::npos) << damaged;
}

// What a script reads from --json: one document, in a real parser's hands.
nlohmann::json parsed(const ToolRun &run)
{
    nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << run;
    return document;
}

TEST_P(Tool, StatusAndExportAsJson)
{
    // with a string no terminal may be handed raw
    factory(vdstore::with_field(vdstore::with_field(vdstore::with_field(factory_image(), kBootCount, "0x1F"),
                                                    kDeveloperMode, "y"),
                                kHostname, "a\xc2\x9b" "2J\"q"));
    const ToolRun healthy = mapped({"status", "--json"});
    EXPECT_EQ(healthy.code, 0) << healthy;
    const nlohmann::json state = parsed(healthy);
    EXPECT_EQ(state["flow"], GetParam().emmc ? "emmc" : "nand");
    EXPECT_EQ(state["state"], "healthy");
    EXPECT_EQ(state["copies_equal"], true);
    EXPECT_EQ(state["primary"]["state"], "valid");
    EXPECT_EQ(state["primary"]["partition"], "vendordata");
    EXPECT_NE(state["primary"]["found"].get<std::string>().find(GetParam().emmc ? "/dev/mmcblk0p3" : "/proc/mtd"),
              std::string::npos)
        << healthy;
    EXPECT_EQ(state["backup"]["checksum"], "none");
    EXPECT_EQ(state["chunk"]["state"], GetParam().chunk ? "unused" : "none");
    if (!GetParam().emmc) {
        EXPECT_EQ(state["primary"]["offset"], 0x20000);
        EXPECT_EQ(state["primary"]["bad_blocks_before"], 1);
    }

    const ToolRun exported = mapped({"export", "--json"});
    EXPECT_EQ(exported.code, 1) << exported;
    const nlohmann::json document = parsed(exported);
    const nlohmann::json &fields = document["fields"];
    EXPECT_EQ(fields["serial_number"], "SN-0001");
    EXPECT_EQ(fields["boot_count"], 31); // as the store's reader takes 0x1F
    EXPECT_EQ(fields["developer_mode"], true);
    EXPECT_TRUE(fields["region"].is_null());
    EXPECT_FALSE(fields.contains("hostname"));
    ASSERT_TRUE(document["not_exported"]["hostname"].is_string()) << exported;
    EXPECT_NE(document["not_exported"]["hostname"].get<std::string>().find("\\xc2\\x9b2J\"q"), std::string::npos)
        << exported;
    EXPECT_EQ(exported.out.find("\x9b"), std::string::npos) << exported;

    vdstore::program(parts_.primary, Image(VD_IMAGE_SIZE, 0x5A), primary_block());
    const nlohmann::json degraded = parsed(mapped({"status", "--json"}));
    EXPECT_EQ(degraded["state"], "degraded");
    EXPECT_EQ(degraded["primary"]["state"], "damaged");
    EXPECT_FALSE(degraded.contains("copies_equal"));
}

// Partitions found by their names, one through Android's link: status says
// which devices and how.
TEST(ToolNamed, StatusNamesTheDevicesAndHowTheyWereFound)
{
    const vdtest::Device primary =
        vdtest::add_block_partition("mmcblk1", 5, "vendordata", 1u << 20, vdtest::Nodes::android);
    const vdtest::Device backup = vdtest::add_block_partition("mmcblk1", 6, "vd_restore", 1u << 20);
    for (const vdtest::Device &dev : {primary, backup})
        vdstore::program(dev, factory_image());

    const ToolRun status = mapped({"status"});
    EXPECT_EQ(status.code, 0) << status;
    EXPECT_NE(status.out.find("flow: emmc\n"), std::string::npos) << status;
    EXPECT_NE(status.out.find("primary: vendordata on /dev/block/mmcblk1p5\n"
                              "  found: by the link /dev/block/by-name/vendordata\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.out.find("backup: vd_restore on /dev/mmcblk1p6\n"
                              "  found: by its partition name in /sys/class/block/mmcblk1p6/uevent\n"),
              std::string::npos)
        << status;
}

TEST_P(Tool, RepairRewritesADamagedCopy)
{
    factory(factory_image());
    vdstore::program(parts_.backup, Image(VD_IMAGE_SIZE, 0x5A));
    const ToolRun repair = mapped({"repair"});
    EXPECT_EQ(repair.code, 0) << repair;
    EXPECT_NE(repair.out.find("state: healthy"), std::string::npos) << repair;
    EXPECT_EQ(backup_copy(), factory_image());
    EXPECT_EQ(primary_copy(), factory_image());
    // A second repair finds two valid, equal copies and succeeds without having anything to do.
    EXPECT_EQ(mapped({"repair"}).code, 0);
}

// Copies that a start-up judges other than by each one alone: status calls
// each what a start-up makes of it, and repair mends what status calls degraded.
struct Judged {
    const char *name;
    bool nand_only;
    std::function<void(const vdstore::Partitions &, uint32_t primary_block)> damage;
    const char *primary, *backup; // status --json's states
    const char *primary_checksum;
    std::string primary_reason; // "" for none; the primary's device stands for %s
};

const Judged kJudged[] = {
    // the same bytes rotted in both: the primary loads, the backup does not (its checksum fails)
    {"both_rotted_alike", false,
     [](const vdstore::Partitions &p, uint32_t block) {
         p.primary.rot(uint64_t{block} * p.primary.erase_size + kRegion, 0x04);
         p.backup.rot(kRegion, 0x04);
     },
     "valid", "damaged", "mismatched", ""},
    // an intact image without its checksum (a commit cut before the trailer) still loads
    {"backup_checksum_lost", false,
     [](const vdstore::Partitions &p, uint32_t) { p.backup.write_raw(VD_IMAGE_SIZE, Image(24, 0xFF)); }, "valid",
     "valid", "verified", ""},
    // a block whose bad-block query fails may be bad: a start-up reads no copy there
    {"primary_place_unknown", true,
     [](const vdstore::Partitions &p, uint32_t) { p.primary.set_bad_block_query(EIO); }, "unreadable", "valid", "",
     "reading %s failed"},
};

TEST_P(Tool, StatusJudgesTheCopiesAsAStartUpDoes)
{
    for (const Judged &c : kJudged) {
        if (c.nand_only && GetParam().emmc)
            continue;
        SCOPED_TRACE(c.name);
        parts_.primary.erase_all();
        parts_.backup.erase_all();
        factory(factory_image());
        ASSERT_EQ(mapped({"set", "region=eu"}).code, 0); // both copies with their checksums
        c.damage(parts_, primary_block());

        const ToolRun run = mapped({"status", "--json"});
        EXPECT_EQ(run.code, 5) << run;
        const nlohmann::json state = parsed(run);
        EXPECT_EQ(state["state"], "degraded") << run;
        EXPECT_EQ(state["primary"]["state"], c.primary) << run;
        EXPECT_EQ(state["backup"]["state"], c.backup) << run;
        if (*c.primary_checksum != '\0') {
            EXPECT_EQ(state["primary"]["checksum"], c.primary_checksum) << run;
        }
        std::string reason = c.primary_reason;
        if (const std::size_t at = reason.find("%s"); at != std::string::npos)
            reason.replace(at, 2, parts_.primary.path());
        EXPECT_EQ(state["primary"].value("reason", ""), reason) << run;
        if (state["primary"]["state"] == "valid" && state["backup"]["state"] == "valid") {
            EXPECT_EQ(state["copies_equal"], false) << run;
        }
        if (c.primary_reason.empty()) {
            EXPECT_EQ(mapped({"repair"}).code, 0);
            const nlohmann::json mended = parsed(mapped({"status", "--json"}));
            EXPECT_EQ(mended["state"], "healthy");
            EXPECT_EQ(mended["backup"]["checksum"], "verified");
        }
        parts_.primary.set_bad_block_query(0);
    }
}

// A blank device: both partitions written, the bad first block skipped, and
// a library client finds the fields.
TEST_P(Tool, ProvisionFromFieldsThenAClientReads)
{
    const std::string fields = write_file("factory.set", "serial_number=SN-0001\nregion=eu\ndeveloper_mode=n\n");
    const ToolRun provision = mapped({"provision", "--fields", fields});
    ASSERT_EQ(provision.code, 0) << provision;
    EXPECT_EQ(provision.out, "");
    // Starting from a valid image without a serial number, only the three given fields are filled
    // in. The other two must then read as unset in the client's view below.
    const Image expected = vdstore::with_field(
        vdstore::with_field(vdstore::with_field(vdstore::valid_image(), kSerial, "SN-0001"), kRegion, "eu"),
        kDeveloperMode, "n");
    EXPECT_EQ(primary_copy(), expected);
    EXPECT_EQ(backup_copy(), expected);
    EXPECT_EQ(client_view(), "serial_number=SN-0001\nregion=eu\nboot_count=\ndeveloper_mode=n\nhostname=\n");
    // each copy with its trailer, and a byte that changes silently shows
    const ToolRun status = mapped({"status"});
    EXPECT_EQ(status.code, 0) << status;
    const std::string verified = "checksum: verified, sequence 0\n";
    // The first and the last match differ only if the text occurs at least twice, once for each
    // copy. With one match they are the same position, and with none both are npos, so either case
    // fails.
    EXPECT_NE(status.out.find(verified), status.out.rfind(verified)) << status;
    // The backup alone is changed, behind the tool's back. It is the checksum that has to give
    // this away, and the primary still loads, so the exit status is 5 and not 3.
    parts_.backup.rot(1000, 0x01);
    const ToolRun rotten = mapped({"status"});
    EXPECT_EQ(rotten.code, 5) << rotten;
    EXPECT_NE(rotten.out.find("checksum: does not match the image"), std::string::npos) << rotten;

    // a provisioned device is only overwritten on purpose
    const Image factory_bytes = factory_image();
    const std::string image = write_file("factory.bin", std::string(factory_bytes.begin(), factory_bytes.end()));
    vdtest::clear_ops();
    // The primary copy still loads, so the command refuses without --force even though the backup
    // is rotten.
    const ToolRun again = mapped({"provision", "--image", image});
    EXPECT_EQ(again.code, 1) << again;
    EXPECT_EQ(flash_changes(), 0u);
    const ToolRun forced = mapped({"provision", "--image", image, "--force"});
    EXPECT_EQ(forced.code, 0) << forced;
    EXPECT_EQ(primary_copy(), factory_image());
    EXPECT_EQ(backup_copy(), factory_image());
    // The first line is 22 characters: 14 for "serial_number=", 7 for the serial number and the
    // newline.
    EXPECT_EQ(client_view().substr(0, 22), "serial_number=SN-0001\n");
    // An image replaces the whole record and is not merged into it, so the region set by the first
    // provisioning is gone.
    EXPECT_EQ(mapped({"get", "-n", "region"}).code, 2);
}

// The device is blank, so a copy already present cannot be the reason for the refusal. One cleared
// marker byte is enough for it.
TEST_P(Tool, ProvisionRefusesAnImageWithoutTheMarker)
{
    vdtest::clear_ops();
    Image no_marker = factory_image();
    no_marker[VD_MARKER_OFFSET] = 0;
    const ToolRun run = mapped({"provision", "--image", write_file("nomarker.bin", std::string(no_marker.begin(), no_marker.end()))});
    EXPECT_EQ(run.code, 1) << run;
    EXPECT_NE(run.err.find("no marker"), std::string::npos) << run;
    EXPECT_EQ(flash_changes(), 0u);
}

// Each test runs on four devices: NAND and eMMC, each with and without the chunk.
INSTANTIATE_TEST_SUITE_P(Devices, Tool, testing::ValuesIn(kSetups), setup_name);

} // namespace
