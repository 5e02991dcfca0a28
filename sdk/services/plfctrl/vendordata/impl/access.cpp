// Data access: raw reads of a span, the dual-copy commit, and the typed
// field accessors built on them.
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// pos + len <= VD_IMAGE_SIZE, without wrap-around.
bool span_inside_image(unsigned int pos, unsigned int len)
{
    return pos <= VD_IMAGE_SIZE && len <= VD_IMAGE_SIZE - pos;
}

// ============================================================ commit

uint32_t attempts_for(const vd_nand_info_s *nand)
{
    // eMMC keeps its copy at offset 0: there are no blocks to walk
    return is_emmc ? 1 : gVDInfo.block_size ? nand->partition_size / gVDInfo.block_size : 0;
}

// How a partition's attempts ended.
enum class Outcome {
    committed,  // written and read back equal
    untouched,  // no write went through: the copy is as it was
    unverified, // a write went through but never read back equal
};

using Copy = unsigned char[VD_IMAGE_SIZE];

// The partition's copy as a start-up would read it; false when unreadable.
bool read_copy(vd_nand_info_s *nand, Copy &copy)
{
    std::memset(copy, 0, sizeof copy);
    return qk_vendor_data_read_partition(copy, VD_IMAGE_SIZE, nand) == 0;
}

bool holds_image(vd_nand_info_s *nand, const unsigned char *image)
{
    Copy copy;
    return read_copy(nand, copy) && std::memcmp(copy, image, VD_IMAGE_SIZE) == 0;
}

// Writes one partition and reads it back until the copy compares equal or the
// attempts run out. Every read-back also moves nand_offset to the first good
// block, which is where the next attempt writes.
Outcome commit_partition(const unsigned char *staging, vd_nand_info_s *nand, const char *name)
{
    // no attempt at all (a partition smaller than one block, or not found) commits nothing
    Outcome outcome = Outcome::untouched;
    const uint32_t attempts = attempts_for(nand);
    for (uint32_t i = 0; i < attempts; ++i) {
        if (qk_vendor_data_write_partition(const_cast<unsigned char *>(staging), VD_IMAGE_SIZE, nand) == -1)
            continue;
        if (holds_image(nand, staging)) {
            VD_PRINT("%s %s %d write %s successfully\n", name);
            return Outcome::committed;
        }
        outcome = Outcome::unverified;
        if (nand->nand_offset == 0) {
            VD_PRINT("%s %s %d Error: can not find good block to write, %s\n", name);
            break;
        }
    }
    return outcome;
}

// One partition's part in a commit.
struct CopyCommit {
    vd_nand_info_s *nand;
    const char *name;
    Outcome outcome;
    bool mixed; // readable, carries the marker, yet is not the image
};

CopyCommit commit_copy(const unsigned char *staging, vd_nand_info_s *nand, const char *name)
{
    return {nand, name, commit_partition(staging, nand, name), false};
}

// A read-back can fail or flip bits on its own: a copy that was written but
// not verified is read once more before it counts as failed.
void look_again(CopyCommit &copy, const unsigned char *staging)
{
    if (copy.outcome != Outcome::unverified)
        return;
    Copy found;
    if (!read_copy(copy.nand, found))
        return;
    if (std::memcmp(found, staging, VD_IMAGE_SIZE) == 0) {
        VD_PRINT("%s %s %d write %s successfully\n", copy.name);
        copy.outcome = Outcome::committed;
        return;
    }
    copy.mixed = vendor_data_check(found) == 0;
}

// Whether a start-up would take this partition's copy.
bool copy_loads(vd_nand_info_s *nand)
{
    Copy copy;
    return read_copy(nand, copy) && vendor_data_check(copy) == 0;
}

// Overwrites a copy with zeros, best effort: on NAND the program clears every
// bit even where the erase failed, on eMMC it clears the marker's sector.
void invalidate_copy(vd_nand_info_s *nand, unsigned char *staging, unsigned int staging_size)
{
    if (attempts_for(nand) == 0)
        return;
    std::memset(staging, 0, staging_size);
    qk_vendor_data_write_partition(staging, VD_IMAGE_SIZE, nand);
}

// Commits the image to both partitions; returns 0 when at least one holds it
// and no start-up can take anything else.
//
// A copy that failed may still carry the marker: its old image (untouched),
// or a mix of old and new bits (programmed over a block that did not erase,
// a short write). A start-up takes a primary that carries the marker and never
// looks at the backup, so:
// - beside a committed copy, the failed copy is overwritten with zeros, and a
//   primary that still loads afterwards makes the write not durable;
// - with neither committed, a copy that reads back with the marker but is not
//   the image is overwritten with zeros, so that no start-up takes a mix; an
//   untouched or unreadable copy is left as it is.
int commit_image()
{
    // the partition write sends whole pages: with pages above 2048 bytes, and
    // for a chunk image whose mapping ends with the image, the tail must be ours
    const unsigned int staging_size = align2page(VD_IMAGE_SIZE);
    vd::unique_buffer<unsigned char> staging(staging_size);
    if (!staging.valid())
        return -1;
    std::memset(staging.get(), 0, staging_size);
    std::memcpy(staging.get(), gVDPart, VD_IMAGE_SIZE);

    CopyCommit ret = commit_copy(staging.get(), &gVDInfo.nand[E_VD_VENDORADATA], vd::kPrimaryName);
    CopyCommit ret_vdr = commit_copy(staging.get(), &gVDInfo.nand[E_VD_VDRESTORE], vd::kBackupName);
    look_again(ret, staging.get());
    look_again(ret_vdr, staging.get());

    const bool primary_committed = ret.outcome == Outcome::committed;
    const bool backup_committed = ret_vdr.outcome == Outcome::committed;
    if (primary_committed && backup_committed)
        return 0;
    if (!primary_committed && !backup_committed) {
        for (const CopyCommit *copy : {&ret, &ret_vdr}) {
            if (copy->mixed)
                invalidate_copy(copy->nand, staging.get(), staging_size);
        }
        return -1;
    }
    CopyCommit &failed = primary_committed ? ret_vdr : ret;
    invalidate_copy(failed.nand, staging.get(), staging_size);
    if (&failed == &ret && copy_loads(failed.nand))
        return -1;
    return 0;
}

} // namespace

// ============================================================ raw access

extern "C" int qk_vendor_data_read(unsigned char *output, unsigned int pos, unsigned int len)
{
    if (qk_vendor_data_init() == nullptr) {
        VD_LOGE("%s [%s %d] Error: init failed");
        return -1;
    }
    if (output == nullptr) {
        VD_LOGE("%s [%s %d] Error: wrong param, pos = %d, len = %d", pos, len);
        return -1;
    }
    if (!span_inside_image(pos, len)) {
        VD_LOGE("%s [%s %d] Error: read overflow pos = %d, len = %d", pos, len);
        return -1;
    }
    std::memcpy(output, gVDPart + pos, len);
    return 0;
}

extern "C" unsigned char *vendor_data_extract_raw(int pos, int len)
{
    if (len == 0) {
        VD_LOGE("%s [%s %d] Error: wrong param, pos = %d, len = %d", pos, len);
        return nullptr;
    }
    if (qk_vendor_data_init() == nullptr) {
        VD_LOGE("%s [%s %d] Error: init failed");
        return nullptr;
    }
    if (pos < 0 || len < 0 || !span_inside_image(static_cast<unsigned int>(pos), static_cast<unsigned int>(len))) {
        VD_LOGE("%s [%s %d] Error: extract overflow pos %d + len %d > %d", pos, len, VD_IMAGE_SIZE);
        return nullptr;
    }
    if (gVDPart[pos] == 0) {
        VD_LOGW("%s [%s %d] Warning: no data");
        return nullptr;
    }
    return gVDPart + pos;
}

extern "C" int qk_vendor_data_write(unsigned char *input, unsigned int pos, unsigned int len)
{
    if (input == nullptr || len == 0) {
        VD_LOGE("%s [%s:%d] Error: wrong param, pos = %d, len = %d, input = 0x%" PRIxPTR " ", pos, len,
                reinterpret_cast<uintptr_t>(input));
        return -1;
    }
    if (qk_vendor_data_init() == nullptr) {
        VD_LOGE("%s [%s %d] Error: init failed");
        return -1;
    }
    if (!span_inside_image(pos, len)) {
        VD_LOGE("%s [%s %d] Error: write overflow pos = %d, len = %d", pos, len);
        return -1;
    }
    const vd::StoreLock lock;
    if (!lock.held()) {
        VD_LOGE("%s [%s %d] Error: can not get file lock!!! ");
        return -1;
    }
    // the image keeps the new bytes whatever the commit's outcome; input may
    // point into the image itself
    std::memmove(gVDPart + pos, input, len);
    if (commit_image() != 0) {
        VD_LOGE("%s [%s %d] Error: write restore partition failed ");
        return -1;
    }
    return 0;
}

extern "C" int vendor_data_write_spans(const vd_span *spans, size_t count)
{
    if (qk_vendor_data_init() == nullptr) {
        VD_LOGE("%s [%s %d] Error: init failed");
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!span_inside_image(spans[i].pos, spans[i].len)) {
            VD_LOGE("%s [%s %d] Error: write overflow pos = %d, len = %d", spans[i].pos, spans[i].len);
            return -1;
        }
    }
    const vd::StoreLock lock;
    if (!lock.held()) {
        VD_LOGE("%s [%s %d] Error: can not get file lock!!! ");
        return -1;
    }
    for (size_t i = 0; i < count; ++i)
        std::memmove(gVDPart + spans[i].pos, spans[i].data, spans[i].len);
    if (commit_image() != 0) {
        VD_LOGE("%s [%s %d] Error: write restore partition failed ");
        return -1;
    }
    return 0;
}

// ============================================================ typed fields

namespace {

// The field a reader asked for, or NULL after the line that says why: no
// place for the result, or the extract's own line and the reader's warning.
[[gnu::cold, gnu::noinline]] const unsigned char *field_or_reason(unsigned int pos, unsigned int len,
                                                                  const void *result)
{
    if (result == nullptr) {
        VD_LOGE("%s [%s %d] Error: value is NULL pointer (%d)", pos);
        return nullptr;
    }
    // a pos or len beyond INT_MAX turns negative here and is refused as outside the image
    const unsigned char *field = vendor_data_extract_raw(static_cast<int>(pos), static_cast<int>(len));
    if (field == nullptr)
        VD_LOGW("%s [%s %d] Warning: read position failed, no initial value? (%d)", pos);
    return field;
}

// The same field, with the common case (a started store, a place for the
// result, a field inside the image that holds a value) decided here without a
// call, so that a read costs little more than the copy of its bytes; any
// other case takes the path above, which logs why.
inline const unsigned char *field_for_reader(unsigned int pos, unsigned int len, const void *result)
{
    const unsigned char *image = gVDPart;
    if (image != nullptr && result != nullptr && len != 0 && span_inside_image(pos, len) && image[pos] != 0)
        return image + pos;
    return field_or_reason(pos, len, result);
}

// A prefix 0x, 0o or 0b at *cursor switches the base; later prefixes win.
void take_base_prefix(const char *&cursor, int &base, char letter, int prefix_base)
{
    if (cursor[0] == '0' && cursor[1] == letter) {
        base = prefix_base;
        cursor += 2;
    }
}

// Digits as strtol reads them, limited to 32 bits. After a leading "-" the
// digits may reach 2147483648, so that the lowest integer reads back as written.
int parse_int_text(const char *text)
{
    const char *cursor = text;
    const bool negative = *cursor == '-';
    if (negative)
        ++cursor;
    int base = 10;
    take_base_prefix(cursor, base, 'x', 16);
    take_base_prefix(cursor, base, 'o', 8);
    take_base_prefix(cursor, base, 'b', 2);

    const long long upper = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    const long long digits = std::clamp<long long>(std::strtoll(cursor, nullptr, base), INT_MIN, upper);
    const long long value = negative ? -digits : digits;
    // two's complement: "--2147483648" stays -2147483648
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

} // namespace

extern "C" int qk_vendor_data_read_bool(unsigned int pos, bool *value)
{
    const unsigned char *field = field_for_reader(pos, 1, value);
    if (field == nullptr)
        return -1;
    switch (*field) {
    case 'y':
    case 'Y':
        *value = true;
        return 0;
    case 'n':
    case 'N':
        *value = false;
        return 0;
    default:
        return -1;
    }
}

extern "C" int qk_vendor_data_read_int(unsigned int pos, unsigned int len, int *value)
{
    const unsigned char *field = field_for_reader(pos, len, value);
    if (field == nullptr)
        return -1;
    // a terminated copy: a field of exactly len digits has no 0 byte of its
    // own. The field lies inside the image, so the stack holds any of them
    // and a read allocates nothing.
    char text[VD_IMAGE_SIZE + 1];
    std::memcpy(text, field, len);
    text[len] = '\0';
    *value = parse_int_text(text);
    return 0;
}

extern "C" int qk_vendor_data_read_string(unsigned int pos, unsigned int len, char *value)
{
    const unsigned char *field = field_for_reader(pos, len, value);
    if (field == nullptr)
        return -1;
    std::memcpy(value, field, len);
    return 0;
}

extern "C" int qk_vendor_data_write_bool(bool value, unsigned int pos)
{
    unsigned char letter = value ? 'y' : 'n';
    return qk_vendor_data_write(&letter, pos, 1) == -1 ? -1 : 0;
}

extern "C" int qk_vendor_data_write_int(int value, unsigned int pos, unsigned int len)
{
    // A field longer than the image is refused by the write before it reads
    // the text, so the text never needs more room than the image.
    const std::size_t size = std::max<std::size_t>(255, std::min<std::size_t>(len, VD_IMAGE_SIZE));
    vd::unique_buffer<char> text(size);
    if (!text.valid())
        return -1;
    std::memset(text.get(), 0, size);
    std::snprintf(text.get(), size, "%d", value);
    if (std::strlen(text.get()) > len) {
        VD_LOGE("%s[%s %d] Error: write int by string is over the length (%d) value = %d, string = %s, len = %d", pos,
                value, text.get(), len);
        return -1;
    }
    return qk_vendor_data_write(reinterpret_cast<unsigned char *>(text.get()), pos, len) == -1 ? -1 : 0;
}

extern "C" int qk_vendor_data_write_string(char *value, unsigned int pos, unsigned int len)
{
    return qk_vendor_data_write(reinterpret_cast<unsigned char *>(value), pos, len) == -1 ? -1 : 0;
}
