#include "store_access.h"

#include "image_file.h"
#include "log.h"
#include "owned.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vdtool {

namespace {

constexpr std::string_view kLogPrefix = VD_LOG_TAG " ";

// A duplicate of `fd` at 3 or above, or -1 when fd is not open.
int set_aside(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

void put_back(int saved, int fd)
{
    if (saved < 0) {
        close(fd);
        return;
    }
    dup2(saved, fd);
    close(saved);
}

// How discovery found the partition's device, in words; empty when it has none.
std::string found_text(vd_part_index index)
{
    const std::string name = index == E_VD_VENDORADATA ? vd::kPrimaryName : vd::kBackupName;
    const std::string_view path = gVDInfo.nand[index].dev != nullptr ? gVDInfo.nand[index].dev : "";
    switch (vd::found_by(index)) {
    case vd::FoundBy::mtd_list:
        return std::string("named in ") + vd::kProcMtd;
    case vd::FoundBy::emmc_key:
        return "by its key " + name + "_mmcpart= in " + vd::kEmmcKeyDevice;
    case vd::FoundBy::by_name_link:
        return "by the link /dev/block/by-name/" + name;
    case vd::FoundBy::block_name:
        return "by its partition name in /sys/class/block/" + std::string(path.substr(path.rfind('/') + 1)) +
               "/uevent";
    case vd::FoundBy::nothing:
        break;
    }
    return "";
}

CopyState copy_state_of(int32_t state)
{
    switch (state) {
    case VD_COPY_UNREADABLE:
        return CopyState::unreadable;
    case VD_COPY_BLANK:
        return CopyState::blank;
    case VD_COPY_DAMAGED:
        return CopyState::damaged;
    case VD_COPY_STALE:
    case VD_COPY_CURRENT:
        return CopyState::valid; // loads by itself
    default:
        break;
    }
    return CopyState::missing;
}

Checksum checksum_of(int32_t checksum)
{
    return checksum == VD_CHECKSUM_VERIFIED     ? Checksum::verified
           : checksum == VD_CHECKSUM_MISMATCHED ? Checksum::mismatched
                                                : Checksum::none;
}

// Why a copy the store could not read was not read, or nothing.
std::string reason_for(const vd_copy_state_s &copy, const std::string &device)
{
    if (copy.state == VD_COPY_ABSENT && copy.error != 0)
        return "no device " + device + ": " + std::strerror(copy.error);
    if (copy.state != VD_COPY_UNREADABLE)
        return "";
    if (copy.error != 0)
        return "cannot open " + device + ": " + std::strerror(copy.error);
    return "reading " + device + " failed";
}

// One copy as the store's inspection judged it.
void report_copy(CopyReport &report, vd_part_index index, const vd_copy_state_s &copy)
{
    const char *dev = gVDInfo.nand[index].dev;
    report.found = found_text(index);
    if (dev == nullptr || dev[0] == '\0')
        return;
    report.device = dev;
    report.size = copy.partition_size;
    report.state = copy_state_of(copy.state);
    report.reason = reason_for(copy, report.device);
    report.offset = copy.offset;
    report.bad_before = copy.retired_blocks;
    report.checksum = checksum_of(copy.checksum);
    report.sequence = copy.sequence;
}

// The chunk's VD_IMAGE_SIZE bytes at `address`, mapped shared from physical memory.
class ChunkView {
public:
    ChunkView(uint32_t address, bool writable)
        : mem_(open(vd::kKernelMem, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC)),
          page_offset_(address % static_cast<uint32_t>(sysconf(_SC_PAGESIZE))),
          mapping_(mem_.valid() ? mmap(nullptr, page_offset_ + VD_IMAGE_SIZE,
                                       writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, mem_.get(),
                                       static_cast<off_t>(address - page_offset_))
                                : MAP_FAILED,
                   page_offset_ + VD_IMAGE_SIZE)
    {
    }

    bool valid() const { return mapping_.valid(); }
    unsigned char *image() const { return mapping_.get() + page_offset_; }
    bool sync() const { return msync(mapping_.get(), mapping_.length(), MS_SYNC) == 0; }

private:
    vd::unique_fd mem_;
    uint32_t page_offset_;
    vd::unique_mapping mapping_;
};

void read_chunk(Inspection &result)
{
    result.chunk_address = static_cast<uint32_t>(vendor_data_parse_offset());
    if (result.chunk_address == 0)
        return;
    const ChunkView view(result.chunk_address, false);
    if (!view.valid()) {
        result.chunk = ChunkState::unreadable;
        return;
    }
    result.chunk_bytes.assign(view.image(), view.image() + VD_IMAGE_SIZE);
    result.chunk = has_marker(result.chunk_bytes) ? ChunkState::in_use : ChunkState::unused;
}

// Whether the partition's device opens for writing; why not, in reason.
bool device_writable(const vd_nand_info_s *nand, const char *name, std::string &reason)
{
    if (nand->dev == nullptr || nand->dev[0] == '\0') {
        reason = std::string("no ") + name + " partition";
        return false;
    }
    // the store's own open reports no cause: an unwritable device is a permission to fix
    if (const vd::unique_fd writable(open(nand->dev, O_RDWR | O_CLOEXEC)); !writable.valid()) {
        reason = std::string("cannot open ") + nand->dev + " (" + name + ") for writing: " + std::strerror(errno);
        if (errno == EACCES || errno == EPERM)
            reason += " (run as a user who may write the device)";
        return false;
    }
    return true;
}

// Both reasons, as one text.
std::string joined(const std::string &first, const std::string &second)
{
    return first.empty() || second.empty() ? first + second : first + "; " + second;
}

// Writes the image with its trailer at the partition's first good block and
// reads both back.
bool write_copy(unsigned char *staging, vd_nand_info_s *nand, const char *name, std::string &reason)
{
    if (!device_writable(nand, name, reason))
        return false;
    nand->nand_offset = 0;
    if (!is_emmc) {
        const vd::unique_fd fd(open(nand->dev, O_RDONLY | O_CLOEXEC));
        const int good = fd.valid() ? vendor_data_find_good_block(fd.get(), nand) : -1;
        if (good < 0) {
            reason = std::string("no good erase block in ") + name;
            return false;
        }
        nand->nand_offset = static_cast<uint32_t>(good);
    }
    if (qk_vendor_data_write_partition(staging, VD_IMAGE_SIZE, nand) != 0) {
        reason = std::string("writing ") + name + " failed";
        return false;
    }
    Bytes back(vd::trailer::kCopySize, 0);
    if (qk_vendor_data_read_partition(back.data(), vd::trailer::kCopySize, nand) != 0 ||
        std::memcmp(back.data(), staging, VD_IMAGE_SIZE) != 0 ||
        vd::trailer::assess(back.data()).verdict != vd::trailer::Verdict::verified) {
        reason = std::string(name) + " does not read back as written";
        return false;
    }
    return true;
}

// A running process keeps working on a chunk that holds an image: it gets the new one.
bool replace_chunk_image(const Bytes &image, std::string &reason)
{
    const uint32_t address = static_cast<uint32_t>(vendor_data_parse_offset());
    if (address == 0)
        return true;
    const ChunkView view(address, true);
    if (!view.valid() || !has_marker(Bytes(view.image(), view.image() + VD_IMAGE_SIZE)))
        return true; // the next start-up resets a chunk without an image from flash
    std::memcpy(view.image(), image.data(), VD_IMAGE_SIZE);
    if (!view.sync()) {
        reason = "the chunk in reserved memory could not be updated";
        return false;
    }
    return true;
}

Inspection unread_copies()
{
    Inspection result;
    result.primary.label = "primary";
    result.primary.name = vd::kPrimaryName;
    result.backup.label = "backup";
    result.backup.name = vd::kBackupName;
    return result;
}

// Both copies as a start-up would judge them, under the caller's hold.
void read_copies(Inspection &result)
{
    vd_store_state_s state{};
    vd::inspect_copies(state);
    report_copy(result.primary, E_VD_VENDORADATA, state.copies[E_VD_VENDORADATA]);
    report_copy(result.backup, E_VD_VDRESTORE, state.copies[E_VD_VDRESTORE]);
    result.degraded = state.degraded;
}

// What a copy may be to the record: one that loads (2), one that cannot be
// read and so may hold it (1), or nothing (0).
int record_weight(const CopyReport &copy)
{
    return copy.state == CopyState::valid ? 2 : copy.state == CopyState::unreadable ? 1 : 0;
}

bool may_hold_record(const CopyReport &copy) { return record_weight(copy) > 0; }

// Why a device must not be provisioned over without --force, or nothing:
// a copy that may hold the record.
std::optional<std::string> record_kept(const Inspection &found)
{
    for (const CopyReport *copy : {&found.primary, &found.backup}) {
        if (copy->state == CopyState::unreadable)
            return "the " + copy->label + " copy cannot be read (" + copy->reason +
                   "): it may hold the record (--force to overwrite it)";
        // what a cut or a decay left of a record is for a person to judge
        if (copy->state == CopyState::damaged)
            return "the " + copy->label + " copy is damaged: it may hold what is left of the record (--force to "
                                          "overwrite it)";
    }
    if (found.primary.state == CopyState::valid || found.backup.state == CopyState::valid)
        return std::string("a copy of the record already loads (--force to overwrite it)");
    return std::nullopt;
}

// Only those who may write the devices take the lock for writing: which cannot, or that the lock was not had.
std::string why_not_writable()
{
    std::string primary_reason, backup_reason;
    const bool primary = device_writable(&gVDInfo.nand[E_VD_VENDORADATA], vd::kPrimaryName, primary_reason);
    const bool backup = device_writable(&gVDInfo.nand[E_VD_VDRESTORE], vd::kBackupName, backup_reason);
    return primary && backup ? "the store lock could not be taken for writing: nothing was changed"
                             : joined(primary_reason, backup_reason);
}

// The image in both partitions and the chunk in use, under the caller's
// hold, over the copies `found` there. As a commit writes: first the copy
// that holds less of the record (one that loads last; the primary first
// where they are alike), then the other once the first is written, or where
// the other holds no record either (one copy is a store), so that a failed
// write, a power cut or a crash never takes the record's last copy with it.
bool write_copies(const Bytes &image, const Inspection &found, std::string &reason)
{
    // the partition write sends whole pages
    Bytes staging(vd::copy_size(), 0);
    std::copy(image.begin(), image.end(), staging.begin());
    const bool backup_first = record_weight(found.primary) > record_weight(found.backup);
    const vd_part_index order[2] = {backup_first ? E_VD_VDRESTORE : E_VD_VENDORADATA,
                                    backup_first ? E_VD_VENDORADATA : E_VD_VDRESTORE};
    const CopyReport &second = backup_first ? found.primary : found.backup;
    const auto name = [](vd_part_index index) {
        return index == E_VD_VENDORADATA ? vd::kPrimaryName : vd::kBackupName;
    };
    std::string first_reason, second_reason;
    const bool first_written = write_copy(staging.data(), &gVDInfo.nand[order[0]], name(order[0]), first_reason);
    bool second_written = false;
    if (first_written || !may_hold_record(second))
        second_written = write_copy(staging.data(), &gVDInfo.nand[order[1]], name(order[1]), second_reason);
    else
        second_reason = std::string(name(order[1])) + " left as it was: it may hold the record";
    reason = joined(first_reason, second_reason);
    return first_written && second_written && replace_chunk_image(image, reason);
}

} // namespace

StoreOutputAside::StoreOutputAside(std::string &lines) : lines_(lines)
{
    std::fflush(stdout);
    std::fflush(stderr);
    capture_ = memfd_create("vendordata-store-lines", MFD_CLOEXEC);
    saved_out_ = set_aside(STDOUT_FILENO);
    saved_err_ = set_aside(STDERR_FILENO);
    // without a memory file the lines go to standard error, as they come
    dup2(capture_ >= 0 ? capture_ : STDERR_FILENO, STDOUT_FILENO);
    if (capture_ >= 0)
        dup2(capture_, STDERR_FILENO);
}

StoreOutputAside::~StoreOutputAside()
{
    std::fflush(stdout);
    std::fflush(stderr);
    put_back(saved_out_, STDOUT_FILENO);
    put_back(saved_err_, STDERR_FILENO);
    if (capture_ < 0)
        return;
    const vd::unique_fd capture(capture_);
    char buffer[4096];
    ssize_t got;
    for (off_t at = 0; (got = pread(capture.get(), buffer, sizeof buffer, at)) > 0; at += got)
        lines_.append(buffer, static_cast<std::size_t>(got));
}

std::string lines_to_show(const std::string &lines, bool every)
{
    std::string shown;
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        const std::string_view line(lines.data() + at, end - at);
        at = end + 1;
        // "VENDORDATA E 12-24 08:49:40 ...": the letter after the tag is the priority
        const bool logged = line.starts_with(kLogPrefix) && line.size() > kLogPrefix.size();
        const char priority = logged ? line[kLogPrefix.size()] : '\0';
        const bool warning = priority == 'W' || priority == 'E' || priority == 'F' ||
                             (!logged && line.find("Error") != std::string_view::npos);
        if (!line.empty() && (every || warning)) {
            shown.append(line);
            shown += '\n';
        }
    }
    return shown;
}

const char *state_name(CopyState state)
{
    switch (state) {
    case CopyState::missing:
        return "missing";
    case CopyState::unreadable:
        return "unreadable";
    case CopyState::blank:
        return "blank";
    case CopyState::damaged:
        return "damaged";
    case CopyState::valid:
        return "valid";
    }
    return "?";
}

std::optional<Bytes> load_image()
{
    const unsigned char *image = qk_vendor_data_init();
    if (image == nullptr)
        return std::nullopt;
    return Bytes(image, image + VD_IMAGE_SIZE);
}

Committed commit_spans(const std::vector<Span> &spans)
{
    std::vector<vd_span> batch;
    for (const Span &span : spans)
        batch.push_back({span.offset, static_cast<unsigned>(span.bytes.size()), span.bytes.data()});
    // held here as well, so that a lock not had is told apart from a commit
    // that failed; taken for writing, it takes in what others committed
    const vd::StoreLock lock(vd::Want::write);
    if (!lock.may_write())
        return Committed::no_lock;
    return vendor_data_write_spans(batch.data(), batch.size()) == 0 ? Committed::durable : Committed::failed;
}

Inspection inspect()
{
    Inspection result = unread_copies();
    qk_vendor_data_release();
    if (load_partition_info() == 0) {
        result.found = true;
        result.emmc = is_emmc != 0;
        result.block_size = gVDInfo.block_size;
        result.page_size = gVDInfo.page_size;
        // both copies in one hold, so that no commit falls between them
        const vd::StoreLock lock;
        read_copies(result);
        read_chunk(result);
    }
    qk_vendor_data_release();
    return result;
}

Provisioned provision(const Bytes &image, bool force, std::string &reason)
{
    qk_vendor_data_release();
    if (load_partition_info() != 0) {
        reason = "the store's partitions are not found";
        return Provisioned::not_found;
    }
    Provisioned result = Provisioned::failed;
    {
        const vd::StoreLock lock;
        if (!lock.may_write()) {
            reason = why_not_writable();
        } else {
            Inspection found = unread_copies();
            read_copies(found);
            if (std::optional<std::string> kept; !force && (kept = record_kept(found))) {
                reason = *kept;
                result = Provisioned::holds_record;
            } else if (write_copies(image, found, reason)) {
                result = Provisioned::written;
            }
        }
    }
    qk_vendor_data_release();
    return result;
}

} // namespace vdtool
