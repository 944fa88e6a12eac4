#include "peer_watch.hpp"

#include <zmq.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qn::zmq::detail {

PeerWatch::PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket,
                     std::atomic<unsigned long>& peers)
    : watched_(&socket), monitor_(context, ::zmq::socket_type::pair), peers_(peers) {
    // One address per watched socket: the handle is unique while the socket lives.
    const std::string address =
        "inproc://qn-peers-" + std::to_string(reinterpret_cast<std::uintptr_t>(socket.handle()));
    if (zmq_socket_monitor(socket.handle(), address.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) !=
        0) {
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
        if (!monitor_.recv(address) || event.size() < 6) {
            continue;
        }
        std::uint16_t kind = 0;
        std::int32_t value = 0;
        std::memcpy(&kind, event.data(), sizeof kind);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        if (kind == ZMQ_EVENT_DISCONNECTED) {
            connections_.erase(value);
        } else {
            connections_.insert(value);
        }
    }
    peers_.store(connections_.size());
}

} // namespace qn::zmq::detail
