#include "atomic_file.hpp"

#include "expect_throw.hpp"
#include "file_bytes.hpp"
#include "os_calls.hpp"
#include "special_files.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using qn::detail::FileReplaceError;
using qn::detail::replaceFile;
using qn::test::BoundSocket;
using qn::test::directoryEntries;
using qn::test::kindAt;
using qn::test::linkText;
using qn::test::makeNullDevice;
using qn::test::readBytes;
using qn::test::TempDir;
using qn::test::writeBytes;
using Strings = std::vector<std::string>;

// The reason of the FileReplaceError that `replace` throws; empty when it throws none.
template <typename Replace>
std::string failureOf(Replace replace) {
    try {
        replace();
    } catch (const FileReplaceError& e) {
        return e.reason();
    }
    return "";
}

class AtomicFile : public ::testing::Test {
protected:
    TempDir dir_;
    const std::string file_ = dir_ / "settings.json";
    const std::string old_ = "old contents\n";
};

TEST_F(AtomicFile, ReplacesOrCreatesTheFileAndLeavesNothingElse) {
    replaceFile(file_, "first");
    EXPECT_EQ(readBytes(file_), "first");
    replaceFile(file_, std::string("second\0with a zero", 18));
    EXPECT_EQ(readBytes(file_), std::string("second\0with a zero", 18));
    replaceFile(file_, "");
    EXPECT_EQ(readBytes(file_), "");
    EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
}

TEST_F(AtomicFile, UnwritablePlacesThrowNamingThePathAndLeaveNothingBehind) {
    writeBytes(dir_ / "plain", "x");
    boost::filesystem::create_directory(dir_ / "sub");
    for (const std::string& path :
         {dir_ / "missing/settings.json", dir_ / "plain/settings.json", dir_ / "sub"}) {
        EXPECT_THROW_MSG(replaceFile(path, "new"), FileReplaceError, path + ": cannot open file");
        EXPECT_EQ(failureOf([&] { replaceFile(path, "new"); }), "cannot open file");
    }
    EXPECT_EQ(directoryEntries(dir_.path()), (Strings{"plain", "sub"}));
    EXPECT_EQ(directoryEntries(dir_ / "sub"), Strings{});
    EXPECT_EQ(readBytes(dir_ / "plain"), "x");
}

TEST_F(AtomicFile, KeepsTheModeAndWritesThroughALink) {
    writeBytes(file_, old_);
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("settings.json", (dir_ / "link.json").c_str()), 0);
    replaceFile(dir_ / "link.json", "new");

    EXPECT_EQ(readBytes(file_), "new");
    struct stat info {};
    ASSERT_EQ(::lstat((dir_ / "link.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(directoryEntries(dir_.path()), (Strings{"link.json", "settings.json"}));
}

// A dangling link (to a file not made yet) is written through: its target is created and the
// link stays, also along a chain of links; a target whose directory is missing is refused.
TEST_F(AtomicFile, DanglingLinksAreWrittenThroughAndStay) {
    boost::filesystem::create_directory(dir_ / "sub");
    const struct {
        std::vector<std::pair<std::string, std::string>> links; // name, text; the first is used
        std::string created;
    } cases[] = {
        {{{"a.json", "settings.json"}}, "settings.json"},
        {{{"b.json", dir_ / "sub/absolute.json"}}, "sub/absolute.json"},
        {{{"c.json", "sub/hop.json"}, {"sub/hop.json", "../sub/end.json"}}, "sub/end.json"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, text] : c.links) {
            ASSERT_EQ(::symlink(text.c_str(), (dir_ / name).c_str()), 0) << name;
        }
        replaceFile(dir_ / c.links.front().first, "through " + c.created);
        EXPECT_EQ(readBytes(dir_ / c.created), "through " + c.created);
        for (const auto& [name, text] : c.links) {
            EXPECT_EQ(linkText(dir_ / name), text) << name;
        }
    }
    EXPECT_EQ(directoryEntries(dir_.path()),
              (Strings{"a.json", "b.json", "c.json", "settings.json", "sub"}));
    EXPECT_EQ(directoryEntries(dir_ / "sub"), (Strings{"absolute.json", "end.json", "hop.json"}));
}

TEST_F(AtomicFile, LinksThatCannotBeWrittenThroughAreRefusedAndStay) {
    ASSERT_EQ(::symlink("nowhere/settings.json", (dir_ / "lost.json").c_str()), 0);
    ASSERT_EQ(::symlink("loop.b", (dir_ / "loop.a").c_str()), 0);
    ASSERT_EQ(::symlink("loop.a", (dir_ / "loop.b").c_str()), 0);
    EXPECT_THROW_MSG(replaceFile(dir_ / "lost.json", "new"), FileReplaceError,
                     dir_ / "lost.json: dangling link to \"" + dir_ / "nowhere/settings.json" +
                         "\", whose directory does not exist");
    EXPECT_THROW_MSG(replaceFile(dir_ / "loop.a", "new"), FileReplaceError,
                     dir_ / "loop.a: cannot open file");
    EXPECT_EQ(linkText(dir_ / "lost.json"), "nowhere/settings.json");
    EXPECT_EQ(linkText(dir_ / "loop.a"), "loop.b");
    EXPECT_EQ(directoryEntries(dir_.path()), (Strings{"loop.a", "loop.b", "lost.json"}));
}

int readerToLose = -1;

int openThenLoseTheReader(const char* path, int flags, mode_t mode) {
    const int fd = ::open(path, flags, mode);
    ::close(std::exchange(readerToLose, -1));
    return fd;
}

// Something that exists and is not a regular file is never replaced, moved or removed: a device
// or a FIFO with a reader receives the bytes as they are, anything else is refused.
TEST_F(AtomicFile, NonRegularFilesAreWrittenIntoOrRefusedButNeverReplaced) {
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW_MSG(replaceFile(fifo, "nobody reads"), FileReplaceError,
                     fifo + ": cannot open file");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    replaceFile(fifo, "into the fifo");
    char received[64] = {};
    EXPECT_EQ(::read(reader, received, sizeof received), 13);
    EXPECT_STREQ(received, "into the fifo");
    // A reader gone while writing is a write error, not the end of the process by SIGPIPE.
    const qn::detail::OsCalls saved = qn::detail::osCalls();
    readerToLose = reader;
    qn::detail::osCalls().open = &openThenLoseTheReader;
    const std::string reason = failureOf([&] { replaceFile(fifo, "nobody left"); });
    qn::detail::osCalls() = saved;
    EXPECT_EQ(reason, "write error");

    const std::string socketPath = dir_ / "socket";
    const BoundSocket socket(socketPath);
    EXPECT_THROW_MSG(replaceFile(socketPath, "new"), FileReplaceError,
                     socketPath + ": not a regular file");

    Strings expected = {"fifo", "socket"};
    const std::string device = dir_ / "null";
    if (makeNullDevice(device)) {
        replaceFile(device, "swallowed");
        EXPECT_EQ(kindAt(device), "character device");
        expected.insert(expected.begin() + 1, "null");
    }
    EXPECT_EQ(kindAt(fifo), "fifo");
    EXPECT_EQ(kindAt(socketPath), "socket");
    EXPECT_EQ(directoryEntries(dir_.path()), expected);
}

// A file-size limit makes write() fail with EFBIG, as a full disk makes it fail with ENOSPC.
TEST_F(AtomicFile, FullDiskFailsWithWriteErrorAndKeepsTheOldFile) {
    writeBytes(file_, old_);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string reason = failureOf([&] { replaceFile(file_, std::string(4096, 'r')); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(reason, "write error");
    EXPECT_EQ(readBytes(file_), old_);
    EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
}

// A real full file system: a 64 KiB tmpfs in a private mount namespace of a child process, filled
// up to 8 KiB short of a 32 KiB file. The child reports by its exit status which check failed.
TEST_F(AtomicFile, FullFileSystemFailsWithWriteErrorAndKeepsTheOldFile) {
    const std::string contents(32 * 1024, 'r');
    const std::string small = dir_ / "small";
    boost::filesystem::create_directory(small);
    const std::string path = small + "/settings.json";

    enum Outcome { kPassed, kNoError, kWrongMessage, kOldFileChanged, kLeftovers, kNoRecovery };
    constexpr int kCannotMount = 77;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(kCannotMount);
        }
        writeBytes(path, old_);
        const std::string filler = small + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(1024, 'f');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        const off_t full = static_cast<off_t>(boost::filesystem::file_size(filler));
        if (::truncate(filler.c_str(), full > 8192 ? full - 8192 : 0) != 0) {
            ::_exit(kCannotMount);
        }
        const std::string reason = failureOf([&] { replaceFile(path, contents); });
        if (reason.empty()) {
            ::_exit(kNoError);
        }
        if (reason != "write error") {
            ::_exit(kWrongMessage);
        }
        if (readBytes(path) != old_) {
            ::_exit(kOldFileChanged);
        }
        if (directoryEntries(small) != Strings{"filler", "settings.json"}) {
            ::_exit(kLeftovers);
        }
        ::unlink(filler.c_str());
        try {
            replaceFile(path, contents);
        } catch (...) {
            ::_exit(kNoRecovery);
        }
        ::_exit(kPassed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    const char* const outcomes[] = {
        "passed",           "no error",          "another message than \"write error\"",
        "old file changed", "files left behind", "no write once space was freed"};
    ASSERT_LT(WEXITSTATUS(status), 6);
    EXPECT_EQ(WEXITSTATUS(status), kPassed) << outcomes[WEXITSTATUS(status)];
}

// One failing operating-system call at a time, injected under a replacement.
struct Fault {
    std::string call;   // "open", "write", "fsync", "close", "linkat", "rename" or "lock"
    int error;          // errno of the failing calls; 0 on "write" means a one-byte short write
    int after;          // calls of that kind that succeed before the first failure
    int count;          // how many calls fail from then on
    bool unnamedOnly;   // "open": only the opening of an unnamed file counts
    const char* result; // the failure's reason, or nullptr when the replacement succeeds
};

Fault activeFault;
int faultCalls = 0;

// Whether this call of `call` is to fail; if so, errno is set as the fault says.
bool fails(const char* call) {
    if (activeFault.call != call) {
        return false;
    }
    const int n = faultCalls++;
    if (n < activeFault.after || n >= activeFault.after + activeFault.count) {
        return false;
    }
    errno = activeFault.error;
    return true;
}

int injectedOpen(const char* path, int flags, mode_t mode) {
    const bool counts = !activeFault.unnamedOnly || (flags & O_TMPFILE) == O_TMPFILE;
    return counts && fails("open") ? -1 : ::open(path, flags, mode);
}

ssize_t injectedWrite(int fd, const void* data, std::size_t size) {
    if (fails("write")) {
        return activeFault.error == 0 ? ::write(fd, data, size > 0 ? 1 : 0) : -1;
    }
    return ::write(fd, data, size);
}

int injectedFsync(int fd) { return fails("fsync") ? -1 : ::fsync(fd); }

// Like the kernel's, a failing close still releases the descriptor.
int injectedClose(int fd) {
    const int result = ::close(fd);
    return fails("close") ? -1 : result;
}

int injectedLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return fails("linkat") ? -1 : ::linkat(fromDir, from, toDir, to, flags);
}

int injectedRename(const char* from, const char* to) {
    return fails("rename") ? -1 : std::rename(from, to);
}

int injectedLock(int fd, int command, struct flock* lock) {
    return fails("lock") ? -1 : ::fcntl(fd, command, lock);
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(boost::filesystem::directory_iterator("/proc/self/fd"),
                      boost::filesystem::directory_iterator()));
}

TEST_F(AtomicFile, FailureAtEveryStepKeepsTheOldFileAndLeavesNothing) {
    const Fault faults[] = {
        {"open", EOPNOTSUPP, 0, 1, true, nullptr}, // no unnamed files here: a named one is used
        {"open", EACCES, 0, 2, false, "cannot open file"},
        {"write", ENOSPC, 0, 1, false, "write error"},
        {"write", EIO, 0, 1, false, "write error"},
        {"write", 0, 0, 3, false, nullptr}, // short writes are continued
        {"write", EINTR, 0, 1, false, nullptr},
        {"fsync", EIO, 0, 1, false, "write error"},
        {"linkat", EEXIST, 0, 2, false, nullptr}, // a taken name: the next one is tried
        {"linkat", ENOENT, 0, 1, false, nullptr}, // no /proc: the descriptor is linked instead
        {"linkat", EPERM, 0, 3, false, nullptr},  // cannot be linked: written again, named
        {"linkat", ENOSPC, 0, 2, false, nullptr},
        {"close", EIO, 0, 1, false, "write error"},
        {"rename", EXDEV, 0, 1, false, "write error"},
        {"rename", ENOSPC, 0, 1, false, "write error"},
        {"lock", ENOLCK, 0, 1, false, nullptr}, // no locks here: written unlocked
    };
    const std::string written = "new contents\n";
    const qn::detail::OsCalls saved = qn::detail::osCalls();
    for (const Fault& fault : faults) {
        const std::string label = fault.call + " " + std::to_string(fault.error);
        writeBytes(file_, old_);
        activeFault = fault;
        faultCalls = 0;
        qn::detail::osCalls() = {saved.getenv,    saved.readlink,  &injectedOpen,
                                 &injectedWrite,  &injectedFsync,  &injectedClose,
                                 &injectedLinkat, &injectedRename, &injectedLock};
        const std::size_t descriptors = openDescriptors();
        const std::string reason = failureOf([&] { replaceFile(file_, written); });
        qn::detail::osCalls() = saved;

        EXPECT_GT(faultCalls, fault.after) << label << ": the fault was never reached";
        EXPECT_EQ(reason, fault.result ? fault.result : "") << label;
        EXPECT_EQ(readBytes(file_), fault.result ? old_ : written) << label;
        EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"}) << label;
        EXPECT_EQ(openDescriptors(), descriptors) << label;
    }
}

// An open file description lock on `path`, as a live writer holds on its temporary file; held
// until destruction, whatever process or namespace the holder is in.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd_ < 0 || ::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
            throw std::runtime_error("cannot lock " + path);
        }
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// A writer that died between naming its temporary file and renaming it leaves the file
// unlocked; the next replacement removes it, and leaves alone what live writers hold locked
// (whatever process id the name carries: the writer may be in another PID namespace or on
// another host) and other files.
TEST_F(AtomicFile, TemporariesNoWriterHoldsAreRemovedByTheNextReplacement) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getpid());
    const Strings held = {"settings.json.tmp." + dead + ".7", "settings.json.tmp." + live + ".8"};
    const Strings other = {
        "other.json.tmp." + dead + ".1",
        "settings.json.tmp." + dead + ".",
        "settings.json.tmp.notes",
        "settings.json.tmp.x" + dead + ".2",
    };
    const Strings abandoned = {"settings.json.tmp." + dead + ".3",
                               "settings.json.tmp." + dead + ".12",
                               "settings.json.tmp." + live + ".99"};
    for (const auto& name : held) {
        writeBytes(dir_ / name, "being written");
    }
    for (const auto& name : other) {
        writeBytes(dir_ / name, "keep");
    }
    for (const auto& name : abandoned) {
        writeBytes(dir_ / name, "partial");
    }
    Strings expected = held;
    expected.insert(expected.end(), other.begin(), other.end());
    expected.push_back("settings.json");
    std::sort(expected.begin(), expected.end());
    {
        const HeldLock first(dir_ / held[0]);
        const HeldLock second(dir_ / held[1]);
        replaceFile(file_, "new");
        EXPECT_EQ(directoryEntries(dir_.path()), expected);
        EXPECT_EQ(readBytes(dir_ / held[0]), "being written");
    }
    // Once their writers are gone, they are abandoned too.
    replaceFile(file_, "newer");
    expected.erase(std::remove(expected.begin(), expected.end(), held[0]), expected.end());
    expected.erase(std::remove(expected.begin(), expected.end(), held[1]), expected.end());
    EXPECT_EQ(directoryEntries(dir_.path()), expected);
    EXPECT_EQ(readBytes(file_), "newer");
}

// Writers killed at random moments of a loop of replacements: the file always holds one complete
// version, and the temporary files they leave are gone after the next replacement.
TEST_F(AtomicFile, KilledWritersLeaveACompleteFileAndNoStrayFiles) {
    const std::string small = "small";
    const std::string large(256 * 1024, 'b');
    replaceFile(file_, small);

    auto* completed = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                             PROT_READ | PROT_WRITE,
                                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(completed, MAP_FAILED);
    new (completed) std::atomic<long>(0);

    const int rounds = 150;
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> delayMicroseconds(0, 5000);
    int roundsWithStrays = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (long i = 0; i < 100000; ++i) {
                try {
                    replaceFile(file_, i % 2 ? large : small);
                } catch (...) {
                    ::_exit(1);
                }
                completed->fetch_add(1);
            }
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed or ended before it was killed";

        const std::string contents = readBytes(file_);
        ASSERT_TRUE(contents == small || contents == large)
            << "round " << round << ": " << contents.size() << " bytes";
        roundsWithStrays += directoryEntries(dir_.path()).size() > 1 ? 1 : 0;
    }
    const long writes = completed->load();
    ::munmap(completed, sizeof(std::atomic<long>));

    replaceFile(file_, "last");
    EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
    std::printf("killed %d writers after 0-5 ms: %ld writes completed, %d kills left a temporary "
                "file, none was left after the next write\n",
                rounds, writes, roundsWithStrays);
}

} // namespace
