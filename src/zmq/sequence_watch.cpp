#include "sequence_watch.hpp"

#include <algorithm>
#include <limits>

namespace qn::zmq::detail {

namespace {

std::uint64_t microseconds(SequenceWatch::Clock::duration span) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count()));
}

// Messages a sender could have written in `us` microseconds, without overflow.
std::uint64_t plausible(std::uint64_t us) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rate = SequenceWatch::maxPerMicrosecond;
    const std::uint64_t sent = us > (most - SequenceWatch::alwaysPlausible) / rate
                                   ? most - SequenceWatch::alwaysPlausible
                                   : us * rate;
    return SequenceWatch::alwaysPlausible + sent;
}

} // namespace

SequenceWatch::Step SequenceWatch::note(std::uint64_t sender, std::uint64_t sequence,
                                        std::int64_t timestamp, Clock::time_point now) {
    if (senders_.size() >= senderLimit && senders_.count(sender) == 0) {
        senders_.clear();
        started_ = now;
    }
    const auto [it, fresh] = senders_.try_emplace(sender);
    Sender& known = it->second;
    const std::uint64_t slack = microseconds(clockSlack);
    std::uint64_t elapsed = 0;
    if (fresh) {
        // Its numbering began at its start, which may be long before this receiver's.
        elapsed = microseconds(now - started_) + slack;
    } else {
        // The time of the sender's own clock between its two messages, but no more than the
        // receiver saw pass (and the slack): a forged stamp cannot widen what is plausible.
        const std::uint64_t stamped = timestamp > known.timestamp
                                          ? static_cast<std::uint64_t>(timestamp) -
                                                static_cast<std::uint64_t>(known.timestamp)
                                          : 0;
        elapsed = std::min(stamped, microseconds(now - known.seen) + slack);
    }
    Step step;
    if (fresh) {
        // Its numbering starts at 0: what it sent before is missing here too.
        if (sequence > plausible(elapsed)) {
            step.restart = "sequence " + std::to_string(sequence) +
                           " in its first message, more than it could have sent since this "
                           "receiver started";
        } else {
            step.gap = sequence;
        }
    } else if (sequence < known.last) {
        step.restart = "sequence " + std::to_string(sequence) + " after " +
                       std::to_string(known.last) + ", a jump backwards";
    } else if (sequence > known.last) {
        const std::uint64_t missing = sequence - known.last - 1;
        if (missing > plausible(elapsed)) {
            step.restart = "sequence " + std::to_string(sequence) + " after " +
                           std::to_string(known.last) + ", more than it could have sent since";
        } else {
            step.gap = missing;
        }
    } // The same number again is a repeat: nothing lost, nothing restarted.
    known.last = sequence;
    known.timestamp = timestamp;
    known.seen = now;
    return step;
}

} // namespace qn::zmq::detail
