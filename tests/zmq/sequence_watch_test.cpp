/*
 * Feeds one SequenceWatch a fixed series of messages and checks whether each counts as a gap, a
 * restart or neither. The steps share the watch and depend on their order, since each is judged
 * against what the same sender sent before. Times are offsets from a fixed start, so no real clock
 * is involved.
 */
#include "zmq/sequence_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using qn::zmq::detail::SequenceWatch;
using namespace std::chrono_literals;

TEST(SequenceWatch, GapsAreWhatASenderCouldHaveSentAndEverythingElseIsARestart) {
    const SequenceWatch::Clock::time_point start{};
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* what;
        std::uint64_t sender;
        std::uint64_t sequence;
        std::int64_t stamp;           // the sender's clock, microseconds
        std::chrono::microseconds at; // the receiver's, since its start
        // Numbers missed in between: 5 after 1 gives 5 - 1 - 1 = 3. A sender first heard at 1000
        // gives 1000, as its numbering starts at 0. With a restart the gap is 0, and the new
        // number becomes the base for the next step.
        std::uint64_t gap;
        std::string restart;
    } steps[] = {
        {"first of a sender, from 0", 1, 0, 1'000'000, 10ms, 0, ""},
        {"the next one", 1, 1, 1'000'010, 11ms, 0, ""},
        {"three lost", 1, 5, 1'000'020, 12ms, 3, ""},
        {"a million lost over a second of the sender's clock", 1, 1'000'006, 2'000'020, 1s,
         1'000'000, ""},
        {"a jump backwards", 1, 2, 2'000'030, 1010ms, 0,
         "sequence 2 after 1000006, a jump backwards"},
        {"a forged sequence, the stamp close", 1, last - 1, 2'000'040, 1020ms, 0,
         "sequence 18446744073709551614 after 2, more than it could have sent since"},
        {"then the forged numbering is followed", 1, last, 2'000'050, 1030ms, 0, ""},
        {"a repeat is neither", 1, last, 2'000'060, 1035ms, 0, ""},
        {"a forged stamp cannot make a forged jump plausible", 2, 0, 0, 1040ms, 0, ""},
        {"", 2, last - 5, std::numeric_limits<std::int64_t>::max(), 1050ms, 0,
         "sequence 18446744073709551610 after 0, more than it could have sent since"},
        {"a sender heard late has sent before", 3, 1'000, 5, 1060ms, 1'000, ""},
        {"but not without bound", 4, last, 5, 1070ms, 0,
         "sequence 18446744073709551615 in its first message, more than it could have sent since "
         "this receiver started"},
    };
    SequenceWatch watch(start);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const SequenceWatch::Step seen =
            watch.note(step.sender, step.sequence, step.stamp, start + step.at);
        EXPECT_EQ(seen.gap, step.gap);
        EXPECT_EQ(seen.restart, step.restart);
    }
}

} // namespace
