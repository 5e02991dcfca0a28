// Declarations shared by the store's source units but not exported.
#pragma once

#include "owned.h"
#include "tool_shared.h"
#include "trailer.h"
#include "vendordata.h"

#include <cstddef>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <pthread.h>

#define VD_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// 1 while the eMMC flow is in force, 0 for raw NAND; set by every discovery.
VD_TOOL_SHARED extern int is_emmc;
// The in-process half of the store lock.
VD_HIDDEN extern pthread_mutex_t gVDMutex;

// Finds the device paths of both partitions; returns the primary's or NULL.
VD_HIDDEN char *extract_partition_path(void);
// Runs discovery, then fills in sizes, erase and page sizes and masks.
VD_TOOL_SHARED int load_partition_info(void);

// Applies every span to the image and commits it once, under one hold of the
// store lock; a span outside the image refuses the whole batch with nothing
// changed. With no span it commits the image as it is. Results as
// qk_vendor_data_write.
VD_TOOL_SHARED int vendor_data_write_spans(const struct vd_span *spans, size_t count);

} // extern "C"

namespace vd {

// Fixed places of the device world the store lives in.
inline constexpr const char kProcMtd[] = "/proc/mtd";
inline constexpr const char kSysMtd[] = "/sys/class/mtd/";
inline constexpr const char kEmmcKeyDevice[] = "/dev/mmcblk0p3";
inline constexpr const char kDevPrefix[] = "/dev/";
inline constexpr const char kEmmcPartPrefix[] = "mmcblk0p";
inline constexpr const char kPrimaryName[] = "vendordata";
inline constexpr const char kBackupName[] = "vd_restore";
inline constexpr const char kLockFile[] = "/tmp/qk_vendordata_lock";
inline constexpr const char kCmdline[] = "/proc/cmdline";
inline constexpr const char kKernelMem[] = "/dev/mem";

// A partition's nand_offset when it has no good block.
inline constexpr uint32_t kNoGoodBlock = 0xFFFFFFFFU;
// An eMMC copy is written and sized in whole sectors.
inline constexpr unsigned int kEmmcSector = 512;

// How discovery found a partition's device.
enum class FoundBy {
    nothing,
    mtd_list,     // its name in /proc/mtd
    emmc_key,     // its key in the key device
    by_name_link, // Android's link /dev/block/by-name/<name>
    block_name,   // the name the kernel reports for a block device's partition
};
// How the partition's path was found; nothing while it has none.
VD_TOOL_SHARED FoundBy found_by(vd_part_index index);

// The sequence number of the image this process works on: the one its
// start-up loaded, raised by every commit; 0 for an image without a trailer.
VD_HIDDEN extern uint64_t gSequence;

// vendor_data_check, logging a missing marker at `missing_priority`: what a
// missing marker means is the caller's to say (memory a boot left holds none).
VD_HIDDEN int check_marker(const unsigned char *data, int missing_priority);

// Bytes a copy takes on flash: the image and its trailer, in whole pages
// (NAND) or sectors (eMMC).
VD_TOOL_SHARED unsigned int copy_size();
// A copy_size() buffer: the image, its trailer with `sequence`, zeros after.
VD_HIDDEN unique_buffer<unsigned char> stage_copy(const unsigned char *image, uint64_t sequence);
// One partition's device for the steps of a load or a commit, opened by the
// first step that needs it and kept until the owner ends: through a driver,
// every open and close is a request of its own. Where this thread's hold of
// the store lock has the device open already (the node writers meet on), it
// goes through that descriptor, and the owner ends inside the hold. A device for reading is
// opened read-only; one for a commit serves its reads too (read-only where
// the device cannot be opened for writing), and its writes need it writable.
class PartitionDevice {
public:
    enum class Use { read, commit };
    PartitionDevice(vd_nand_info_s *nand, Use use) : nand_(nand), use_(use) {}
    PartitionDevice(const PartitionDevice &) = delete;
    PartitionDevice &operator=(const PartitionDevice &) = delete;

    vd_nand_info_s *nand() const { return nand_; }
    // A descriptor to read and query on; -1, with a line, when the device
    // cannot be opened.
    int reader();
    // A descriptor opened for writing; -1, with a line, when there is none.
    int writer();
    // The last open found no such device (no node, no partition behind it).
    bool missing() const { return missing_; }
    // The last read's bytes are known to be what was programmed: eMMC, or a
    // NAND driver whose ECC statistics saw no failure. Without them a page
    // that a cut left half programmed may read right once and fail later.
    bool read_checked() const { return checked_; }
    void note_read_checked(bool checked) { checked_ = checked; }

private:
    // the descriptor reads and writes use: its own, or the hold's
    int current() const { return fd_.valid() ? fd_.get() : held_; }
    bool borrow_held();

    vd_nand_info_s *nand_;
    Use use_;
    unique_fd fd_;
    int held_ = -1; // the hold's descriptor on this device, never closed here
    bool writable_ = false;
    bool missing_ = false;
    bool checked_ = false;
};

// Both partitions' devices, for one use.
struct PartitionDevices {
    explicit PartitionDevices(PartitionDevice::Use use)
        : primary(&gVDInfo.nand[E_VD_VENDORADATA], use), backup(&gVDInfo.nand[E_VD_VDRESTORE], use)
    {
    }
    PartitionDevice primary;
    PartitionDevice backup;
};

// Why this thread's last open of a partition's device failed (its errno), or
// 0 when it succeeded: a caller that reads the copies one by one takes each
// copy's reason after its read.
VD_HIDDEN int last_open_errno();
// An open that failed so names a device node or partition that does not
// exist: the copy is absent, not unreadable.
inline bool device_missing(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

// qk_vendor_data_read_partition on a device that may be open already, except
// that a failed bad-block query leaves no place to read (see locate_copy).
VD_HIDDEN int read_partition(void *ram_ptr, unsigned int size, PartitionDevice &device);

// Writes a staged copy at `place` (NAND: erasing its block first) as the
// partition write does; `size` is the caller's, for the short-write line. 0 or -1.
VD_HIDDEN int write_copy(const unsigned char *copy, unsigned int size, PartitionDevice &device, uint32_t place);
// The two steps of write_copy: the erase of the block at `place` (NAND; a
// device that answers ENOTTY has no erase and passes), then the program (a
// NAND program that stopped part way is cleared again).
VD_HIDDEN int erase_copy_block(PartitionDevice &device, uint32_t place);
VD_HIDDEN int program_copy(const unsigned char *copy, unsigned int size, PartitionDevice &device, uint32_t place);

// The copy's place on a partition: the first erase block at or after `from`
// that the driver does not report bad (eMMC: 0), or kNoGoodBlock, also where
// a bad-block query on the way failed: that block may be bad and hold an
// older copy, and nothing is read or written there.
VD_HIDDEN uint32_t locate_copy(PartitionDevice &device, uint32_t from);
// What a read of a copy gave. A NAND read that ECC could not correct still
// returns the page's bytes as they are, with a full count: ecc_failed.
enum class ReadResult { ok, ecc_failed, failed };
// Reads size bytes at offset, as qk_vendor_data_read_partition reads the copy
// at its place (which fails unless the result is ok), but on eMMC from the
// card, past the page cache: a commit's reads verify what reached it.
VD_HIDDEN ReadResult read_copy_at(void *ram_ptr, unsigned int size, PartitionDevice &device, uint32_t offset);
// Partitions found anew: their bad blocks are logged again, once each.
VD_HIDDEN void forget_logged_bad_blocks();
// Whether the NAND block at `place` takes a program: erased, programmed
// with a pattern that carries no marker and read back as it. The block is
// left holding the pattern (no reader takes it).
VD_HIDDEN bool takes_programs(PartitionDevice &device, uint32_t place);
// Marks the erase blocks in [from, to) bad; 0 when the driver took every one.
VD_HIDDEN int retire_blocks(PartitionDevice &device, uint32_t from, uint32_t to);
// Makes the copy at `place` carry no marker: NAND erases its block, or
// where that fails programs zeros; eMMC zeros the marker's sector. 0 or -1.
VD_HIDDEN int clear_copy(PartitionDevice &device, uint32_t place);

// The chunk mapping as mmap made it: its page-aligned start and its length
// (page offset + image), and the descriptor of /dev/mem behind it (-1: none).
// gVDPart points page_offset bytes into it. The store decides from this,
// never from the exported gVDInfo.chunk_fd, which a client may overwrite.
struct ChunkMapping {
    void *start;
    std::size_t length;
    int fd;
};
VD_HIDDEN extern ChunkMapping gChunkMapping;

// Unmaps the whole chunk mapping; returns munmap's result (0 when none is
// mapped). The descriptor stays open: its owner closes it.
VD_HIDDEN int unmap_chunk();
// Unmaps the chunk and closes its descriptor (gVDInfo.chunk_fd -1 after);
// returns munmap's result.
VD_HIDDEN int close_chunk();
// The store's image is the chunk mapping.
VD_HIDDEN bool on_chunk();
// Start-up's chunk step (the caller holds the store lock): with `*part` the
// image loaded from flash, the chunk is made to hold that image and taken;
// with no image loaded a chunk that carries the marker is taken, unless a
// copy could not be read (`flash_unknown`). When the process may not write
// (`may_write` false) a chunk that would need changing is left alone and the
// heap image stays. 0 when *part is the chunk now.
VD_HIDDEN int mirror_chunk(unsigned char **part, bool may_write, bool flash_unknown);
// Sets the chunk's bytes that differ from `image` (the only bytes that
// change, so that a reader elsewhere that takes no lock races with nothing
// it did not ask about). The caller holds the store lock.
VD_HIDDEN void set_chunk(const unsigned char *image);
// With the chunk: the image this process would hold without it (what it
// loaded, committed or took in from flash, with its own changes since that
// no commit has returned 0 for). The chunk is shared, so a process keeps its
// own changes here; every take-in sets the chunk from it.
VD_HIDDEN extern unsigned char gPrivateImage[VD_IMAGE_SIZE];

// What a caller of the store lock needs: writing needs the exclusive record
// lock, which only a process that may write the devices gets; reading takes
// it, else a shared one on the writers' lock file where it may read that,
// else goes on without the record lock (with a warning line). A write takes
// in what other processes committed (take_committed_changes) once the lock
// is granted; a commit takes the lock as a write does and takes that in
// itself, on the devices it commits through. The devices are found first,
// wherever the lock is taken.
enum class Want { write, read, commit };
// What it got: nothing (the lines say why), the mutex alone, or the mutex
// with a shared or exclusive record lock.
enum class Hold { failed, unlocked, shared, exclusive };

// Takes the store lock for this thread; a thread that holds it already gets
// the hold it has (a write then needs it exclusive). Cancellation is held
// off until the matching release.
VD_TOOL_SHARED Hold acquire_store_lock(Want want);
// Gives back one hold; false when this thread holds none.
VD_TOOL_SHARED bool release_store_lock();
// The descriptor that holds this thread's record lock: the primary's node
// (a writer's hold), else the lock file's (a shared hold), else -1.
VD_HIDDEN int held_lock_descriptor();
// The descriptor on the device node at `path` that this thread's hold
// keeps open for writing (its lock), or -1: a device of the hold's
// partition reads and writes through it instead of opening the node again.
VD_HIDDEN int held_device(const char *path);
// How many holds of the store lock this thread has (0: none).
VD_HIDDEN unsigned held_depth();
// This thread's hold took in what flash holds when it was taken (a write's
// hold whose look found a copy, or had nothing to take in): a commit inside
// it may rely on that look. False for a commit's own hold and for a hold
// whose look failed, inside which a commit takes in itself.
VD_HIDDEN bool hold_took_in();
// Finds the devices while they are unknown (or their discovery failed) and
// gives the result, as load_partition_info. The caller holds gVDMutex.
VD_HIDDEN int discovered_devices();
// How long a request for the record lock waits, in milliseconds.
VD_HIDDEN extern std::atomic<int> gLockWaitMs;

// A start-up's repair: the partition's copy written from `image` with the
// current sequence number as a commit writes a copy, moving past a block
// whose erase or program fails twice; 0 once it reads back where a start-up
// finds it. `name` is the partition's, for the lines.
VD_HIDDEN int repair_partition(const unsigned char *image, PartitionDevice &device, const char *name);

// Both copies as a start-up would judge them now, each where the search
// finds it, and which one it would take.
struct Survey {
    struct CopyView {
        bool verified; // the marker and a trailer that matches the image
        bool sound;    // loads by itself: verified, or the marker and no trailer
        bool unreadable; // its device exists and did not read: it may hold anything
        bool absent;     // no partition, or no device behind it
        bool erased;     // read, without the marker, all erased or all zeros
        trailer::Verdict verdict;
        uint64_t sequence; // of a verified trailer, else 0
        int open_errno;    // why its device did not open, 0 when it did or there is none
        unsigned char image[VD_IMAGE_SIZE];
    };
    CopyView copies[2]; // the primary's, the backup's
    int chosen = -1;    // the index of the copy a start-up takes; -1: none
    // The copy holds the image a start-up would take.
    bool holds_record(int index) const;
    // It holds it, or no copy loads and this one could not be read.
    bool may_hold_record(int index) const { return holds_record(index) || (chosen < 0 && copies[index].unreadable); }
    // No copy loads and one could not be read: what flash holds is unknown.
    bool record_unknown() const { return chosen < 0 && (copies[0].unreadable || copies[1].unreadable); }
};
// Reads both copies through `devices` and raises gSequence to the highest
// sequence number they carry; false when no copy loads. The caller holds the
// store lock.
VD_HIDDEN bool survey_copies(Survey &survey, PartitionDevices &devices);

// Both copies as a start-up would judge them now, each read afresh and
// nothing changed: the state call's record but its size. The caller holds
// the store lock (a shared hold will do) and the devices are found.
VD_TOOL_SHARED void inspect_copies(vd_store_state_s &state);

// Without the chunk: makes the image what flash holds now, with this
// process's own changes since it last loaded or committed applied to it,
// reading the copies through `devices`. The caller holds the store lock.
// False when no copy loaded, so that nothing was taken in.
VD_HIDDEN bool take_committed_changes(PartitionDevices &devices);
// The image that this process last loaded, committed or took from flash,
// except at the bytes it changed in writes that no commit has returned 0
// for since: the bytes in which gVDPart differs from it are the process's
// own changes.
VD_HIDDEN extern unsigned char gBaseImage[VD_IMAGE_SIZE];
// The only way gBaseImage changes: `image` is what flash holds now (at the
// process's own changes, what it held before them).
VD_HIDDEN void advance_base(const unsigned char *image);
// In a child forked while another thread of its parent was between taking
// in flash and committing: the image and its base as they were before, so
// that the child never takes that thread's bytes for its own changes.
VD_HIDDEN void undo_unfinished_change();

// Holds the store lock for a scope; held() tells whether it was obtained.
class StoreLock {
public:
    explicit StoreLock(Want want = Want::write) : level_(acquire_store_lock(want)) {}
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    ~StoreLock()
    {
        if (level_ != Hold::failed)
            release_store_lock();
    }
    bool held() const { return level_ != Hold::failed; }
    // Only the exclusive record lock lets this process write flash or the chunk.
    bool may_write() const { return level_ == Hold::exclusive; }
    // This hold took the lock; it was not held by this thread already.
    bool outermost() const { return held() && held_depth() == 1; }

private:
    Hold level_;
};

// A write that is a process's first call starts the store inside the hold
// its commit then runs in: the start-up reads both copies through the
// devices the commit writes through, and the commit keeps that look while
// it is what flash holds (the start-up repaired no copy).
struct FirstLook {
    PartitionDevices devices{PartitionDevice::Use::commit};
    Survey survey;
    bool kept = false; // the survey holds what flash holds now
};

// Start-ups finished in this process: a caller reads it before it takes the
// store lock for a start-up, so that a thread that waited for another's
// start-up shares its result instead of starting the store a second time.
VD_HIDDEN unsigned start_ups();
// The start-up inside `lock`, unless the store is started or another
// thread's start-up finished since the caller read start_ups() as `seen`;
// with `look` (a writer's hold) it keeps its look there. Returns gVDPart.
VD_HIDDEN unsigned char *start_in_hold(const StoreLock &lock, unsigned seen, FirstLook *look);

} // namespace vd
