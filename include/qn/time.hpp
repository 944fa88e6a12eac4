// Wall-clock time as a count of microseconds.
#pragma once

#include <qn/export.hpp>

#include <cstdint>

namespace qn {

/// The system (wall) clock's current time since the Unix epoch in whole microseconds, truncated
/// toward zero. Setting the system time moves it, backwards too. Thread-safe.
QN_API std::int64_t timestamp_us();

} // namespace qn
