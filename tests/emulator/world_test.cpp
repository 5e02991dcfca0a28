// The world around the flash: the kernel files the store reads, /dev/mem,
// log and output capture, a client of libvendordata.so, and a world that
// leaves nothing behind however it ends.
#include <vdtest/vdtest.h>

#include <vendordata.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. The process
// walks below rely on this when a process ends between being listed and being read.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(World, ReplacesTheKernelFilesTheStoreReads)
{
    // The bare header is right only while the world has no device, so this check must come before
    // add_nand.
    EXPECT_EQ(slurp("/proc/mtd"), "dev:    size   erasesize  name\n");
    EXPECT_EQ(slurp("/proc/cmdline").find("res_vd_addr="), std::string::npos);
    // The sizes come back in two notations: 2u << 20 is 00200000 in the hexadecimal /proc/mtd and
    // 2097152 in the decimal sysfs file. Likewise, 64u << 10 is 00010000 and 65536. The last
    // argument picks the number in mtd4.
    const vdtest::Device dev = vdtest::add_nand("vd_restore", {2u << 20, 64u << 10, 4096}, 4);
    EXPECT_EQ(dev.path(), "/dev/mtd4");
    EXPECT_EQ(slurp("/proc/mtd"), "dev:    size   erasesize  name\nmtd4: 00200000 00010000 \"vd_restore\"\n");
    EXPECT_EQ(slurp("/sys/class/mtd/mtd4/size"), "2097152\n");
    EXPECT_EQ(slurp("/sys/class/mtd/mtd4/erasesize"), "65536\n");
    EXPECT_EQ(slurp("/sys/class/mtd/mtd4/writesize"), "4096\n");
    EXPECT_EQ(slurp("/sys/class/mtd/mtd4/name"), "vd_restore\n");
    EXPECT_EQ(slurp("/sys/class/mtd/mtd4/type"), "nand\n");
    EXPECT_EQ(slurp("/sys/class/mtd/mtd4/ecc_failures"), "0\n") << "served by the flash daemon";

    vdtest::write_cmdline("res_vd_addr=0x9ff00000\n");
    EXPECT_EQ(slurp("/proc/cmdline"), "res_vd_addr=0x9ff00000\n");
    vdtest::remove_sysfs("mtd/mtd4/writesize");
    EXPECT_NE(access("/sys/class/mtd/mtd4/writesize", F_OK), 0);
    dev.remove_node();
    EXPECT_NE(access("/dev/mtd4", F_OK), 0);
    EXPECT_NE(slurp("/proc/mtd").find("mtd4:"), std::string::npos) << "still listed";

    // the process's own entries still work through the fresh procfs
    char exe[4096] = {};
    // readlink adds no terminator. The zeroed buffer, with its last byte held back, supplies it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_NE(std::string(exe).find("emulator_world_test"), std::string::npos);
    EXPECT_EQ(slurp("/proc/vdworld/proc/1/comm"), "vdworld\n") << "the runner's child is the world's init";
}

// A device file has an owner, a group and a mode that chown and chmod set,
// and every uid's open is judged by them; a process with a /tmp of its own
// still sees the world's devices.
TEST(World, DeviceFilesHonourOwnerGroupAndMode)
{
    const vdtest::Device device = vdtest::add_nand("vendordata");
    const std::string node = "/dev/" + device.id;
    ASSERT_EQ(chown(node.c_str(), 1000, 1500), 0) << strerror(errno);
    ASSERT_EQ(chmod(node.c_str(), 0660), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1500u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    struct Case {
        unsigned uid, gid;
        bool own_tmp;
        bool opens;
    };
    // With owner 1000, group 1500 and mode 0660, the first case opens as the owner although its
    // gid does not match, and the next two open through the group. The last falls to the bits for
    // others, which are 0, and is refused.
    for (const Case c : {Case{1000, 1000, false, true}, Case{3000, 1500, false, true}, Case{3000, 1500, true, true},
                         Case{3000, 3000, false, false}}) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << " gid " << c.gid << (c.own_tmp ? ", own /tmp" : ""));
        // The identity is changed in a child so that the test process keeps its own for the next
        // case and for the chmod below.
        const vdtest::ChildResult result = vdtest::run_in_child([&] {
            // The private /tmp is set up before the child gives up its identity. Exit code 10
            // means the setup failed and 11 that the open went the other way, so the description
            // tells the two apart.
            if ((c.own_tmp && !vdtest::own_tmp()) || !vdtest::become_user(c.uid, c.gid))
                return 10;
            const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            return (fd >= 0) == c.opens ? 0 : 11;
        });
        EXPECT_TRUE(result.ok()) << result.describe();
    }
    // Dropping the group bits must shut out uid 3000 with gid 1500, the same pair that opened the
    // node above.
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    EXPECT_FALSE(vdtest::run_in_child([&] {
                     return vdtest::become_user(3000, 1500) && open(node.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 0 : 1;
                 }).ok())
        << "a chmod was not honoured";
}

TEST(World, MemIsASparseFileThatProcessesShare)
{
    // This is a multiple of 4096, as mmap requires of a file offset. Being constexpr, it can be
    // used in the lambda below without a capture.
    constexpr uint64_t kAddress = 0x9ff00000;
    vdtest::mem_write(kAddress + 8, std::vector<uint8_t>{1, 2, 3});
    const vdtest::ChildResult child = vdtest::run_in_child([] {
        const int fd = open(vdtest::kMem, O_RDWR | O_CLOEXEC);
        // MAP_SHARED is what carries the store to byte 100 back to the file, where the parent
        // reads it. With a private mapping the parent would not see 0x77.
        void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kAddress);
        if (map == MAP_FAILED)
            return 1;
        auto *bytes = static_cast<uint8_t *>(map);
        // The parent wrote 1, 2, 3 from offset 8, so byte 8 holds 1 and byte 10 holds 3.
        const int seen = bytes[8] == 1 && bytes[10] == 3 ? 0 : 2;
        bytes[100] = 0x77;
        munmap(map, 4096);
        close(fd);
        return seen;
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(vdtest::mem_read(kAddress + 100, 1), std::vector<uint8_t>{0x77});

    vdtest::mem_block();
    const vdtest::ChildResult blocked = vdtest::run_in_child([] {
        const int fd = open(vdtest::kMem, O_RDWR | O_CLOEXEC);
        // The errno travels as the child's exit code, which works because EISDIR fits in the eight
        // bits of an exit status.
        return fd < 0 ? errno : 0;
    });
    EXPECT_EQ(blocked.code, EISDIR) << "not even root opens it";
    vdtest::mem_restore();
    // Blocking and restoring must keep the content: the bytes written at the start of the test are
    // still there.
    EXPECT_EQ(vdtest::mem_read(kAddress + 8, 3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Capture, LogLinesKeepPriorityTagAndTextDebugIncluded)
{
    __android_log_print(ANDROID_LOG_DEBUG, vdtest::kTag, "%s [%s:%d] probe %d", "f.cpp", "fn", 12, 7);
    __android_log_print(ANDROID_LOG_ERROR, "OTHER", "probe 7");
    EXPECT_EQ(vdtest::count_log(vdtest::kDebug, "probe 7"), 1u);
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "probe 7"), 0u) << "the other line has another tag";
    // Without a third argument the count above passed over this line. Naming its tag finds it.
    EXPECT_EQ(vdtest::count_log(vdtest::kError, "probe 7", "OTHER"), 1u);
    const auto line = vdtest::find_log(vdtest::kAnyPriority, "probe");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, "f.cpp [fn:12] probe 7");
    // The log is emptied before the child runs, so that the last check of this test can show that
    // none of the child's lines landed in the parent's own log.
    vdtest::clear_log();
    EXPECT_TRUE(vdtest::log_lines().empty());

    // a child's lines reach the parent even when it is killed right after
    const vdtest::ChildResult child = vdtest::run_in_child([] {
        __android_log_print(ANDROID_LOG_WARN, vdtest::kTag, "last words");
        std::printf("out text");
        std::fprintf(stderr, "err text");
        // SIGKILL ends the process without the flush a normal exit does, so text still in the
        // stdio buffers would be lost without this call.
        std::fflush(nullptr);
        raise(SIGKILL);
        return 0;
    });
    EXPECT_TRUE(child.killed_by(SIGKILL));
    EXPECT_EQ(vdtest::count_log(child.logs, vdtest::kWarn, "last words"), 1u) << child.describe();
    EXPECT_EQ(child.out, "out text");
    EXPECT_EQ(child.err, "err text");
    EXPECT_TRUE(vdtest::log_lines().empty()) << "the child's lines are its own";
}

TEST(Capture, StandardOutputForAScope)
{
    // The inode of descriptor 1 is compared before and after the capture, since a descriptor left
    // on the capture's target would still be open and look valid.
    struct stat before, after;
    ASSERT_EQ(fstat(1, &before), 0);
    const std::string text = vdtest::capture_stdout([] {
        std::printf("%s [%s:%d] line one\n", "a.cpp", "f", 1);
        std::fputs("line two\n", stdout);
    });
    EXPECT_EQ(text, "a.cpp [f:1] line one\nline two\n");
    ASSERT_EQ(fstat(1, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "descriptor 1 is given back";
}

// This runs by name in a separate process through run_entry. The expected -1 is turned into exit
// code 0, so ok() means that the null pointer was refused.
VDTEST_ENTRY(check_null)
{
    return vendor_data_check(nullptr) == -1 ? 0 : 1;
}

TEST(Client, ALibvendordataClientLogsThroughTheCapture)
{
    Dl_info info{};
    // dladdr names the object that holds the function's address, which shows that the test calls
    // the shared library and not a copy linked into the program.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&vendor_data_check), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libvendordata.so.1"), std::string::npos) << info.dli_fname;

    EXPECT_EQ(vendor_data_check(nullptr), -1);
    EXPECT_EQ(vdtest::count_log(vdtest::kWarn, "null pointer"), 1u) << vdtest::format_log(vdtest::log_lines());

    const vdtest::ChildResult fresh = vdtest::run_entry("check_null");
    EXPECT_TRUE(fresh.ok()) << fresh.describe();
    EXPECT_EQ(vdtest::count_log(fresh.logs, vdtest::kWarn, "null pointer"), 1u) << fresh.describe();
}

// ---------------------------------------------------------------- a world inside the world

struct Nested {
    // The caller owns both fields: it must reap the runner with waitpid and close the descriptor.
    pid_t runner;
    int out; // the nested command's standard output
};

Nested start_nested(const std::vector<std::string> &args)
{
    int pipefd[2];
    // Close-on-exec keeps the original pipe ends out of the nested program. The copy that dup2
    // makes on descriptor 1 does not inherit the flag and so survives the exec.
    EXPECT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        // The array only borrows the strings' characters. They stay valid until execv replaces the
        // process, and execv needs the null pointer that ends the list.
        std::vector<char *> argv{const_cast<char *>(VDWORLD)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VDWORLD, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    // The parent must drop its write end, or read_until_eof would wait for an end of file that
    // never comes.
    close(pipefd[1]);
    return {pid, pipefd[0]};
}

// End of file arrives only once every process holding the write end has closed it, so a return of
// this loop also tells that no nested process keeps that output open. A read error ends the loop
// as well.
std::string read_until_eof(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Every process below `root`, found through the parent links of the procfs.
std::set<pid_t> descendants(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    DIR *dir = opendir("/proc/vdworld/proc");
    while (dirent *entry = readdir(dir)) {
        // atoi gives 0 for names that are not numbers, such as "self" or ".", and the next check
        // skips them.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = slurp("/proc/vdworld/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one. For "42 (a) b) S 7" this gives state S and parent
        // 7.
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid);
        parent[pid] = ppid;
    }
    closedir(dir);
    std::set<pid_t> found;
    // One pass is not enough, because the map is walked in pid order and a child may have a lower
    // pid than its parent. With root 10, 30 under 10 and 20 under 30, the first pass adds 30, the
    // second adds 20, and the third adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[pid, ppid] : parent)
            if ((ppid == root || found.count(ppid)) && found.insert(pid).second)
                grew = true;
    }
    return found;
}

// A zombie counts as gone, since it has ended and only waits to be reaped. The state letter is two
// characters past the ')', after one space.
bool alive(pid_t pid)
{
    const std::string stat = slurp("/proc/vdworld/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat[paren + 2] != 'Z';
}

TEST(Nested, AKilledRunnerLeavesNoProcessAndNoMount)
{
    const std::string mounts_before = slurp("/proc/self/mountinfo");
    Nested world = start_nested({"--nand", "vendordata", "--", "sh", "-c", "echo up; exec sleep 1000"});
    char up[3] = {};
    // This read blocks until the command has printed, so the nested world is fully running before
    // its processes are listed.
    ASSERT_EQ(read(world.out, up, 3), 3);
    ASSERT_EQ(std::string(up, 3), "up\n");
    // The list is taken before the kill, because orphans get a new parent and could no longer be
    // traced to the runner afterwards.
    const std::set<pid_t> inside = descendants(world.runner);
    EXPECT_GE(inside.size(), 3u) << "init, the flash daemon and the command";

    ASSERT_EQ(kill(world.runner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(world.runner, &status, 0), world.runner);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_until_eof(world.out), "") << "the command's output ends: it is gone";
    close(world.out);
    // The rest of the world may end a little after the runner is reaped, so the pids are polled
    // every 20 ms for up to ten seconds instead of being checked once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::set<pid_t> left = inside;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(left, [](pid_t pid) { return !alive(pid); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the killed world still run";
    EXPECT_EQ(slurp("/proc/self/mountinfo"), mounts_before);
}

TEST(Nested, TheRunnerBuildsTheScenarioItsOptionsAsk)
{
    const std::string image = "/tmp/image.bin";
    std::vector<uint8_t> bytes(2048, 0);
    std::memcpy(bytes.data() + 124, "VD \x7f", 4);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), 2048);
    // vdflashctl is expected in the same directory as the runner: the path is cut at its last '/'
    // and the tool's name added.
    const std::string flashctl = std::string(VDWORLD).substr(0, std::string(VDWORLD).rfind('/')) + "/vdflashctl";
    // Block 0 of vendordata is marked bad, so its image starts at the second 64k block and the
    // marker is read at 65536 + 124 = 65660. vd_restore has no bad block, so its marker is at 124.
    Nested world = start_nested(
        {"--nand", "vendordata:size=512k,erase=64k,page=4096", "--nand", "vd_restore", "--bad-block", "vendordata:0",
         "--image", image, "--cmdline", "quiet res_vd_addr=0x9ff00000", "--", "sh", "-c",
         "cat /proc/mtd /proc/cmdline /sys/class/mtd/mtd0/writesize; " + flashctl +
             " badlist mtd0; od -An -c -j 65660 -N 3 /dev/mtd0; od -An -c -j 124 -N 3 /dev/mtd1; exit 7"});
    // The output is drained before waitpid. In the other order, a command that filled the pipe
    // would block while the test waited for it to exit.
    const std::string out = read_until_eof(world.out);
    close(world.out);
    int status = 0;
    ASSERT_EQ(waitpid(world.runner, &status, 0), world.runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the command's exit status comes back";
    // The 512k size shows as 00080000, and the lone "0" is the bad block that badlist reports.
    // Each od line shows three bytes, 'V', 'D' and a space, in columns four wide.
    EXPECT_EQ(out, "dev:    size   erasesize  name\n"
                   "mtd0: 00080000 00010000 \"vendordata\"\n"
                   "mtd1: 00100000 00020000 \"vd_restore\"\n"
                   "quiet res_vd_addr=0x9ff00000\n"
                   "4096\n"
                   "0\n"
                   "   V   D    \n"
                   "   V   D    \n");
}

// Partitions named in a second disk's table, in Android's layout: the nodes
// under /dev/block/ only, the links by name, the kernel's words for them in
// sysfs, and the image programmed into both.
TEST(Nested, TheRunnerGivesNamedPartitionsInAndroidsLayout)
{
    const std::string image = "/tmp/image.bin";
    std::vector<uint8_t> bytes(2048, 0);
    // The marker goes at offset 124, where both od calls below look for it. They read three bytes,
    // leaving out the unprintable fourth.
    std::memcpy(bytes.data() + 124, "VD \x7f", 4);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), 2048);
    Nested world = start_nested(
        {"--emmc-named", "mmcblk1", "--android", "--image", image, "--", "sh", "-c",
         "readlink /dev/block/by-name/vendordata /dev/block/by-name/vd_restore; "
         "grep -h -e DEVTYPE -e PARTNAME /sys/class/block/mmcblk1p5/uevent /sys/class/block/mmcblk1p6/uevent; "
         "test -e /dev/mmcblk1p5 || echo no node in /dev; "
         "od -An -c -j 124 -N 3 /dev/block/mmcblk1p5; od -An -c -j 124 -N 3 /dev/block/mmcblk1p6"});
    const std::string out = read_until_eof(world.out);
    close(world.out);
    int status = 0;
    ASSERT_EQ(waitpid(world.runner, &status, 0), world.runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The link targets are relative to by-name/, hence the "../". grep's -h drops the file names,
    // so each uevent gives two bare lines, and "no node in /dev" is printed only when the test for
    // /dev/mmcblk1p5 fails.
    EXPECT_EQ(out, "../mmcblk1p5\n"
                   "../mmcblk1p6\n"
                   "DEVTYPE=partition\n"
                   "PARTNAME=vendordata\n"
                   "DEVTYPE=partition\n"
                   "PARTNAME=vd_restore\n"
                   "no node in /dev\n"
                   "   V   D    \n"
                   "   V   D    \n");
}

} // namespace
