// Internal: the sequence numbers of the senders a publish/subscribe receiver hears, turned into
// gaps (messages that never arrived) and restarts (a numbering that cannot be followed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qn::zmq::detail {

class SequenceWatch {
public:
    using Clock = std::chrono::steady_clock;

    /// More than a sender writes in a microsecond: a jump beyond this rate over the time since
    /// the sender's last message (or, for a sender not heard before, since the receiver
    /// started) is no loss but a numbering that starts over, or a forged one.
    static constexpr std::uint64_t maxPerMicrosecond = 10;
    /// Jumps this small always count as gaps, however close the messages came.
    static constexpr std::uint64_t alwaysPlausible = 1000;
    /// How far a sender's clock may run ahead of what the receiver saw of it (its messages wait
    /// in buffers before they are read).
    static constexpr std::chrono::seconds clockSlack{10};
    /// Senders followed at once; beyond that the watch starts over, so a flood of made-up sender
    /// ids cannot grow it without bound.
    static constexpr std::size_t senderLimit = 4096;

    /// What one message says of its sender's numbering.
    struct Step {
        /// Messages missing before this one.
        std::uint64_t gap = 0;
        /// Empty, or why the numbering restarted here (the sequence, and what was expected).
        std::string restart;
    };

    explicit SequenceWatch(Clock::time_point started) : started_(started) {}

    /// Notes the message numbered `sequence` from `sender`, stamped `timestamp` (microseconds
    /// of the sender's clock), read at `now`.
    Step note(std::uint64_t sender, std::uint64_t sequence, std::int64_t timestamp,
              Clock::time_point now);

private:
    struct Sender {
        std::uint64_t last = 0;
        std::int64_t timestamp = 0;
        Clock::time_point seen{};
    };

    Clock::time_point started_;
    std::map<std::uint64_t, Sender> senders_;
};

} // namespace qn::zmq::detail
