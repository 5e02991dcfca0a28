// What a client may ask of the store itself: the library's version, and the
// state of the two copies as a start-up would judge them now.
#include "log.h"
#include "trailer.h"
#include "vendordata_private.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define VD_TEXT(x) #x
#define VD_VERSION_TEXT(major, minor, patch) VD_TEXT(major) "." VD_TEXT(minor) "." VD_TEXT(patch)

namespace {

using vd::trailer::Verdict;

vd_checksum checksum_of(Verdict verdict)
{
    switch (verdict) {
    case Verdict::verified:
        return VD_CHECKSUM_VERIFIED;
    case Verdict::mismatched:
        return VD_CHECKSUM_MISMATCHED;
    case Verdict::unchecked:
    case Verdict::invalid:
        break;
    }
    return VD_CHECKSUM_NONE;
}

vd_copy_state state_of(const vd::Survey &survey, int index)
{
    const vd::Survey::CopyView &copy = survey.copies[index];
    if (copy.absent)
        return VD_COPY_ABSENT;
    if (copy.unreadable)
        return VD_COPY_UNREADABLE;
    if (copy.verdict == Verdict::invalid)
        return copy.erased ? VD_COPY_BLANK : VD_COPY_DAMAGED;
    if (survey.holds_record(index))
        return VD_COPY_CURRENT;
    return copy.sound ? VD_COPY_STALE : VD_COPY_DAMAGED;
}

vd_copy_state_s copy_state(const vd::Survey &survey, int index)
{
    const vd::Survey::CopyView &view = survey.copies[index];
    const vd_nand_info_s &nand = gVDInfo.nand[index];
    vd_copy_state_s copy{};
    copy.state = state_of(survey, index);
    copy.checksum = checksum_of(view.verdict);
    copy.sequence = view.sequence;
    copy.error = view.open_errno;
    copy.partition_size = nand.partition_size;
    // the read of the copy has just found its place
    copy.offset = copy.state == VD_COPY_ABSENT ? vd::kNoGoodBlock : nand.nand_offset;
    // the copy lives at the first good block: every block before it is bad
    if (!is_emmc && gVDInfo.block_size != 0 && copy.offset != vd::kNoGoodBlock)
        copy.retired_blocks = copy.offset / gVDInfo.block_size;
    return copy;
}

uint32_t degraded_bits(const vd_store_state_s &state, const vd::Survey &survey)
{
    const auto unhealthy = [](const vd_copy_state_s &copy) {
        return copy.state != VD_COPY_CURRENT || copy.checksum == VD_CHECKSUM_MISMATCHED;
    };
    const vd_copy_state_s &primary = state.copies[E_VD_VENDORADATA], &backup = state.copies[E_VD_VDRESTORE];
    uint32_t bits = 0;
    if (unhealthy(primary))
        bits |= VD_DEGRADED_PRIMARY;
    if (unhealthy(backup))
        bits |= VD_DEGRADED_BACKUP;
    if (bits == 0 && (primary.checksum != backup.checksum || primary.sequence != backup.sequence))
        bits |= VD_DEGRADED_SEQUENCE;
    if (survey.chosen < 0)
        bits |= VD_DEGRADED_NO_RECORD;
    return bits;
}

} // namespace

extern "C" const char *qk_vendor_data_version(unsigned int *major, unsigned int *minor, unsigned int *patch)
{
    if (major != nullptr)
        *major = VD_VERSION_MAJOR;
    if (minor != nullptr)
        *minor = VD_VERSION_MINOR;
    if (patch != nullptr)
        *patch = VD_VERSION_PATCH;
    return VD_VERSION_TEXT(VD_VERSION_MAJOR, VD_VERSION_MINOR, VD_VERSION_PATCH);
}

extern "C" int qk_vendor_data_get_state(vd_store_state_s *state)
{
    // the first version's record, the smallest any caller knows: later
    // versions add their fields after the copies
    constexpr uint32_t kFirstSize = offsetof(vd_store_state_s, copies) + sizeof(vd_store_state_s::copies);
    if (state == nullptr || state->size < kFirstSize) {
        VD_LOGE("%s [%s:%d] Error: wrong param, state = 0x%" PRIxPTR ", size = %u", reinterpret_cast<uintptr_t>(state),
                state ? state->size : 0U);
        return -1;
    }
    if (qk_vendor_data_init() == nullptr) {
        VD_LOGE("%s [%s %d] Error: init failed");
        return -1;
    }
    // both copies in one hold, so that no commit falls between them
    const vd::StoreLock lock(vd::Want::read);
    if (!lock.held()) {
        VD_LOGE("%s [%s %d] Error: can not get file lock!!! ");
        return -1;
    }
    vd_store_state_s found{};
    vd::inspect_copies(found);
    found.size = kFirstSize;
    std::memcpy(state, &found, kFirstSize);
    return 0;
}

void vd::inspect_copies(vd_store_state_s &state)
{
    vd::PartitionDevices devices(vd::PartitionDevice::Use::read);
    vd::Survey survey;
    vd::survey_copies(survey, devices);

    state.flags = (is_emmc ? VD_STATE_EMMC : 0U) | (gVDInfo.chunk_fd >= 0 ? VD_STATE_CHUNK : 0U);
    state.chunk_address = gVDInfo.offset;
    for (int i = 0; i < E_VD_MAX; ++i)
        state.copies[i] = copy_state(survey, i);
    state.sequence = survey.chosen >= 0 ? survey.copies[survey.chosen].sequence : 0;
    state.degraded = degraded_bits(state, survey);
}
