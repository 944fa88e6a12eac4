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
    /// What the watched socket is.
    struct Side {
        /// It binds: its events name its own endpoint, not the peer's, and a connection that
        /// ends before its handshake is a peer gone (a probe, a port scan), not a refusal.
        bool bound = false;
        /// It uses CURVE.
        bool curve = false;
        /// A refused key is reported by the socket's authentication handler, which knows the
        /// peer and its key; the watch leaves those to it.
        bool zapReports = false;
        /// Starts the lines of peers coming and going (the node's path and ": ").
        std::string prefix;
    };

    PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket, std::atomic<unsigned long>& peers,
              FailureReport& handshakes, Side side);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;
    /// The monitor socket, to poll for input beside the watched one.
    ::zmq::socket_t& socket() { return monitor_; }
    /// Handles every pending event without waiting.
    void drain();

private:
    void handshakeFailed(std::uint16_t kind, std::int32_t value, const std::string& address);
    void told(bool came, const std::string& address) const;

    ::zmq::socket_t* watched_;
    ::zmq::socket_t monitor_;
    // Connections by file descriptor: those whose handshake succeeded, those still waiting for
    // it (oldest first).
    std::set<int> connections_;
    std::vector<int> pending_;
    std::atomic<unsigned long>& peers_;
    FailureReport& handshakes_;
    const Side side_;
};

/// Why a handshake failed, from a monitor event's kind and value, in a few words; `curve`: the
/// side uses CURVE.
std::string handshakeFailure(std::uint16_t kind, std::int32_t value, bool curve);

} // namespace qn::zmq::detail
