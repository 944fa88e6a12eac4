// Counts heap allocations. The binary's global operator new and delete are replaced by
// allocation_counter.cpp, which the target quenor::allocation_counter links in as an object file
// (a static archive could leave the replacement out).
#pragma once

#include <cstdint>

namespace qn::test {

/// Allocations made so far by the calling thread, through every form of global operator new.
/// The count is thread-local: counting costs no atomic operation per allocation, so timings taken
/// around it stay true, and other threads' allocations never enter a test's figure.
std::uint64_t allocationCount() noexcept;

} // namespace qn::test
