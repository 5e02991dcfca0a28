// vendordata: read, set, inspect, provision and repair the device's record by name.
#include "commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

constexpr const char kExitCodes[] = R"(Exit status:
  0  success
  1  usage or field error (bad argument, unknown field, refused value, unusable map)
  2  a field asked for is empty
  3  store unavailable (partitions not found, no copy loads)
  4  commit failed or not durable
  5  degraded: the store works on one copy (status, repair)

Fields are named in the field map: -f FILE, else $VENDORDATA_FIELDS, else
/etc/vendordata.fields; see vendordata.fields(5).)";

void add_span_options(CLI::App *command, vdtool::DirectSpan &span)
{
    command->add_option("--at", span.at, "address a span directly: its first byte (no field map)")->type_name("POS");
    command->add_option("--len", span.len, "with --at: the span's length in bytes")->type_name("LEN");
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
    app.add_flag("-q,--quiet", context.quiet, "no diagnostics on standard error");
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

    app.add_subcommand("export", "print every mapped field as input for set -s");

    bool raw = false;
    CLI::App *dump = app.add_subcommand("dump", "print the image as hex and text");
    dump->add_flag("--raw", raw, "write the 2048 bytes as they are");

    app.add_subcommand("status", "show the flow, the devices and the state of each copy and of the chunk");
    app.add_subcommand("repair", "rewrite a damaged or different copy from the one the store loads");

    std::string image_path;
    std::string fields_path;
    bool overwrite = false;
    CLI::App *provision = app.add_subcommand("provision", "write a factory image to both partitions of a blank device");
    provision->add_option("--image", image_path, "a 2048-byte image file with the marker")->type_name("FILE");
    provision->add_option("--fields", fields_path, "NAME=VALUE lines applied to an empty image ('-': standard input)")
        ->type_name("FILE");
    provision->add_flag("--force", overwrite, "overwrite a device whose record already loads");

    for (CLI::App *command : app.get_subcommands({}))
        command->footer(kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);
        return code == 0 ? vdtool::kSuccess : vdtool::kUsage;
    }

    if (get->parsed())
        return vdtool::run_get(context, names, value_only, span);
    if (set->parsed())
        return vdtool::run_set(context, assignments, script, force, span);
    if (dump->parsed())
        return vdtool::run_dump(context, raw);
    if (provision->parsed())
        return vdtool::run_provision(context, image_path, fields_path, overwrite);
    const std::string command = app.get_subcommands().front()->get_name();
    if (command == "export")
        return vdtool::run_export(context);
    if (command == "status")
        return vdtool::run_status(context);
    return vdtool::run_repair(context);
}
