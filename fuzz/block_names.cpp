// Partitions found by their names: discovery on the uevent texts of block
// devices under /sys/class/block, with no key device and a /proc/mtd that
// names neither partition, and a node in Android's /dev/block/ for every
// device the texts name.
//
// Input: up to four uevent texts, cut at 0x1e.
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <array>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using fuzzworld::check;

constexpr std::size_t kEntries = 4;
constexpr char kSysBlock[] = "/sys/class/block/";
constexpr char kAndroidBlock[] = "/dev/block/";

// The whole lines of a text (a last one without its newline is none) of at
// most 255 bytes: a longer line is passed over.
std::vector<std::string> whole_lines(std::string_view text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != text.npos; at = end + 1) {
        if (end - at <= 255)
            lines.emplace_back(text.substr(at, end - at));
    }
    return lines;
}

// What an entry's uevent says, values as the C strings they are (cut at a
// 0 byte); a value too long for its field (63 or 127 bytes) does not count.
struct Uevent {
    bool partition = false;
    std::string device;
    std::string name;
};

Uevent parse_uevent(std::string_view text)
{
    Uevent uevent;
    const auto take = [](const std::string &line, const std::string &key, std::size_t most, std::string &value) {
        if (line.rfind(key, 0) == 0 && line.size() - key.size() <= most) {
            const std::string rest = line.substr(key.size());
            value = rest.substr(0, rest.find('\0'));
        }
    };
    for (const std::string &line : whole_lines(text)) {
        uevent.partition = uevent.partition || line == "DEVTYPE=partition";
        take(line, "DEVNAME=", 63, uevent.device);
        take(line, "PARTNAME=", 127, uevent.name);
    }
    return uevent;
}

// A name that is one node in a directory: no path, nothing hidden.
bool one_node(const std::string &device)
{
    return !device.empty() && device[0] != '.' && device.find('/') == std::string::npos;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The path discovery must take for a name: the one partition with it, its
// node in /dev/ or else in /dev/block/; none when two carry the name.
std::optional<std::string> expected_path(const std::array<Uevent, kEntries> &entries, const std::string &label)
{
    std::optional<std::string> device;
    for (const Uevent &entry : entries) {
        if (!entry.partition || !one_node(entry.device) || entry.name.empty() || entry.name != label)
            continue;
        if (device)
            return std::nullopt;
        device = entry.device;
    }
    if (!device)
        return std::nullopt;
    for (const std::string dir : {"/dev/", kAndroidBlock}) {
        if (exists(dir + *device))
            return dir + *device;
    }
    return std::nullopt;
}

bool same_path(const char *path, const std::optional<std::string> &expected)
{
    return expected ? path != nullptr && expected == path : path == nullptr;
}

std::string entry_dir(std::size_t k)
{
    return kSysBlock + std::string("e") + std::to_string(k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto piece = fuzzworld::pieces(data, size, kEntries);
    fuzzworld::remove_device(vd::kEmmcKeyDevice);
    fuzzworld::write_proc_mtd("dev:    size   erasesize  name\n");
    mkdir(kSysBlock, 0755);
    mkdir(kAndroidBlock, 0755);
    std::array<Uevent, kEntries> entries;
    std::vector<std::string> nodes;
    for (std::size_t k = 0; k < kEntries; ++k) {
        entries[k] = parse_uevent(piece[k]);
        mkdir(entry_dir(k).c_str(), 0755);
        fuzzworld::write_file(entry_dir(k) + "/uevent", piece[k]);
        const std::string node = kAndroidBlock + entries[k].device;
        if (one_node(entries[k].device) && !exists(node)) {
            fuzzworld::write_file(node, "");
            nodes.push_back(node);
        }
    }

    const char *result = extract_partition_path();

    const std::optional<std::string> primary = expected_path(entries, "vendordata");
    std::optional<std::string> backup = expected_path(entries, "vd_restore");
    if (backup && backup == primary)
        backup.reset(); // two copies in one partition would be one
    check(result == gVDInfo.partition_path, "the result is the primary path");
    check(same_path(gVDInfo.partition_path, primary), "the primary is the one partition of its name");
    check(same_path(gVDInfo.partition_restore_path, backup), "the backup is the one partition of its name");
    check(is_emmc == (primary || backup ? 1 : 0), "a partition found by its name is on the eMMC flow");
    fuzzworld::check_path_views();

    qk_vendor_data_release();
    for (const std::string &node : nodes)
        fuzzworld::remove_path(node);
    for (std::size_t k = 0; k < kEntries; ++k) {
        fuzzworld::remove_path(entry_dir(k) + "/uevent");
        fuzzworld::remove_path(entry_dir(k));
    }
    return 0;
}
