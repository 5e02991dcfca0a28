#include "fuzz_world.h"

#include "model_route.h"
#include "trailer.h"

#include "vendordata.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzworld {

namespace {

constexpr char kWorldMarker[] = "/proc/vdworld/marker";
constexpr char kMtdAttributes[] = "/sys/class/mtd/";

// Takes the reason from errno, so it has to follow the failed call before anything else changes
// it.
[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "fuzz world: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// The name becomes one path component under the attribute directory: a slash or .. would lead
// elsewhere, and the length stays under the 255 bytes Linux allows a file name.
bool plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < 200;
}

} // namespace

void write_file(const std::string &path, std::string_view bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        broken("cannot write " + path);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from what was stored; with no
    // bytes the file is left empty.
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0)
            broken("cannot write " + path);
        done += static_cast<std::size_t>(put);
    }
    close(fd);
}

std::optional<Bytes> read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Bytes bytes;
    uint8_t buffer[65536];
    ssize_t got;
    // A directory opens but its first read fails, leaving got at -1 and so no result, while an
    // empty file gives an empty vector.
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    close(fd);
    if (got < 0)
        return std::nullopt;
    return bytes;
}

void remove_path(const std::string &path)
{
    // unlink refuses a directory, so rmdir gets a try; errno is then rmdir's, and ENOENT means
    // nothing was there. A directory with entries left stops the program.
    if (unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0 && errno != ENOENT)
        broken("cannot remove " + path);
}

void write_proc_mtd(std::string_view text)
{
    write_file("/proc/mtd", text);
}

void write_cmdline(std::string_view text)
{
    write_file("/proc/cmdline", text);
}

bool write_mtd_attribute(const std::string &device, const char *attribute, std::string_view text)
{
    if (!plain_name(device))
        return false;
    const std::string dir = kMtdAttributes + device;
    if (mkdir(kMtdAttributes, 0755) != 0 && errno != EEXIST)
        broken("cannot make " + std::string(kMtdAttributes));
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        broken("cannot make " + dir);
    write_file(dir + "/" + attribute, text);
    return true;
}

void remove_mtd_attributes(const std::string &device)
{
    if (!plain_name(device))
        return;
    const std::string dir = kMtdAttributes + device;
    // The directory must be empty before it can go, so an attribute name given to
    // write_mtd_attribute has to be in this list too.
    for (const char *attribute : {"size", "erasesize", "writesize"})
        remove_path(dir + "/" + attribute);
    remove_path(dir);
}

DeviceKind device_kind(uint8_t selector)
{
    // mostly files: the interesting paths need a copy that can be read
    switch (selector % 8) {
    case 6:
        return DeviceKind::directory;
    case 7:
        return DeviceKind::missing;
    default:
        return DeviceKind::file;
    }
}

void make_device(const std::string &path, DeviceKind kind, std::string_view bytes)
{
    // Clearing the path first lets a file follow a directory of an earlier input, and is all that
    // a missing device needs.
    remove_device(path);
    if (kind == DeviceKind::file)
        write_file(path, bytes);
    else if (kind == DeviceKind::directory && mkdir(path.c_str(), 0755) != 0)
        broken("cannot make " + path);
}

void remove_device(const std::string &path)
{
    remove_path(path);
}

void check_path_views()
{
    check(gVDInfo.nand[E_VD_VENDORADATA].dev == gVDInfo.partition_path &&
              gVDInfo.nand[E_VD_VDRESTORE].dev == gVDInfo.partition_restore_path,
          "device views are the paths");
    // The 5 skips "/dev/": for /dev/mmcblk0p5 the name has to point at mmcblk0p5 within the same
    // buffer, as addresses are compared, not text.
    check(!gVDInfo.partition_path || gVDInfo.partition_name == gVDInfo.partition_path + 5, "name inside the path");
    check(!gVDInfo.partition_restore_path || gVDInfo.partition_restore_name == gVDInfo.partition_restore_path + 5,
          "backup name inside the path");
}

std::optional<uint32_t> attribute_number(const std::optional<Bytes> &text)
{
    if (!text)
        return std::nullopt;
    std::size_t i = 0;
    while (i < text->size() && std::isspace((*text)[i]))
        ++i;
    uint64_t value = 0;
    std::size_t digits = 0;
    // Text after the digits is ignored, such as a closing newline. Testing at each step keeps
    // value within 32 bits before the next multiplication: 4294967295 passes, 4294967296 gives
    // nothing.
    for (; i < text->size() && std::isdigit((*text)[i]); ++i, ++digits) {
        value = value * 10 + ((*text)[i] - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool holds_valid_image(const std::optional<Bytes> &bytes)
{
    static const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7f};
    return bytes && bytes->size() >= VD_IMAGE_SIZE && std::memcmp(bytes->data() + VD_MARKER_OFFSET, marker, 4) == 0;
}

FlashPair flash_pair(const std::vector<std::string_view> &piece)
{
    // The fifth piece may be short: missing bytes read as 0, which selects NAND, two files and no
    // bad blocks. At least seven pieces are needed, and the pair keeps views on their bytes.
    const auto byte = [&](std::size_t i) { return piece[4].size() > i ? static_cast<uint8_t>(piece[4][i]) : uint8_t{0}; };
    return {(byte(4) & 1) != 0, piece[0], piece[1], piece[2], piece[3], device_kind(byte(0)), device_kind(byte(1)),
            byte(2), byte(3), piece[5], piece[6]};
}

namespace {

constexpr char kKeyDevice[] = "/dev/mmcblk0p3";

// The NAND devices of the pair in the flash model, made anew for each input
// (never destroyed: no static constructor or destructor).
flashmodel::Flash *gFlash;
// per copy: how many bytes the input gave its device
uint64_t gInputLength[2];

// A NAND device file of the input: a device of the flash model of the size
// the attribute gives, holding the input's bytes (and erased beyond them),
// which the store's system calls reach through the route. A geometry the
// model cannot take (no page, no erase block, or one that is no whole
// pages) leaves a plain file, which answers no MTD request.
void make_nand_device(Geometry &geometry, int copy, DeviceKind kind, std::string_view bytes)
{
    const char *path = geometry.device(copy);
    const flashmodel::Geometry model{flashmodel::Kind::nand, geometry.partition_size(copy), geometry.erase,
                                     geometry.page};
    flashmodel::Device *dev = kind == DeviceKind::file ? gFlash->add(path + 5, model) : nullptr;
    if (!dev) {
        make_device(path, kind, bytes);
        return;
    }
    // the node stays on the path, as a device's does: opens reach the model
    // through the route, and a stat of the path finds it there. The store
    // lock stats the primary's node to choose where writers meet; with the
    // path bare, a routed primary beside a backup that is no device left
    // every write refused at the lock, as on no real device
    make_device(path, DeviceKind::file, {});
    const uint64_t length = std::min<uint64_t>(bytes.size(), model.size);
    dev->storage->write(0, reinterpret_cast<const uint8_t *>(bytes.data()), length);
    gInputLength[copy] = length;
    // a NOR-type device has no bad blocks to report
    if (dev->nor())
        geometry.bad[copy] = 0;
    for (uint32_t block = 0; block < 8; ++block)
        if (geometry.bad[copy] >> block & 1)
            dev->bad.insert(block);
    flashmodel::route(path, *gFlash, *dev);
}

// A model device's bytes up to the last one that is not erased, and at
// least those the input gave: past them the device holds 0xFF.
Bytes model_bytes(const flashmodel::Device &dev, int copy)
{
    // Only write records extend the reach, as an erase leaves 0xFF behind. With 100 input bytes
    // and 2048 written at 4096, reach is 6144 if the device is that large; trailing 0xFF is then
    // trimmed, but not below 100.
    uint64_t reach = gInputLength[copy];
    for (const flashmodel::Record &r : gFlash->log())
        if (r.device == dev.id && r.op == flashmodel::Op::write)
            reach = std::max(reach, std::min(r.offset + r.length, dev.geometry.size));
    Bytes bytes(reach);
    dev.storage->read(0, bytes.data(), reach);
    while (bytes.size() > gInputLength[copy] && bytes.back() == 0xFF)
        bytes.pop_back();
    return bytes;
}

// The geometry as the attribute files give it now.
Geometry attribute_geometry()
{
    const auto number = [](const char *path) { return attribute_number(read_file(path)).value_or(0); };
    // Both partitions take their erase and write sizes from mtd0. An unreadable number becomes 0,
    // which valid refuses for either of those.
    return {number("/sys/class/mtd/mtd0/size"), number("/sys/class/mtd/mtd1/size"),
            number("/sys/class/mtd/mtd0/erasesize"), number("/sys/class/mtd/mtd0/writesize")};
}

Geometry make_nand_pair(const FlashPair &pair)
{
    write_proc_mtd("dev:    size   erasesize  name\n"
                   "mtd0: 00100000 00020000 \"vendordata\"\n"
                   "mtd1: 00100000 00020000 \"vd_restore\"\n");
    write_mtd_attribute("mtd0", "size", pair.size);
    write_mtd_attribute("mtd0", "erasesize", pair.erasesize);
    write_mtd_attribute("mtd0", "writesize", pair.writesize);
    write_mtd_attribute("mtd1", "size", pair.backup_size);
    // the driver knows the sizes the attributes give; one chip, one erase size
    Geometry geometry = attribute_geometry();
    // The masks go in before the devices are made, because make_nand_device copies them into the
    // model and may clear one.
    geometry.bad[0] = pair.primary_bad;
    geometry.bad[1] = pair.backup_bad;
    make_nand_device(geometry, 0, pair.primary_kind, pair.primary_bytes);
    make_nand_device(geometry, 1, pair.backup_kind, pair.backup_bytes);
    return geometry;
}

Geometry make_emmc_pair(const FlashPair &pair)
{
    Geometry geometry{0, 0, 0, 0};
    geometry.emmc = true;
    // The length is spelled out because the text holds NUL bytes: each key with its digit and NUL
    // takes 21 bytes, 42 in all, where a plain string would end after the first key.
    make_device(kKeyDevice, DeviceKind::file, std::string_view("vendordata_mmcpart=5\0vd_restore_mmcpart=6\0", 42));
    make_device(geometry.device(0), pair.primary_kind, pair.primary_bytes);
    make_device(geometry.device(1), pair.backup_kind, pair.backup_bytes);
    return geometry;
}

} // namespace

Geometry make_flash_pair(const FlashPair &pair)
{
    // Clears the previous pair, then creates the model before make_nand_device needs it.
    remove_flash_pair();
    gFlash = new flashmodel::Flash;
    return pair.emmc ? make_emmc_pair(pair) : make_nand_pair(pair);
}

void remove_flash_pair()
{
    // Routes were made on the flash and its devices, so they go before it is deleted. The pointer
    // is left null, which lets this run with no pair in place.
    flashmodel::unroute_all();
    delete std::exchange(gFlash, nullptr);
    gInputLength[0] = gInputLength[1] = 0;
    remove_mtd_attributes("mtd0");
    remove_mtd_attributes("mtd1");
    for (const char *device : {"/dev/mtd0", "/dev/mtd1", kKeyDevice, "/dev/mmcblk0p5", "/dev/mmcblk0p6"})
        remove_device(device);
}

Devices read_devices(const Geometry &geometry)
{
    Devices devices;
    for (int copy = 0; copy < 2; ++copy) {
        const char *path = geometry.device(copy);
        // Without a model device the path is read as a file, so a directory or a missing device
        // gives no bytes.
        const flashmodel::Device *dev = gFlash && !geometry.emmc ? gFlash->find(path + 5) : nullptr;
        devices[copy] = dev ? std::optional<Bytes>(model_bytes(*dev, copy)) : read_file(path);
    }
    return devices;
}

std::optional<Bytes> copy_on(const Geometry &geometry, int copy, const std::optional<Bytes> &device)
{
    const std::optional<uint64_t> offset = geometry.copy_offset(copy);
    if (!device || !offset)
        return std::nullopt;
    const uint64_t end = *offset + vd::trailer::kCopySize;
    // a NAND device holds 0xFF past the bytes it lists, up to its end
    const uint64_t holds = geometry.emmc ? device->size() : std::max<uint64_t>(device->size(), geometry.partition_size(copy));
    if (holds < end)
        return std::nullopt;
    // Starting from 0xFF supplies the erased bytes a NAND list leaves out: if it ends 100 bytes
    // after the offset, those 100 are copied and the rest stay 0xFF.
    Bytes bytes(vd::trailer::kCopySize, 0xFF);
    if (device->size() > *offset)
        std::copy(device->begin() + static_cast<std::ptrdiff_t>(*offset),
                  device->begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(end, device->size())), bytes.begin());
    return bytes;
}

bool same_copy(const Bytes &a, const Bytes &b)
{
    // Both arguments must hold a whole copy, as copy_on returns it. Trailers are compared by what
    // assess makes of them, not byte by byte.
    const vd::trailer::Assessment first = vd::trailer::assess(a.data()), second = vd::trailer::assess(b.data());
    return std::equal(a.begin(), a.begin() + VD_IMAGE_SIZE, b.begin()) && first.verdict == second.verdict &&
           first.sequence == second.sequence;
}

bool copy_loads(const Geometry &geometry, int copy, const std::optional<Bytes> &device)
{
    return holds_valid_image(copy_on(geometry, copy, device));
}

std::optional<Bytes> expected_image(const Geometry &geometry, const std::optional<Bytes> &primary,
                                    const std::optional<Bytes> &backup)
{
    if (!geometry.valid())
        return std::nullopt;
    std::optional<Bytes> best;
    bool best_verified = false;
    for (const auto &[copy, device] : {std::pair{0, &primary}, std::pair{1, &backup}}) {
        if (!copy_loads(geometry, copy, *device))
            continue;
        std::optional<Bytes> found = copy_on(geometry, copy, *device);
        const vd::trailer::Assessment judged = vd::trailer::assess(found->data());
        const bool verified = judged.verdict == vd::trailer::Verdict::verified;
        // The first loadable copy is taken as it is; after that only a verified one replaces it.
        // The backup thus wins over an unverified primary, or with sequence 8 against 7, while at
        // 7 against 7 the strict comparison keeps the primary.
        if (!best || (verified && (!best_verified || judged.sequence > vd::trailer::assess(best->data()).sequence))) {
            best = std::move(found);
            best_verified = verified;
        }
    }
    return best;
}

} // namespace fuzzworld

// Both libFuzzer and the replay driver call this once before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Making a pair unlinks paths such as /dev/mtd0, so a system without the marker file is
    // refused before any input runs.
    struct stat st;
    if (stat(fuzzworld::kWorldMarker, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "this fuzz target writes /proc, /sys/class and /dev: run it inside vdworld\n");
        std::exit(2);
    }
    return 0;
}
