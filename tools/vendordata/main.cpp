// vendordata: read, set, inspect, provision and repair the device's record by name.
#include "commands.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Shown below the help of the program and of each subcommand. The numbers are a contract with
// scripts, so they have to stay in step with the codes main and the run functions return.
constexpr const char kExitCodes[] = R"(Exit status:
  0  success
  1  usage or field error (bad argument, unknown field, refused value, unusable map)
  2  a field asked for is empty
  3  store unavailable (partitions not found, no copy loads, lock not had for writing)
  4  commit failed or not durable
  5  degraded: the store works on one copy (status, repair)
An unexpected failure inside the tool (out of memory) exits 1.

Fields are named in the field map: -f FILE, else $VENDORDATA_FIELDS, else
/etc/vendordata.fields; see vendordata.fields(5).)";

// A count or size: digits (or 0x and hex digits) that fit, never a sign,
// which the conversion to an unsigned number would wrap around.
std::string unsigned_fault(std::string &text)
{
    errno = 0;
    char *end = nullptr;
    std::strtoull(text.c_str(), &end, 0);
    const bool number = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && *end == '\0';
    return number && errno != ERANGE ? std::string() : "'" + text + "' is not a number of 0 or more that fits";
}

CLI::Validator unsigned_number() { return {unsigned_fault, "", "unsigned"}; }

void add_span_options(CLI::App *command, vdtool::DirectSpan &span)
{
    command->add_option("--at", span.at, "address a span directly: its first byte (no field map)")
        ->type_name("POS")
        ->check(unsigned_number());
    command->add_option("--len", span.len, "with --at: the span's length in bytes")
        ->type_name("LEN")
        ->check(unsigned_number());
    command->add_option("--as", span.as, "with --at: bool, int, string, bytes or mac")
        ->type_name("TYPE")
        ->capture_default_str();
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Read, set, inspect, provision and repair the vendor data record.", "vendordata"};
    app.set_version_flag("--version", VD_TOOL_VERSION);
    app.require_subcommand(1);
    app.footer(kExitCodes);

    vdtool::Context context;
    app.add_option("-f,--fields-map", context.map_path, "the field map (default $VENDORDATA_FIELDS, then "
                                                        "/etc/vendordata.fields)")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", context.quiet, "no notices and none of the store's lines (errors are still shown)");
    app.add_flag("-v,--verbose", context.verbose, "every line the store logs or prints, after the command");
    app.fallthrough();

    std::vector<std::string> names;
    bool value_only = false;
    vdtool::DirectSpan span;
    CLI::App *get = app.add_subcommand("get", "print fields as NAME=VALUE lines");
    get->add_option("NAME", names, "fields to print")->type_name("");
    get->add_flag("-n,--value-only", value_only, "print the value alone (one field)");
    add_span_options(get, span);

    std::vector<std::string> assignments;
    std::string script;
    bool force = false;
    CLI::App *set = app.add_subcommand("set", "set fields, all in one commit; one refused value refuses all");
    set->add_option("NAME=VALUE", assignments, "fields and their values (with --at: the value alone)")->type_name("");
    set->add_option("-s,--script", script, "read NAME=VALUE lines from FILE ('-': standard input)")->type_name("FILE");
    set->add_flag("--force", force, "change read-only fields too");
    add_span_options(set, span);

    CLI::App *exported = app.add_subcommand("export", "print every mapped field as input for set -s");

    bool raw = false;
    CLI::App *dump = app.add_subcommand("dump", "print the image as hex and text");
    dump->add_flag("--raw", raw, "write the 2048 bytes as they are");

    CLI::App *status =
        app.add_subcommand("status", "show the flow, the devices and the state of each copy and of the chunk");
    for (CLI::App *command : {exported, dump, status})
        command->add_option("--image", context.image_path, "read the copy in an image file instead of the device")
            ->type_name("FILE");
    app.add_subcommand("repair", "rewrite a damaged or different copy from the one the store loads");

    std::string image_path;
    std::string fields_path;
    bool overwrite = false;
    CLI::App *provision = app.add_subcommand("provision", "write a factory image to both partitions of a blank device");
    provision->add_option("--image", image_path, "a 2048-byte image file with the marker")->type_name("FILE");
    provision->add_option("--fields", fields_path, "NAME=VALUE lines applied to an empty image ('-': standard input)")
        ->type_name("FILE");
    provision->add_flag("--force", overwrite, "overwrite a device whose record already loads");

    vdtool::ImageRequest request;
    bool emmc = false;
    CLI::App *image = app.add_subcommand("image", "make a partition image for a factory, without a device");
    image->add_option("--fields", request.fields_path, "NAME=VALUE lines applied to an empty image ('-': standard input)")
        ->type_name("FILE");
    image->add_option("--base", request.base_path, "start from the copy in this image file")->type_name("FILE");
    image->add_option("NAME=VALUE", request.assignments, "with --base: fields to change")->type_name("");
    image->add_option("-s,--script", request.script, "with --base: NAME=VALUE lines from FILE")->type_name("FILE");
    image->add_option("-o,--output", request.output, "the file to write ('-' or none: standard output)")
        ->type_name("FILE");
    image->add_flag("--emmc", emmc, "an eMMC partition: the copy, then zeros");
    image->add_option("--page", request.layout.page, "NAND write page in bytes")
        ->capture_default_str()
        ->check(unsigned_number());
    image->add_option("--erase-block", request.layout.erase_block, "NAND erase block in bytes")
        ->capture_default_str()
        ->check(unsigned_number());
    image->add_option("--size", request.layout.size, "the partition's size (default: one erase block, eMMC: the copy)")
        ->type_name("BYTES")
        ->check(unsigned_number());
    image->add_option("--bad-blocks", request.layout.bad_blocks,
                      "NAND: erase blocks left off the end for the programmer to skip bad ones")
        ->type_name("N")
        ->check(unsigned_number());
    image->add_option("--batch", request.batch_path,
                      "a CSV of one board a line, its first line naming fields: one image each, to -o with {n}")
        ->type_name("FILE");
    image->add_option("--counter", request.counters, "with --batch: NAME=START, the next value for each board")
        ->type_name("NAME=START");
    for (CLI::App *command : {exported, status, image})
        command->add_flag("--json", context.json,
                          command == image ? "the manifest of the images made as JSON, on standard output"
                                           : "print one JSON document");

    for (CLI::App *command : app.get_subcommands({}))
        command->footer(kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);
        return code == 0 ? vdtool::kSuccess : vdtool::kUsage;
    }
    request.layout.emmc = emmc;

    const auto run = [&]() -> int {
        if (get->parsed())
            return vdtool::run_get(context, names, value_only, span);
        if (set->parsed())
            return vdtool::run_set(context, assignments, script, force, span);
        if (dump->parsed())
            return vdtool::run_dump(context, raw);
        if (provision->parsed())
            return vdtool::run_provision(context, image_path, fields_path, overwrite);
        if (image->parsed())
            return vdtool::run_image(context, request);
        if (exported->parsed())
            return vdtool::run_export(context);
        if (status->parsed())
            return vdtool::run_status(context);
        return vdtool::run_repair(context);
    };
    int code;
    try {
        code = run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vendordata: cannot go on: %s\n", error.what());
        code = vdtool::kUsage;
    }
    vdtool::show_store_lines(context, code);
    return code;
}
