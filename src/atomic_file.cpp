#include "atomic_file.hpp"

#include "os_calls.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace qn::detail {

const char* const kCannotOpenFile = "cannot open file";
const char* const kWriteError = "write error";
const char* const kNotRegularFile = "not a regular file";

FileReplaceError::FileReplaceError(std::string reason, const std::string& path)
    : std::runtime_error(path + ": " + reason), reason_(std::move(reason)) {}

namespace {

namespace fs = boost::filesystem;

OsCalls& os() { return osCalls(); }

// Writing through a link replaces the file it points to, not the link.
std::string resolveLink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string target(resolved);
    std::free(resolved);
    return target;
}

std::string directoryOf(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The file that the dangling link at `path` names at the end of its chain of links, to be
// created there. Throws when the chain loops or ends in a directory that does not exist.
std::string danglingTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (!isDirectory(directoryOf(current))) {
                throw FileReplaceError(
                    "dangling link to \"" + current + "\", whose directory does not exist", path);
            }
            return current;
        }
        boost::system::error_code error;
        const std::string text =
            S_ISLNK(info.st_mode) ? fs::read_symlink(current, error).string() : std::string();
        if (text.empty()) {
            break; // something else took the place meanwhile: nothing is replaced
        }
        current = text.front() == '/' ? text : directoryOf(current) + "/" + text;
    }
    throw FileReplaceError(kCannotOpenFile, path);
}

// What a replacement writes: the regular file to replace (or create), or the device or FIFO to
// write into.
struct Destination {
    bool stream;
    std::string path;
};

Destination destinationOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode)) {
            return {false, resolveLink(path)};
        }
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            return {true, path};
        }
        throw FileReplaceError(S_ISDIR(info.st_mode) ? kCannotOpenFile : kNotRegularFile, path);
    }
    const int error = errno;
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        if (error != ENOENT) {
            throw FileReplaceError(kCannotOpenFile, path); // a loop, or a target out of reach
        }
        return {false, danglingTarget(path)};
    }
    return {false, path};
}

// Writes all of `text`, continuing short writes.
bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = os().write(fd, data, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A FIFO whose reader has gone raises SIGPIPE on writing, which would end the process: the
// signal is blocked on this thread meanwhile, and one the writing raised is taken back.
class PipeSignalBlocked {
public:
    PipeSignalBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalBlocked() {
        if (!blocked_) {
            return;
        }
        sigset_t pending;
        if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalBlocked(const PipeSignalBlocked&) = delete;
    PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool blocked_ = false;
    bool wasPending_ = false;
};

// A device or a FIFO cannot be replaced, only written into, as a shell's redirection would.
void writeInto(const std::string& stream, const std::string& contents, const std::string& path) {
    // Non-blocking to open, so that a FIFO nobody reads fails instead of waiting for a reader;
    // no O_CREAT or O_TRUNC, so that whatever took the name meanwhile is left unharmed.
    const int fd = os().open(stream.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        throw FileReplaceError(kCannotOpenFile, path);
    }
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !(S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) ||
        flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        os().close(fd);
        throw FileReplaceError(kCannotOpenFile, path);
    }
    bool written = false;
    {
        const PipeSignalBlocked quiet;
        written = writeAll(fd, contents);
    }
    const bool closed = os().close(fd) == 0;
    if (!written || !closed) {
        throw FileReplaceError(kWriteError, path);
    }
}

// Temporary files carry the target's name, ".tmp.", the writing process's id and a counter, so
// that writers on one host never pick the same name.
const char* const kTemporaryInfix = ".tmp.";

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is "<base>.tmp.<pid>.<counter>".
bool isTemporaryName(const std::string& name, const std::string& base) {
    const std::string prefix = base + kTemporaryInfix;
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::size_t dot = name.find('.', prefix.size());
    return dot != std::string::npos && allDigits(name.substr(prefix.size(), dot - prefix.size())) &&
           allDigits(name.substr(dot + 1));
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A writer holds an open file description lock on its temporary file for as long as it may
// still rename it, and the lock goes with the writer's process however that ends. Unlike a
// process id, the lock is seen from other PID namespaces and, on file systems that share locks,
// from other hosts. False when a cleaner holds the file: it judged it abandoned and removes it.
bool lockAsOwn(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (os().lock(fd, F_OFD_SETLK, &lock) == 0) {
        return true;
    }
    // Where the file system has no such locks, no cleaner can take the file for abandoned.
    return errno != EAGAIN && errno != EACCES;
}

// Removes the temporary file `file` if no writer holds it locked.
void removeIfAbandoned(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::fcntl(fd, F_OFD_SETLK, &probe) == 0 && ::lstat(file.c_str(), &named) == 0 &&
        sameFile(opened, named)) {
        ::unlink(file.c_str()); // another cleaner may have been first
    }
    ::close(fd);
}

// Removes the temporary files that killed writers left beside `target`.
void removeAbandonedTemporaries(const std::string& target) {
    const std::string directory = directoryOf(target);
    const std::string base = target.substr(target.rfind('/') + 1);
    boost::system::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isTemporaryName(name, base)) {
            removeIfAbandoned(directory + "/" + name);
        }
    }
}

// The new contents of a file, written beside it and renamed over it. It is created unnamed when
// the file system allows, so a process killed while writing leaves nothing behind; it gets its
// temporary name only once its contents are on disk. It is locked as its writer's own before it
// has a name. Whatever did not take the target's name is removed again.
class TemporaryFile {
public:
    enum class Kind { Unnamed, Named };

    TemporaryFile(const std::string& target, Kind kind) : target_(target), kind_(kind) {
        if (kind == Kind::Unnamed) {
            fd_ = os().open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                lockAsOwn(fd_); // no other can see it yet, so no other holds it
            }
        } else {
            while (fd_ < 0 && nextName()) {
                // Mode 0666 lets the umask decide, as for any newly created file.
                fd_ = os().open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd_ < 0) {
                    if (errno != EEXIST) {
                        break;
                    }
                } else if (!lockAsOwn(fd_) || !stillNamed()) {
                    // A cleaner saw the file before it was locked and removes it: try another.
                    os().close(fd_);
                    fd_ = -1;
                }
            }
            if (fd_ < 0) {
                name_.clear();
            }
        }
    }
    ~TemporaryFile() {
        if (fd_ >= 0) {
            os().close(fd_);
        }
        if (!name_.empty() && !committed_) {
            ::unlink(name_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // An existing file keeps its permission bits when it is replaced.
    void copyMode() {
        struct stat info {};
        if (::stat(target_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::fchmod(fd_, info.st_mode & 07777);
        }
    }

    bool writeAndSync(const std::string& text) {
        return writeAll(fd_, text) && os().fsync(fd_) == 0;
    }

    // Gives an unnamed file its temporary name. Linking through /proc needs no privilege; the
    // descriptor itself can be linked only with CAP_DAC_READ_SEARCH, for systems without /proc.
    bool name() {
        if (kind_ == Kind::Named) {
            return true;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        while (nextName()) {
            if (os().linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) ==
                    0 ||
                (errno == ENOENT &&
                 os().linkat(fd_, "", AT_FDCWD, name_.c_str(), AT_EMPTY_PATH) == 0)) {
                return true;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        name_.clear();
        return false;
    }

    bool closeAndRename() {
        // The lock belongs to the open file description: a duplicate keeps it until the file
        // has the target's name, while closing the writer's descriptor still reports what the
        // file system reports on closing.
        const int keeper = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        const bool closed = os().close(fd_) == 0;
        fd_ = -1;
        committed_ = closed && os().rename(name_.c_str(), target_.c_str()) == 0;
        if (keeper >= 0) {
            ::close(keeper);
        }
        return committed_;
    }

private:
    bool nextName() {
        static std::atomic<unsigned long> counter{0};
        if (++attempts_ > 100) {
            return false;
        }
        name_ = target_ + kTemporaryInfix + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1));
        return true;
    }

    bool stillNamed() const {
        struct stat opened {};
        struct stat named {};
        return ::fstat(fd_, &opened) == 0 && ::lstat(name_.c_str(), &named) == 0 &&
               sameFile(opened, named);
    }

    std::string target_;
    Kind kind_;
    std::string name_;
    int fd_ = -1;
    int attempts_ = 0;
    bool committed_ = false;
};

void syncDirectoryOf(const std::string& target) {
    const int fd = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // The new contents are already in place; a failure here only weakens durability.
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void replaceFile(const std::string& path, const std::string& contents) {
    const Destination destination = destinationOf(path);
    if (destination.stream) {
        writeInto(destination.path, contents, path);
        return;
    }
    const std::string& target = destination.path;
    removeAbandonedTemporaries(target);
    // A file system without unnamed files, or a system where they cannot be linked, gets a
    // named temporary file from the start.
    for (const auto kind : {TemporaryFile::Kind::Unnamed, TemporaryFile::Kind::Named}) {
        const bool last = kind == TemporaryFile::Kind::Named;
        TemporaryFile temporary(target, kind);
        if (!temporary.isOpen()) {
            if (last) {
                throw FileReplaceError(kCannotOpenFile, path);
            }
            continue;
        }
        temporary.copyMode();
        if (!temporary.writeAndSync(contents)) {
            throw FileReplaceError(kWriteError, path);
        }
        if (!temporary.name()) {
            continue; // only an unnamed file can fail to be named
        }
        if (!temporary.closeAndRename()) {
            throw FileReplaceError(kWriteError, path);
        }
        syncDirectoryOf(target);
        return;
    }
}

} // namespace qn::detail
