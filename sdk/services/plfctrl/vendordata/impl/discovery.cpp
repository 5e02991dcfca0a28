// Partition discovery and geometry: finding the two partitions on raw NAND
// or eMMC and learning their sizes, erase blocks, pages and alignment.
#include "log.h"
#include "owned.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kDevPrefixLength = sizeof(vd::kDevPrefix) - 1;

// Reads one unsigned decimal number the way %u does: blanks first, then the
// digits; whatever follows the digits is ignored.
class DecimalScan {
public:
    // Anything above 32 bits reads as this value.
    static constexpr uint64_t kTooLarge = uint64_t{UINT32_MAX} + 1;

    // Takes the next byte; false once the byte can no longer be part of the number.
    bool feed(int c)
    {
        if (digits_ == 0 && std::isspace(c))
            return true;
        if (c < '0' || c > '9')
            return false;
        if (value_ < kTooLarge)
            value_ = std::min(value_ * 10 + static_cast<unsigned>(c - '0'), kTooLarge);
        ++digits_;
        return true;
    }

    // The number (kTooLarge when it does not fit 32 bits), or nothing when no digit came.
    std::optional<uint64_t> result() const
    {
        if (digits_ == 0)
            return std::nullopt;
        return value_;
    }

private:
    uint64_t value_ = 0;
    unsigned digits_ = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// Partition discovery
// ---------------------------------------------------------------------------

namespace {

// One of the two partitions as discovery fills it in.
struct PartitionSlot {
    const char *label; // partition name: "vendordata" or "vd_restore"
    char **path;
    char **name;
    bool backup;
    vd_part_index index;
};

PartitionSlot primary_slot()
{
    return {vd::kPrimaryName, &gVDInfo.partition_path, &gVDInfo.partition_name, false, E_VD_VENDORADATA};
}

PartitionSlot backup_slot()
{
    return {vd::kBackupName, &gVDInfo.partition_restore_path, &gVDInfo.partition_restore_name, true, E_VD_VDRESTORE};
}

// How each path was found, while it is the path discovery stored.
struct FoundPath {
    const char *path;
    vd::FoundBy how;
};
FoundPath gFound[E_VD_MAX];

vd::FoundBy found_by(const PartitionSlot &slot)
{
    const FoundPath &found = gFound[slot.index];
    return *slot.path != nullptr && found.path == *slot.path ? found.how : vd::FoundBy::nothing;
}

void log_found(const PartitionSlot &slot)
{
    if (slot.backup)
        VD_LOGD("%s [%s:%d] vendordata = %s partition = %s ", *slot.path, *slot.name);
    else
        VD_LOGD("%s [%s:%d] vendordata = %s partition = %s", *slot.path, *slot.name);
}

// The bytes the key search counts as text: a key only starts a run of these.
bool is_printable(unsigned char c)
{
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
}

// Scans the raw bytes of the key device for the first printable run that
// begins with "<label>_mmcpart=" and reads the number after it. Reading stops
// at that run.
class EmmcKeyScan {
public:
    explicit EmmcKeyScan(const char *label)
    {
        std::snprintf(key_, sizeof(key_), "%s_mmcpart=", label);
        key_length_ = std::strlen(key_);
    }

    // Takes the next byte of the device; false once the first key run is over.
    bool feed(unsigned char c)
    {
        if (!is_printable(c)) {
            if (in_value_)
                return false;
            matched_ = 0; // a new run starts after this byte
            return true;
        }
        if (in_value_)
            return number_.feed(c);
        if (matched_ == kNoMatch)
            return true;
        if (c != static_cast<unsigned char>(key_[matched_])) {
            matched_ = kNoMatch; // this run is no key: wait for the next run
            return true;
        }
        in_value_ = ++matched_ == key_length_;
        return true;
    }

    std::optional<uint64_t> number() const { return number_.result(); }

    // No byte that is not printable changes the scan: it waits for a run.
    bool between_runs() const { return !in_value_ && matched_ == 0; }
    // Only a run that starts with the key's first letter can change the
    // scan: it waits for a run, or its run is no key.
    bool idle() const { return !in_value_ && (matched_ == 0 || matched_ == kNoMatch); }
    // An idle scan's state after bytes it did not look at, the last of them `last`.
    void skipped_to(unsigned char last) { matched_ = is_printable(last) ? kNoMatch : 0; }

private:
    static constexpr std::size_t kNoMatch = SIZE_MAX;
    char key_[32];
    std::size_t key_length_;
    std::size_t matched_ = 0; // the device's first byte starts a run
    bool in_value_ = false;
    DecimalScan number_;
};

// Both keys in one pass over the device: each key's scan ends where it would
// end fed every byte up to the end of its own first key run, exactly as if
// it read the device alone.
class EmmcKeyPairScan {
public:
    EmmcKeyPairScan(bool want_primary, bool want_backup)
        : scans_{EmmcKeyScan(vd::kPrimaryName), EmmcKeyScan(vd::kBackupName)}, running_{want_primary, want_backup}
    {
    }

    // Takes the next bytes of the device; false once every wanted key's run is over.
    bool feed(const unsigned char *bytes, std::size_t count)
    {
        for (std::size_t i = skip_idle(bytes, 0, count); i < count; i = skip_idle(bytes, i + 1, count)) {
            for (std::size_t k = 0; k < 2; ++k) {
                if (running_[k] && !scans_[k].feed(bytes[i]))
                    running_[k] = false;
            }
            if (!running_[0] && !running_[1])
                return false;
        }
        return true;
    }

    std::optional<uint64_t> primary() const { return scans_[0].number(); }
    std::optional<uint64_t> backup() const { return scans_[1].number(); }

private:
    template <typename State>
    bool every_running(State state) const
    {
        return (!running_[0] || (scans_[0].*state)()) && (!running_[1] || (scans_[1].*state)());
    }

    // The first byte from `from` on that can change a running scan: the
    // device is mostly bytes between runs, or runs that are no key. While
    // every running scan is idle that is the keys' first letter at the start
    // of a run, which memchr finds far faster than a look at every byte.
    std::size_t skip_idle(const unsigned char *bytes, std::size_t from, std::size_t count)
    {
        if (from == count || !every_running(&EmmcKeyScan::idle))
            return from;
        const bool run_starts_at_from = every_running(&EmmcKeyScan::between_runs);
        for (std::size_t i = from; i < count;) {
            const void *hit = std::memchr(bytes + i, kFirstLetter, count - i);
            if (hit == nullptr)
                break;
            const auto at = static_cast<std::size_t>(static_cast<const unsigned char *>(hit) - bytes);
            if (at == from ? run_starts_at_from : !is_printable(bytes[at - 1])) {
                if (at != from)
                    skip_running_to(bytes[at - 1]);
                return at;
            }
            i = at + 1;
        }
        skip_running_to(bytes[count - 1]);
        return count;
    }

    // The running scans' state after bytes skipped, the last of them `last`.
    void skip_running_to(unsigned char last)
    {
        for (std::size_t k = 0; k < 2; ++k)
            if (running_[k])
                scans_[k].skipped_to(last);
    }

    // Both keys begin with it: one memchr finds where either may start.
    static constexpr char kFirstLetter = vd::kPrimaryName[0];
    static_assert(vd::kBackupName[0] == kFirstLetter);

    EmmcKeyScan scans_[2];
    bool running_[2];
};

// What one pass over the key device found.
struct EmmcKeyNumbers {
    std::optional<uint64_t> primary; // nothing: no number found
    std::optional<uint64_t> backup;
    int error; // errno after the pass, for the line of a key not found
    bool unread; // a read failed before the keys or the device's end
};

// Large reads: the keys may lie megabytes into the device.
constexpr std::size_t kKeyReadSize = 64 * 1024;

// Reads the key device from its start until every wanted key's run is over.
EmmcKeyNumbers read_emmc_keys(int fd, bool want_primary, bool want_backup)
{
    EmmcKeyPairScan scan(want_primary, want_backup);
    vd::unique_buffer<unsigned char> chunk(kKeyReadSize);
    ssize_t got = -1;
    if (fd >= 0 && chunk.valid()) {
        while ((got = read(fd, chunk.get(), kKeyReadSize)) > 0 &&
               scan.feed(chunk.get(), static_cast<std::size_t>(got))) {
        }
    }
    return {scan.primary(), scan.backup(), errno, got < 0};
}

// Stores a zero-filled buffer of size bytes holding "/dev/" + device in the
// slot, found as `how` says; false when out of memory.
bool store_path(const PartitionSlot &slot, std::size_t size, std::string_view device, vd::FoundBy how)
{
    vd::unique_buffer<char> path(size);
    if (!path.valid())
        return false;
    std::memset(path.get(), 0, size);
    std::snprintf(path.get(), size, "%s%.*s", vd::kDevPrefix, static_cast<int>(device.size()), device.data());
    *slot.path = path.release();
    *slot.name = *slot.path + kDevPrefixLength;
    gFound[slot.index] = {*slot.path, how};
    return true;
}

// Two copies in one partition would be one copy: the backup may not be the
// primary's device.
bool is_primary_device(const PartitionSlot &slot, std::string_view device)
{
    return slot.backup && gVDInfo.partition_name != nullptr && device == gVDInfo.partition_name;
}

// The key device holds the keys: a key naming it would let the first commit
// overwrite them.
constexpr uint64_t kKeyPartitionNumber = 3;

void take_emmc_key(const PartitionSlot &slot, std::optional<uint64_t> number, int error)
{
    if (!number) {
        VD_LOGE("%s [%s:%d] fscanf error = %d", error);
        return;
    }
    if (*number > 99) {
        VD_LOGW("%s [%s:%d] vendor data part num large then 99");
        return;
    }
    if (*number == kKeyPartitionNumber) {
        VD_LOGW("%s [%s:%d] %s_mmcpart=%u names the key partition %s: the key counts as missing", slot.label,
                static_cast<unsigned>(*number), vd::kEmmcKeyDevice);
        return;
    }
    char device[sizeof(vd::kEmmcPartPrefix) + 3]; // two digits at most
    std::snprintf(device, sizeof(device), "%s%u", vd::kEmmcPartPrefix, static_cast<unsigned>(*number));
    if (is_primary_device(slot, device)) {
        VD_LOGW("%s [%s:%d] %s_mmcpart=%u names the partition of %s: the backup counts as missing", slot.label,
                static_cast<unsigned>(*number), vd::kPrimaryName);
        return;
    }
    // "/dev/mmcblk0p" plus 4: room for two digits and the terminator
    constexpr std::size_t kEmmcPathSize = kDevPrefixLength + sizeof(vd::kEmmcPartPrefix) - 1 + 4;
    if (!store_path(slot, kEmmcPathSize, device, vd::FoundBy::emmc_key)) {
        VD_LOGE("%s [%s:%d] Error: cannot get vendor data emmc block path");
        return;
    }
    log_found(slot);
}

bool find_named_block_partitions();

// Paths known from an earlier attempt are kept: only the missing keys are
// looked up, both in the same pass. Where the key device, read to its end,
// names neither partition, a board whose partitions carry their names may
// have one that is no key device (an SD card's third partition): then the
// names count. A read that failed shows nothing of the keys.
void find_emmc_partitions(int keys, bool names_may_count)
{
    const bool want_primary = gVDInfo.partition_path == nullptr;
    const bool want_backup = gVDInfo.partition_restore_path == nullptr;
    if (!want_primary && !want_backup)
        return;
    const EmmcKeyNumbers numbers = read_emmc_keys(keys, want_primary, want_backup);
    if (names_may_count && !numbers.unread && !numbers.primary && !numbers.backup && find_named_block_partitions())
        return;
    if (want_primary)
        take_emmc_key(primary_slot(), numbers.primary, numbers.error);
    if (want_backup)
        take_emmc_key(backup_slot(), numbers.backup, numbers.error);
}

// Logs that the partition table cannot be read; false, the run's result.
bool log_no_mtd_list()
{
    VD_LOGE("%s [%s:%d] Error: cannot get partition table %s", vd::kProcMtd);
    return false;
}

// Reads a line from its start, one field after the other.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : rest_(line) {}

    std::string_view rest() const { return rest_; }

    bool literal(std::string_view text)
    {
        if (!rest_.starts_with(text))
            return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    // A number as printf prints it: `least` to `most` digits of `digits`,
    // more than `least` only without a leading zero.
    bool number(std::string_view digits, std::size_t least, std::size_t most)
    {
        const std::size_t count = std::min(rest_.find_first_not_of(digits), rest_.size());
        if (count < least || count > most || (count > least && rest_[0] == '0'))
            return false;
        rest_.remove_prefix(count);
        return true;
    }

private:
    std::string_view rest_;
};

// One device of /proc/mtd.
struct MtdDevice {
    std::string_view device; // "mtd5": the node under /dev/ and the sysfs directory
    std::string_view name;   // the partition's name
};

// A line, without its newline, as the kernel prints each device:
// "mtd%d: %8.8llx %8.8x \"%s\"" (index, size, erase size, name). The name
// runs to the quote that ends the line, quotes inside it included.
std::optional<MtdDevice> parse_mtd_line(std::string_view line)
{
    constexpr std::string_view kDecimal = "0123456789", kHex = "0123456789abcdef";
    LineCursor cursor(line);
    if (!cursor.literal("mtd") || !cursor.number(kDecimal, 1, 10))
        return std::nullopt;
    const std::string_view device = line.substr(0, line.size() - cursor.rest().size());
    if (!cursor.literal(": ") || !cursor.number(kHex, 8, 16) || !cursor.literal(" ") || !cursor.number(kHex, 8, 8) ||
        !cursor.literal(" \"") || !cursor.rest().ends_with('"'))
        return std::nullopt;
    return MtdDevice{device, cursor.rest().substr(0, cursor.rest().size() - 1)};
}

// Takes the device of this line for the slot when the slot is still empty and
// the line is the device of its partition.
void match_mtd_line(const PartitionSlot &slot, const std::optional<MtdDevice> &line)
{
    if (*slot.path != nullptr || !line || line->name != slot.label)
        return;
    const std::string_view device = line->device;
    if (!store_path(slot, kDevPrefixLength + device.size() + 1, device, vd::FoundBy::mtd_list)) {
        VD_LOGE("%s [%s:%d] Error: cannot get vendor data mtd block path");
        return;
    }
    log_found(slot);
}

// The next whole line of the file, without its newline, in `buffer`; an empty
// view for a line too long for it, which no device line of the partitions
// is. Nothing at the end of the file: a last line without its newline is
// not whole.
template <std::size_t N>
std::optional<std::string_view> next_line(vd::text_file &file, char (&buffer)[N])
{
    std::size_t length = 0;
    bool fits = true;
    for (int c; (c = file.next()) != EOF;) {
        if (c == '\n')
            return fits ? std::string_view(buffer, length) : std::string_view();
        if (length < N)
            buffer[length++] = static_cast<char>(c);
        else
            fits = false;
    }
    return std::nullopt;
}

// false when the partition table cannot be read at all.
bool read_mtd_partitions()
{
    vd::text_file mtd(vd::kProcMtd);
    if (!mtd.valid())
        return false;
    char buffer[255];
    while (const std::optional<std::string_view> text = next_line(mtd, buffer)) {
        const std::optional<MtdDevice> line = parse_mtd_line(*text);
        match_mtd_line(primary_slot(), line);
        match_mtd_line(backup_slot(), line);
        if (gVDInfo.partition_path != nullptr && gVDInfo.partition_restore_path != nullptr)
            break;
    }
    return true;
}

// ---- partitions of block devices found by their names

// Every block device and partition the kernel knows, as links to their directories.
constexpr char kSysBlock[] = "/sys/class/block";
// Android's links to the partitions of the device it boots from, by name.
constexpr char kByNameDir[] = "/dev/block/by-name/";
// Android keeps the block nodes here, under /dev/.
constexpr char kAndroidBlockDir[] = "block/";

// Enough for a kernel device name (32 bytes at most) or a partition table's
// name (36 UTF-16 characters as UTF-8).
using DeviceName = char[64];
using PartitionName = char[128];
// A device's node under /dev/: its name, or Android's "block/" and its name.
using NodeName = char[sizeof(kAndroidBlockDir) - 1 + sizeof(DeviceName)];

// The value of `key` when the line holds it and it fits `value`.
template <std::size_t N>
void take_value(std::string_view line, std::string_view key, char (&value)[N])
{
    if (!line.starts_with(key) || line.size() - key.size() >= N)
        return;
    line.remove_prefix(key.size());
    std::memcpy(value, line.data(), line.size());
    value[line.size()] = '\0';
}

// A device's name as one node under /dev/: no path, nothing hidden.
bool plain_device_name(const char *device)
{
    return device[0] != '\0' && device[0] != '.' && std::strchr(device, '/') == nullptr;
}

// A partition with a name, as its uevent says of it (DEVTYPE=partition,
// DEVNAME=mmcblk1p5, PARTNAME=vendordata).
struct NamedPartition {
    DeviceName device = {};
    PartitionName name = {};
};

std::optional<NamedPartition> read_named_partition(const char *entry)
{
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof(path), "%s/%s/uevent", kSysBlock, entry);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(path))
        return std::nullopt;
    vd::text_file uevent(path);
    if (!uevent.valid())
        return std::nullopt;
    NamedPartition partition;
    bool is_partition = false;
    char buffer[255];
    while (const std::optional<std::string_view> line = next_line(uevent, buffer)) {
        is_partition = is_partition || *line == "DEVTYPE=partition";
        take_value(*line, "DEVNAME=", partition.device);
        take_value(*line, "PARTNAME=", partition.name);
    }
    if (!is_partition || !plain_device_name(partition.device) || partition.name[0] == '\0')
        return std::nullopt;
    return partition;
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, DirCloser>;

unique_dir open_directory(const char *path)
{
    vd::unique_fd fd = vd::open_descriptor(path, O_RDONLY | O_DIRECTORY);
    unique_dir dir(fd.valid() ? fdopendir(fd.get()) : nullptr);
    if (dir)
        fd.release();
    return dir;
}

// The partitions the kernel reports with a partition's name: the first, and
// a second, which leaves the name ambiguous.
struct NameMatch {
    DeviceName first = {};
    DeviceName second = {};
};

// One pass over the block devices for the names of the wanted slots.
void scan_block_names(const PartitionSlot (&slots)[E_VD_MAX], const bool (&wanted)[E_VD_MAX],
                      NameMatch (&matches)[E_VD_MAX])
{
    const unique_dir dir = open_directory(kSysBlock);
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        const std::optional<NamedPartition> partition = read_named_partition(entry->d_name);
        for (std::size_t k = 0; partition && k < E_VD_MAX; ++k) {
            if (!wanted[k] || std::strcmp(partition->name, slots[k].label) != 0)
                continue;
            char *place = matches[k].first[0] == '\0' ? matches[k].first : matches[k].second;
            std::snprintf(place, sizeof(DeviceName), "%s", partition->device);
        }
    }
}

// Where the node of a block device lives under /dev/: "mmcblk1p5", or on
// Android "block/mmcblk1p5"; false when neither exists.
bool node_of(const char *device, NodeName &node)
{
    for (const char *dir : {"", kAndroidBlockDir}) {
        char path[PATH_MAX];
        std::snprintf(node, sizeof(NodeName), "%s%s", dir, device);
        std::snprintf(path, sizeof(path), "%s%s", vd::kDevPrefix, node);
        if (access(path, F_OK) == 0)
            return true;
    }
    return false;
}

void take_named_node(const PartitionSlot &slot, std::string_view node, vd::FoundBy how)
{
    if (is_primary_device(slot, node)) {
        VD_LOGW("%s [%s:%d] %s is %s%.*s, the partition of %s: the backup counts as missing", slot.label,
                vd::kDevPrefix, static_cast<int>(node.size()), node.data(), vd::kPrimaryName);
        return;
    }
    if (!store_path(slot, kDevPrefixLength + node.size() + 1, node, how)) {
        VD_LOGE("%s [%s:%d] Error: cannot get vendor data emmc block path");
        return;
    }
    log_found(slot);
}

// Android's link for the slot's name, resolved to a node under /dev/.
void take_by_name_link(const PartitionSlot &slot)
{
    char link[sizeof(kByNameDir) + sizeof(PartitionName)];
    char node[PATH_MAX];
    std::snprintf(link, sizeof(link), "%s%s", kByNameDir, slot.label);
    if (realpath(link, node) != nullptr && std::strncmp(node, vd::kDevPrefix, kDevPrefixLength) == 0)
        take_named_node(slot, node + kDevPrefixLength, vd::FoundBy::by_name_link);
}

// The one partition the kernel reports with the slot's name.
void take_block_name(const PartitionSlot &slot, const NameMatch &match)
{
    if (match.first[0] == '\0')
        return;
    if (match.second[0] != '\0') {
        VD_LOGW("%s [%s:%d] partition name %s on both %s and %s: the partition counts as missing", slot.label,
                match.first, match.second);
        return;
    }
    NodeName node;
    if (!node_of(match.first, node)) {
        VD_LOGW("%s [%s:%d] %s, named %s, has no node in %s or %s%s: the partition counts as missing", match.first,
                slot.label, vd::kDevPrefix, vd::kDevPrefix, kAndroidBlockDir);
        return;
    }
    take_named_node(slot, node, vd::FoundBy::block_name);
}

// The missing partitions by the names their partition table gives them:
// Android's links first (made for the device the board boots from), else
// the block partition of that name, which must be the only one. True when
// either path is known after it.
bool find_named_block_partitions()
{
    const PartitionSlot slots[E_VD_MAX] = {primary_slot(), backup_slot()};
    bool wanted[E_VD_MAX] = {};
    for (std::size_t k = 0; k < E_VD_MAX; ++k) {
        if (*slots[k].path == nullptr)
            take_by_name_link(slots[k]);
        wanted[k] = *slots[k].path == nullptr;
    }
    if (wanted[E_VD_VENDORADATA] || wanted[E_VD_VDRESTORE]) {
        NameMatch matches[E_VD_MAX];
        scan_block_names(slots, wanted, matches);
        for (std::size_t k = 0; k < E_VD_MAX; ++k)
            take_block_name(slots[k], matches[k]);
    }
    return gVDInfo.partition_path != nullptr || gVDInfo.partition_restore_path != nullptr;
}

// ---- choosing the way

// The way a path kept from an earlier attempt was found: the missing one is
// looked up the same way, so that both copies come from one flow.
vd::FoundBy kept_way()
{
    const vd::FoundBy primary = found_by(primary_slot());
    return primary != vd::FoundBy::nothing ? primary : found_by(backup_slot());
}

// Existing boards keep their way: the key device's presence selects its
// keys, else /proc/mtd's names; only where they name neither partition do
// the names of block partitions count. False when the partition table
// cannot be read and no name counts.
bool find_partitions()
{
    switch (kept_way()) {
    case vd::FoundBy::emmc_key: {
        const vd::unique_fd keys = vd::open_descriptor(vd::kEmmcKeyDevice, O_RDONLY);
        is_emmc = 1;
        find_emmc_partitions(keys.get(), false);
        return true;
    }
    case vd::FoundBy::by_name_link:
    case vd::FoundBy::block_name:
        is_emmc = 1;
        find_named_block_partitions();
        return true;
    case vd::FoundBy::mtd_list:
        is_emmc = 0;
        return read_mtd_partitions() || log_no_mtd_list();
    case vd::FoundBy::nothing:
        break;
    }
    // the key device's presence alone selects the eMMC flow; the keys are
    // read through the same descriptor (an open of a card's device is not free)
    const vd::unique_fd keys = vd::open_descriptor(vd::kEmmcKeyDevice, O_RDONLY);
    is_emmc = keys.valid() ? 1 : 0;
    if (is_emmc) {
        find_emmc_partitions(keys.get(), true);
        return true;
    }
    const bool listed = read_mtd_partitions();
    if (gVDInfo.partition_path == nullptr && gVDInfo.partition_restore_path == nullptr &&
        find_named_block_partitions()) {
        is_emmc = 1;
        return true;
    }
    return listed || log_no_mtd_list();
}

} // namespace

namespace vd {

FoundBy found_by(vd_part_index index)
{
    return ::found_by(index == E_VD_VENDORADATA ? primary_slot() : backup_slot());
}

} // namespace vd

extern "C" char *extract_partition_path(void)
{
    if (!find_partitions())
        return nullptr;

    gVDInfo.nand[E_VD_VENDORADATA].dev = gVDInfo.partition_path;
    gVDInfo.nand[E_VD_VDRESTORE].dev = gVDInfo.partition_restore_path;
    return gVDInfo.partition_path;
}

// ---------------------------------------------------------------------------
// Partition geometry and alignment
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kEmmcPageSize = 2048;
constexpr unsigned int kFallbackPage = 2048;
constexpr unsigned int kFallbackBlock = 0x20000;

// Reads /sys/class/mtd/<device>/<attribute> into member; an attribute that
// cannot be read, holds no number or does not fit 32 bits leaves it unchanged.
void read_mtd_attribute(const char *device, const char *attribute, uint32_t &member)
{
    std::optional<uint64_t> value;
    char path[512];
    const int length = std::snprintf(path, sizeof(path), "%s%s/%s", vd::kSysMtd, device, attribute);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof(path)) {
        vd::text_file file(path);
        if (file.valid()) {
            DecimalScan scan;
            int c;
            while ((c = file.next()) != EOF && scan.feed(c)) {
            }
            value = scan.result();
        }
    }
    if (!value || *value > UINT32_MAX) {
        VD_LOGE("%s [%s:%d] fscanf error = %d", errno);
        return;
    }
    member = static_cast<uint32_t>(*value);
}

// Sizes that flash has: a write unit of 1 byte (NOR-type devices program
// single bytes) to a NAND page of 64 KiB, and an erase block of whole write
// units up to 64 MiB. Anything larger would wrap the alignment near 2^32 or
// size a buffer from a corrupt attribute.
bool flash_geometry(uint32_t block_size, uint32_t page_size)
{
    constexpr uint32_t kMaxPage = 64 * 1024, kMaxBlock = 64 * 1024 * 1024;
    const bool page_ok = page_size != 0 && page_size <= kMaxPage;
    return page_ok && block_size != 0 && block_size % page_size == 0 && block_size <= kMaxBlock;
}

int load_emmc_geometry()
{
    gVDInfo.nand[E_VD_VENDORADATA].partition_size = 0;
    gVDInfo.nand[E_VD_VDRESTORE].partition_size = 0;
    gVDInfo.block_size = 0;
    gVDInfo.page_size = kEmmcPageSize;
    gVDInfo.partition_addr_start = 0;
    gVDInfo.partition_addr_backup = gVDInfo.block_size;
    gVDInfo.nand[E_VD_VENDORADATA].nand_offset = 0;
    gVDInfo.nand[E_VD_VDRESTORE].nand_offset = 0;
    VD_LOGD("%s [%s:%d] size = %d, erase = %d, write = %d emmc flow", gVDInfo.nand[E_VD_VENDORADATA].partition_size,
            gVDInfo.block_size, gVDInfo.page_size);
    return 0;
}

int load_nand_geometry()
{
    vd_nand_info_s &primary = gVDInfo.nand[E_VD_VENDORADATA];
    vd_nand_info_s &backup = gVDInfo.nand[E_VD_VDRESTORE];

    read_mtd_attribute(gVDInfo.partition_name, "size", primary.partition_size);
    if (gVDInfo.partition_restore_name != nullptr)
        read_mtd_attribute(gVDInfo.partition_restore_name, "size", backup.partition_size);
    // the primary's erase and page sizes serve both partitions
    read_mtd_attribute(gVDInfo.partition_name, "erasesize", gVDInfo.block_size);
    read_mtd_attribute(gVDInfo.partition_name, "writesize", gVDInfo.page_size);

    gVDInfo.partition_addr_start = 0;
    gVDInfo.partition_addr_backup = gVDInfo.block_size;
    VD_LOGD("%s [%s:%d] size = %d,%d erase = %d, write = %d", primary.partition_size, backup.partition_size,
            gVDInfo.block_size, gVDInfo.page_size);

    const bool has_size = primary.partition_size != 0 || backup.partition_size != 0;
    if (!has_size || !flash_geometry(gVDInfo.block_size, gVDInfo.page_size)) {
        VD_LOGE("%s [%s:%d] Error: wrong partition infor size: size = %d,%d erase = %d, write = %d",
                primary.partition_size, backup.partition_size, gVDInfo.block_size, gVDInfo.page_size);
        return -1;
    }

    primary.nand_offset = 0;
    backup.nand_offset = 0;
    gVDInfo.block_mask = 0U - gVDInfo.block_size;
    gVDInfo.page_mask = 0U - gVDInfo.page_size;
    return 0;
}

// Rounds value up to a multiple of size, wrapping around in 32 bits. The
// mask serves a power of two only: erase blocks of 384 KiB exist.
unsigned int align_up(unsigned int value, uint32_t size)
{
    return (value + size - 1U) / size * size;
}

} // namespace

extern "C" int load_partition_info(void)
{
    vd::forget_logged_bad_blocks();
    if (extract_partition_path() == nullptr) {
        VD_LOGE("%s [%s:%d] Error: Can not get parition information");
        return -1;
    }
    return is_emmc ? load_emmc_geometry() : load_nand_geometry();
}

extern "C" unsigned int align2page(unsigned int value)
{
    if (gVDInfo.page_size == 0 || gVDInfo.page_mask == 0) {
        VD_LOGE("%s [%s:%d] Error: page_size or page_mask is 0");
        return kFallbackPage;
    }
    return align_up(value, gVDInfo.page_size);
}

extern "C" unsigned int align2block(unsigned int value)
{
    if (gVDInfo.block_size == 0 || gVDInfo.block_mask == 0) {
        VD_LOGE("%s [%s:%d] Error: page_size or page_mask is 0");
        return kFallbackBlock;
    }
    return align_up(value, gVDInfo.block_size);
}

namespace vd {

unsigned int copy_size()
{
    const bool has_pages = gVDInfo.page_size != 0 && gVDInfo.page_mask != 0;
    const uint32_t unit = is_emmc ? kEmmcSector : has_pages ? gVDInfo.page_size : kFallbackPage;
    return align_up(trailer::kCopySize, unit);
}

} // namespace vd
