// The MTD partition list and the sysfs attributes: discovery and geometry on
// a /proc/mtd and the attributes of the devices it names, all from the input.
//
// Input: the /proc/mtd text, then (cut at 0x1e) the primary's size,
// erasesize and writesize attributes and the backup's size attribute.
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <cstring>
#include <string>

namespace {

using fuzzworld::check;

// The device names discovery must find, worked out from the list as the
// kernel's reader sees it: lines read 254 bytes at most, each a C string.
struct ExpectedNames {
    std::optional<std::string> primary;
    std::optional<std::string> backup;
};

// The first stretch of characters other than ':'; the line is cut after it.
std::string device_of(std::string &line)
{
    const std::size_t start = line.find_first_not_of(':');
    if (start == std::string::npos)
        return "";
    const std::size_t end = line.find(':', start);
    std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos)
        line.resize(end);
    return name;
}

ExpectedNames expected_names(std::string_view list)
{
    ExpectedNames names;
    std::size_t at = 0;
    while (at < list.size() && !(names.primary && names.backup)) {
        std::size_t end = at;
        while (end < list.size() && end - at < 254 && list[end] != '\n')
            ++end;
        if (end < list.size() && end - at < 254)
            ++end; // the newline belongs to the line
        std::string_view piece = list.substr(at, end - at);
        at = end;
        std::string line(piece.substr(0, piece.find('\0')));
        if (!names.primary && line.find("vendordata") != std::string::npos)
            names.primary = device_of(line);
        if (!names.backup && line.find("vd_restore") != std::string::npos)
            names.backup = device_of(line);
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
