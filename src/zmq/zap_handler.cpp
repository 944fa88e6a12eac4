#include "zap_handler.hpp"

#include <zmq.h>

#include <array>
#include <cstring>
#include <utility>

namespace qn::zmq::detail {

// The ZAP protocol's handler: answers every handshake of the receiving socket from the allowed
// keys. Frames of a request: version, request id, domain, address, identity, mechanism, key.
void answerZap(::zmq::socket_t& zap, const std::map<Key, std::string>& allowed,
               FailureReport& refusals) {
    std::array<::zmq::message_t, 7> request;
    std::size_t count = 0;
    for (bool more = true; more;) {
        ::zmq::message_t part;
        if (!zap.recv(part, ::zmq::recv_flags::dontwait)) {
            return;
        }
        more = part.more();
        if (count < request.size()) {
            request[count] = std::move(part);
        }
        ++count;
    }
    std::string status = "400", text = "unknown key", user;
    if (count == 7 && request[5].to_string_view() == "CURVE" && request[6].size() == 32) {
        Key key{};
        std::memcpy(key.data(), request[6].data(), 32);
        const auto it = allowed.find(key);
        if (it != allowed.end()) {
            status = "200";
            text = "OK";
            user = it->second;
        } else {
            // A public key is no secret: naming it lets whoever reads the line allow it.
            char keyText[41];
            zmq_z85_encode(keyText, key.data(), key.size());
            const std::string address = printable(request[3].to_string_view());
            refusals.add(address.empty() ? "an unknown peer" : address,
                         std::string("its key ") + keyText + " is not among allowedKeys");
        }
    } else if (count >= 2) {
        text = "CURVE required";
        refusals.add("an unknown peer", "it does not use CURVE");
    }
    const std::string version = count > 0 ? request[0].to_string() : "1.0";
    const std::string id = count > 1 ? request[1].to_string() : "";
    zap.send(::zmq::buffer(version), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(id), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(status), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(text), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(user), ::zmq::send_flags::sndmore);
    zap.send(::zmq::const_buffer(nullptr, 0), ::zmq::send_flags::none);
}

} // namespace qn::zmq::detail
