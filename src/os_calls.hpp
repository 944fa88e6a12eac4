// The operating-system calls behind the standard paths and the atomic replacement of files,
// replaceable so tests reach their failures.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace qn::detail {

struct OsCalls {
    const char* (*getenv)(const char* name);
    ssize_t (*readlink)(const char* path, char* buffer, std::size_t size);
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
    int (*rename)(const char* from, const char* to);
    // fcntl with a lock command (F_OFD_SETLK and the like).
    int (*lock)(int fd, int command, struct flock* lock);
};

// The calls in use: the C library's unless a test has swapped them. Not synchronised; a test
// swaps them only while no other thread uses them.
OsCalls& osCalls();

} // namespace qn::detail
