// The tool's commands, each returning its exit status.
#pragma once

#include "field_map.h"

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
    bool quiet = false;
    std::string map_path; // -f; empty: $VENDORDATA_FIELDS, then the default
};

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

} // namespace vdtool
