// Internal: the watch on the peers of one socket, from its monitor events.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <set>

namespace qn::zmq::detail {

/// Counts the connected peers of one socket. Used by the socket's thread.
class PeerWatch {
public:
    PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket,
              std::atomic<unsigned long>& peers);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;
    /// The monitor socket, to poll for input beside the watched one.
    ::zmq::socket_t& socket() { return monitor_; }
    /// Handles every pending event without waiting.
    void drain();

private:
    ::zmq::socket_t* watched_;
    ::zmq::socket_t monitor_;
    std::set<int> connections_;
    std::atomic<unsigned long>& peers_;
};

} // namespace qn::zmq::detail
