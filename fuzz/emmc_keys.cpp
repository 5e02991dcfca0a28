// The eMMC partition-number keys: discovery on a key device holding the
// input's bytes, read in one pass for both keys.
//
// Input: the key device's bytes, whole.
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <string>

namespace {

using fuzzworld::check;

constexpr char kKeyDevice[] = "/dev/mmcblk0p3";

bool printable(uint8_t c)
{
    return (c >= 0x20 && c <= 0x7e) || c == '\t';
}

// The number after the key at the start of the first printable run that
// begins with "<label>_mmcpart=": blanks, then digits up to the run's end or
// the first other byte. Nothing without a digit; 2^32 for more than 32 bits.
std::optional<uint64_t> key_number(std::string_view device, const std::string &label)
{
    const std::string key = label + "_mmcpart=";
    std::size_t at = 0;
    while (at < device.size()) {
        std::size_t end = at;
        while (end < device.size() && printable(static_cast<uint8_t>(device[end])))
            ++end;
        const std::string_view run = device.substr(at, end - at);
        if (run.starts_with(key)) {
            std::size_t i = key.size();
            while (i < run.size() && (run[i] == ' ' || run[i] == '\t'))
                ++i;
            uint64_t value = 0;
            std::size_t digits = 0;
            for (; i < run.size() && run[i] >= '0' && run[i] <= '9'; ++i, ++digits)
                value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(run[i] - '0'), uint64_t{1} << 32);
            if (digits == 0)
                return std::nullopt;
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The path a key leads to: none for a missing key, one above 99, the key
// partition itself, or (for the backup) the primary's partition.
std::optional<std::string> expected_path(std::optional<uint64_t> number, const std::optional<std::string> &taken)
{
    if (!number || *number > 99 || *number == 3)
        return std::nullopt;
    const std::string path = "/dev/mmcblk0p" + std::to_string(*number);
    if (taken && *taken == path)
        return std::nullopt;
    return path;
}

bool same_path(const char *path, const std::optional<std::string> &expected)
{
    return expected ? path != nullptr && expected == path : path == nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view device(reinterpret_cast<const char *>(data), size);
    fuzzworld::make_device(kKeyDevice, fuzzworld::DeviceKind::file, device);

    const char *result = extract_partition_path();

    const std::optional<std::string> primary = expected_path(key_number(device, "vendordata"), std::nullopt);
    const std::optional<std::string> backup = expected_path(key_number(device, "vd_restore"), primary);
    check(is_emmc == 1, "a key device selects the eMMC flow");
    check(result == gVDInfo.partition_path, "the result is the primary path");
    check(same_path(gVDInfo.partition_path, primary), "primary path from its first key");
    check(same_path(gVDInfo.partition_restore_path, backup), "backup path from its first key");
    fuzzworld::check_path_views();

    qk_vendor_data_release();
    fuzzworld::remove_device(kKeyDevice);
    return 0;
}
