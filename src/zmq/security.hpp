// Internal: endpoint checks, reading CURVE key files and the allowed senders of a receiver.
#pragma once

#include <array>
#include <map>
#include <string>

namespace qn::zmq::detail {

/// A CURVE key, binary.
using Key = std::array<unsigned char, 32>;

struct KeyPair {
    Key publicKey{};
    Key secretKey{};
};

/// Checks the form of `endpoint` ("tcp://HOST:PORT", "ipc://PATH"); a port "*" only when
/// binding. Throws `std::invalid_argument` naming the endpoint.
void checkEndpoint(const std::string& endpoint, bool bind);
/// Whether `endpoint` (already checked) stays on this machine: ipc, or tcp on a loopback address.
bool isLocalEndpoint(const std::string& endpoint);

/// Reads a secret key file (public and secret key). Throws `std::invalid_argument` naming the
/// file (never a key) when it cannot be read, is readable by others or holds no valid pair.
KeyPair readSecretKeyFile(const std::string& path);
/// Reads the public key of a `.pub` file (or of a `.key` file). Throws like `readSecretKeyFile`.
Key readPublicKeyFile(const std::string& path);
/// The allowed senders: every `.pub` file of a directory, or the keys of one file, each under
/// the file's stem. Throws `std::invalid_argument` when none can be read.
std::map<Key, std::string> readAllowedKeys(const std::string& path);

} // namespace qn::zmq::detail
