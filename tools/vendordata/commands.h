// The tool's commands, each returning its exit status.
#pragma once

#include "field_map.h"
#include "image_file.h"

#include <optional>
#include <string>
#include <vector>

namespace vdtool {

// Exit statuses, as --help and vendordata(1) list them.
enum Exit {
    kSuccess = 0,
    kUsage = 1,       // bad arguments, unknown field, refused value, unusable map
    kEmpty = 2,       // a field asked for holds no value
    kUnavailable = 3, // no store: partitions not found, no copy loads, lock not had
    kNotDurable = 4,  // the commit or the provisioning write failed
    kDegraded = 5,    // the store works on one copy
};

inline constexpr const char kDefaultMapPath[] = "/etc/vendordata.fields";
inline constexpr const char kMapVariable[] = "VENDORDATA_FIELDS";

struct Context {
    bool quiet = false;   // -q: no notices, none of the store's lines
    bool verbose = false; // -v: every line the store wrote
    std::string map_path; // -f; empty: $VENDORDATA_FIELDS, then the default
    std::string image_path; // --image of status, export, dump: a file, no device
    bool json = false;      // --json of status, export and image: one JSON document on standard output
    // what the store wrote while the command ran, shown by show_store_lines
    mutable std::string store_lines;
};

// After the command: with -v every line the store wrote, else after a
// failure its warnings and errors (not with -q).
void show_store_lines(const Context &context, int status);

// A span addressed directly instead of by name.
struct DirectSpan {
    std::optional<unsigned> at;
    std::optional<unsigned> len;
    std::string as = "bytes";
};

int run_get(const Context &context, const std::vector<std::string> &names, bool value_only, const DirectSpan &span);
int run_set(const Context &context, const std::vector<std::string> &assignments, const std::string &script,
            bool force, const DirectSpan &span);
int run_export(const Context &context);
int run_dump(const Context &context, bool raw);
int run_status(const Context &context);
int run_repair(const Context &context);
int run_provision(const Context &context, const std::string &image_path, const std::string &fields_path,
                  bool force);

// What `image` makes: the record from --fields, or from --base with set's
// assignments and script, laid out for the partition, to --output ("-" or
// empty: standard output). With a batch, one image for each line of its CSV
// (the columns' and the counters' fields over that record), each to the
// output with {n} as its line's number, and a manifest on standard output.
struct ImageRequest {
    std::string fields_path;
    std::string base_path;
    std::vector<std::string> assignments;
    std::string script;
    std::string output;
    std::string batch_path;
    std::vector<std::string> counters; // NAME=START
    ImageLayout layout;
};
int run_image(const Context &context, const ImageRequest &request);

} // namespace vdtool
