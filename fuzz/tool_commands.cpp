// The command-line tool's commands over the store, run in-process as its
// main runs them: a field map and a run of get, set, export, dump, status,
// repair, provision and image calls with names and values from the input, on
// two NAND or eMMC partitions whose geometry and bytes come from the input.
//
// Input (cut at 0x1e): the flash pair as for the copy load (pieces 0 to 6),
// the field map's text, then the commands, each an opcode byte and its text
// up to the next 0x1f (words split at ' ').
#include "commands.h"
#include "fuzz_world.h"
#include "vendordata_private.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using fuzzworld::check;

// Every context names this map, so it has to be written before the first command runs.
constexpr char kMapPath[] = "/tmp/fuzz.fields";
constexpr char kInputPath[] = "/tmp/fuzz.set";
constexpr char kImagePath[] = "/tmp/fuzz.img";

// What a command printed on standard output; its standard error is dropped.
struct Printed {
    int code;
    std::string out;
};

// Descriptors 1 and 2 themselves are switched, so output is caught whichever way the command
// writes it. The run has to return normally for them to be put back.
template <typename Run>
Printed printed(Run &&run)
{
    // Text still buffered from before would otherwise be flushed into the capture and counted as
    // the command's output.
    std::fflush(stdout);
    std::fflush(stderr);
    // A memory file takes output of any length with no reader at the other end, where a full pipe
    // would block the command.
    const int capture = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    dup2(capture, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    const int code = run();
    // Flushed while descriptor 1 is still the capture; after the switch back, buffered text would
    // go to the real output and be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    // The offset of the end is the size to allocate; pread then reads from offset 0, wherever the
    // writes left the file position.
    Printed result{code, std::string(static_cast<std::size_t>(lseek(capture, 0, SEEK_END)), '\0')};
    (void)!pread(capture, result.out.data(), result.out.size(), 0);
    // Descriptors 1 and 2 stay open as duplicates. Without these closes each call would leak four
    // descriptors over a long run.
    for (int fd : {capture, null, saved_out, saved_err})
        close(fd);
    return result;
}

// Runs of spaces give no empty words: "a  b " yields "a" and "b".
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(' '), text.size());
        if (end > 0)
            words.emplace_back(text.substr(0, end));
        // Drops the word and its space. For "ab c" it removes 3, leaving "c"; there end + 1 is 2,
        // past the end, so the size 1 is removed instead.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return words;
}

// The text as lines: each ' ' a line end.
std::string lines_of(std::string_view text)
{
    std::string lines(text);
    for (char &c : lines)
        c = c == ' ' ? '\n' : c;
    return lines;
}

bool one_of(int code, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

vdtool::Context context_for(std::string image_path = "")
{
    vdtool::Context context;
    context.quiet = true;
    context.map_path = kMapPath;
    context.image_path = std::move(image_path);
    return context;
}

int status(const vdtool::Context &context) { return printed([&] { return vdtool::run_status(context); }).code; }

// What export prints, set -s takes back, and the record exports the same after it.
void export_round_trip(const vdtool::Context &context)
{
    const Printed exported = printed([&] { return vdtool::run_export(context); });
    check(one_of(exported.code, {0, 1, 3}), "export: success, a field of no value, or no store");
    if (exported.code != 0)
        return;
    fuzzworld::write_file(kInputPath, exported.out);
    const int restored = printed([&] { return vdtool::run_set(context, {}, kInputPath, false, {}); }).code;
    // Status 1 is accepted only for an empty export; other failures end the round trip below,
    // since the record may not have been rewritten.
    check(restored != 1 || exported.out.empty(), "set -s takes what export printed");
    if (restored != 0)
        return;
    const Printed again = printed([&] { return vdtool::run_export(context); });
    check(again.code == 0 && again.out == exported.out, "a record restored from its export exports the same");
}

// The remainder by 9 picks the command and bit 0x10 its flag. Opcodes 0 to 8 reach all nine with
// the flag clear, 16 to 24 with it set: 18 is get with the flag.
void run_command(uint8_t opcode, std::string_view text)
{
    const vdtool::Context context = context_for();
    const bool flag = opcode & 0x10;
    const std::vector<std::string> words = words_of(text);
    switch (opcode % 9) {
    case 0: {
        const Printed got = printed([&] { return vdtool::run_get(context, words, flag, {}); });
        check(one_of(got.code, {0, 1, 2, 3}), "get: its exit statuses");
        check(got.code != 3 || got.out.empty(), "no store: get prints nothing");
        break;
    }
    case 1: {
        const int code = printed([&] { return vdtool::run_set(context, words, "", flag, {}); }).code;
        check(one_of(code, {0, 1, 3, 4}), "set: its exit statuses");
        break;
    }
    case 2: {
        fuzzworld::write_file(kInputPath, lines_of(text));
        const int code = printed([&] { return vdtool::run_set(context, {}, kInputPath, flag, {}); }).code;
        check(one_of(code, {0, 1, 3, 4}), "set -s: its exit statuses");
        break;
    }
    case 3:
        export_round_trip(context);
        break;
    case 4: {
        // The flag is inverted: set, it asks for the text form, 2048 / 16 = 128 lines; clear, for
        // the raw bytes.
        const Printed dumped = printed([&] { return vdtool::run_dump(context, !flag); });
        check(dumped.code == 0 || dumped.code == 3, "dump: the image or no store");
        if (dumped.code == 0 && flag)
            check(std::count(dumped.out.begin(), dumped.out.end(), '\n') == VD_IMAGE_SIZE / 16,
                  "dump prints a line for each 16 bytes");
        else if (dumped.code == 0)
            check(dumped.out.size() == VD_IMAGE_SIZE &&
                      vdtool::has_marker(vdtool::Bytes(dumped.out.begin(), dumped.out.end())),
                  "dump --raw writes the 2048 bytes of an image with the marker");
        break;
    }
    case 5: {
        const int code = status(context);
        check(one_of(code, {0, 3, 5}), "status: healthy, no store or degraded");
        // Only status 0 promises a loadable store; a degraded one, status 5, is not held to it.
        if (code == 0)
            check(printed([&] { return vdtool::run_dump(context, true); }).code == 0,
                  "a healthy store loads");
        break;
    }
    case 6: {
        const int code = printed([&] { return vdtool::run_repair(context); }).code;
        check(one_of(code, {0, 3, 4, 5}), "repair: its exit statuses");
        if (code == 0)
            check(status(context) == 0, "a repair that succeeds leaves a healthy store");
        break;
    }
    case 7: {
        fuzzworld::write_file(kInputPath, lines_of(text));
        const int code = printed([&] { return vdtool::run_provision(context, "", kInputPath, flag); }).code;
        check(one_of(code, {0, 1, 3, 4}), "provision: its exit statuses");
        if (code == 0)
            check(status(context) == 0, "a provisioned device is healthy");
        break;
    }
    default: {
        fuzzworld::write_file(kInputPath, lines_of(text));
        vdtool::ImageRequest request;
        request.fields_path = kInputPath;
        request.output = kImagePath;
        request.layout.emmc = flag;
        const int code = printed([&] { return vdtool::run_image(context, request); }).code;
        check(code == 0 || code == 1, "image: made or refused");
        // This status reads the image file just made, not the flash pair the other commands work
        // on.
        if (code == 0)
            check(status(context_for(kImagePath)) == 0, "a start-up loads the copy of an image the tool made");
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto piece = fuzzworld::pieces(data, size, 9);
    fuzzworld::make_flash_pair(fuzzworld::flash_pair(piece));
    fuzzworld::write_file(kMapPath, piece[7]);
    std::string_view commands = piece[8];
    // Nothing is reset between commands, so each one meets the flash as earlier ones left it.
    while (!commands.empty()) {
        const uint8_t opcode = static_cast<uint8_t>(commands[0]);
        // The opcode is taken off before the search, so an opcode of 0x1f is not mistaken for a
        // separator. Bytes 01 "a=1" 1f 00 "b" run set with "a=1", then get with "b".
        commands.remove_prefix(1);
        const std::size_t end = std::min(commands.find('\x1f'), commands.size());
        run_command(opcode, commands.substr(0, end));
        commands.remove_prefix(std::min(end + 1, commands.size()));
    }
    // The store is released before its partitions are removed, and the next input does not inherit
    // it.
    qk_vendor_data_release();
    fuzzworld::remove_flash_pair();
    return 0;
}
