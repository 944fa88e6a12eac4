// The interface of a node's method: a named operation that takes a message and returns one.
#pragma once

#include <qn/export.hpp>
#include <qn/object.hpp>

#include <memory>
#include <string>

namespace qn {

class MessageBase;

/// A method owned by a node and looked up like its ports.
class QN_API MethodBase : public Object {
public:
    MethodBase();
    virtual ~MethodBase();

    /// The qualified name of the message type `call` expects.
    virtual std::string argumentType() const = 0;
    /// The qualified name of the message type `call` returns.
    virtual std::string resultType() const = 0;
    /// Runs the method on the calling thread.
    virtual std::shared_ptr<MessageBase> call(const std::shared_ptr<MessageBase>& argument) = 0;

    /// Free text describing the method; empty unless the concrete class keeps one.
    virtual std::string description() const;
    /// A name for display to people; empty unless the concrete class keeps one.
    virtual std::string displayName() const;
};

} // namespace qn
