// The operating-system calls behind the standard paths, replaceable so tests reach their failures.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qn::detail {

struct OsCalls {
    const char* (*getenv)(const char* name);
    ssize_t (*readlink)(const char* path, char* buffer, std::size_t size);
};

// The calls in use: the C library's unless a test has swapped them. Not synchronised; a test
// swaps them only while no other thread uses the standard paths.
OsCalls& osCalls();

} // namespace qn::detail
