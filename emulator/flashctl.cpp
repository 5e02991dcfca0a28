// vdflashctl: the flash daemon's control commands by hand, inside a world.
#include "vdtest/control.h"
#include "vdtest/world.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns its arguments into one line of the flash daemon's control language, sends it and prints
// the reply. Help is answered first and works anywhere; the rest needs a surrounding world. Two
// commands, restart and timing calibrate, are then picked out and run through vdtest helpers, and
// whatever remains is joined and passed on without being checked here. The help text is therefore
// plain documentation: no code reads it to decide which commands exist, so it has to be kept in
// step by hand.
constexpr const char kHelp[] =
    "usage: vdflashctl COMMAND [ARGS...]   (inside a world started by vdworld)\n"
    "Devices are named as in /dev (mtd0, mmcblk0p5); sizes and offsets in bytes.\n"
    "  list                          devices: id kind size erasesize pagesize model bad-block-query-errno\n"
    "  add ID nand SIZE ERASE PAGE   a new NAND device file (no node, no /proc/mtd line)\n"
    "  add ID emmc SIZE              a new eMMC device file\n"
    "  bad ID BLOCK 1|0              mark an erase block bad (a grown bad block) or good\n"
    "  badlist ID                    the bad blocks\n"
    "  bad-at ID N                   the block hit by the device's N-th erase or write from now goes\n"
    "                                bad: that request fails with EIO, the block stays bad\n"
    "  fail ID OP COUNT|always ERRNO [partly]\n"
    "                                fail the next COUNT (or every) such operations, changing\n"
    "                                nothing; OP: read, write, erase, sync, markbad (MEMSETBADBLOCK);\n"
    "                                partly: a failed erase leaves its block undefined (random bits,\n"
    "                                ECC failed on every page), a failed write leaves its page half\n"
    "                                programmed (ECC failed) after the pages before it\n"
    "  worn ID BLOCK erase|write [partly]\n"
    "                                every erase or program in BLOCK fails with EIO (leaving what\n"
    "                                partly says) while MEMGETBADBLOCK answers 0, as on a board\n"
    "  short ID read|write BYTES     the next read/write moves only BYTES bytes (the kernel never\n"
    "                                shortens a NAND write: a fault beyond what a board shows)\n"
    "  flip ID BYTE MASK             the next read returns byte BYTE xor MASK (a flip ECC misses)\n"
    "  rot ID OFFSET MASK            the stored byte at OFFSET becomes itself xor MASK, silently:\n"
    "                                no error, no ECC mark or count (bits that rotted past ECC)\n"
    "  correct ID BITS               the next read finds BITS bit flips that ECC corrects: the bytes\n"
    "                                are intact, ECCGETSTATS counts them in corrected\n"
    "  uncorrectable ID OFFSET       the page holding OFFSET fails ECC until erased\n"
    "  stats ID                      ECCGETSTATS: corrected failed badblocks\n"
    "  nostats ID ERRNO              ECCGETSTATS fails with ERRNO, as on an old driver (0: answers)\n"
    "  query ID ERRNO                MEMGETBADBLOCK fails with ERRNO (0: answers again)\n"
    "  model ID MODEL                what a read of a page that ECC cannot correct gives (an\n"
    "                                interrupted program, every page of an interrupted erase):\n"
    "                                kernel (default): its bytes as they are, a full count, counted\n"
    "                                in ECCGETSTATS failed, as Linux's MTD character device answers;\n"
    "                                kinder-ebadmsg: EBADMSG, kinder than the kernel;\n"
    "                                raw: no ECC, nothing marked or counted, a mix of bits\n"
    "  reprogram ID kernel|kinder-and  programming a page's ECC step again with other bytes leaves\n"
    "                                the AND of both: kernel (default): ECC fails on the page, as\n"
    "                                the driver reports it; kinder-and: ECC does not notice, kinder\n"
    "                                than the kernel\n"
    "  clear ID                      disarm the device's pending faults and worn blocks\n"
    "  ecc ID                        offsets of the pages that ECC cannot correct\n"
    "  erase-all ID                  NAND: all 0xFF, no ECC marks; eMMC: all 0\n"
    "  cut N [KEEP]                  cut the power at the N-th erase or write (or MEMSETBADBLOCK)\n"
    "                                from now, KEEP units (pages, sectors) done\n"
    "  crash N                       kill the process issuing the N-th erase or write from now, before\n"
    "                                it reaches the flash (the power stays on)\n"
    "  cancel-cut                    disarm the cut and the crash\n"
    "  hold FIFO|off                 answer the next erase or write only once FIFO (opened\n"
    "                                for reading) has been opened and written to or closed\n"
    "  power on|off                  while off every device operation fails with EIO\n"
    "  status                        power, pending cut and crash, erases and writes served\n"
    "  ops [ID]                      the operation log: device op offset length errno pid done cut crash\n"
    "                                (op: read write erase badblock markbad eccstats meminfo sync ioctl)\n"
    "  clear-ops                     empty the log\n"
    "  timing [on|off]               the flash timing model (off: every operation at once)\n"
    "  timing set KEY=US...          latencies: read, program (per page), erase (per block),\n"
    "                                emmc-read, emmc-write (per request), emmc-sync; transport:\n"
    "                                the daemon's own round trip, taken off each charged request,\n"
    "                                with those of the uncharged requests (queries) its caller\n"
    "                                made since its last charged one\n"
    "  timing calibrate [ID]         measure the daemon's round trip from here (bad-block queries\n"
    "                                on NAND device ID, else a request on the control file) and\n"
    "                                set transport to it, so that requests cost their callers what\n"
    "                                the model charges (run it as the timed program runs: pinned alike)\n"
    "  restart                       stop the daemon and start a new one on the same backing files\n";

} // namespace

// The order of the tests matters: help, world check, the two commands run from here, then
// forwarding. Exit status 2 means that nothing was attempted (no arguments, or no world), 1 that a
// forwarded command failed, and 0 success or requested help.
int main(int argc, char **argv)
{
    // The argc test must come first: without arguments argv[1] is a null pointer, which strcmp
    // must not be given. Only the dashed spellings are caught; a bare "help" goes on as a command.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Help that was asked for is a result, on stdout with status 0; a call without arguments
        // is a usage error, on stderr with status 2.
        std::fputs(kHelp, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Everything below talks to a world's daemon, so this check has to stay ahead of the restart
    // as well as the forwarded commands.
    if (!vdtest::in_world()) {
        std::fprintf(stderr, "vdflashctl: not inside an emulated device world (run it under vdworld)\n");
        return 2;
    }
    // Decided by the first word alone; arguments after it change nothing.
    if (std::strcmp(argv[1], "restart") == 0) {
        vdtest::restart_flash();
        return 0;
    }
    // argc counts the program name: "timing calibrate" makes 3, and 4 with a device ID. Testing it
    // first also keeps argv[2] from being read when it is absent. Other timing forms, such as
    // "timing on", fall through and are forwarded.
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "timing") == 0 && std::strcmp(argv[2], "calibrate") == 0) {
        // An ID such as mtd0 becomes /dev/mtd0. The empty string stands for no ID and is passed as
        // a null pointer below; the named string keeps the c_str() pointer valid during the call.
        const std::string device = argc == 4 ? std::string("/dev/") + argv[3] : "";
        const long median_ns = vdtest::calibrate_transport(device.empty() ? nullptr : device.c_str());
        // The division drops the fraction, so 41900 ns shows as 41 us; the nanosecond figure
        // beside it keeps the precision.
        std::printf("transport %ld us (median round trip %ld ns)\n", median_ns / 1000, median_ns);
        return 0;
    }
    std::string command;
    // Starts at 1 to leave out the program name: the arguments cut, 3 and 1 become "cut 3 1".
    // Shell quoting does not survive, so an argument holding a space reads like two.
    for (int i = 1; i < argc; ++i) {
        // Puts the space between words only, so the line has none at its start or end.
        if (i > 1)
            command += ' ';
        command += argv[i];
    }
    std::string reply;
    // The one string carries the text to show in either case; the returned bool alone tells
    // success from failure.
    const bool ok = vdtest::try_flash_command(command, reply);
    std::fputs(reply.c_str(), ok ? stdout : stderr);
    // Only failure text is given a line end here; a successful reply is printed as it came.
    if (!ok)
        std::fputc('\n', stderr);
    return ok ? 0 : 1;
}
