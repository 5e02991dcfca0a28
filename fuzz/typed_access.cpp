// What clients pass to the accessors: a run of typed and raw reads and writes
// with positions, lengths and values from the input, over an image of the
// input's bytes, on two NAND or eMMC partitions whose geometry comes from the
// input.
//
// Input (cut at 0x1e): the four attribute texts and the device bytes as for
// the copy load (bad blocks left out), the image's bytes (its marker is put
// in), then the calls: each an opcode byte, the position and the length (two
// bytes each, or four when the opcode's top bit is set, little-endian) and,
// for a write, its value.
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using fuzzworld::Bytes;
using fuzzworld::check;

// The calls' bytes, taken front to back; zeros once they run out.
class Calls {
public:
    explicit Calls(std::string_view bytes) : rest_(bytes) {}
    bool empty() const { return rest_.empty(); }
    uint32_t take(std::size_t count)
    {
        uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!rest_.empty()) {
                value |= static_cast<uint32_t>(static_cast<uint8_t>(rest_[0])) << (8 * i);
                rest_.remove_prefix(1);
            }
        }
        return value;
    }
    std::string_view take_bytes(std::size_t count)
    {
        const std::string_view bytes = rest_.substr(0, count);
        rest_.remove_prefix(bytes.size());
        return bytes;
    }

private:
    std::string_view rest_;
};

bool inside(uint32_t pos, uint32_t len)
{
    return pos <= VD_IMAGE_SIZE && len <= VD_IMAGE_SIZE - pos;
}

// The store's image as a client sees it, the two devices, and the geometry.
struct Store {
    Bytes image; // what the store's image must hold
    fuzzworld::Geometry geometry;


    // A field a typed reader takes: inside the image and not starting with 0.
    bool readable(uint32_t pos, uint32_t len) const
    {
        return pos <= INT_MAX && len <= INT_MAX && len != 0 && inside(pos, len) && image[pos] != 0;
    }

    void check_image(const char *what) const
    {
        check(gVDPart != nullptr && std::memcmp(gVDPart, image.data(), VD_IMAGE_SIZE) == 0, what);
    }
};

bool plain_decimal(std::string_view text)
{
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    return !digits.empty() && digits.size() <= 9 && (digits == "0" || digits[0] != '0') &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void read_bool(const Store &store, uint32_t pos)
{
    bool value = true;
    const int result = qk_vendor_data_read_bool(pos, &value);
    const char letter = store.readable(pos, 1) ? static_cast<char>(store.image[pos]) : '\0';
    if (letter == 'y' || letter == 'Y' || letter == 'n' || letter == 'N')
        check(result == 0 && value == (letter == 'y' || letter == 'Y'), "a letter field reads as its boolean");
    else
        check(result == -1 && value, "any other field is refused, the result untouched");
}

void read_int(const Store &store, uint32_t pos, uint32_t len)
{
    int value = 0x5a5a5a5a;
    const int result = qk_vendor_data_read_int(pos, len, &value);
    if (!store.readable(pos, len)) {
        check(result == -1 && value == 0x5a5a5a5a, "a refused integer read leaves the result");
        return;
    }
    check(result == 0, "a field inside the image reads as an integer");
    const std::string text(reinterpret_cast<const char *>(store.image.data() + pos), len);
    const std::string terminated = text.substr(0, text.find('\0'));
    if (plain_decimal(terminated))
        check(value == std::atoi(terminated.c_str()), "decimal text reads as its value");
}

// A read into a guarded buffer: refused, it writes nothing; taken, it copies
// the span's bytes and nothing past them.
template <typename Read>
void check_span_read(const Store &store, uint32_t pos, uint32_t len, bool taken, Read &&read)
{
    constexpr uint8_t kGuard = 0xa5;
    Bytes out(std::min<std::size_t>(len, 4 * VD_IMAGE_SIZE) + 16, kGuard);
    const int result = read(out.data());
    check(result == (taken ? 0 : -1), "a read succeeds exactly when its span is taken");
    check(!taken || std::memcmp(out.data(), store.image.data() + pos, len) == 0, "a read copies the span");
    check(std::all_of(out.begin() + (taken ? len : 0), out.end(), [](uint8_t b) { return b == kGuard; }),
          "a read writes nothing outside its span");
}

void read_string(const Store &store, uint32_t pos, uint32_t len)
{
    check_span_read(store, pos, len, store.readable(pos, len),
                    [&](uint8_t *out) { return qk_vendor_data_read_string(pos, len, reinterpret_cast<char *>(out)); });
}

void read_raw(const Store &store, uint32_t pos, uint32_t len)
{
    check_span_read(store, pos, len, inside(pos, len),
                    [&](uint8_t *out) { return qk_vendor_data_read(out, pos, len); });
}

// After a write that reported success: some copy holds the image, and the
// copy a start-up would take is that one.
void check_committed(const Store &store)
{
    const auto [primary, backup] = fuzzworld::read_devices(store.geometry);
    const auto holds = [&](const std::optional<Bytes> &copy) {
        return copy && copy->size() >= VD_IMAGE_SIZE && std::memcmp(copy->data(), store.image.data(), VD_IMAGE_SIZE) == 0;
    };
    check(holds(primary) || holds(backup), "a committed write is on flash");
    if (fuzzworld::copy_loads(store.geometry, 0, primary))
        check(holds(primary), "a start-up takes no older primary");
    else if (fuzzworld::copy_loads(store.geometry, 1, backup))
        check(holds(backup), "a start-up takes no older backup");
}

// Runs one write that its span and value allow: it is taken unless its
// result would lose the marker. Refused, it changes neither the image nor the
// flash; taken, the image holds `bytes` at pos whatever the commit's outcome.
template <typename Write>
bool write(Store &store, uint32_t pos, bool allowed, std::string_view bytes, Write &&call)
{
    Bytes written = store.image;
    if (allowed)
        std::copy(bytes.begin(), bytes.end(), written.begin() + pos);
    const bool taken = allowed && fuzzworld::holds_valid_image(written);
    const fuzzworld::Devices before = fuzzworld::read_devices(store.geometry);
    const int result = call();
    if (!taken) {
        check(result == -1, "a refused write fails");
        store.check_image("a refused write leaves the image");
        check(fuzzworld::read_devices(store.geometry) == before, "a refused write leaves the flash");
        return false;
    }
    store.image = written;
    store.check_image("a write puts its bytes in the image");
    if (result == 0)
        check_committed(store);
    return true;
}

void write_bool(Store &store, Calls &calls, uint32_t pos)
{
    const bool value = calls.take(1) & 1;
    if (write(store, pos, inside(pos, 1), value ? "y" : "n", [&] { return qk_vendor_data_write_bool(value, pos); }))
        read_bool(store, pos);
}

void write_int(Store &store, Calls &calls, uint32_t pos, uint32_t len)
{
    const int value = static_cast<int>(calls.take(4));
    const std::string text = std::to_string(value);
    const bool allowed = text.size() <= len && inside(pos, len);
    std::string field = text;
    if (allowed)
        field.resize(len, '\0');
    if (write(store, pos, allowed, field, [&] { return qk_vendor_data_write_int(value, pos, len); })) {
        int back = 0;
        check(qk_vendor_data_read_int(pos, len, &back) == 0 && back == value, "an integer reads back as written");
    }
}

// The string up to its terminator, at most len bytes, and zeros after it.
void write_string(Store &store, Calls &calls, uint32_t pos, uint32_t len, bool null)
{
    // exactly len bytes (a client's buffer), at most a little more than the image
    Bytes value(std::min<std::size_t>(len, 2 * VD_IMAGE_SIZE), 0);
    const std::string_view given = calls.take_bytes(value.size());
    std::copy(given.begin(), given.end(), value.begin());
    const bool allowed = !null && len != 0 && inside(pos, len);
    std::string field;
    if (allowed) {
        field.assign(reinterpret_cast<const char *>(value.data()), strnlen(reinterpret_cast<const char *>(value.data()), len));
        field.resize(len, '\0');
    }
    char *buffer = null ? nullptr : reinterpret_cast<char *>(value.data());
    if (write(store, pos, allowed, field, [&] { return qk_vendor_data_write_string(buffer, pos, len); }))
        read_string(store, pos, len);
}

// Every call must fail when the store cannot start, and change nothing.
void check_refused_without_store(const Store &store, Calls &calls)
{
    const fuzzworld::Devices before = fuzzworld::read_devices(store.geometry);
    unsigned char byte = 'y';
    int value = 7;
    check(qk_vendor_data_read_int(calls.take(2), 4, &value) == -1 && value == 7, "no store: reads fail");
    check(qk_vendor_data_write(&byte, calls.take(2) % VD_IMAGE_SIZE, 1) == -1, "no store: writes fail");
    check(fuzzworld::read_devices(store.geometry) == before, "no store: the flash is left alone");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto piece = fuzzworld::pieces(data, size, 7);
    Bytes image(VD_IMAGE_SIZE, 0);
    std::copy_n(piece[5].begin(), std::min(piece[5].size(), image.size()), image.begin());
    const uint8_t marker[] = {0x56, 0x44, 0x20, 0x7f};
    std::copy(std::begin(marker), std::end(marker), image.begin() + VD_MARKER_OFFSET);
    // the factory's copies: the image, then an erased page where a commit puts the trailer
    Bytes copy(image);
    copy.resize(2 * VD_IMAGE_SIZE, 0xFF);
    const std::string_view image_bytes(reinterpret_cast<const char *>(copy.data()), copy.size());

    fuzzworld::FlashPair pair = fuzzworld::flash_pair(piece);
    pair.primary_bytes = pair.backup_bytes = image_bytes;
    // both copies at offset 0: a commit that retires blocks moves them where this model does not follow
    pair.primary_bad = pair.backup_bad = 0;
    Store store{image, fuzzworld::make_flash_pair(pair)};
    Calls calls(piece[6]);

    if (qk_vendor_data_init() == nullptr) {
        check_refused_without_store(store, calls);
    } else {
        store.check_image("the start-up takes the image both copies hold");
        while (!calls.empty()) {
            const uint32_t opcode = calls.take(1);
            const std::size_t width = opcode & 0x80 ? 4 : 2;
            const uint32_t pos = calls.take(width);
            const uint32_t len = calls.take(width);
            switch (opcode % 8) {
            case 0: read_bool(store, pos); break;
            case 1: read_int(store, pos, len); break;
            case 2: read_string(store, pos, len); break;
            case 3: read_raw(store, pos, len); break;
            case 4: write_bool(store, calls, pos); break;
            case 5: write_int(store, calls, pos, len); break;
            case 6: write_string(store, calls, pos, len, false); break;
            default: write_string(store, calls, pos, len, true); break;
            }
        }
        // a fresh start-up takes what the flash holds now
        const auto [primary, backup] = fuzzworld::read_devices(store.geometry);
        const std::optional<Bytes> expected = fuzzworld::expected_image(store.geometry, primary, backup);
        qk_vendor_data_release();
        const unsigned char *again = qk_vendor_data_init();
        check(expected ? again != nullptr && std::memcmp(again, expected->data(), VD_IMAGE_SIZE) == 0 : again == nullptr,
              "a fresh start-up takes the copy the flash holds");
    }

    qk_vendor_data_release();
    fuzzworld::remove_flash_pair();
    return 0;
}
