/*
 * The guest's part of the power-cut tier: a service that starts the store,
 * says what it loaded, checks both copies on the devices, and then commits a
 * counter again and again until the power goes. Every line goes to the
 * serial console and is on its way out of the guest before the next step
 * (tcdrain), so that the host, which cuts the power at random, knows what
 * was acknowledged and what was in flight:
 *
 *   PC START                       the store is about to start
 *   PC LOADED <text> <ms>          what the start-up loaded at POS (and how long it took)
 *   PC COPIES ok sequence <n>      both copies equal, with marker and checksums
 *   PC COPIES factory              both equal, with the marker and no trailer
 *   PC COPIES BAD <why>
 *   PC TRY <n>                     the commit of <n> starts
 *   PC ACK <n> <ms>                it returned 0
 *   PC FAILED <n>                  it returned an error
 *
 *   vd_powercut_client run POS     all of it, committing until killed
 *   vd_powercut_client check POS   the start-up and the check only
 *
 * With a third argument 2, two processes share the store: the first, on the
 * chunk, keeps its counter at POS, the second, which drops CAP_SYS_RAWIO
 * (/dev/mem is refused to it, so it cannot map the chunk and commits to flash
 * alone), keeps its own at POS + 16. Each process is a field, and the
 * counters' lines name it; the second starts the store once the first has
 * checked the copies, and neither commits before both have started:
 *
 *   PC LOADED <text>,<text> <ms>   what the first start-up loaded, each field
 *   PC SEEN <text>,<text>          what the second process's start-up loaded
 *   PC TRY <field>/<n>             and PC ACK <field>/<n> <ms>, PC FAILED <field>/<n>
 *   PC BAD <why>                   a process is not as the lane needs it
 *
 * It refuses to run outside a vdguest guest: it reads the devices directly.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>
#include <mtd/mtd-user.h>
#include <zlib.h>

#include "vendordata.h"

#define COPY_SIZE (VD_IMAGE_SIZE + 24)
#define VALUE_MAX 16

static int console_fd = -1;

static void say(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    if ((size_t)length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    for (int done = 0; done < length;) {
        ssize_t put = write(console_fd, line + done, (size_t)(length - done));
        if (put <= 0)
            exit(3);
        done += (int)put;
    }
    tcdrain(console_fd);
}

static int open_console(void)
{
    struct termios tty;
    console_fd = open("/dev/ttyS0", O_WRONLY | O_NOCTTY);
    if (console_fd < 0 || tcgetattr(console_fd, &tty) != 0)
        return -1;
    // the UART's time per byte is emulated: the fastest rate keeps a line short
    cfsetospeed(&tty, B115200);
    return tcsetattr(console_fd, TCSANOW, &tty);
}

static int in_guest(void)
{
    char cmdline[4096] = {0};
    FILE *file = fopen("/proc/cmdline", "r");
    if (file == NULL)
        return 0;
    size_t got = fread(cmdline, 1, sizeof cmdline - 1, file);
    fclose(file);
    cmdline[got] = '\0';
    for (char *word = strtok(cmdline, " \n"); word != NULL; word = strtok(NULL, " \n"))
        if (strcmp(word, "vdguest") == 0)
            return 1;
    return 0;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static uint32_t big_endian(const unsigned char *bytes, int size)
{
    uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | bytes[i];
    return value;
}

/* The MTD device of the partition NAME, as /proc/mtd lists it. */
static int mtd_device(const char *name, char *path, size_t size)
{
    char line[256], quoted[64];
    int found = 0;
    FILE *mtd = fopen("/proc/mtd", "r");
    if (mtd == NULL)
        return 0;
    snprintf(quoted, sizeof quoted, "\"%s\"", name);
    while (!found && fgets(line, sizeof line, mtd) != NULL) {
        unsigned int index;
        if (strstr(line, quoted) != NULL && sscanf(line, "mtd%u:", &index) == 1) {
            snprintf(path, size, "/dev/mtd%u", index);
            found = 1;
        }
    }
    fclose(mtd);
    return found;
}

/* Reads the copy of partition NAME (eMMC: partition INDEX) where a start-up
 * looks for it: eMMC at its start, MTD at its first good erase block, with
 * the ECC statistics around the read. Returns NULL or why it failed. */
static const char *read_copy(const char *name, int index, unsigned char *copy)
{
    char path[64];
    int mtd = access("/dev/mmcblk0p3", F_OK) != 0;
    if (mtd ? !mtd_device(name, path, sizeof path) : snprintf(path, sizeof path, "/dev/mmcblk0p%d", index) < 0)
        return "partition missing";
    int fd = open(path, O_RDONLY | (mtd ? 0 : O_DIRECT));
    if (fd < 0)
        return "cannot open";
    off_t at = 0;
    struct mtd_ecc_stats before = {0}, after = {0};
    if (mtd) {
        struct mtd_info_user info;
        if (ioctl(fd, MEMGETINFO, &info) != 0 || ioctl(fd, ECCGETSTATS, &before) != 0) {
            close(fd);
            return "MTD requests fail";
        }
        loff_t block = 0;
        while (block < info.size && ioctl(fd, MEMGETBADBLOCK, &block) > 0)
            block += info.erasesize;
        at = (off_t)block;
    }
    // O_DIRECT on eMMC: the device's bytes, not what a page cache kept
    static unsigned char aligned[4096] __attribute__((aligned(4096)));
    ssize_t got = pread(fd, mtd ? copy : aligned, mtd ? COPY_SIZE : sizeof aligned, at);
    int ecc_failed = mtd && (ioctl(fd, ECCGETSTATS, &after) != 0 || after.failed != before.failed);
    close(fd);
    if (!mtd && got == (ssize_t)sizeof aligned)
        memcpy(copy, aligned, COPY_SIZE);
    else if (got != COPY_SIZE)
        return "short read";
    return ecc_failed ? "ECC failed" : NULL;
}

/* Why COPY is no verified copy, or NULL: the marker, the trailer's magic,
 * version and size, and both checksums. */
static const char *unverified(const unsigned char *copy)
{
    const unsigned char *trailer = copy + VD_IMAGE_SIZE;
    if (memcmp(copy + 124, "VD \x7f", 4) != 0)
        return "no marker";
    if (memcmp(trailer, "VDCK", 4) != 0 || big_endian(trailer + 4, 2) != 1 || big_endian(trailer + 6, 2) != 24)
        return "no trailer";
    if (big_endian(trailer + 8, 4) != (uint32_t)crc32(0L, copy, VD_IMAGE_SIZE))
        return "image checksum differs";
    if (big_endian(trailer + 20, 4) != (uint32_t)crc32(0L, trailer, 20))
        return "trailer checksum differs";
    return NULL;
}

static void check_copies(void)
{
    static unsigned char primary[COPY_SIZE], backup[COPY_SIZE];
    const char *why = read_copy("vendordata", 5, primary);
    if (why != NULL) {
        say("PC COPIES BAD primary: %s", why);
        return;
    }
    if ((why = read_copy("vd_restore", 6, backup)) != NULL) {
        say("PC COPIES BAD backup: %s", why);
        return;
    }
    why = unverified(primary);
    if (memcmp(primary, backup, COPY_SIZE) != 0)
        say("PC COPIES BAD the copies differ");
    else if (why != NULL && strcmp(why, "no trailer") == 0)
        say("PC COPIES factory"); // as the factory wrote them, before any commit
    else if (why != NULL)
        say("PC COPIES BAD %s", why);
    else {
        const unsigned char *sequence = primary + VD_IMAGE_SIZE + 12;
        say("PC COPIES ok sequence %llu",
            (unsigned long long)big_endian(sequence, 4) << 32 | big_endian(sequence + 4, 4));
    }
}

/* The value of each field at POS, POS + VALUE_MAX, ... after the start-up,
 * "-" for an empty one, joined by commas; 0 when the start-up loaded nothing. */
static int start_store(unsigned int pos, int fields, char *values, size_t size)
{
    unsigned char image[VD_IMAGE_SIZE];
    if (qk_vendor_data_read(image, 0, sizeof image) != 0)
        return 0;
    values[0] = '\0';
    for (int field = 0; field < fields; ++field) {
        char value[VALUE_MAX + 1] = {0};
        memcpy(value, image + pos + field * VALUE_MAX, VALUE_MAX);
        size_t used = strlen(values);
        snprintf(values + used, size - used, "%s%s", field ? "," : "", value[0] ? value : "-");
    }
    return 1;
}

/* Commits the counter of FIELD (at POS) from the value the start-up loaded
 * until the power goes; returns only when a commit fails. Beside another
 * process (TAGGED) it pauses after each commit: the store's lock is no
 * queue, and a process that takes it again at once would starve the other. */
static int commit_forever(unsigned int pos, int field, int tagged, const char *loaded)
{
    const struct timespec pause = {0, 2000000};
    char prefix[8] = "";
    if (tagged)
        snprintf(prefix, sizeof prefix, "%d/", field);
    for (unsigned long n = strtoul(loaded, NULL, 10) + 1;; ++n) {
        char text[VALUE_MAX];
        snprintf(text, sizeof text, "%lu", n);
        say("PC TRY %s%lu", prefix, n);
        long long started = now_ms();
        if (qk_vendor_data_write_string(text, pos, (unsigned int)strlen(text) + 1) != 0) {
            say("PC FAILED %s%lu", prefix, n);
            return 1;
        }
        say("PC ACK %s%lu %lld", prefix, n, now_ms() - started);
        if (tagged)
            nanosleep(&pause, NULL);
    }
}

/* Takes CAP_SYS_RAWIO out of every set of this process: the kernel then
 * refuses it /dev/mem, as it does a service user's. */
static int drop_rawio(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0 || syscall(SYS_capget, &header, data) != 0)
        return -1;
    const unsigned int index = CAP_TO_INDEX(CAP_SYS_RAWIO), mask = CAP_TO_MASK(CAP_SYS_RAWIO);
    data[index].effective &= ~mask;
    data[index].permitted &= ~mask;
    data[index].inheritable &= ~mask;
    return (int)syscall(SYS_capset, &header, data);
}

/* The second process: waits for GO, starts the store without the chunk, says
 * what it loaded, tells READY, and commits its field at POS + VALUE_MAX. */
static int second_process(unsigned int pos, int go, int ready, int commit)
{
    char byte;
    if (read(go, &byte, 1) != 1)
        return 0; // the first process ended before its start-up was done
    if (drop_rawio() != 0) {
        say("PC BAD the second process cannot drop CAP_SYS_RAWIO: %s", strerror(errno));
        return 1;
    }
    int mem = open("/dev/mem", O_RDONLY);
    if (mem >= 0 || errno != EPERM) {
        say("PC BAD the second process %s /dev/mem", mem >= 0 ? "can open" : "fails otherwise to open");
        return 1;
    }
    char values[2 * (VALUE_MAX + 1)];
    if (!start_store(pos, 2, values, sizeof values)) {
        say("PC SEEN nothing");
        return 1;
    }
    if (gVDInfo.chunk_fd >= 0) {
        say("PC BAD the second process is on the chunk");
        return 1;
    }
    say("PC SEEN %s", values);
    if (write(ready, "r", 1) != 1)
        return 1;
    return commit ? commit_forever(pos + VALUE_MAX, 1, 1, strchr(values, ',') + 1) : 0;
}

/* Starts the second process before this one touches the store, so that it
 * holds nothing of the first one's state; GO and READY are the ends of the
 * pipes that pace it. Returns its pid, or -1. */
static pid_t fork_second(unsigned int pos, int commit, int *go, int *ready)
{
    int to_second[2], from_second[2];
    if (pipe(to_second) != 0 || pipe(from_second) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(to_second[1]);
        close(from_second[0]);
        exit(second_process(pos, to_second[0], from_second[1], commit));
    }
    close(to_second[0]);
    close(from_second[1]);
    *go = to_second[1];
    *ready = from_second[0];
    return pid;
}

int main(int argc, char **argv)
{
    if ((argc != 3 && argc != 4) || (strcmp(argv[1], "run") != 0 && strcmp(argv[1], "check") != 0) ||
        (argc == 4 && strcmp(argv[3], "1") != 0 && strcmp(argv[3], "2") != 0)) {
        fprintf(stderr, "usage: %s run|check POS [1|2]\n", argv[0]);
        return 2;
    }
    if (!in_guest()) {
        fprintf(stderr, "%s: refusing to read devices outside a vdguest guest\n", argv[0]);
        return 2;
    }
    if (open_console() != 0) {
        perror("/dev/ttyS0");
        return 2;
    }
    const unsigned int pos = (unsigned int)strtoul(argv[2], NULL, 0);
    const int fields = argc == 4 ? argv[3][0] - '0' : 1;
    const int commit = strcmp(argv[1], "run") == 0;
    if (pos > (unsigned int)(VD_IMAGE_SIZE - fields * VALUE_MAX))
        return 2;
    int go = -1, ready = -1;
    pid_t second = -1;
    if (fields == 2 && (second = fork_second(pos, commit, &go, &ready)) < 0) {
        say("PC BAD no second process: %s", strerror(errno));
        return 1;
    }

    say("PC START");
    long long started = now_ms();
    char values[2 * (VALUE_MAX + 1)];
    if (!start_store(pos, fields, values, sizeof values)) {
        say("PC LOADED nothing %lld", now_ms() - started);
        return 1;
    }
    say("PC LOADED %s %lld", values, now_ms() - started);
    check_copies();
    if (fields == 2) {
        char byte;
        if (gVDInfo.chunk_fd < 0) {
            say("PC BAD the first process is not on the chunk");
            return 1;
        }
        if (write(go, "g", 1) != 1 || read(ready, &byte, 1) != 1) {
            say("PC BAD the second process ended before it started the store");
            return 1;
        }
        if (!commit) {
            int status = 0;
            waitpid(second, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
    }
    if (!commit)
        return 0;
    values[strcspn(values, ",")] = '\0';
    return commit_forever(pos, 0, fields == 2, values);
}
