// The tool's way into the store: the store's own start-up, commit and
// partition I/O, with the store's standard output kept off the tool's.
#pragma once

#include "field_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdtool {

// While alive, descriptors 1 and 2 point at a memory file: the store logs on
// standard error and prints its commit's progress on standard output, and
// the tool shows those lines only when asked (-v) or when a command fails.
// At the end its lines are added to `lines`.
class StoreOutputAside {
public:
    explicit StoreOutputAside(std::string &lines);
    ~StoreOutputAside();
    StoreOutputAside(const StoreOutputAside &) = delete;
    StoreOutputAside &operator=(const StoreOutputAside &) = delete;

private:
    std::string &lines_;
    int capture_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// The store's lines to show: every one that is not empty, or (after a
// failure) those logged at warning priority or above and the progress lines
// that report an error.
std::string lines_to_show(const std::string &lines, bool every);

// The image the store works on, as its start-up loads it; nothing when no
// image can be had.
std::optional<Bytes> load_image();

struct Span {
    unsigned offset;
    Bytes bytes;
};
// Applies the spans and commits once, under the store lock held for writing.
enum class Committed { durable, no_lock, failed };
Committed commit_spans(const std::vector<Span> &spans);

// One partition's copy as a start-up would read it; valid: it loads by
// itself, whether or not it holds the record.
enum class CopyState { missing, unreadable, blank, damaged, valid };
const char *state_name(CopyState state);

// The copy's trailer: none (the factory's or an older version's copy),
// verified (its CRC matches the image), or mismatched.
enum class Checksum { none, verified, mismatched };

struct CopyReport {
    std::string label;  // "primary" or "backup"
    std::string name;   // "vendordata" or "vd_restore"
    std::string device; // "/dev/mtd0"; empty when missing
    std::string found;  // how discovery found the device, e.g. "named in /proc/mtd"
    uint32_t size = 0;  // NAND partition size
    uint32_t offset = 0;
    unsigned bad_before = 0; // bad erase blocks in front of the copy
    CopyState state = CopyState::missing;
    Bytes bytes; // the image, of a copy in a file
    Checksum checksum = Checksum::none;
    uint64_t sequence = 0; // of a verified trailer
    std::string reason;    // why an unreadable copy could not be read
};

enum class ChunkState { none, unreadable, unused, in_use };

struct Inspection {
    bool found = false; // the partitions were discovered
    bool emmc = false;
    uint32_t block_size = 0;
    uint32_t page_size = 0;
    CopyReport primary;
    CopyReport backup;
    uint32_t degraded = 0; // the store's VD_DEGRADED_* bits: 0 when both copies hold the record alike
    uint32_t chunk_address = 0;
    ChunkState chunk = ChunkState::none;
    Bytes chunk_bytes;
};
// Reads both copies under one hold of the store lock, changing nothing.
Inspection inspect();

// Writes `image` to both partitions at their first good blocks, each read
// back and compared, and into the chunk when one is in use. Unless `force`,
// a device where a copy loads, or where a copy cannot be read (a start-up
// takes it as one that may hold the record), is left as it is. The look and
// the writes are one hold of the store lock, so no commit falls between.
// `reason` says why it was not written (each copy's, when both failed).
enum class Provisioned { written, not_found, holds_record, failed };
Provisioned provision(const Bytes &image, bool force, std::string &reason);

} // namespace vdtool
