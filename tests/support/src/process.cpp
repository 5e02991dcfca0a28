// Child processes that report back how they ended, what they printed and
// what they logged, and capture of this process's standard output.
#include "vdtest/process.h"
#include "vdtest/setup.h"
#include "vdtest/world.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vdtest {
namespace {

// What a child writes: its standard output and error, and its log stream.
struct Channels {
    int out = -1, err = -1, log = -1;
};

std::map<int, Channels> gChildren;

// An anonymous memory file leaves no path to clean up, and unlike a pipe it doesn't block a writer
// that nobody is reading yet, so wait_child can read it after the child has ended.
int make_memfd(const char *name)
{
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        world_failure(std::string("memfd_create: ") + std::strerror(errno));
    return fd;
}

// pread takes its own offset and leaves the file's shared one alone, so a writer holding a
// duplicate of the descriptor carries on where it was. With 100000 bytes the calls yield 65536,
// then 34464, then 0, which ends the loop; an error ends it too, keeping what was read so far.
std::string read_all(int fd)
{
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Built on first use, so register_entry works even from a static initialiser that runs before this
// file's own globals are set up.
std::map<std::string, EntryFunction> &entries()
{
    static std::map<std::string, EntryFunction> table;
    return table;
}

// In the child: descriptors 1 and 2 and the log go to the parent's files.
void attach_channels(const Channels &ch)
{
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(ch.out, 1);
    dup2(ch.err, 2);
    // O_APPEND belongs to the open file, not the descriptor, so it also covers the duplicate that
    // start_entry hands to a new program.
    fcntl(ch.log, F_SETFL, O_APPEND);
}

Channels open_channels()
{
    return {make_memfd("vdtest-out"), make_memfd("vdtest-err"), make_memfd("vdtest-log")};
}

// Both streams are flushed before the fork, because text still buffered would be copied into the
// child and printed twice. in_child is expected not to return; if it does, as after a failed exec,
// the child ends with 127 and skips the exit handlers and static destructors copied from the
// parent.
int fork_child(const Channels &ch, const std::function<void()> &in_child)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        world_failure(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        attach_channels(ch);
        in_child();
        _exit(127);
    }
    // The parent keeps its descriptors here until wait_child reads and closes them, so each
    // started child needs one wait.
    gChildren[pid] = ch;
    return pid;
}

} // namespace

std::string ChildResult::describe() const
{
    std::string text = exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
    if (!out.empty())
        text += "\n--- stdout\n" + out;
    if (!err.empty())
        text += "\n--- stderr\n" + err;
    if (!logs.empty())
        text += "\n--- log\n" + format_log(logs);
    return text;
}

int start_child(const std::function<int()> &fn)
{
    const Channels ch = open_channels();
    return fork_child(ch, [&] {
        stream_log_to(ch.log);
        const int rc = fn();
        // _exit doesn't flush stdio, so without these two calls the last buffered output would be
        // missing from the result. Only the low 8 bits of rc reach the parent.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    });
}

ChildResult wait_child(int pid)
{
    ChildResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            world_failure(std::string("waitpid: ") + std::strerror(errno));
    // An exit with 3 gives code 3 and signal 0; a kill by signal 9 gives code -1 and signal 9.
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    auto it = gChildren.find(pid);
    // A pid that fork_child didn't record still gets its exit status, with empty output and log.
    if (it != gChildren.end()) {
        result.out = read_all(it->second.out);
        result.err = read_all(it->second.err);
        result.logs = parse_log_stream(read_all(it->second.log));
        close(it->second.out);
        close(it->second.err);
        close(it->second.log);
        gChildren.erase(it);
    }
    return result;
}

ChildResult run_in_child(const std::function<int()> &fn) { return wait_child(start_child(fn)); }

// The result lets a registration initialise a namespace-scope variable. Registering a name again
// replaces its function.
bool register_entry(const char *name, EntryFunction fn)
{
    entries()[name] = fn;
    return true;
}

namespace {

// A program built for another processor runs under an emulator that the
// kernel does not know of: a fresh process of it is started through that
// emulator, named with its words in VDTEST_EMULATOR (set by a cross build).
std::vector<std::string> emulator_words()
{
    // An unset or blank variable gives no words, which exec_program takes to mean that the program
    // can run directly.
    std::vector<std::string> words;
    std::istringstream in(std::getenv("VDTEST_EMULATOR") ? std::getenv("VDTEST_EMULATOR") : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// under the emulator /proc/self/exe names this program, not the emulator
std::string absolute_self()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "/proc/self/exe";
}

} // namespace

// Returns only if execv failed, with errno set. With the emulator words "emu -x", path /bin/t and
// argv {a, b}, the new command line is: emu -x -0 a /bin/t b. The /proc/self/exe link is resolved
// beforehand, while it still names this program.
void exec_program(const std::string &path, const std::vector<std::string> &argv)
{
    const std::vector<std::string> emulator = emulator_words();
    std::vector<std::string> words = emulator;
    if (!emulator.empty()) {
        // the emulator runs the program with this argv[0]
        words.insert(words.end(), {"-0", argv.empty() ? path : argv[0], path == "/proc/self/exe" ? absolute_self() : path});
    } else {
        words.push_back(argv.empty() ? path : argv[0]);
    }
    if (!argv.empty())
        words.insert(words.end(), argv.begin() + 1, argv.end());
    std::vector<char *> pointers;
    // The pointers refer into the strings of words, so words must not change after this loop.
    for (std::string &word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    execv(emulator.empty() ? path.c_str() : pointers[0], pointers.data());
}

int start_entry(const std::string &name, const std::vector<std::string> &args)
{
    // Checked in the parent, which shares its table with the new process because both run the same
    // program, so a wrong name fails here and not as a child's exit code.
    if (!entries().count(name))
        world_failure("no entry point " + name);
    const Channels ch = open_channels();
    return fork_child(ch, [&] {
        const int log_fd = dup(ch.log); // without close-on-exec, for the new program
        setenv("VDTEST_LOG_FD", std::to_string(log_fd).c_str(), 1);
        std::vector<std::string> argv{"vdtest-entry", "--vdtest-entry=" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        exec_program("/proc/self/exe", argv);
        // Descriptor 2 is already the child's own file, so this message turns up in the result's
        // err next to exit code 127.
        std::fprintf(stderr, "vdtest: exec: %s\n", std::strerror(errno));
    });
}

ChildResult run_entry(const std::string &name, const std::vector<std::string> &args)
{
    return wait_child(start_entry(name, args));
}

// Called by the support main for "--vdtest-entry=NAME args...".
int run_entry_here(const std::string &name, const std::vector<std::string> &args)
{
    if (const char *fd = std::getenv("VDTEST_LOG_FD")) {
        const int log_fd = std::atoi(fd);
        fcntl(log_fd, F_SETFD, FD_CLOEXEC);
        stream_log_to(log_fd);
        // Removed so that programs started by the entry point don't inherit a descriptor number
        // that close-on-exec has made invalid for them.
        unsetenv("VDTEST_LOG_FD");
    }
    auto it = entries().find(name);
    if (it == entries().end()) {
        std::fprintf(stderr, "vdtest: no entry point %s\n", name.c_str());
        return 127;
    }
    const int rc = it->second(args);
    std::fflush(stdout);
    std::fflush(stderr);
    return rc;
}

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    saved_ = dup(1);
    file_ = make_memfd("vdtest-stdout");
    dup2(file_, 1);
}

StdoutCapture::~StdoutCapture()
{
    // Flushed while descriptor 1 is still the capture file; after the dup2, leftover text would
    // land on the real output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(file_);
}

// Can be called repeatedly during one capture, since read_all doesn't move the offset at which
// later output is written.
std::string StdoutCapture::text() const
{
    std::fflush(stdout);
    return read_all(file_);
}

std::string capture_stdout(const std::function<void()> &fn)
{
    StdoutCapture capture;
    fn();
    return capture.text();
}

// The first field of the file is the number of the system call the thread is blocked in. A running
// thread shows a word there, so the extraction fails and the next round, about a millisecond
// later, opens the file afresh.
bool wait_in_lock_request(int tid, int timeout_ms)
{
    if (!emulator_words().empty())
        skip_case("a processor emulator shows the host's system calls in /proc/<tid>/syscall");
    const std::string path = "/proc/" + std::to_string(tid) + "/syscall";
    for (int waited = 0; waited < timeout_ms; ++waited) {
        std::ifstream file(path);
        long number = -1;
        // the store waits in a record-lock request, or for one made on a thread
        // of its own (futex), or pauses between two requests
        if (file >> number && (number == SYS_fcntl || number == SYS_futex || number == SYS_nanosleep ||
                               number == SYS_clock_nanosleep))
            return true;
        usleep(1000);
    }
    return false;
}

// The groups go first, since setuid gives up the privilege that setgroups and setgid need. A false
// result can leave part of the change in place.
bool become_user(unsigned uid, unsigned gid)
{
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

// With create the file is emptied and grown to size, so the memory starts as zeros; without it the
// existing file should already cover size. The mapping outlives the closed descriptor.
void *map_shared_file(const char *path, std::size_t size, bool create)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0)
        return nullptr;
    void *memory = create && ftruncate(fd, static_cast<off_t>(size)) != 0
                       ? MAP_FAILED
                       : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return memory == MAP_FAILED ? nullptr : memory;
}

// The new mount namespace is made private before /tmp is covered, so the tmpfs is seen by this
// process and its later children but doesn't spread to the rest of the system.
bool own_tmp()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

} // namespace vdtest
