#include "atomic_file.hpp"

#include "os_calls.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace qn::detail {

const char* const kCannotOpenFile = "cannot open file";
const char* const kWriteError = "write error";

FileReplaceError::FileReplaceError(const char* reason, const std::string& path)
    : std::runtime_error(path + ": " + reason), reason_(reason) {}

namespace {

namespace fs = boost::filesystem;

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

// Temporary files carry the target's name, ".tmp.", the writing process's id and a counter, so
// that a later write can tell which ones a killed process left behind.
const char* const kTemporaryInfix = ".tmp.";

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is "<base>.tmp.<pid>.<counter>"; gives the pid.
bool parseTemporaryName(const std::string& name, const std::string& base, pid_t& pid) {
    const std::string prefix = base + kTemporaryInfix;
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::size_t dot = name.find('.', prefix.size());
    if (dot == std::string::npos) {
        return false;
    }
    const std::string pidText = name.substr(prefix.size(), dot - prefix.size());
    if (!allDigits(pidText) || pidText.size() > 9 || !allDigits(name.substr(dot + 1))) {
        return false;
    }
    pid = static_cast<pid_t>(std::stol(pidText));
    return pid > 0;
}

// Removes the temporary files of writes whose process is gone (killed between naming its file
// and renaming it). Files of live processes, this one included, may still be renamed and stay.
void removeAbandonedTemporaries(const std::string& target) {
    const std::string directory = directoryOf(target);
    const std::string base = target.substr(target.rfind('/') + 1);
    boost::system::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        pid_t pid = 0;
        const std::string name = it->path().filename().string();
        if (parseTemporaryName(name, base, pid) && ::kill(pid, 0) != 0 && errno == ESRCH) {
            ::unlink((directory + "/" + name).c_str()); // another writer may have been first
        }
    }
}

// The new contents of a file, written beside it and renamed over it. It is created unnamed when
// the file system allows, so a process killed while writing leaves nothing behind; it gets its
// temporary name only once its contents are on disk. Whatever did not take the target's name is
// removed again.
class TemporaryFile {
public:
    enum class Kind { Unnamed, Named };

    TemporaryFile(const std::string& target, Kind kind) : target_(target), kind_(kind) {
        if (kind == Kind::Unnamed) {
            fd_ = os().open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } else {
            while (fd_ < 0 && nextName()) {
                // Mode 0666 lets the umask decide, as for any newly created file.
                fd_ = os().open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd_ < 0 && errno != EEXIST) {
                    break;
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

    bool writeAll(const std::string& text) {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = os().write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return os().fsync(fd_) == 0;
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
        const bool closed = os().close(fd_) == 0;
        fd_ = -1;
        if (!closed || os().rename(name_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    static OsCalls& os() { return osCalls(); }

    bool nextName() {
        static std::atomic<unsigned long> counter{0};
        if (++attempts_ > 100) {
            return false;
        }
        name_ = target_ + kTemporaryInfix + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1));
        return true;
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
    const std::string target = resolveLink(path);
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw FileReplaceError(kCannotOpenFile, path);
    }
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
        if (!temporary.writeAll(contents)) {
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
