// The interface of every message that travels from an output to its inputs.
#pragma once

#include <qn/export.hpp>

#include <iosfwd>
#include <string>

namespace qn {

/// A message: created by the sending node and shared by all receivers through
/// `std::shared_ptr<MessageBase>`; the last holder frees it.
class QN_API MessageBase {
public:
    MessageBase();
    virtual ~MessageBase();

    /// The qualified name of the concrete message type, in the form ports use ("ns::Type").
    virtual std::string messageType() const = 0;
    /// Writes the message to `out`; the format is the message type's own business.
    virtual void serialize(std::ostream& out) const = 0;
    /// Reads the message back from what `serialize` wrote.
    virtual void deserialize(std::istream& in) = 0;
};

} // namespace qn
