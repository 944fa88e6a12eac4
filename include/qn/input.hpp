// The interface of a node's input port.
#pragma once

#include <qn/export.hpp>
#include <qn/object.hpp>

#include <memory>
#include <string>

namespace qn {

class MessageBase;

/// An input: takes in the messages that connected outputs send.
///
/// Concrete inputs decide what `receive` does (handle the message at once or queue it).
class QN_API InputBase : public Object {
public:
    InputBase();
    virtual ~InputBase();

    /// Takes in one message. Called on the sending thread while the sending output is locked:
    /// it must not subscribe to, unsubscribe from or send on that output.
    virtual void receive(const std::shared_ptr<MessageBase>& message) = 0;
    /// The qualified name of the message type this input requires ("qn::MessageBase" for any).
    virtual std::string messageType() const = 0;

    /// Free text describing the input.
    virtual std::string description() const = 0;
    /// Replaces the description.
    virtual void setDescription(const std::string& description) = 0;
    /// A name for display to people.
    virtual std::string displayName() const = 0;
    /// Replaces the display name.
    virtual void setDisplayName(const std::string& displayName) = 0;
};

} // namespace qn
