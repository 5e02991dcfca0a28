// Data access: raw reads of a span, the dual-copy commit, and the typed
// field accessors built on them.
#include "log.h"
#include "owned.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <algorithm>
#include <bitset>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include <unistd.h>

namespace {

// pos + len <= VD_IMAGE_SIZE, without wrap-around.
bool span_inside_image(unsigned int pos, unsigned int len)
{
    return pos <= VD_IMAGE_SIZE && len <= VD_IMAGE_SIZE - pos;
}

// ============================================================ commit

constexpr uint32_t kMaxAttempts = 16; // bounds the lock hold on a large failing partition
constexpr uint32_t kEmmcAttempts = 2; // a second one after a failed write request or sync
constexpr unsigned kFailuresBeforeMoving = 2;

// Enough for the copy to move past every block but the last, each failing
// twice (worn blocks in a row), and one attempt at the last.
uint32_t attempts_for(const vd_nand_info_s *nand)
{
    if (is_emmc)
        return kEmmcAttempts;
    const uint32_t blocks = gVDInfo.block_size ? nand->partition_size / gVDInfo.block_size : 0;
    return blocks == 0 ? 0 : std::min(kFailuresBeforeMoving * blocks - 1, kMaxAttempts);
}

using Copy = unsigned char[VD_IMAGE_SIZE];

// The copy being committed and the image it replaces, by which a copy is known.
struct Images {
    const unsigned char *copy; // staged: the image, its trailer, whole pages
    const unsigned char *before;
};

// What a read of a copy returns.
enum class CopyState {
    fresh,      // the image with its trailer
    stale,      // the image before this write
    older,      // another image that verifies: an older intact record
    blank,      // read, without the marker: no start-up takes it
    mixed,      // the marker over bytes that do not verify: a start-up would take a mix
    unreadable, // may hold anything, the old image included
    absent,     // the partition has no device
};

// What the commit does with a copy once its attempts are over:
//
//   state       beside a committed copy              with no copy committed
//   fresh       committed                            -
//   stale       clear it: it would roll the write    keep it: it is the record
//               back at the next start-up
//   older       clear it, as stale                   keep it: an intact record
//   blank       keep                                 one more attempt while no copy
//                                                    holds an image
//   mixed       clear it: a start-up would take it   the same, then clear it
//   unreadable  clear it, then look again: while     one more attempt while no copy
//               it cannot be read it may still hold  holds an image
//               the old image, and is not durable
//   absent      keep                                 keep
//
// The write is durable only when one copy is fresh (or, for a write that
// changed no byte, still holds the image before it) and the other is fresh,
// blank or absent: whatever a start-up then takes is the image.
//
// A NAND page that ECC cannot correct reads back as it is, and counts as
// unreadable, except where the marker's bytes read as zeros: that is a copy
// programmed over with zeros (a clear whose erase failed), and blank, since no
// reader takes it (one with ECC statistics sees the failure, one without sees
// no marker). Any other such page may be a copy erased or programmed part way,
// which another read, with fewer bits wrong, may take.
struct Rule {
    bool clear_beside_committed;
    bool retry_alone;
    bool clear_alone;
    bool durable_beside_fresh;
};

constexpr Rule kRules[] = {
    /* fresh      */ {false, false, false, true},
    /* stale      */ {true, false, false, false},
    /* older      */ {true, false, false, false},
    /* blank      */ {false, true, false, true},
    /* mixed      */ {true, true, true, false},
    /* unreadable */ {true, true, false, false},
    /* absent     */ {false, false, false, true},
};

const Rule &rule_for(CopyState state)
{
    return kRules[static_cast<int>(state)];
}

bool holds_an_image(CopyState state)
{
    return state == CopyState::fresh || state == CopyState::stale || state == CopyState::older;
}

// Programming clears bits and only an erase sets them again: zeros in the
// marker's bytes show no marker to any read.
bool marker_zeroed(const unsigned char *copy)
{
    return std::all_of(copy + VD_MARKER_OFFSET, copy + VD_MARKER_OFFSET + 4, [](unsigned char b) { return b == 0; });
}

CopyState read_state(vd::PartitionDevice &device, uint32_t offset, const Images &images)
{
    unsigned char copy[vd::trailer::kCopySize] = {};
    const vd::ReadResult read = vd::read_copy_at(copy, sizeof copy, device, offset);
    if (read == vd::ReadResult::ecc_failed)
        return marker_zeroed(copy) ? CopyState::blank : CopyState::unreadable;
    if (read != vd::ReadResult::ok)
        return CopyState::unreadable;
    if (std::memcmp(copy, images.copy, sizeof copy) == 0)
        return CopyState::fresh;
    if (std::memcmp(copy, images.before, VD_IMAGE_SIZE) == 0)
        return CopyState::stale;
    if (vendor_data_check(copy) != 0)
        return CopyState::blank;
    return vd::trailer::assess(copy).verdict == vd::trailer::Verdict::verified ? CopyState::older : CopyState::mixed;
}

// One partition's part in a commit, with its device open throughout: the
// state of its copy and the place the commit last judged it at.
struct PartitionCommit {
    vd::PartitionDevice &device;
    const char *name;
    CopyState state = CopyState::absent;
    uint32_t place = vd::kNoGoodBlock;
    // a commit's progress lines go to standard output; a start-up's repair
    // logs instead, since the caller's output is its own
    bool commit = true;
    // a failing block kept its place: no other block took a program
    bool device_failing = false;
};

// The copy where a start-up finds it, at the partition's first good block,
// judged again by a read of its own. Also the second look at a read-back
// that failed or flipped on its own.
void look(PartitionCommit &copy, const Images &images)
{
    vd::PartitionDevice &device = copy.device;
    const vd_nand_info_s *nand = device.nand();
    copy.place = vd::kNoGoodBlock;
    if (nand->dev == nullptr || nand->dev[0] == '\0') {
        copy.state = CopyState::absent;
        return;
    }
    copy.place = vd::locate_copy(device, 0);
    if (copy.place == vd::kNoGoodBlock)
        copy.state = device.missing() ? CopyState::absent : CopyState::unreadable;
    else
        copy.state = read_state(device, copy.place, images);
}

// The copy reads back as the image at `place`. A start-up looks for it at the
// first good block: the blocks before `place` that this commit gave up on are
// marked bad, and the copy counts only where the search then finds it.
void confirm_place(PartitionCommit &copy, uint32_t place, const Images &images)
{
    vd::PartitionDevice &device = copy.device;
    uint32_t found = vd::locate_copy(device, 0);
    if (found < place && vd::retire_blocks(device, found, place) == 0)
        found = vd::locate_copy(device, 0);
    if (found != place)
        return look(copy, images);
    copy.place = place;
    copy.state = CopyState::fresh;
}

// A copy moves past a block only once that block is marked bad, between the
// erase of the new place and its program: no copy ever lies beyond the first
// good block, where no start-up looks until the blocks before it go bad, and
// whose sequence number could then outrank the record (an orphan). A cut in
// the marking leaves the new place erased; a move whose marking fails, or
// whose place the search then does not find, does not happen.
bool write_at(PartitionCommit &copy, const Images &images, uint32_t place, bool moved)
{
    vd::PartitionDevice &device = copy.device;
    if (vd::erase_copy_block(device, place) != 0)
        return false;
    if (moved) {
        const uint32_t found = vd::locate_copy(device, 0);
        if (found != place &&
            (found > place || vd::retire_blocks(device, found, place) != 0 || vd::locate_copy(device, 0) != place))
            return false;
    }
    return vd::program_copy(images.copy, VD_IMAGE_SIZE, device, place) == 0;
}

// What becomes of a block that failed twice.
enum class Failing { retire, retry, keep };

// A block is marked bad only on evidence that the block, not the device, is
// failing: marking is permanent, and while a brown-out or a hung controller
// fails every program (erases still succeed) every block fails alike, so a
// commit that moved on from block to block would retire the whole partition
// for one passing fault. The evidence is that the block fails where another
// takes a program, in that order: after its failures a spare block of the
// partition takes a pattern (erased, programmed, read back as written; erased
// again when the copy moves there), and after that the block itself fails
// the same torture. A fault that passes fails requests for a while and then
// none, so it cannot fail the block again once a spare has taken a program:
// a block that takes the pattern is tried again. Where no spare takes one,
// no block is marked: the partition's attempts end, the failing block keeps
// the copy's place, and the first commit once the fault has passed writes
// the copy there again. `probes` bounds the erases that finding out costs.
Failing judge_failing(PartitionCommit &copy, uint32_t place, uint32_t &probes)
{
    bool spare_took = false;
    for (uint32_t spare = vd::locate_copy(copy.device, place + gVDInfo.block_size);
         !spare_took && spare != vd::kNoGoodBlock && probes > 0;
         spare = vd::locate_copy(copy.device, spare + gVDInfo.block_size), --probes)
        spare_took = vd::takes_programs(copy.device, spare);
    if (!spare_took || probes == 0) {
        copy.device_failing = !spare_took;
        return Failing::keep;
    }
    --probes;
    return vd::takes_programs(copy.device, place) ? Failing::retry : Failing::retire;
}

// Writes one partition until its copy reads back as the image where a start-up
// finds it, or the attempts end; false when it did not get there.
bool attempt_partition(PartitionCommit &copy, const Images &images, uint32_t attempts)
{
    vd::PartitionDevice &device = copy.device;
    uint32_t from = 0; // where the search for the copy's block starts
    uint32_t failing = vd::kNoGoodBlock;
    unsigned failures = 0;
    uint32_t probes = 2 * attempts; // for each attempt a spare tried and a torture
    for (uint32_t i = 0; i < attempts; ++i) {
        // locate the copy: a block the driver now reports bad is skipped
        const uint32_t place = vd::locate_copy(device, from);
        if (place == vd::kNoGoodBlock)
            return false;
        const bool written = write_at(copy, images, place, from != 0);
        // judged by what the copy holds now, not by the write's result: a
        // write that failed after the erase has already destroyed the old copy
        if (read_state(device, place, images) == CopyState::fresh) {
            // a place searched from the start is where a start-up looks
            copy.place = place;
            copy.state = CopyState::fresh;
            if (from != 0)
                confirm_place(copy, place, images);
            return copy.state == CopyState::fresh;
        }
        if (written) {
            if (place != 0)
                continue;
            if (copy.commit)
                VD_PRINT("%s %s %d Error: can not find good block to write, %s\n", copy.name);
            else
                VD_LOGE("%s [%s %d] Error: can not find good block to write, %s", copy.name);
            return false;
        }
        // a block that failed twice is left for the next good one
        failures = place == failing ? failures + 1 : 1;
        failing = place;
        if (!is_emmc && failures == kFailuresBeforeMoving) {
            const Failing verdict = judge_failing(copy, place, probes);
            if (verdict == Failing::keep)
                return false;
            if (verdict == Failing::retry)
                failures = 0;
            else
                from = place + gVDInfo.block_size;
        }
    }
    return false;
}

// Runs the attempts; a copy that did not commit is judged by a second look
// where a start-up finds it. A committed copy's place is where the
// partition's exported read and write find it.
void commit_partition(PartitionCommit &copy, const Images &images, uint32_t attempts)
{
    if (!attempt_partition(copy, images, attempts))
        look(copy, images);
    if (copy.state == CopyState::fresh) {
        copy.device.nand()->nand_offset = copy.place;
        VD_PRINT("%s %s %d write %s successfully\n", copy.name);
    }
}

void clear(PartitionCommit &copy, const Images &images)
{
    vd::clear_copy(copy.device, copy.place);
    look(copy, images);
}

// Applies the table above once both partitions have had their attempts.
void settle(PartitionCommit &primary, PartitionCommit &backup, const Images &images)
{
    const auto committed = [](const PartitionCommit &copy) { return copy.state == CopyState::fresh; };
    if (!committed(primary) && !committed(backup)) {
        for (PartitionCommit *copy : {&primary, &backup}) {
            if (!holds_an_image(primary.state) && !holds_an_image(backup.state) && rule_for(copy->state).retry_alone)
                commit_partition(*copy, images, 1);
        }
    }
    for (PartitionCommit *copy : {&primary, &backup}) {
        const PartitionCommit &other = copy == &primary ? backup : primary;
        const Rule &rule = rule_for(copy->state);
        if (committed(other) ? rule.clear_beside_committed : rule.clear_alone)
            clear(*copy, images);
    }
}

// A write that changes no byte of the image is also carried by a copy that
// still holds the image before it: a start-up that takes that copy takes the
// same bytes (a repair whose other copy cannot be mended keeps the record).
bool durable(const PartitionCommit &primary, const PartitionCommit &backup, bool unchanged)
{
    const auto carries = [unchanged](const PartitionCommit &copy) {
        return copy.state == CopyState::fresh || (unchanged && copy.state == CopyState::stale);
    };
    return (carries(primary) && rule_for(backup.state).durable_beside_fresh) ||
           (carries(backup) && rule_for(primary.state).durable_beside_fresh);
}

// After its attempts the copy holds the new image, or still holds what a
// start-up would have taken before, or there is no device to hold any.
bool keeps_a_record(CopyState state)
{
    return state == CopyState::fresh || state == CopyState::stale || state == CopyState::older ||
           state == CopyState::absent;
}

// Commits the image to both partitions; `before` is the image this write
// replaces, by which a copy that still holds it is known, and `survey` what
// the copies held when the lock was taken. A commit never erases the only
// copy that holds the record: a copy that does not hold it is written first,
// and the one that holds it only once the first keeps a record. Where no copy
// loads, a copy that could not be read may hold the record. Returns 0 when
// every later start-up takes the image.
int commit_image(const unsigned char *before, const vd::Survey &survey, vd::PartitionDevices &devices)
{
    // every commit raises the sequence above every copy's (the survey took
    // them in), so that a start-up after a commit that reached one copy
    // takes that copy
    const vd::unique_buffer<unsigned char> staging = vd::stage_copy(gVDPart, ++vd::gSequence);
    if (!staging.valid())
        return -1;
    const Images images{staging.get(), before};

    PartitionCommit primary{devices.primary, vd::kPrimaryName};
    PartitionCommit backup{devices.backup, vd::kBackupName};
    const bool backup_first = survey.may_hold_record(0) && !survey.may_hold_record(1);
    PartitionCommit &first = backup_first ? backup : primary;
    PartitionCommit &second = backup_first ? primary : backup;
    commit_partition(first, images, attempts_for(first.device.nand()));
    const bool second_holds_record = survey.may_hold_record(backup_first ? 0 : 1);
    // a fault that passes gets one more attempt before the record's copy is left alone
    if (second_holds_record && !keeps_a_record(first.state))
        commit_partition(first, images, 1);
    if (second_holds_record && !keeps_a_record(first.state))
        look(second, images);
    else
        commit_partition(second, images, attempts_for(second.device.nand()));
    settle(primary, backup, images);
    if (durable(primary, backup, std::memcmp(before, gVDPart, VD_IMAGE_SIZE) == 0))
        return 0;
    if (primary.device_failing || backup.device_failing)
        VD_LOGE("%s [%s %d] Error: no block takes a program: the device is failing, no block is marked bad");
    return -1;
}

using vd::on_chunk;

// The image that holds this process's own changes: gVDPart, or with the
// chunk, which every process on it shares, the private image beside it.
unsigned char *own_image() { return on_chunk() ? vd::gPrivateImage : gVDPart; }

// Both copies verifiably hold the image already: a commit would only wear
// the flash.
bool already_on_flash(const vd::Survey &survey)
{
    return std::all_of(std::begin(survey.copies), std::end(survey.copies), [](const vd::Survey::CopyView &copy) {
        return copy.verified && std::memcmp(copy.image, gVDPart, VD_IMAGE_SIZE) == 0;
    });
}

// The thread whose commit is in progress, 0 for none: a write on it can only
// come from a signal handler that interrupted that commit.
constinit std::atomic<pid_t> gCommitter{0};

// Marks this thread's commit in progress for a scope.
class CommitInProgress {
public:
    CommitInProgress() : previous_(gCommitter.exchange(gettid())) {}
    CommitInProgress(const CommitInProgress &) = delete;
    CommitInProgress &operator=(const CommitInProgress &) = delete;
    ~CommitInProgress() { gCommitter.store(previous_); }

private:
    pid_t previous_;
};

// The image and its base before this hold of the lock changed either, while
// it may: a child forked meanwhile goes back to them (undo_unfinished_change).
// Only the lock's holder writes them.
struct Unfinished {
    Copy image;
    Copy base;
    unsigned depth;
    std::atomic<bool> recorded;
};
constinit Unfinished gUnfinished{};

class ChangeInProgress {
public:
    ChangeInProgress()
    {
        if (gUnfinished.depth++ != 0 || gVDPart == nullptr)
            return;
        std::memcpy(gUnfinished.image, own_image(), VD_IMAGE_SIZE);
        std::memcpy(gUnfinished.base, vd::gBaseImage, VD_IMAGE_SIZE);
        gUnfinished.recorded.store(true);
    }
    ChangeInProgress(const ChangeInProgress &) = delete;
    ChangeInProgress &operator=(const ChangeInProgress &) = delete;
    ~ChangeInProgress()
    {
        if (--gUnfinished.depth == 0)
            gUnfinished.recorded.store(false);
    }
};

// Under the lock: what flash holds now (the copy the survey found a start-up
// would take), with this process's own changes (the bytes in which its image
// differs from its base) on top. Flash is the record with the chunk too: a
// process that cannot map the chunk commits to flash alone, so a process on
// the chunk takes flash in as one without it does, into its private image,
// and sets the chunk from that. The bytes of another process's writes that
// no commit returned 0 for then leave the chunk; that process keeps them in
// its own private image for its next commit. A change of its own that flash holds
// already (a failed commit that reached one copy) stays its own until a
// commit returns 0, as every failed write's bytes do: the base keeps its
// byte there, so that a later write of another process does not take over
// some of the failed write's bytes and leave the others pending. Only bytes
// that differ are stored, so a thread reading a field no one else changed
// races with nothing.
void take_in(const vd::Survey &survey)
{
    if (gVDPart == nullptr || survey.chosen < 0)
        return;
    unsigned char *image = own_image();
    const ChangeInProgress changing;
    const unsigned char *current = survey.copies[survey.chosen].image;
    Copy base;
    for (std::size_t i = 0; i < VD_IMAGE_SIZE; ++i) {
        const bool own = image[i] != vd::gBaseImage[i];
        if (!own && image[i] != current[i])
            image[i] = current[i];
        base[i] = own ? vd::gBaseImage[i] : current[i];
    }
    vd::advance_base(base);
    if (on_chunk())
        vd::set_chunk(image);
}

// The image this write replaces, by which a copy that still holds it is
// known: what a start-up would take now (the base differs from it where
// this process's pending changes are on flash already).
void image_before(Copy &before, const vd::Survey &survey)
{
    const unsigned char *image = on_chunk() ? gVDPart
                                 : survey.chosen >= 0 ? survey.copies[survey.chosen].image
                                                      : vd::gBaseImage;
    std::memcpy(before, image, VD_IMAGE_SIZE);
}

// With the chunk: the bytes the change just made in the chunk (which held
// `before`) become this process's own in its private image.
void keep_own_change(const Copy &before)
{
    for (std::size_t i = 0; i < VD_IMAGE_SIZE; ++i)
        if (gVDPart[i] != before[i])
            vd::gPrivateImage[i] = gVDPart[i];
}

// Changes the image under the store lock and commits it. The image keeps the
// new bytes whatever the commit's outcome. The copies hold what the look at
// flash under the lock found (the base image, but where the process's
// pending changes are on flash already), and a durable commit makes the
// image the new base. The look is this hold's when it took
// the lock, on the devices the commit then writes through; a hold inside an
// earlier one (vendor_data_get_lock) took in flash when that one took it, and
// surveys the copies again only for the sequence and the order of the writes,
// unless that look found no copy: then nothing was taken in, and this
// commit takes in what its own look finds, or fails as a commit whose look
// finds the record unknown fails. A process's first write (`first`) started
// the store in this hold: the commit writes through the devices its
// start-up read, and keeps the start-up's look where that still holds.
template <typename Change>
int commit_change(const Change &change, const vd::StoreLock &lock, vd::FirstLook *first)
{
    const CommitInProgress committing;
    const ChangeInProgress changing;
    vd::PartitionDevices own_devices(vd::PartitionDevice::Use::commit);
    vd::PartitionDevices &devices = first != nullptr ? first->devices : own_devices;
    vd::Survey own_survey;
    const bool kept = first != nullptr && first->kept;
    const vd::Survey &survey = kept ? first->survey : own_survey;
    bool loaded = kept || vd::survey_copies(own_survey, devices);
    // a read that failed once gets one more look before the record counts as unknown
    if (!loaded && survey.record_unknown())
        loaded = vd::survey_copies(own_survey, devices);
    if (loaded && (lock.outermost() || !vd::hold_took_in()))
        take_in(survey);
    Copy before;
    image_before(before, survey);
    change();
    if (on_chunk())
        keep_own_change(before);
    // this process's image may be older than the record a copy it could not
    // read holds, the chunk too (a process that cannot map it commits to
    // flash alone): written over both copies, it would undo another
    // process's write that returned 0
    if (survey.record_unknown()) {
        VD_LOGE("%s [%s %d] Error: no copy could be read under the lock, nothing written ");
        return -1;
    }
    if (!already_on_flash(survey) && commit_image(before, survey, devices) != 0) {
        VD_LOGE("%s [%s %d] Error: write restore partition failed ");
        return -1;
    }
    vd::advance_base(gVDPart);
    if (on_chunk())
        std::memcpy(vd::gPrivateImage, gVDPart, VD_IMAGE_SIZE);
    return 0;
}

// An image without the marker is no image to any later start-up: a write
// whose result would lose it is refused before anything changes. The line
// names the last span over the marker (the first span when none covers it).
bool keeps_marker(const vd_span *spans, size_t count)
{
    constexpr unsigned char kMarkerBytes[] = {VD_MARKER >> 24, (VD_MARKER >> 16) & 0xFF, (VD_MARKER >> 8) & 0xFF,
                                              VD_MARKER & 0xFF};
    unsigned char result[sizeof kMarkerBytes];
    std::memcpy(result, gVDPart + VD_MARKER_OFFSET, sizeof result);
    vd_span named = count ? spans[0] : vd_span{0, 0, nullptr};
    for (size_t i = 0; i < count; ++i) {
        for (unsigned int k = 0; k < sizeof result; ++k) {
            const unsigned int at = VD_MARKER_OFFSET + k;
            if (at >= spans[i].pos && at - spans[i].pos < spans[i].len) {
                result[k] = spans[i].data[at - spans[i].pos];
                named = spans[i];
            }
        }
    }
    if (std::memcmp(result, kMarkerBytes, sizeof result) == 0)
        return true;
    VD_LOGE("%s [%s %d] Error: write pos = %u, len = %u would leave bytes 124..127 as %02x %02x %02x %02x, not the "
            "marker 56 44 20 7f",
            named.pos, named.len, result[0], result[1], result[2], result[3]);
    return false;
}

} // namespace

int vd::repair_partition(const unsigned char *image, PartitionDevice &device, const char *name)
{
    // a partition that discovery did not find fails its repair as its load did
    const vd_nand_info_s *nand = device.nand();
    if (nand->dev == nullptr || nand->dev[0] == '\0') {
        VD_LOGE("%s [%s:%d] Error: empty device path");
        return -1;
    }
    const unique_buffer<unsigned char> staging = stage_copy(image, gSequence);
    if (!staging.valid())
        return -1;
    PartitionCommit copy{device, name};
    copy.commit = false;
    if (!attempt_partition(copy, Images{staging.get(), image}, attempts_for(nand)))
        return -1;
    device.nand()->nand_offset = copy.place;
    return 0;
}

bool vd::take_committed_changes(PartitionDevices &devices)
{
    if (gVDPart == nullptr)
        return true;
    Survey survey;
    if (!survey_copies(survey, devices))
        return false;
    take_in(survey);
    return true;
}

void vd::advance_base(const unsigned char *image)
{
    std::memcpy(gBaseImage, image, VD_IMAGE_SIZE);
}

void vd::undo_unfinished_change()
{
    if (!gUnfinished.recorded.load())
        return;
    std::memcpy(own_image(), gUnfinished.image, VD_IMAGE_SIZE);
    advance_base(gUnfinished.base);
    gUnfinished.recorded.store(false);
    gUnfinished.depth = 0;
}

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

extern "C" int qk_vendor_data_write(const unsigned char *input, unsigned int pos, unsigned int len)
{
    if (input == nullptr || len == 0) {
        VD_LOGE("%s [%s:%d] Error: wrong param, pos = %d, len = %d, input = 0x%" PRIxPTR " ", pos, len,
                reinterpret_cast<uintptr_t>(input));
        return -1;
    }
    const vd_span span{pos, len, input};
    return vendor_data_write_spans(&span, 1);
}

namespace {

// Whether one commit may carry the spans; when not, the line says why the
// first refused span is.
bool spans_acceptable(const vd_span *spans, unsigned int count)
{
    if (spans == nullptr || count == 0 || count > VD_SPANS_MAX) {
        VD_LOGE("%s [%s:%d] Error: wrong param, spans = 0x%" PRIxPTR ", count = %u", reinterpret_cast<uintptr_t>(spans),
                count);
        return false;
    }
    std::bitset<VD_IMAGE_SIZE> covered;
    for (unsigned int i = 0; i < count; ++i) {
        const vd_span &span = spans[i];
        if (span.data == nullptr || span.len == 0) {
            VD_LOGE("%s [%s:%d] Error: wrong param, span %u: pos = %u, len = %u, data = 0x%" PRIxPTR, i, span.pos,
                    span.len, reinterpret_cast<uintptr_t>(span.data));
            return false;
        }
        if (!span_inside_image(span.pos, span.len)) {
            VD_LOGE("%s [%s %d] Error: write overflow span %u: pos = %u, len = %u", i, span.pos, span.len);
            return false;
        }
        for (unsigned int at = span.pos; at < span.pos + span.len; ++at) {
            // unchecked access: the span lies inside the image
            if (covered[at]) {
                VD_LOGE("%s [%s %d] Error: span %u (pos = %u, len = %u) overlaps an earlier span at byte %u", i,
                        span.pos, span.len, at);
                return false;
            }
            covered[at] = true;
        }
    }
    return true;
}

} // namespace

extern "C" int qk_vendor_data_write_spans(const vd_span *spans, unsigned int count)
{
    if (!spans_acceptable(spans, count))
        return -1;
    return vendor_data_write_spans(spans, count);
}

namespace {

// The write once the store is started (`first`: in this hold, by this write).
int write_started(const vd_span *spans, size_t count, vd::FirstLook *first)
{
    for (size_t i = 0; i < count; ++i) {
        if (!span_inside_image(spans[i].pos, spans[i].len)) {
            VD_LOGE("%s [%s %d] Error: write overflow pos = %d, len = %d", spans[i].pos, spans[i].len);
            return -1;
        }
    }
    if (!keeps_marker(spans, count))
        return -1;
    if (gCommitter.load() == gettid()) {
        VD_LOGE("%s [%s %d] Error: write from inside a commit (a signal handler?) refused");
        return -1;
    }
    const vd::StoreLock lock(vd::Want::commit);
    if (!lock.held()) {
        VD_LOGE("%s [%s %d] Error: can not get file lock!!! ");
        return -1;
    }
    // a span may point into the image itself
    return commit_change(
        [&] {
            for (size_t i = 0; i < count; ++i)
                std::memmove(gVDPart + spans[i].pos, spans[i].data, spans[i].len);
        },
        lock, first);
}

// A process whose first call is a write starts the store inside the hold
// its commit runs in, and the commit keeps the start-up's look at the
// copies: one hold and one read of each copy fewer. The devices are found
// before the hold, as for every hold. A process that may not write starts
// the store under its own hold, as a read does, and its commit is refused
// as any of its commits is.
int write_first(const vd_span *spans, size_t count)
{
    const unsigned seen = vd::start_ups();
    {
        const vd::StoreLock lock(vd::Want::read);
        std::optional<vd::FirstLook> first;
        if (lock.may_write())
            first.emplace();
        if (vd::start_in_hold(lock, seen, first ? &*first : nullptr) == nullptr) {
            VD_LOGE("%s [%s %d] Error: init failed");
            return -1;
        }
        if (first)
            return write_started(spans, count, &*first);
    }
    return write_started(spans, count, nullptr);
}

} // namespace

extern "C" int vendor_data_write_spans(const vd_span *spans, size_t count)
{
    if (__atomic_load_n(&gVDPart, __ATOMIC_ACQUIRE) == nullptr)
        return write_first(spans, count);
    return write_started(spans, count, nullptr);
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
    const unsigned char *image = __atomic_load_n(&gVDPart, __ATOMIC_ACQUIRE);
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

// The string up to its terminator, at most len bytes, and zeros after it:
// the caller's string may be shorter than the field.
extern "C" int qk_vendor_data_write_string(const char *value, unsigned int pos, unsigned int len)
{
    // refused by the write with its own line, before it reads the value
    if (value == nullptr || len == 0 || !span_inside_image(pos, len))
        return qk_vendor_data_write(reinterpret_cast<const unsigned char *>(value), pos, len) == -1 ? -1 : 0;
    unsigned char field[VD_IMAGE_SIZE] = {};
    std::memcpy(field, value, strnlen(value, len));
    return qk_vendor_data_write(field, pos, len) == -1 ? -1 : 0;
}
