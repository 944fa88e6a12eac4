/*
 * Wraps C library calls in plain functions and hands them out through one table of pointers that
 * the whole process shares.
 */
#include "os_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qn::detail {

namespace {
const char* systemGetenv(const char* name) { return std::getenv(name); }

ssize_t systemReadlink(const char* path, char* buffer, std::size_t size) {
    return ::readlink(path, buffer, size);
}

// `open` is variadic in C, as is `fcntl` below, so neither could be stored directly in a pointer
// with fixed parameters.
int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t systemWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int systemFsync(int fd) { return ::fsync(fd); }

int systemClose(int fd) { return ::close(fd); }

int systemLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return ::linkat(fromDir, from, toDir, to, flags);
}

int systemRename(const char* from, const char* to) { return std::rename(from, to); }

int systemLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
} // namespace

OsCalls& osCalls() {
    // The order must follow the members of `OsCalls`. `fsync` and `close` have the same signature,
    // so swapping those two would still compile.
    static OsCalls calls{&systemGetenv, &systemReadlink, &systemOpen,   &systemWrite, &systemFsync,
                         &systemClose,  &systemLinkat,   &systemRename, &systemLock};
    return calls;
}

} // namespace qn::detail
