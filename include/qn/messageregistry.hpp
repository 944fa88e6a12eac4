// Message types by name, so that a message read from outside the process can be built and filled.
#pragma once

#include <qn/export.hpp>
#include <qn/message.hpp>
#include <qn/typed.hpp>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace qn {

/// Creates empty messages of one type, to be filled by `deserialize`.
class QN_API MessageFactory {
public:
    virtual ~MessageFactory();
    /// A new message in its default state, shared with the caller. Never null.
    virtual std::shared_ptr<MessageBase> create() = 0;
    /// The types (and names) of the message's fields as `qn::FieldLayout` writes them, for
    /// readers that do not have the type; empty when the type lists no fields (it writes a form
    /// of its own). This default returns an empty text.
    virtual std::string fieldLayout() const;
};

namespace detail {

template <class M>
void describeLayers(FieldLayout& layout, M& message) {
    using Parent = typename MessageLayer<M>::Parent;
    if constexpr (!std::is_same_v<Parent, MessageBase>) {
        describeLayers<Parent>(layout, static_cast<Parent&>(message));
    }
    if constexpr (DeclaresFields<M>::value) {
        message.template fields<FieldLayout>(layout);
    }
}

template <class M>
constexpr bool hasFieldsInLayers() {
    using Parent = typename MessageLayer<M>::Parent;
    if constexpr (DeclaresFields<M>::value) {
        return true;
    } else if constexpr (!std::is_same_v<Parent, MessageBase>) {
        return hasFieldsInLayers<Parent>();
    } else {
        return false;
    }
}

} // namespace detail

/// The field layout of message type `M` (see `qn::FieldLayout`): those of its base message
/// first, as `serialize` writes them, read from a default-constructed message; empty when no
/// layer lists fields. Throws what `qn::FieldLayout` throws for a bad name.
template <class M>
std::string fieldLayout() {
    if constexpr (detail::hasFieldsInLayers<M>()) {
        M message;
        FieldLayout layout(messageTypeName<M>());
        detail::describeLayers<M>(layout, message);
        return layout.text();
    } else {
        return {};
    }
}

/// The factory of message type `M`: `create` returns `std::make_shared<M>()`.
template <class M>
class MessageFactoryFor final : public MessageFactory {
    static_assert(std::is_base_of_v<MessageBase, M>,
                  "MessageFactoryFor<M>: M must be derived from qn::MessageBase");
    static_assert(std::is_default_constructible_v<M>,
                  "MessageFactoryFor<M>: M needs a default constructor, deserialize fills it");

public:
    std::shared_ptr<MessageBase> create() override { return std::make_shared<M>(); }
    /// `qn::fieldLayout<M>()`.
    std::string fieldLayout() const override { return qn::fieldLayout<M>(); }
};

/// Message factories by type name (the `typeName` a message type declares, "ns::Type").
///
/// Unlike the node registry, a name is registered at most once: a second registration is
/// refused, since two different types answering to one name would be mixed up on the wire.
/// Every operation may be called from any thread; a factory is called with no lock held.
class QN_API MessageRegistry {
public:
    /// The process-wide registry, created empty at the first call and never destroyed.
    static MessageRegistry* defaultRegistry();

    MessageRegistry();
    ~MessageRegistry();
    MessageRegistry(const MessageRegistry&) = delete;
    MessageRegistry& operator=(const MessageRegistry&) = delete;

    /// Registers `factory` under `typeName`, taking it over. Throws `std::invalid_argument` for an
    /// empty name ("message type name is empty") or a null factory (`message factory for "NAME"
    /// is null`) and `std::runtime_error` for a taken name (`message type "NAME" is already
    /// registered`); on a throw the caller keeps the factory.
    void registerMessage(const std::string& typeName, std::unique_ptr<MessageFactory>&& factory);
    /// Registers `MessageFactoryFor<M>` under `qn::messageTypeName<M>()`; throws as above.
    template <class M>
    void registerMessage() {
        registerMessage(messageTypeName<M>(), std::make_unique<MessageFactoryFor<M>>());
    }
    /// Removes the factory registered under `typeName`, if any. A caller still holding it
    /// through `factory()` keeps it alive.
    void unregisterMessage(const std::string& typeName);

    /// Whether a factory is registered under `typeName`.
    bool isRegistered(const std::string& typeName) const;
    /// The registered names, in ascending order.
    std::vector<std::string> typeNames() const;

    /// The factory registered under `typeName`, shared so that it outlives a later unregistering.
    /// Throws `std::out_of_range` (`message type "NAME" is not registered`) for an unknown name.
    std::shared_ptr<MessageFactory> factory(const std::string& typeName) const;
    /// A new message from the factory registered under `typeName`. Throws `std::out_of_range` as
    /// `factory` does, and `std::runtime_error` (`message factory for "NAME" returned no
    /// message`) when the factory returns null.
    std::shared_ptr<MessageBase> createMessage(const std::string& typeName) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<MessageFactory>, std::less<>> factories_;
};

} // namespace qn
