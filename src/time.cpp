/*
 * Gives the system clock's time since its epoch, cut down to whole microseconds.
 */
#include <qn/time.hpp>

#include <chrono>

namespace qn {

std::int64_t timestamp_us() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

} // namespace qn
