/*
 * Follows the connections of one socket through libzmq's monitor events. The constructor starts
 * the monitor and connects a pair socket to it; draining that socket moves descriptors from the
 * waiting list to the connected set as handshakes succeed, and publishes the size of the set in
 * the shared counter. Peers coming and going are logged, failed handshakes go to the failure
 * report. The watched socket must outlive the watch, whose destructor still uses its handle.
 */
#include "peer_watch.hpp"

#include <qn/log.hpp>

#include <zmq.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qn::zmq::detail {

PeerWatch::PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket,
                     std::atomic<unsigned long>& peers, FailureReport& handshakes, Side side)
    : watched_(&socket), monitor_(context, ::zmq::socket_type::pair), peers_(peers),
      handshakes_(handshakes), side_(side) {
    // One address per watched socket: the handle is unique while the socket lives.
    const std::string address =
        "inproc://qn-peers-" + std::to_string(reinterpret_cast<std::uintptr_t>(socket.handle()));
    // drain treats a kind it has no case for as a failed handshake, so a kind added here needs a
    // case there.
    const int events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                       ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                       ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
    if (zmq_socket_monitor(socket.handle(), address.c_str(), events) != 0) {
        throw ::zmq::error_t();
    }
    monitor_.connect(address);
}

PeerWatch::~PeerWatch() {
    zmq_socket_monitor(watched_->handle(), nullptr, 0);
    peers_.store(0);
}

void PeerWatch::drain() {
    ::zmq::message_t event;
    ::zmq::message_t address;
    while (monitor_.recv(event, ::zmq::recv_flags::dontwait)) {
        // An event is two frames: a 2-byte kind with a 4-byte value, six bytes in all, then the
        // address.
        if (!monitor_.recv(address) || event.size() < 6) {
            continue;
        }
        std::uint16_t kind = 0;
        std::int32_t value = 0;
        std::memcpy(&kind, event.data(), sizeof kind);
        // Copied, not cast: at offset 2 the value is not aligned for a 32-bit read.
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        switch (kind) {
        case ZMQ_EVENT_CONNECTED:
        case ZMQ_EVENT_ACCEPTED:
            pending_.push_back(value);
            break;
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            // The event names no connection. A handshake takes a moment from the connection's
            // start, so it is the newest one still waiting for its handshake: exact unless two
            // handshakes overlap, and a silent connection (a port scan's) stays uncounted.
            if (!pending_.empty()) {
                // With 7 and 9 waiting, a success takes 9 and leaves 7 waiting.
                connections_.insert(pending_.back());
                pending_.pop_back();
                told(true, address.to_string());
            }
            break;
        case ZMQ_EVENT_DISCONNECTED:
            // The descriptor may be in either list. It must leave both, as the system gives the
            // same number to later connections; only one that had counted as a peer is logged as
            // lost.
            pending_.erase(std::remove(pending_.begin(), pending_.end(), value), pending_.end());
            if (connections_.erase(value) != 0) {
                told(false, address.to_string());
            }
            break;
        default:
            handshakeFailed(kind, value, address.to_string());
            break;
        }
    }
    // Stored once, after all pending events, so other threads see no count from the middle of a
    // batch.
    peers_.store(connections_.size());
}

void PeerWatch::told(bool came, const std::string& address) const {
    // The set has already changed here: the first peer to come logs "(1 peer)", the last to leave
    // "(0 peers)".
    const std::size_t count = connections_.size();
    const std::string peers = " (" + std::to_string(count) + (count == 1 ? " peer)" : " peers)");
    if (side_.bound) {
        logLine(LogKind::Progress,
                side_.prefix + (came ? "a peer connected on " : "a peer left ") + address + peers);
    } else {
        logLine(LogKind::Progress, side_.prefix +
                                       (came ? "connected to " : "lost the connection to ") +
                                       address + peers);
    }
}

void PeerWatch::handshakeFailed(std::uint16_t kind, std::int32_t value,
                                const std::string& address) {
    // A protocol error passes on either side; a connection that merely closed is reported only by
    // the side that connects.
    if ((kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH && side_.zapReports) ||
        (kind == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && side_.bound)) {
        return;
    }
    handshakes_.add(side_.bound ? "a peer on " + address : address,
                    handshakeFailure(kind, value, side_.curve));
}

// What value means depends on kind: a status code for an authentication failure, an error code for
// a protocol failure; otherwise it is not looked at.
std::string handshakeFailure(std::uint16_t kind, std::int32_t value, bool curve) {
    if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
        return value == 400 ? "the other side refused this side's key (not among its allowedKeys)"
                            : "the other side's authentication answered " + std::to_string(value);
    }
    if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
        switch (value) {
        case ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH:
            return "the two sides use different security (CURVE keys on one side only)";
        case ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC:
        case ZMQ_PROTOCOL_ERROR_ZMTP_KEY_EXCHANGE:
            return "the CURVE keys do not match";
        default: {
            // The text takes 11 bytes with its end: "0x", eight digits and the null. 255 gives
            // "0x000000ff".
            char code[16];
            std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(value));
            return std::string("protocol error ") + code;
        }
        }
    }
    // The other side closed the connection before the handshake was through: with CURVE, the
    // sign of a server key that is not the receiver's.
    return curve ? "the connection closed during the handshake (is serverKeyFile the receiver's "
                   "public key?)"
                 : "the connection closed during the handshake";
}

} // namespace qn::zmq::detail
