// CURVE key files for the bridge: a secret file per party, public files to hand to the others.
#pragma once

#include <qn/zmq/export.hpp>

#include <string>

namespace qn::zmq {

/// Paths of the two files `writeKeyPair` made.
struct KeyFiles {
    /// `NAME.key`: the public and the secret key, readable by its owner only. Never share it.
    std::string secretFile;
    /// `NAME.pub`: the public key alone, for the other side (its `serverKeyFile`, or a file in
    /// its `allowedKeys` directory).
    std::string publicFile;
};

/// Draws a new CURVE key pair and writes `DIRECTORY/NAME.key` (mode 0600) and
/// `DIRECTORY/NAME.pub`. Refuses to replace existing files. Throws `std::invalid_argument` for a
/// name that is empty or holds a "/", and `std::runtime_error` naming the file when it cannot be
/// written. No key is ever printed or put in an exception text.
QN_ZMQ_API KeyFiles writeKeyPair(const std::string& directory, const std::string& name);

} // namespace qn::zmq
