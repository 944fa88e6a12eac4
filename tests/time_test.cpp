/*
 * Brackets the library's microsecond timestamp between two readings of the system clock, then
 * checks that repeated calls do not go backwards.
 */
#include <qn/time.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace {

std::int64_t systemMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(Time, TimestampIsTheWallClockInMicrosecondsSinceTheEpoch) {
    static_assert(std::is_same_v<decltype(qn::timestamp_us()), std::int64_t>);
    const std::int64_t before = systemMicroseconds();
    const std::int64_t now = qn::timestamp_us();
    const std::int64_t after = systemMicroseconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(Time, SuccessiveTimestampsDoNotDecrease) {
    std::int64_t previous = qn::timestamp_us();
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t next = qn::timestamp_us();
        // Equal neighbours pass, since two calls can fall within the same microsecond; ASSERT ends
        // the loop at the first step back.
        ASSERT_GE(next, previous);
        previous = next;
    }
}

} // namespace
