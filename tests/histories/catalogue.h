// What the history test (history.cpp, its processes over the emulated world)
// and the history fuzz target (fuzz/histories.cpp, in-process on the device
// model) share: the flows, the fields a history writes, how each value is
// chosen so that the model can follow it, and the store's call that writes a
// field of each kind.
#pragma once

#include "model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace history {

struct Flow {
    const char *name;
    bool emmc;
    uint32_t page_size; // NAND
    bool bad_first_block;
    bool chunk; // the processes share the reserved-memory chunk
    bool worn;  // NAND blocks wear out (every erase or program in them fails)
};

const std::vector<Flow> &flows();
std::optional<Flow> flow_named(const std::string &name);

// Each partition: four erase blocks, so that a partition can run out of them.
inline constexpr uint64_t kNandSize = 512u << 10;
inline constexpr uint32_t kEraseSize = 128u << 10;

struct Field {
    const char *name;
    char kind; // i(nt), s(tring), b(ool), r(aw)
    unsigned pos, len;
};

// Apart from the marker; raw0 straddles two 512-byte sectors, raw2 ends the image.
inline constexpr Field kFields[] = {
    {"int0", 'i', 200, 9},   {"int1", 'i', 216, 9},   {"int2", 'i', 232, 9},   {"int3", 'i', 248, 9},
    {"str0", 's', 300, 16},  {"str1", 's', 320, 16},  {"str2", 's', 340, 16},  {"bool0", 'b', 400, 1},
    {"bool1", 'b', 401, 1},  {"bool2", 'b', 402, 1},  {"bool3", 'b', 403, 1},  {"bool4", 'b', 404, 1},
    {"bool5", 'b', 405, 1},  {"raw0", 'r', 1020, 8},  {"raw1", 'r', 1500, 8},  {"raw2", 'r', 2040, 8},
    {"raw3", 'r', 600, 32},
};

const Field *field_named(const std::string &name);

// A factory image: the marker and a pattern in every other byte.
Image factory_image();

// A value for the field whose every byte is new at its position, the lowest
// such byte of the kind's alphabet: nullopt when a position ran out of them.
std::optional<Patch> fresh_value(const Model &model, const Field &field);

// The store's call that writes `bytes` (as fresh_value chose them) into a
// field of `kind` at pos, len: its result.
int store_write(char kind, unsigned pos, unsigned len, std::vector<uint8_t> bytes);

// A warm reboot's decay: a bit of one field of the chunk's image flips, the
// reboot's number picking the field; returns that field.
const Field &decay(Image &chunk, unsigned reboot);

// A page that decays after its read-back (the fault later:D): this byte of
// the copy, in its first page, no field's and not the marker's, flips these
// bits in place, with no ECC mark or count, as a driver without ECC
// statistics serves such a page.
inline constexpr std::size_t kDecayedByte = 100;
inline constexpr uint8_t kDecayedBits = 0x10;

// A start-up that finds no copy with the marker (and none it could not read)
// takes a chunk that carries the marker (one that loads a copy sets the chunk
// from it): it cannot tell whether the chunk misses the write of a process
// that cannot map it, or is one a warm reboot left. A start-up that loaded
// `image`, which the model does not allow, went there when `image` is the
// chunk as it found it, one of those may have happened since a start-up on
// the chunk last left both copies holding its image (`stale`), and no copy
// on flash carries the marker: its history ends, with this line in its trace.
inline bool beyond_stale_chunk(const Image &image, const Image &chunk, bool stale, bool had_copy)
{
    return stale && image == chunk && !had_copy;
}
inline constexpr char kStaleChunkLimit[] =
    "  the start-up loaded no copy and took the chunk as it found it, which may miss the write of a process "
    "without the chunk or be one a warm reboot left (a limit: the store cannot tell): the history ends here";

// The fields in which `image` differs from every image the model allows.
std::string describe(const Model &model, const Image &image);

std::string hex(const std::vector<uint8_t> &bytes);

} // namespace history
