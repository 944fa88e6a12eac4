// Internal: the watch on the peers of one socket, from its monitor events: who is connected,
// and which handshakes failed.
#pragma once

#include "failure_report.hpp"

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qn::zmq::detail {

/// Counts the peers of one socket whose handshake has succeeded (a connection that never
/// completes one, a port scan's, is no peer) and reports the handshakes that failed. Used by the
/// socket's thread.
class PeerWatch {
public:
    /// `bound`: the socket binds (its events then name its own endpoint, not the peer's).
    /// `zapReports`: a refused key is reported by the socket's authentication handler, which
    /// knows the peer and its key; the watch leaves those to it.
    PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket, std::atomic<unsigned long>& peers,
              FailureReport& handshakes, bool bound, bool zapReports);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;
    /// The monitor socket, to poll for input beside the watched one.
    ::zmq::socket_t& socket() { return monitor_; }
    /// Handles every pending event without waiting.
    void drain();

private:
    void handshakeFailed(std::uint16_t kind, std::int32_t value, const std::string& address);

    ::zmq::socket_t* watched_;
    ::zmq::socket_t monitor_;
    // Connections by file descriptor: those whose handshake succeeded, those still waiting for
    // it (oldest first).
    std::set<int> connections_;
    std::vector<int> pending_;
    std::atomic<unsigned long>& peers_;
    FailureReport& handshakes_;
    const bool bound_;
    const bool zapReports_;
};

/// Why a handshake failed, from a monitor event's kind and value, in a few words.
std::string handshakeFailure(std::uint16_t kind, std::int32_t value);

} // namespace qn::zmq::detail
