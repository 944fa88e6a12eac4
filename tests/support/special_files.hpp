// Paths that exist and are not regular files (FIFOs, device nodes, sockets, pipes, links), for
// tests that check such paths are read or refused and never replaced.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace qn::test {

/// What is at `path` itself (links not followed): "file", "directory", "link", "fifo",
/// "character device", "block device", "socket", or "nothing".
inline std::string kindAt(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "nothing";
    }
    switch (info.st_mode & S_IFMT) {
    case S_IFREG:
        return "file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "link";
    case S_IFIFO:
        return "fifo";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFSOCK:
        return "socket";
    default:
        return "unknown";
    }
}

/// The text of the symbolic link at `path`; empty when it is none.
inline std::string linkText(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

/// Creates a device node like the system's null device at `path`; false where this process may
/// not create device nodes (tests then skip what needs one, rather than touch the real one).
inline bool makeNullDevice(const std::string& path) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

/// A listening-ready Unix socket bound at `path`, closed (the name stays) on destruction.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("cannot create a socket at " + path);
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot bind a socket at " + path);
        }
    }
    ~BoundSocket() { ::close(fd_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int fd_;
};

/// A pipe already holding `bytes` with its writing end closed, named as a shell names a process
/// substitution: path() is "/proc/self/fd/<n>" of the reading end.
class FilledPipe {
public:
    explicit FilledPipe(const std::string& bytes) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot create a pipe");
        }
        // Small enough for the pipe's buffer, so writing does not wait for a reader.
        const bool written = bytes.size() < 4096 && ::write(ends[1], bytes.data(), bytes.size()) ==
                                                        static_cast<ssize_t>(bytes.size());
        ::close(ends[1]);
        if (!written) {
            ::close(ends[0]);
            throw std::runtime_error("cannot fill a pipe");
        }
        fd_ = ends[0];
    }
    ~FilledPipe() { ::close(fd_); }
    FilledPipe(const FilledPipe&) = delete;
    FilledPipe& operator=(const FilledPipe&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

} // namespace qn::test
