// Internal: the authentication handler of a receiving socket with CURVE.
#pragma once

#include "failure_report.hpp"
#include "security.hpp"

#include <zmq.hpp>

#include <map>
#include <string>

namespace qn::zmq::detail {

/// The address ZeroMQ's authentication requests go to, one handler per context.
inline constexpr const char* zapEndpoint = "inproc://zeromq.zap.01";

/// Answers the pending authentication request on `zap`: a CURVE key among `allowed` passes
/// (under the name it was read with), any other is refused and reported to `refusals` with the
/// peer's address and its public key.
void answerZap(::zmq::socket_t& zap, const std::map<Key, std::string>& allowed,
               FailureReport& refusals);

} // namespace qn::zmq::detail
