// The MTD partition list and the sysfs attributes: discovery and geometry on
// a /proc/mtd and the attributes of the devices it names, all from the input.
//
// Input: the /proc/mtd text, then (cut at 0x1e) the primary's size,
// erasesize and writesize attributes and the backup's size attribute.
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace {

using fuzzworld::check;

// The device names discovery must find, worked out from the list as the
// kernel prints it: whole lines ended by a newline, each device's line
// "mtd%d: %8.8llx %8.8x \"%s\"", whose name must be the partition's.
struct ExpectedNames {
    std::optional<std::string> primary;
    std::optional<std::string> backup;
};

// Digits only, `least` to `most` of them, more than `least` without a leading zero.
bool printed_number(const std::string &text, const char *digits, std::size_t least, std::size_t most)
{
    return text.size() >= least && text.size() <= most && text.find_first_not_of(digits) == std::string::npos &&
           (text.size() == least || text[0] != '0');
}

// The device and name of a device line, split at its first three blanks.
std::optional<std::pair<std::string, std::string>> device_line(const std::string &line)
{
    std::string field[4];
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t blank = line.find(' ', at);
        if (blank == std::string::npos)
            return std::nullopt;
        field[k] = line.substr(at, blank - at);
        at = blank + 1;
    }
    field[3] = line.substr(at);
    const std::string &device = field[0], &quoted = field[3];
    const bool ok = device.size() > 4 && device.starts_with("mtd") && device.back() == ':' &&
                    printed_number(device.substr(3, device.size() - 4), "0123456789", 1, 10) &&
                    printed_number(field[1], "0123456789abcdef", 8, 16) &&
                    printed_number(field[2], "0123456789abcdef", 8, 8) && quoted.size() >= 2 &&
                    quoted.front() == '"' && quoted.back() == '"';
    if (!ok)
        return std::nullopt;
    return std::make_pair(device.substr(0, device.size() - 1), quoted.substr(1, quoted.size() - 2));
}

ExpectedNames expected_names(std::string_view list)
{
    ExpectedNames names;
    for (std::size_t at = 0, end; !(names.primary && names.backup) && (end = list.find('\n', at)) != list.npos;
         at = end + 1) {
        const auto line = device_line(std::string(list.substr(at, end - at)));
        if (!line)
            continue;
        if (!names.primary && line->second == "vendordata")
            names.primary = line->first;
        else if (!names.backup && line->second == "vd_restore")
            names.backup = line->first;
    }
    return names;
}

bool same_path(const char *path, const std::optional<std::string> &name)
{
    if (!name)
        return path == nullptr;
    return path != nullptr && std::string(path) == "/dev/" + *name;
}

std::optional<uint32_t> attribute(const std::string &device, const char *name)
{
    return fuzzworld::attribute_number(fuzzworld::read_file("/sys/class/mtd/" + device + "/" + name));
}

void check_geometry(int result, const ExpectedNames &names)
{
    if (!names.primary) {
        check(result == -1, "geometry without a primary fails");
        return;
    }
    // an attribute that cannot be read or does not fit leaves the member at 0
    const uint32_t size = attribute(*names.primary, "size").value_or(0);
    const uint32_t backup_size = names.backup ? attribute(*names.backup, "size").value_or(0) : 0;
    const uint32_t erase = attribute(*names.primary, "erasesize").value_or(0);
    const uint32_t page = attribute(*names.primary, "writesize").value_or(0);
    check(gVDInfo.nand[E_VD_VENDORADATA].partition_size == size, "primary size as the attribute says");
    check(gVDInfo.nand[E_VD_VDRESTORE].partition_size == backup_size, "backup size as the attribute says");
    check(gVDInfo.block_size == erase && gVDInfo.page_size == page, "erase and page size as the attributes say");
    const bool valid = fuzzworld::Geometry{size, backup_size, erase, page}.valid();
    check(result == (valid ? 0 : -1), "geometry valid exactly when the sizes are ones flash has");
    if (valid) {
        check(gVDInfo.block_mask == 0U - erase && gVDInfo.page_mask == 0U - page, "masks from the sizes");
        check(gVDInfo.partition_addr_backup == erase, "backup address is one block");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto piece = fuzzworld::pieces(data, size, 5);
    const ExpectedNames names = expected_names(piece[0]);
    if (names.primary) {
        fuzzworld::write_mtd_attribute(*names.primary, "size", piece[1]);
        fuzzworld::write_mtd_attribute(*names.primary, "erasesize", piece[2]);
        fuzzworld::write_mtd_attribute(*names.primary, "writesize", piece[3]);
    }
    if (names.backup)
        fuzzworld::write_mtd_attribute(*names.backup, "size", piece[4]);
    fuzzworld::write_proc_mtd(piece[0]);

    const int result = load_partition_info();

    check(is_emmc == 0, "no key device: the NAND flow");
    check(same_path(gVDInfo.partition_path, names.primary), "primary path from its first line");
    check(same_path(gVDInfo.partition_restore_path, names.backup), "backup path from its first line");
    fuzzworld::check_path_views();
    check_geometry(result, names);

    qk_vendor_data_release();
    for (const auto &name : {names.primary, names.backup}) {
        if (name)
            fuzzworld::remove_mtd_attributes(*name);
    }
    return 0;
}
